/*
 * Ties the user's `quillmesh` command link to the toolkit of a managed tray, and can undo that.
 * The expected order is check_toolkit_link_owner, which changes nothing, then
 * register_managed_tray_ownership, which moves the link and lets the toolkit register itself, and
 * on rollback restore_toolkit_link. Nothing here remembers the old link target, so a caller must
 * read it before the switch and pass it to the restore. In the functions that return an optional
 * error text, an empty optional means success.
 */
#include "core/tray_install/toolkit_pairing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Call it right after the failing call, because later library calls may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Returns the target exactly as stored, relative or not. `readlink` adds no terminating zero, so
// the buffer is cut to the returned length. A missing path and a path that is no symlink both give
// nullopt, with the reason in errno.
std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Compares text only, without touching the disk, so it also works for a target that no longer
// exists. Normalizing keeps a trailing slash, hence the two extra comparisons: "/opt/a/../b/"
// becomes "/opt/b/" and still matches "/opt/b".
bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() ||
         fs::path(a).lexically_normal().string() + "/" == fs::path(b).lexically_normal().string() ||
         fs::path(a).lexically_normal().string() == fs::path(b).lexically_normal().string() + "/";
}

// Follows every symlink on the way and needs the path to exist; a failure gives nullopt instead of
// an exception.
std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out.string();
}

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// Lists the owners that may stay, so an owner type added later blocks pairing until it is named
// here.
bool blocks_pairing(InstallOwner owner) {
  return owner != InstallOwner::LinuxAppimage && owner != InstallOwner::Standalone;
}

}  // namespace

std::optional<std::string> resolved_link_target(const std::string& link) {
  auto target = read_link(link);
  if (!target) return std::nullopt;
  // A relative target counts from the link's folder, not from the working directory: "/x/bin/q"
  // with target "../lib/q" gives "/x/bin/../lib/q". The dots stay in; same_path removes them when
  // it compares.
  if (target->empty() || target->front() != '/') {
    const fs::path parent = fs::path(link).parent_path();
    return (parent.empty() ? fs::path(*target) : parent / *target).string();
  }
  return target;
}

std::optional<std::string> check_installed_toolkit_health(const std::string& toolkit, const std::string& version,
                                                          const std::string& build_sha) {
  ProcessSpec spec;
  spec.program = toolkit;
  spec.args = {"version", "--json"};
  const auto result = run_process(spec);
  if (!result) return "could not check the installed toolkit: " + toolkit + " could not be started";
  const std::string prefix = "the installed toolkit failed its version health check: ";
  if (!result->success()) {
    // A process ended by a signal has no useful exit status, so the signal is looked at first.
    return prefix + (result->term_signal != 0 ? "killed by signal " + std::to_string(result->term_signal)
                                              : "exit status " + std::to_string(result->exit_code));
  }
  const auto parsed = json::parse(result->out);
  if (!parsed) return prefix + "invalid JSON";
  const json::Value* got_version = parsed->find("version");
  // The type is tested before the text is read, so a missing or non-string field counts as a
  // mismatch.
  if (got_version == nullptr || !got_version->is_string() || got_version->as_string() != version)
    return prefix + "version mismatch";
  const json::Value* got_build = parsed->find("build");
  if (got_build == nullptr || !got_build->is_string() || got_build->as_string() != build_sha)
    return prefix + "build mismatch";
  return std::nullopt;
}

ToolkitLinkCheck check_toolkit_link_owner(const std::string& managed_toolkit) {
  // Three results are possible: an unreadable record stops the pairing, an absent one leaves the
  // decision to the link alone, and a present one must have an owner that may stay.
  const auto record = read_installation_record(state_dir_or_dot());
  if (!record) return {std::nullopt, display_install_ownership_error(record.error())};
  if (*record && blocks_pairing((*record)->owner)) {
    return {std::nullopt, "the existing " + std::string(install_owner_text((*record)->owner)) +
                              " installation owner must be removed before managed tray registration"};
  }
  const std::string link = user_local_bin_dir() + "/quillmesh";
  struct stat info {};
  // `lstat` looks at the link itself, so a link whose target is gone is still found and judged.
  // Only ENOENT means that the name is free; other errors stop the pairing.
  if (::lstat(link.c_str(), &info) != 0) {
    if (errno == ENOENT) return {link, {}};
    return {std::nullopt, errno_text()};
  }
  if (!S_ISLNK(info.st_mode))
    return {std::nullopt, "the toolkit path " + link + " exists and is not a managed-tray symlink"};
  const auto target = resolved_link_target(link);
  if (!target) return {std::nullopt, errno_text()};
  bool accepted = same_path(*target, managed_toolkit);
  if (!accepted && *record) {
    // A link to the recorded installation may be taken over too. The canonical forms catch two
    // different paths that reach the same file through links. Both must exist, so two failed
    // lookups never count as a match.
    const std::string& owned = (*record)->executable_path;
    const auto a = canonical(*target);
    const auto b = canonical(owned);
    accepted = same_path(*target, owned) || (a && b && *a == *b);
  }
  if (!accepted)
    return {std::nullopt, "the toolkit link " + link + " points to an installation that the managed tray does not own"};
  return {link, {}};
}

std::optional<std::string> register_managed_tray_ownership(const std::string& toolkit, const std::string& install_root,
                                                           const std::string& link, const std::string& version,
                                                           const std::string& build_sha) {
  // Comes before any change, so that an unhealthy toolkit leaves the old link in place.
  if (auto unhealthy = check_installed_toolkit_health(toolkit, version, build_sha)) return unhealthy;
  struct stat info {};
  // Removes a link that leads elsewhere without asking who owns it; check_toolkit_link_owner must
  // have accepted it beforehand. A link that already leads to `toolkit` is kept.
  if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    const auto target = resolved_link_target(link);
    if (!target || !same_path(*target, toolkit)) {
      if (::unlink(link.c_str()) != 0) return errno_text();
    }
  }
  // True when the link was just removed or never existed. The parent folder may be missing on a
  // fresh account and is created first.
  if (::lstat(link.c_str(), &info) != 0) {
    const fs::path parent = fs::path(link).parent_path();
    if (parent.empty()) return std::string("the toolkit link has no parent directory");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ec.message();
    if (::symlink(toolkit.c_str(), link.c_str()) != 0) return errno_text();
  }
  // Runs after the link is in place. If the registration fails, the link stays switched, and
  // putting it back is up to the caller.
  ProcessSpec spec;
  spec.program = toolkit;
  spec.args = {"installation", "register-unix-package", "--owner", "linux-appimage", "--install-root", install_root};
  const auto result = run_process(spec);
  if (!result) return "could not register managed tray ownership: " + toolkit + " could not be started";
  if (result->success()) return std::nullopt;
  // The toolkit's own error text is passed on without its final newline, or replaced when it is
  // not valid UTF-8. It may be empty, so test the optional and not the text.
  return trim(json::is_valid_utf8(result->err) ? result->err : std::string("the registration failed"));
}

PathBlockOutlook path_block_outlook() {
  PathBlockOutlook outlook;
  const std::string standalone = standalone_executable(state_dir_or_dot());
  struct stat info {};
  // Only a regular file counts, not a symlink at that path. It settles the question, so the
  // profile is not looked at.
  if (::lstat(standalone.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    outlook.standalone = standalone;
    return outlook;
  }
  // An error, a missing profile or an empty list of changes leaves both fields empty, meaning that
  // nothing is to be done.
  if (auto exposure = ensure_path_profile_block(std::nullopt);
      exposure && exposure->profile && !exposure->profile_edits.changes.empty()) {
    outlook.profile = exposure->profile;
  }
  return outlook;
}

std::optional<std::string> restore_toolkit_link(const std::string& link, const std::string& linked_toolkit,
                                                const std::optional<std::string>& previous_target) {
  if (const auto raw = read_link(link)) {
    // Compares the raw text, since `previous_target` is written back as it stands and may be
    // relative. A match means the link was never switched or is already restored, so a repeated
    // call does no harm.
    if (previous_target && *raw == *previous_target) return std::nullopt;
    const auto target = resolved_link_target(link);
    // The link is removed only while it still leads to the toolkit this install linked; otherwise
    // someone else's newer link would be lost.
    if (!target || !same_path(*target, linked_toolkit)) return std::string("the toolkit link changed during rollback");
    if (::unlink(link.c_str()) != 0) return errno_text();
  }
  // Also reached when no link is there at all: it is created again if there was one before, else
  // its absence is the wanted state.
  if (previous_target && ::symlink(previous_target->c_str(), link.c_str()) != 0) return errno_text();
  return std::nullopt;
}

}  // namespace qm
