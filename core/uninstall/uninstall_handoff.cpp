/*
 * Reads, writes and checks the two JSON files of an uninstall transaction: the handoff, which
 * tells the finalizer what to remove, and the lock that belongs to it. Parsing checks only JSON
 * form and field types, so a parsed handoff still has to pass the validate functions before its
 * paths are used. validate_handoff_path judges where the file lies and who owns it, and
 * validate_handoff_content judges what it says, by way of a CLI part and a tray part that can also
 * be checked alone. The lock is compared with the handoff when it is read. Checks stop at the
 * first problem and return its text.
 */
#include "core/uninstall/uninstall_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"

namespace qm::uninstall_handoff {
namespace {

// Bad syntax, a missing field and a field of the wrong type all give this one message.
constexpr const char* kInvalidHandoffJson = "the uninstall handoff is not valid JSON";
constexpr const char* kInvalidLock = "the uninstall transaction lock is invalid";
// Shared by the private directory that holds the handoff and by the lock file, as in
// quillmesh-uninstall-7.lock.
constexpr std::string_view kPrivatePrefix = "quillmesh-uninstall-";

// A field reader over one object or positional array: each `next` takes the
// member by key (object) or by position (array).
class Fields {
 public:
  // Only a reference is kept, so the JSON value has to outlive the reader.
  explicit Fields(const json::Value& value) : m_value(value) {}
  [[nodiscard]] bool shape_ok() const { return m_value.is_object() || m_value.is_array(); }
  // The value of the next field, or null when it is absent.
  const json::Value* next(std::string_view key) {
    // The index moves on with each call, also for an absent field, so the order in which a reader
    // calls next is the layout of the array form. Swapping two calls leaves objects readable but
    // breaks arrays.
    const std::size_t index = m_index++;
    if (const auto* object = m_value.if_object()) return object->find(key);
    // This relies on the value being an array when it is not an object, which is why the readers
    // ask shape_ok first.
    const auto& array = m_value.as_array();
    return index < array.size() ? &array[index] : nullptr;
  }
  // Whether the array form has more entries than fields (still accepted).
 private:
  const json::Value& m_value;
  std::size_t m_index = 0;
};

bool read_u64(const json::Value* v, std::uint64_t& out) {
  if (v == nullptr || !v->is_number()) return false;
  const auto& text = v->as_number().text;
  // Refuses any number that is not written as plain digits: 2.0, 2e0 and -0 fail even though they
  // stand for whole numbers.
  if (text.find_first_of(".eE-") != std::string::npos) return false;
  const auto parsed = v->to_u64();
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool read_u32(const json::Value* v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // A larger value is refused instead of being cut: 4294967296 would otherwise become 0.
  if (!read_u64(v, wide) || wide > 0xffffffffULL) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_string(const json::Value* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

// An optional string: absent and null are none.
bool read_optional_string(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool read_bool(const json::Value* v, bool& out) {
  if (v == nullptr || !v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// An owner word, or an object whose only key is a word with a null value.
bool read_owner(const json::Value* v, InstallOwner& out) {
  if (v == nullptr) return false;
  std::string word;
  if (v->is_string()) {
    word = v->as_string();
  } else if (const auto* object = v->if_object();
             object != nullptr && object->size() == 1 && object->members().front().second.is_null()) {
    word = object->members().front().first;
  } else {
    return false;
  }
  const auto owner = install_owner_from_text(word);
  if (!owner) return false;
  out = *owner;
  return true;
}

// A list that defaults to empty when absent; null is refused.
bool read_string_list(const json::Value* v, std::vector<std::string>& out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // On a wrong entry the ones before it are already in the output; parse_handoff then drops the
  // whole handoff, so a half-filled list is not returned.
  for (const auto& entry : v->as_array()) {
    if (!entry.is_string()) return false;
    out.push_back(std::string(entry.as_string()));
  }
  return true;
}

bool read_previous(const json::Value& v, PreviousCliTarget& out) {
  Fields f(v);
  // The calls run from left to right and stop at the first failure, so next is not reached for a
  // value of the wrong shape.
  return f.shape_ok() && read_owner(f.next("owner"), out.owner) && read_string(f.next("executable"), out.executable) &&
         read_string(f.next("install_root"), out.install_root);
}

bool read_homebrew(const json::Value& v, HomebrewTarget& out) {
  Fields f(v);
  return f.shape_ok() && read_string(f.next("brew_executable"), out.brew_executable) &&
         read_string(f.next("prefix"), out.prefix) && read_string(f.next("binary_link"), out.binary_link) &&
         read_string(f.next("tap"), out.tap) && read_string(f.next("cask"), out.cask);
}

// The calls to next follow the key order that serialize_handoff writes, and they define the array
// form. A new field has to be added at the same place in both functions.
bool read_handoff_fields(const json::Value& root, FinalizerHandoff& h) {
  Fields f(root);
  if (!f.shape_ok()) return false;
  if (!read_u64(f.next("schema"), h.schema) || !read_string(f.next("transaction_id"), h.transaction_id) ||
      !read_string(f.next("plan_digest"), h.plan_digest) || !read_owner(f.next("owner"), h.owner) ||
      !read_string(f.next("install_root"), h.install_root) || !read_string(f.next("current_cli"), h.current_cli)) {
    return false;
  }
  // An absent list means no previous toolkit, but null is not an array and fails. For homebrew
  // below, null and absent both mean none.
  if (const auto* previous = f.next("previous_cli"); previous != nullptr) {
    if (!previous->is_array()) return false;
    for (const auto& entry : previous->as_array()) {
      PreviousCliTarget target;
      if (!read_previous(entry, target)) return false;
      h.previous_cli.push_back(std::move(target));
    }
  }
  if (!read_optional_string(f.next("registered_uninstaller"), h.registered_uninstaller)) return false;
  if (const auto* homebrew = f.next("homebrew"); homebrew != nullptr && !homebrew->is_null()) {
    HomebrewTarget target;
    if (!read_homebrew(*homebrew, target)) return false;
    h.homebrew = std::move(target);
  }
  return read_optional_string(f.next("appimage"), h.appimage) && read_string(f.next("state_root"), h.state_root) &&
         read_string(f.next("transaction_lock"), h.transaction_lock) &&
         read_u32(f.next("expected_tray_pid"), h.expected_tray_pid) &&
         read_string(f.next("tray_executable"), h.tray_executable) &&
         read_string_list(f.next("native_paths"), h.native_paths) &&
         read_bool(f.next("cli_cleanup_complete"), h.cli_cleanup_complete) &&
         read_string_list(f.next("accepted_cli_remnants"), h.accepted_cli_remnants);
}

std::expected<json::Value, std::string> parse_strict(std::string_view bytes, const char* message) {
  json::ParseOptions options;
  // With a repeated key it would be unclear which value counts, so duplicates make the parse fail.
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(bytes, options);
  // The parser's own error is dropped in favour of the caller's fixed text.
  if (!parsed) return std::unexpected(std::string(message));
  return std::move(*parsed);
}

// Fits the 64 digits that uninstall_plan_digest produces, but accepts upper-case letters too.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string file_name_of(std::string_view path) {
  const auto parts = path_components(path);
  // A path without a usable last name gives an empty string, which then fails the callers'
  // comparisons with a fixed name, prefix or suffix.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  return std::string(parts.back());
}

// substr shortens itself when the text is shorter than the prefix, so the comparison is simply
// false.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size is tested first because the subtraction would wrap around for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An empty optional is written as null, so the key is present either way; read_optional_string
// turns null back into none.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

json::Value text_list(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& entry : list) out.emplace_back(entry);
  return out;
}

// The whole content of `path`, opened without following a final link; the
// error number on failure.
std::expected<std::string, int> read_without_following(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symlink. O_NONBLOCK keeps
  // the open from waiting for a writer if the path is a named pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // Zero bytes mean the end of the file; a short read before that is normal and just continues
    // the loop.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Check owned_by_me(const struct stat& st, const char* message) {
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string(message));
  return {};
}

}  // namespace

// Both the lock path and the handoff directory are checked against this value, so a handoff made
// under one TMPDIR is refused by a process that runs with a different directory there.
std::string temporary_directory() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? std::string(value) : std::string("/tmp");
}

std::string os_error_text(int errno_value) {
  // On Linux, error 2 in the default locale gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

// Succeeds with a whole handoff or fails; unknown keys are ignored. Whether ids, paths and owner
// make sense is left to the validate functions.
std::expected<FinalizerHandoff, std::string> parse_handoff(std::string_view bytes) {
  auto root = parse_strict(bytes, kInvalidHandoffJson);
  if (!root) return std::unexpected(root.error());
  FinalizerHandoff handoff;
  if (!read_handoff_fields(*root, handoff)) return std::unexpected(std::string(kInvalidHandoffJson));
  return handoff;
}

// The object form is written with its keys in the order in which read_handoff_fields asks for
// them.
std::expected<std::string, std::string> serialize_handoff(const FinalizerHandoff& h) {
  json::Array previous;
  for (const auto& target : h.previous_cli) {
    previous.emplace_back(json::Object{{"owner", json::Value(install_owner_text(target.owner))},
                                       {"executable", target.executable},
                                       {"install_root", target.install_root}});
  }
  json::Value homebrew(nullptr);
  if (h.homebrew) {
    homebrew = json::Object{{"brew_executable", h.homebrew->brew_executable},
                            {"prefix", h.homebrew->prefix},
                            {"binary_link", h.homebrew->binary_link},
                            {"tap", h.homebrew->tap},
                            {"cask", h.homebrew->cask}};
  }
  const json::Object object{{"schema", json::Value(h.schema)},
                            {"transaction_id", h.transaction_id},
                            {"plan_digest", h.plan_digest},
                            {"owner", json::Value(install_owner_text(h.owner))},
                            {"install_root", h.install_root},
                            {"current_cli", h.current_cli},
                            {"previous_cli", std::move(previous)},
                            {"registered_uninstaller", optional_text(h.registered_uninstaller)},
                            {"homebrew", std::move(homebrew)},
                            {"appimage", optional_text(h.appimage)},
                            {"state_root", h.state_root},
                            {"transaction_lock", h.transaction_lock},
                            {"expected_tray_pid", json::Value(static_cast<unsigned>(h.expected_tray_pid))},
                            {"tray_executable", h.tray_executable},
                            {"native_paths", text_list(h.native_paths)},
                            {"cli_cleanup_complete", json::Value(h.cli_cleanup_complete)},
                            {"accepted_cli_remnants", text_list(h.accepted_cli_remnants)}};
  // The checked writer refuses text that is not valid UTF-8. A path on disk may hold such bytes,
  // and replacing them would make the handoff name a different file.
  auto text = json::write_compact_checked(json::Value(object));
  if (!text) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return std::move(*text);
}

std::expected<TransactionLock, std::string> parse_transaction_lock(std::string_view bytes) {
  auto root = parse_strict(bytes, kInvalidLock);
  if (!root) return std::unexpected(root.error());
  Fields f(*root);
  TransactionLock lock;
  // The positional form lists schema, transaction_id and pid in this order.
  if (!f.shape_ok() || !read_u64(f.next("schema"), lock.schema) ||
      !read_string(f.next("transaction_id"), lock.transaction_id) || !read_u32(f.next("pid"), lock.pid)) {
    return std::unexpected(std::string(kInvalidLock));
  }
  return lock;
}

// The pid comes before the transaction id here, unlike in the positional form. That does no harm
// because an object is read by key.
std::string serialize_transaction_lock(const TransactionLock& lock) {
  return json::write_compact(json::Value(json::Object{{"schema", json::Value(lock.schema)},
                                                      {"pid", json::Value(static_cast<unsigned>(lock.pid))},
                                                      {"transaction_id", lock.transaction_id}}));
}

// Compares part by part and only as text: nothing is looked up on disk and links are not resolved.
bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Whole parts are compared, so /opt/app2 is not under /opt/app, while a path does count as under
// itself.
bool path_under(std::string_view path, std::string_view root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  // The sizes are compared first, since std::equal reads as many parts of the path as the root
  // has.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

// Equal paths overlap, as does a pair where either one contains the other.
bool paths_overlap(std::string_view a, std::string_view b) { return path_under(a, b) || path_under(b, a); }

std::string join_components(std::string_view base, std::string_view rest) {
  std::string out(base);
  for (const auto part : path_components(rest)) {
    // A leading slash in the second path is dropped, so it cannot replace the base: /opt/q joined
    // with /bin/x gives /opt/q/bin/x.
    if (part == "/") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// Guards the comparisons in this code, which work on text: with .. allowed, /opt/q/../x would
// count as under /opt/q although it lies outside.
Check require_safe_uninstall_path(std::string_view path) {
  const auto parts = path_components(path);
  // The leading slash is a part of its own, so asking for more than one part refuses / itself,
  // while /opt passes.
  bool safe = !path.empty() && path.front() == '/' && parts.size() > 1;
  for (const auto part : parts) safe = safe && part != "..";
  if (!safe) return std::unexpected("unsafe uninstall path: " + lossy_utf8(path));
  return {};
}

Check check_native_data_path(std::string_view path) {
  if (auto safe = require_safe_uninstall_path(path); !safe) return safe;
  // The dot belongs to the prefix so that a longer name does not match by accident. The same goes
  // for the tray below: quillmesh-tray.log passes, quillmesh-tray2 does not.
  const std::string app_dot = std::string(kApplicationIdentifier) + ".";
  // One matching part anywhere in the path is enough, so files deep inside an application
  // directory are accepted with it.
  for (const auto part : path_components(path)) {
    if (part == kApplicationIdentifier || part == "quillmesh-tray" || starts_with(part, app_dot) ||
        starts_with(part, "quillmesh-tray.")) {
      return {};
    }
  }
  // Crash reports lie in folders shared by many programs, so no directory shows the owner and the
  // file name has to. A name such as quillmesh-1.ips directly in DiagnosticReports passes; the
  // CrashReporter folder wants an underscore and .plist instead.
  const std::string parent = parent_path(path);
  const std::string name = file_name_of(path);
  if ((ends_with(parent, "Library/Logs/DiagnosticReports") && starts_with(name, "quillmesh-") &&
       ends_with(name, ".ips")) ||
      (ends_with(parent, "Library/Application Support/CrashReporter") && starts_with(name, "quillmesh_") &&
       ends_with(name, ".plist"))) {
    return {};
  }
  return std::unexpected(fmt::format("native path is not owned by {}: {}", kApplicationIdentifier, lossy_utf8(path)));
}

// The lock must lie directly in the temporary directory: with /tmp,
// /tmp/quillmesh-uninstall-7.lock passes but the same name in /tmp/d does not.
Check check_transaction_lock_path(std::string_view path) {
  const std::string parent = parent_path(path);
  const std::string name = file_name_of(path);
  if (parent.empty() || !paths_equal(parent, temporary_directory()) || !json::is_valid_utf8(name) ||
      !starts_with(name, kPrivatePrefix) || !ends_with(name, ".lock")) {
    return std::unexpected(std::string("the uninstall transaction lock path is invalid"));
  }
  return {};
}

// Checks that the paths have the form the recorded owner gives them, so that a handoff cannot
// claim one owner and point at files of another. With tray_known false the tray fields do not
// count yet, and the AppImage rules that need them are left out.
Check check_owner_layout(const FinalizerHandoff& h, bool tray_known) {
  if ((h.registered_uninstaller && h.owner != InstallOwner::WindowsNsis) ||
      (h.homebrew && h.owner != InstallOwner::MacosHomebrew) ||
      (tray_known && h.appimage && h.owner != InstallOwner::LinuxAppimage)) {
    return std::unexpected(std::string("the uninstall handoff contains metadata for a different owner"));
  }
  const auto fail = [](const char* message) -> Check { return std::unexpected(std::string(message)); };
  switch (h.owner) {
    case InstallOwner::WindowsNsis:
      // The optional is tested first; the comparison after it reads its value.
      if (!h.registered_uninstaller ||
          !paths_equal(*h.registered_uninstaller, join_components(h.install_root, "uninstall.exe"))) {
        return fail("the registered NSIS uninstaller is outside the owner root");
      }
      return {};
    case InstallOwner::MacosApp: {
      const auto name = file_name_of(h.install_root);
      if ((name != "Quillmesh.app" && name != "Quillmesh Tray.app") || !path_under(h.current_cli, h.install_root)) {
        return fail("the macOS application owner layout is invalid");
      }
      return {};
    }
    case InstallOwner::MacosHomebrew:
      // Only the presence is tested here; cli_part checks the contents later with
      // check_homebrew_identity.
      if (!h.homebrew) return fail("the Homebrew owner metadata is missing");
      return {};
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
      // Only the name is fixed for packages, since cli_part lets their CLI lie outside the
      // recorded root.
      if (file_name_of(h.current_cli) != "quillmesh") return fail("the package owner CLI path is invalid");
      return {};
    // A root /x/quillmesh-tray needs the CLI at /x/quillmesh-tray/quillmesh. Once the tray is
    // known and no AppImage is given, the tray must be /x/quillmesh-tray/quillmesh-tray.
    case InstallOwner::LinuxAppimage:
      // The managed native tray runs from that root and has no AppImage.
      if (file_name_of(h.install_root) != "quillmesh-tray" ||
          !paths_equal(h.current_cli, join_components(h.install_root, "quillmesh")) ||
          (tray_known && !h.appimage &&
           !paths_equal(h.tray_executable, join_components(h.install_root, "quillmesh-tray")))) {
        return fail("the AppImage owner layout is invalid");
      }
      return {};
    case InstallOwner::Standalone:
      // Everything follows from the state root: /s gives the root /s/cli and the CLI
      // /s/cli/bin/quillmesh.
      if (!paths_equal(h.install_root, join_components(h.state_root, "cli")) ||
          !paths_equal(h.current_cli, join_components(h.install_root, "bin/quillmesh"))) {
        return fail("the standalone owner layout is invalid");
      }
      return {};
  }
  // Reached only if the owner holds a value outside the cases above; it is then refused like a bad
  // layout.
  return fail("the standalone owner layout is invalid");
}

// The same layouts as for the current owner, but just two owners can be cleaned up as a previous
// toolkit.
Check check_previous_cli_target(const PreviousCliTarget& t, std::string_view state_root) {
  switch (t.owner) {
    case InstallOwner::LinuxAppimage:
      if (file_name_of(t.install_root) != "quillmesh-tray" ||
          !paths_equal(t.executable, join_components(t.install_root, "quillmesh"))) {
        return std::unexpected(std::string("the previous AppImage owner layout is invalid"));
      }
      return {};
    case InstallOwner::Standalone:
      if (!paths_equal(t.install_root, join_components(state_root, "cli")) ||
          !paths_equal(t.executable, join_components(t.install_root, "bin/quillmesh"))) {
        return std::unexpected(std::string("the previous standalone owner layout is invalid"));
      }
      return {};
    // Owners without a layout rule here are refused, so a newly added owner is not removable until
    // it gets a case of its own.
    default:
      return std::unexpected(std::string("the previous CLI owner is not removable by the finalizer"));
  }
}

Check check_homebrew_identity(const HomebrewTarget& b) {
  for (const auto* path : {&b.prefix, &b.brew_executable, &b.binary_link}) {
    if (auto safe = require_safe_uninstall_path(*path); !safe) return safe;
  }
  // Tap and cask are fixed names, and both paths follow from the prefix: /opt/homebrew gives
  // /opt/homebrew/bin/brew and /opt/homebrew/bin/quillmesh.
  if (b.tap != "halvorn-labs/tap" || b.cask != "quillmesh" ||
      !paths_equal(b.brew_executable, join_components(b.prefix, "bin/brew")) ||
      !paths_equal(b.binary_link, join_components(b.prefix, "bin/quillmesh"))) {
    return std::unexpected(std::string("the Homebrew owner identity is invalid"));
  }
  return {};
}

// Looks at the path before the content is read: first its text, then the file and its directory on
// disk. The cheap text checks come first, so nothing outside the temporary directory is inspected.
Check validate_handoff_path(std::string_view path) {
  const std::string name = file_name_of(path);
  if (path.empty() || path.front() != '/' || !json::is_valid_utf8(name) || name != "handoff.json") {
    return std::unexpected(std::string("the finalizer handoff path is not an owned absolute handoff file"));
  }
  const std::string parent = parent_path(path);
  if (parent.empty()) return std::unexpected(std::string("the finalizer handoff has no private directory"));
  // The directory holding the file needs the private prefix, and it may lie at any depth below the
  // temporary directory, unlike the lock.
  const std::string dir_name = file_name_of(parent);
  if (!json::is_valid_utf8(dir_name) || !starts_with(dir_name, kPrivatePrefix) ||
      !path_under(parent, temporary_directory())) {
    return std::unexpected(std::string("the finalizer handoff is outside its private temporary directory"));
  }
  struct stat st {};
  // lstat describes the entry itself, so a symlink fails the regular file test instead of being
  // judged by its target.
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return std::unexpected("could not inspect the uninstall handoff: " + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the finalizer handoff is not a regular file"));
  // The private directory lies in a shared temporary directory: only a
  // directory and a file of this user, writable by nobody else, are trusted.
  if (auto own = owned_by_me(st, "the finalizer handoff is not owned by this user"); !own) return own;
  struct stat dir {};
  if (::lstat(parent.c_str(), &dir) != 0) {
    return std::unexpected("could not inspect the uninstall handoff: " + os_error_text(errno));
  }
  // Write access for group or others is refused while read access is not: modes 0700 and 0755
  // pass, 0770 and 0777 fail.
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string("the finalizer handoff directory is not private to this user"));
  }
  return {};
}

namespace {

// The part of the checks that needs no tray data, used by both public validators. Path safety
// comes before the layout rules, because those compare paths as text and depend on the absence of
// .. parts.
Check cli_part(const FinalizerHandoff& h, bool tray_known) {
  if (h.schema != 2 || !is_hex64(h.transaction_id) || !is_hex64(h.plan_digest)) {
    return std::unexpected(std::string("the finalizer handoff identity is invalid"));
  }
  for (const auto* path : {&h.install_root, &h.current_cli, &h.state_root, &h.transaction_lock}) {
    if (auto safe = require_safe_uninstall_path(*path); !safe) return safe;
  }
  if (auto lock = check_transaction_lock_path(h.transaction_lock); !lock) return lock;
  // These owners skip the general rule that the CLI lies below its root; check_owner_layout holds
  // each of them to a rule of its own instead.
  const bool exempt = h.owner == InstallOwner::MacosHomebrew || h.owner == InstallOwner::LinuxDeb ||
                      h.owner == InstallOwner::LinuxRpm || h.owner == InstallOwner::LinuxAppimage;
  if (!exempt && !path_under(h.current_cli, h.install_root)) {
    return std::unexpected(std::string("the current CLI is outside its recorded owner root"));
  }
  if (auto layout = check_owner_layout(h, tray_known); !layout) return layout;
  for (const auto& target : h.previous_cli) {
    if (auto safe = require_safe_uninstall_path(target.executable); !safe) return safe;
    if (auto safe = require_safe_uninstall_path(target.install_root); !safe) return safe;
    // The previous toolkit must be separate from the active one. With /a as the active root, a
    // previous root of /a, /a/old or a parent of /a would share files with it, so each of these is
    // refused.
    if (!path_under(target.executable, target.install_root) || paths_overlap(target.install_root, h.install_root)) {
      return std::unexpected(std::string("a previous CLI target overlaps the active installation"));
    }
    if (auto layout = check_previous_cli_target(target, h.state_root); !layout) return layout;
  }
  if (h.registered_uninstaller) {
    if (auto safe = require_safe_uninstall_path(*h.registered_uninstaller); !safe) return safe;
  }
  if (h.homebrew) {
    if (auto identity = check_homebrew_identity(*h.homebrew); !identity) return identity;
  }
  return {};
}

}  // namespace

// Lets the CLI fields be checked while the tray fields are still to be filled in; the AppImage
// rules are then left to validate_handoff_content.
Check validate_handoff_cli_part(const FinalizerHandoff& h) { return cli_part(h, false); }

// Checks the fields about the tray alone; the owner rules that combine tray and CLI paths are in
// check_owner_layout.
Check validate_handoff_tray_part(const FinalizerHandoff& h) {
  // No ordinary process has the pid 0, so it cannot name the tray that the lock is later compared
  // with.
  if (h.expected_tray_pid == 0) return std::unexpected(std::string("the finalizer handoff identity is invalid"));
  if (auto safe = require_safe_uninstall_path(h.tray_executable); !safe) return safe;
  for (const auto& path : h.native_paths) {
    // One foreign path refuses the whole handoff; it is not dropped from the list.
    if (auto owned = check_native_data_path(path); !owned) return owned;
  }
  if (h.appimage) {
    if (auto safe = require_safe_uninstall_path(*h.appimage); !safe) return safe;
    const auto name = file_name_of(*h.appimage);
    // The version part of the name is free: Quillmesh-x.AppImage passes, quillmesh.AppImage fails
    // on its first letter.
    if (!json::is_valid_utf8(name) || !starts_with(name, "Quillmesh") || !ends_with(name, ".AppImage")) {
      return std::unexpected(std::string("the AppImage owner path is invalid"));
    }
  }
  return {};
}

Check validate_handoff_content(const FinalizerHandoff& h) {
  // An unfinished CLI cleanup is accepted only if the handoff lists the remnants that may stay
  // behind; with the cleanup complete the list may be empty.
  if (h.schema != 2 || !is_hex64(h.transaction_id) || !is_hex64(h.plan_digest) ||
      (!h.cli_cleanup_complete && h.accepted_cli_remnants.empty()) || h.expected_tray_pid == 0) {
    return std::unexpected(std::string("the finalizer handoff identity is invalid"));
  }
  // All fields are filled in at this point, so the owner rules run with the AppImage and tray
  // checks included.
  if (auto cli = cli_part(h, true); !cli) return cli;
  if (auto tray = validate_handoff_tray_part(h); !tray) return tray;
  // The finalizer relaunches `tray_executable` after a failed package
  // removal, so it must be the tray program itself, and for owners that
  // keep the tray inside their root, lie under it.
  const bool tray_named = file_name_of(h.tray_executable) == "quillmesh-tray";
  const bool tray_in_root = path_under(h.tray_executable, h.install_root);
  if (!tray_named && !tray_in_root) {
    return std::unexpected(std::string("the tray executable is not the recorded tray program"));
  }
  return {};
}

// Judges neither the place of the file nor the meaning of its fields; validate_handoff_path and
// validate_handoff_content do that.
std::expected<FinalizerHandoff, std::string> read_handoff(std::string_view path) {
  const auto bytes = read_without_following(std::string(path));
  if (!bytes) return std::unexpected("could not read the uninstall handoff: " + os_error_text(bytes.error()));
  return parse_handoff(*bytes);
}

// Takes the path from the handoff, so the handoff has to be validated first:
// check_transaction_lock_path is what confines the path to the temporary directory.
std::expected<TransactionLock, std::string> read_transaction_lock(const FinalizerHandoff& h) {
  struct stat st {};
  if (::lstat(h.transaction_lock.c_str(), &st) != 0) {
    return std::unexpected("could not inspect the uninstall transaction lock: " + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the uninstall transaction lock is not a regular file"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(std::string("the uninstall transaction lock is not owned by this user"));
  // The file is opened by its path again after the checks above, and a link that has taken its
  // place by then makes the open fail.
  const auto bytes = read_without_following(h.transaction_lock);
  if (!bytes) return std::unexpected("could not read the uninstall transaction lock: " + os_error_text(bytes.error()));
  auto lock = parse_transaction_lock(*bytes);
  if (!lock) return lock;
  // The lock belongs to this handoff only if both the id and the tray pid agree, so a lock left
  // from another run or written for another tray process is refused.
  if (lock->schema != 2 || lock->transaction_id != h.transaction_id || lock->pid != h.expected_tray_pid) {
    return std::unexpected(std::string("the uninstall transaction lock does not match the native handoff"));
  }
  return lock;
}

}  // namespace qm::uninstall_handoff
