// Unpacking the file payload of a native DEB or RPM tray package into a
// private staging directory with the system's archive tools (maintainer
// scripts never run), with the listing checked before extraction and the
// unpacked tree checked for exactly the expected shape afterwards.
#pragma once

#include <sys/types.h>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What the unpack step reads.
struct NativeExtractionSource {
  enum class Kind { rpm_cpio, deb_dpkg, deb_tar };
  Kind kind;
  std::string path;  // package.cpio, the package itself, or package.tar
};

// One file system object below the stage root (its own metadata, links not followed).
struct PayloadEntry {
  enum class Type { directory, regular, symlink, other };
  std::string relative_path;  // "/" separators, invalid UTF-8 replaced
  Type type = Type::other;
  mode_t mode = 0;  // permission bits
  nlink_t links = 0;
};

struct NativeTrayPayload {
  std::string stage_root;
  std::string tray_executable;
  std::string desktop_entry;       // relative path
  std::vector<std::string> icons;  // relative paths, byte order
  std::optional<std::string> cli;
  std::optional<std::string> uninstall_helper;
};

// Extracts `package` of `kind` ("deb" or "rpm") into `<staging>/stage` and
// checks it; after any refusal the stage and the listings are removed; `prerequisites_hint` completes the missing-tool
// messages.
[[nodiscard]] std::expected<NativeTrayPayload, std::string> extract_native_tray_payload(
    std::string_view kind, const std::string& package, const std::string& staging, std::string_view prerequisites_hint);

// The listing checks: unsafe and duplicate paths in the short listing, link
// entries in the long one.
[[nodiscard]] std::expected<void, std::string> check_tray_archive_entry(std::string_view short_listing,
                                                                        std::string_view long_listing);

// Refuses a long listing (tar -tv, or cpio -itv when `cpio_listing`) that
// holds an entry other than a directory or regular file (named in the
// message), a name with a line feed, a size it cannot read, or files larger
// than `kTrayPayloadLimits`, before anything is written.
[[nodiscard]] std::expected<void, std::string> check_tray_archive_sizes(std::string_view long_listing,
                                                                        bool cpio_listing);

// Gives every unpacked file and directory below `stage_root` the running
// user as owner and drops setuid, setgid and sticky bits; refuses a tree
// whose files, by apparent size, exceed `kTrayPayloadLimits`.
[[nodiscard]] std::expected<void, std::string> normalise_staged_tree(const std::string& stage_root);

// False for absolute or climbing paths, backslashes and white space (except
// in the accepted desktop-entry paths).
[[nodiscard]] bool is_safe_archive_path(std::string_view path);

// True for the three accepted desktop-entry paths.
[[nodiscard]] bool is_supported_desktop_entry_path(std::string_view path);

// Icon path shape with a supported size, or with any size.
[[nodiscard]] bool is_supported_icon_path(std::string_view path);
[[nodiscard]] bool looks_like_tray_icon_path(std::string_view path);

// Unpacks `source` into `stage_root`.
[[nodiscard]] std::expected<void, std::string> extract_native_archive(const NativeExtractionSource& source,
                                                                      const std::string& stage_root);

// Checks the unpacked tree; the payload fields after `stage_root`.
[[nodiscard]] std::expected<NativeTrayPayload, std::string> check_native_tray_payload(const std::string& stage_root,
                                                                                      bool is_rpm);

// Appends the entries below `dir` (depth first) to `entries`.
[[nodiscard]] std::expected<void, std::string> collect_payload_entries(const std::string& stage_root,
                                                                       const std::string& dir,
                                                                       std::vector<PayloadEntry>& entries);

// The whole file as UTF-8 text, or the system's description of the failure.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace qm
