// Desktop install identity, receipt and the upgrade test.
#include "core/install/desktop_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/toolkit_identity.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Works out which installation the program belongs to and whether the user's data is kept for it.
// The identity comes from the APPIMAGE variable, then the managed root, then the system package's
// record; a source that is present but invalid ends the search with an error instead of passing to
// the next. The receipt functions store that identity in the state directory and read it back, and
// the preservation test compares the two. An old receipt has to be read before a new one is
// written, since both use the same path.
std::string errno_text(int code) { return std::strerror(code); }

// A non-zero 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_owner_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295, the largest accepted value, and keep the 64-bit sum from
  // overflowing. 4294967296 also has ten digits and is refused by the range test after the loop.
  // Leading zeros count towards the length.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Only ever clears the flag, so a caller can read several members in a row and test it once at the
// end.
std::string text_member(const json::Object& object, std::string_view key, bool& ok) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) {
    ok = false;
    return {};
  }
  return std::string(v->as_string());
}

}  // namespace

// The inner nullopt means "not a managed install" and lets the identity search go on to the system
// package; an error stops that search.
std::expected<std::optional<std::string>, std::string> managed_linux_toolkit_path() {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  const auto running = running_program_path();
  if (!running)
    return std::unexpected(std::string("could not resolve the installed toolkit: the program path is unknown"));
  // Both this path and the toolkit's are fully resolved before they are compared, so starting the
  // toolkit through a symbolic link still counts as running it.
  auto executable = resolve_fully(*running);
  if (!executable)
    return std::unexpected("could not resolve the installed toolkit: " +
                           std::string(std::strerror(executable.error().code)));
  auto opt = tray_opt_dir();
  if (!opt) return std::unexpected(opt.error());
  auto root = resolve_fully(*opt);
  if (!root) {
    if (root.error().is_not_found()) return Answer(std::in_place, std::nullopt);
    return std::unexpected("could not resolve the managed Linux install root: " + root.error().message);
  }
  const std::string toolkit = join_path(*root, "quillmesh");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the toolkit's place fails the regular-file
  // test below even if its target is a regular file.
  if (::lstat(toolkit.c_str(), &st) != 0) {
    if (errno == ENOENT) return Answer(std::in_place, std::nullopt);
    return std::unexpected("could not inspect the managed Linux toolkit: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the managed Linux toolkit is not a regular file"));
  auto canonical_toolkit = resolve_fully(toolkit);
  if (!canonical_toolkit) {
    return std::unexpected("could not resolve the managed Linux toolkit: " + canonical_toolkit.error().message);
  }
  // Past this point the program is the managed toolkit, so each remaining failure is an error and
  // no longer "not managed".
  if (!same_path_lexically(*executable, *canonical_toolkit)) return Answer(std::in_place, std::nullopt);

  const std::string app = join_path(*root, "quillmesh-tray");
  if (::lstat(app.c_str(), &st) != 0) {
    return std::unexpected("could not inspect the managed Linux desktop app: " + errno_text(errno));
  }
  // One execute bit of owner, group or others is enough: mode 0744 passes, 0644 does not.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::unexpected(std::string("the managed Linux desktop app is not a regular executable file"));
  }
  auto canonical_app = resolve_fully(app);
  if (!canonical_app) {
    return std::unexpected("could not resolve the managed Linux desktop app: " + canonical_app.error().message);
  }
  const auto pid_text = env_var("QM_DESKTOP_INSTALL_OWNER_PID");
  // A missing variable and a malformed number both end up as nullopt and give the same error.
  const auto pid = pid_text ? parse_owner_pid(*pid_text) : std::nullopt;
  if (!pid) return std::unexpected(std::string("the managed Linux desktop install has no owner process"));
  // The owner process must be running exactly the tray beside this toolkit.
  const std::string exe_link = "/proc/" + std::to_string(*pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(exe_link.c_str(), target.data(), target.size());
  // readlink returns the length and writes no terminating null, so the buffer must be cut to that
  // length before the comparison; otherwise its zero padding would make it unequal.
  if (n < 0) return std::unexpected("could not verify the managed Linux desktop process: " + errno_text(errno));
  target.resize(static_cast<std::size_t>(n));
  // Linux appends " (deleted)" to this link once the running file has been unlinked, so a tray
  // whose file was replaced while it ran does not match.
  if (target != *canonical_app) {
    return std::unexpected(std::string("the managed Linux desktop install owner is not the sibling tray"));
  }
  return Answer(std::in_place, *canonical_toolkit);
}

bool is_valid_install_generation(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> preserve_user_data_marker(const std::string& system_dir, const std::string& current) {
  auto bytes = read_file(join_path(system_dir, "preserve-user-data-on-upgrade"), 4096);
  if (!bytes) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *bytes;
  // A final newline adds no line: "A\nB\n" gives two entries, because nothing is left after the
  // second. "A\nB\n\n" gives a third, empty one, and the marker is then refused.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.emplace_back(trim_unicode_whitespace(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 2) return std::nullopt;
  const std::string& from = lines[0];
  const std::string& to = lines[1];
  if (!is_valid_install_generation(from) || !is_valid_install_generation(to)) return std::nullopt;
  // The marker counts only for the generation installed now, so one left behind by an earlier
  // upgrade has no effect.
  if (to != current || from == to) return std::nullopt;
  return from;
}

bool pending_handshake_matches_build() {
  const auto object = read_json_object(join_path(state_dir_or_dot(), "application-updates/pending-handshake.json"));
  if (!object) return false;
  const json::Value* schema = object->find("schema");
  // An empty optional never equals one that holds 1, so a number without an unsigned 64-bit value
  // is refused here too.
  if (!schema || !schema->is_number() || schema->to_u64() != std::optional<std::uint64_t>(1)) return false;
  const ToolkitBuild build = this_toolkit_build();
  const json::Value* version = object->find("version");
  const json::Value* sha = object->find("build_sha");
  return version && version->is_string() && version->as_string() == build.version && sha && sha->is_string() &&
         sha->as_string() == build.build_sha;
}

std::expected<DesktopInstallIdentity, std::string> resolve_desktop_install_identity() {
  DesktopInstallIdentity identity;
  // An empty APPIMAGE counts as unset. A non-empty one settles the source: if its path or name
  // does not fit, the result is an error, not a try at the managed root.
  if (auto appimage = env_var("APPIMAGE"); appimage && !appimage->empty()) {
    const std::string name(file_name(*appimage));
    if (!appimage->starts_with('/') || !json::is_valid_utf8(name) || name.size() <= 13 ||
        !name.starts_with("Quillmesh") || !name.ends_with(".AppImage")) {
      return std::unexpected(std::string("the APPIMAGE desktop install source is invalid"));
    }
    auto source = desktop_install_content_source(*appimage, &identity.content_sha256);
    if (!source) return std::unexpected(source.error());
    identity.owner = InstallOwner::LinuxAppimage;
    identity.kind = DesktopInstallKind::AppImage;
    identity.install_identity = *source;
    // A failure here is not fatal. It leaves the legacy form empty, which receipt_matches_identity
    // takes as "no such form".
    identity.legacy_identity = desktop_install_source(*appimage).value_or(std::string());
    identity.install_location = lossy_utf8(*appimage);
    identity.handshake_pending_for_this_build = pending_handshake_matches_build();
    return identity;
  }
  auto managed = managed_linux_toolkit_path();
  if (!managed) return std::unexpected(managed.error());
  // The outer level was checked for an error above; this tests whether there is a managed toolkit
  // at all.
  if (*managed) {
    auto source = desktop_install_content_source(**managed, &identity.content_sha256);
    if (!source) return std::unexpected(source.error());
    identity.legacy_identity = desktop_install_source(**managed).value_or(std::string());
    const std::string root = parent_path(**managed);
    if (root.empty()) return std::unexpected(std::string("the managed Linux install root is missing"));
    // Shares its owner word with the AppImage case. The receipt does not record the kind, so
    // identity and location are what tell the two apart there.
    identity.owner = InstallOwner::LinuxAppimage;
    identity.kind = DesktopInstallKind::ManagedLinux;
    identity.install_identity = *source;
    identity.install_location = lossy_utf8(root);
    identity.handshake_pending_for_this_build = pending_handshake_matches_build();
    return identity;
  }
  const std::string system_dir = system_installation_state_dir();
  auto record = load_installation_record(join_path(system_dir, "installation.json"));
  if (!record) return std::unexpected(display_install_ownership_error(record.error()));
  if (!*record) return std::unexpected(std::string("the Linux package installation owner record is missing"));
  const InstallationRecord& r = **record;
  // Only the two package owners are accepted, so a record left by another kind of installation
  // cannot supply an identity here.
  if (r.owner != InstallOwner::LinuxDeb && r.owner != InstallOwner::LinuxRpm) {
    return std::unexpected(std::string("the Linux package installation owner is invalid"));
  }
  auto generation = read_file(join_path(system_dir, "install-generation"), 4096);
  if (!generation) return std::unexpected("could not read the Linux install generation: " + generation.error().message);
  const std::string current(trim_unicode_whitespace(*generation));
  if (!is_valid_install_generation(current))
    return std::unexpected(std::string("the Linux install generation is invalid"));
  auto location = desktop_install_location(r.install_root);
  if (!location) return std::unexpected(location.error());
  identity.owner = r.owner;
  identity.kind = DesktopInstallKind::SystemPackage;
  identity.install_identity = current;
  identity.install_location = *location;
  // For a package this takes the place of the update hand-shake, whose flag stays false, as the
  // legacy identity and content hash stay empty.
  identity.preserved_generation = preserve_user_data_marker(system_dir, current);
  return identity;
}

std::string desktop_install_receipt_path() { return join_path(state_dir_or_dot(), "desktop-install-receipt.json"); }

std::optional<DesktopInstallReceipt> read_desktop_install_receipt() {
  const auto object = read_json_object(desktop_install_receipt_path());
  if (!object) return std::nullopt;
  const json::Value* schema = object->find("schema");
  // Any unsigned number is accepted as the schema; its value is tested in
  // receipt_matches_identity. A receipt with schema 2 is therefore present but unmatched, which
  // differs from a missing receipt, where the data is kept.
  const auto value = schema && schema->is_number() ? schema->to_u64() : std::nullopt;
  if (!value) return std::nullopt;
  DesktopInstallReceipt receipt;
  receipt.schema = *value;
  bool ok = true;
  receipt.owner = text_member(*object, "owner", ok);
  receipt.install_identity = text_member(*object, "install_identity", ok);
  if (!ok) return std::nullopt;
  // The location may be absent, but one that is not a string makes the whole receipt unreadable.
  if (const json::Value* location = object->find("install_location")) {
    if (!location->is_string()) return std::nullopt;
    receipt.install_location = location->as_string();
  }
  return receipt;
}

std::expected<void, std::string> write_desktop_install_receipt(const DesktopInstallIdentity& identity) {
  json::Object object;
  object.push_back("schema", 1);
  object.push_back("owner", std::string(install_owner_text(identity.owner)));
  object.push_back("install_identity", identity.install_identity);
  // Left out when unknown, so that it reads back as absent and the match then skips the location.
  if (identity.install_location) object.push_back("install_location", *identity.install_location);
  if (auto written = write_json_atomic(desktop_install_receipt_path(), object); !written) {
    return std::unexpected("could not write the desktop install receipt: " + written.error().message);
  }
  return {};
}

bool receipt_matches_identity(const DesktopInstallReceipt& receipt, const DesktopInstallIdentity& identity) {
  // Without the emptiness test, a receipt with an empty identity would match an installation that
  // has no legacy form.
  const bool same_identity =
      receipt.install_identity == identity.install_identity ||
      (!identity.legacy_identity.empty() && receipt.install_identity == identity.legacy_identity);
  // A receipt without a location matches wherever the installation is; one with a location does
  // not match an identity that lacks it.
  return receipt.schema == 1 && receipt.owner == install_owner_text(identity.owner) && same_identity &&
         (!receipt.install_location || receipt.install_location == identity.install_location);
}

bool desktop_install_is_preserved(const std::optional<DesktopInstallReceipt>& receipt,
                                  const DesktopInstallIdentity& identity) {
  // Residual data is cleaned only when a receipt names another installation:
  // without one, the state is what the user made with this toolkit.
  if (!receipt) return true;
  if (receipt_matches_identity(*receipt, identity)) return true;
  // For a package upgraded from generation A to B, the receipt still holds A while the identity
  // holds B, so the match above fails. The marker supplies A as the preserved generation, and the
  // data is kept if the owner word is also the same.
  if (identity.kind == DesktopInstallKind::SystemPackage) {
    return receipt && identity.preserved_generation && receipt->schema == 1 &&
           receipt->owner == install_owner_text(identity.owner) &&
           receipt->install_identity == *identity.preserved_generation;
  }
  // For an AppImage or managed toolkit whose receipt did not match, the hand-shake alone decides.
  return identity.handshake_pending_for_this_build;
}

}  // namespace qm
