// Downloads of release files through curl or wget, and local files named by
// file: URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Stores `url` at `destination`; on failure writes one line to standard
// error and returns false.
[[nodiscard]] bool download_to_file(std::string_view url, const std::string& destination);

// As `download_to_file`, writing nothing and discarding the downloader's output.
[[nodiscard]] bool try_download_to_file(std::string_view url, const std::string& destination);

// The local path of a file: URL whose host is absent or localhost, with its
// percent escapes decoded; nothing for any other URL.
[[nodiscard]] std::optional<std::string> file_url_to_path(std::string_view url);

// The time limit of a release download in seconds as the user set it:
// QM_TRAY_DOWNLOAD_TIMEOUT when set and valid UTF-8, else "300".
[[nodiscard]] std::string release_download_time_limit();

// The limit in seconds for connecting to a release server, apart from the
// whole download's.
inline constexpr std::string_view kReleaseConnectTimeLimit = "30";

// Fetches `url` into `destination` with curl (else wget) found on PATH, both
// limited to QM_TRAY_DOWNLOAD_TIMEOUT seconds (300 by default); nothing on
// success, else the error text. `quiet` discards the downloader's messages.
[[nodiscard]] std::optional<std::string> run_downloader(std::string_view url, const std::string& destination,
                                                        bool quiet);

}  // namespace qm
