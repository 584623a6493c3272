// Downloads of release files through curl or wget, and local files named by
// file: URLs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qm {

struct ProcessResult;
struct ProcessSpec;

// Told while a download has received nothing new for `after`, and again each
// further `every` of silence: how long it has been silent and how many bytes
// have arrived. Called on a thread of its own while the calling thread waits.
struct DownloadWaitNotice {
  std::chrono::milliseconds after{15000};
  std::chrono::milliseconds every{30000};
  std::function<void(std::chrono::milliseconds silent, std::uint64_t received)> tell;
};

// How long a release download waits for its first byte: a release server
// that has sent nothing in this time is not answering, and the download
// ends; one that has begun keeps the download's whole time limit.
inline constexpr std::chrono::seconds kReleaseFirstByteLimit{20};

// The cause a download gives when the release server sent nothing within
// `kReleaseFirstByteLimit`.
[[nodiscard]] std::string release_server_silent_cause();

// Watches the file a downloader writes while it runs: tells `notice` when no
// byte has arrived for a while, and ends the running download child (see
// `run_download_process`) when not one byte has arrived within
// `first_byte_limit`; stops when it is destroyed.
class DownloadSilenceWatch {
 public:
  DownloadSilenceWatch(const std::string& destination, const DownloadWaitNotice& notice,
                       std::chrono::milliseconds first_byte_limit = kReleaseFirstByteLimit);
  DownloadSilenceWatch(const DownloadSilenceWatch&) = delete;
  DownloadSilenceWatch& operator=(const DownloadSilenceWatch&) = delete;
  ~DownloadSilenceWatch();

  // Whether the watch ended the download because nothing had arrived.
  [[nodiscard]] bool ended_silent_download() const { return m_ended_silent.load(); }

 private:
  void watch(const std::stop_token& stop, const std::string& destination, const DownloadWaitNotice& notice,
             std::chrono::milliseconds first_byte_limit);
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::atomic<bool> m_ended_silent{false};
  std::jthread m_thread;
};

// "still waiting for <file>: nothing received for N s (B bytes so far; the
// download gives up after L s)": the line a silent download prints. L is the
// limit that ends the wait: the first-byte limit while nothing has arrived,
// else the whole download's.
[[nodiscard]] std::string download_wait_line(std::string_view file, std::chrono::milliseconds silent,
                                             std::uint64_t received);

// Stores `url` at `destination` within `time_limit` (QM_TRAY_DOWNLOAD_TIMEOUT
// seconds, 300 by default, when absent); nothing on success, else the cause:
// the downloader's own reason (never its raw output), the system's error
// text, or the time limit. Prints nothing.
// `notice`, when it has a `tell`, hears of a download that has gone silent.
[[nodiscard]] std::optional<std::string> fetch_to_file(std::string_view url, const std::string& destination,
                                                       std::optional<std::chrono::milliseconds> time_limit = {},
                                                       const DownloadWaitNotice& notice = {});

// Stores `url` at `destination`; on failure writes one line, "error: could
// not download <url>: <cause>", to standard error and returns false.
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
// success, else one line that names the URL and the cause. The downloader's
// own output never reaches the user; `quiet` changes nothing.
[[nodiscard]] std::optional<std::string> run_downloader(std::string_view url, const std::string& destination,
                                                        bool quiet);

// `run_downloader` within `time_limit` (instead of QM_TRAY_DOWNLOAD_TIMEOUT
// when given), giving only the cause of a failure.
[[nodiscard]] std::optional<std::string> run_downloader_within(
    std::string_view url, const std::string& destination, const std::optional<std::chrono::milliseconds>& time_limit,
    const DownloadWaitNotice& notice = {});

// Runs the downloader `spec` with its child known while it runs, so that
// `end_running_download_child` can end it; standard output is not captured.
// A time limit in `spec` is kept here too: the child is ended at it.
[[nodiscard]] std::optional<ProcessResult> run_download_process(const ProcessSpec& spec);

// The downloader child of the download in progress: 0 when none runs, -1
// while one is being started. A signal handler reads it (lock-free atomics)
// to say what the signal cut.
[[nodiscard]] pid_t running_download_child();

// Ends the downloader child of the download in progress, if any (SIGKILL,
// then reaped); safe in a signal handler.
void end_running_download_child();

// The cause of a downloader run of `program` that ended in failure: the
// downloader's own reason (its last line on standard error, without curl's
// "curl: (N) " lead), else how the process ended; never its raw output.
[[nodiscard]] std::string downloader_failure_cause(const ProcessResult& result, std::string_view program);

}  // namespace qm
