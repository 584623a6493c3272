/*
 * Decides which kind of installation a path belongs to, and builds the records and fingerprint
 * texts that describe it. Paths are resolved before they are compared as text, so a symlink and
 * its target count as the same place. The bundle queries climb from the executable to its bundle
 * and check where that lies; identify_toolkit_at_path also needs check_app_bundle_name to succeed,
 * which it never does here. The standalone queries compare against the layout under a state root,
 * and the desktop queries turn a file into comparable text. Nothing is written to disk, and
 * failures come back as values.
 */
#include "core/install/toolkit_identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kBundleNames[] = {"Quillmesh.app", "Quillmesh Tray.app"};

bool accepted_bundle_name(std::string_view name) { return name == kBundleNames[0] || name == kBundleNames[1]; }

// The bundle directory of an executable at `<bundle>/Contents/MacOS/quillmesh`.
std::optional<std::string> bundle_of(const std::string& executable) {
  // For /Applications/Quillmesh.app/Contents/MacOS/quillmesh the two steps give .../Contents/MacOS
  // and .../Contents, and a third gives the bundle. Only the two inner names are checked here; the
  // bundle's own name is left to the callers.
  const std::string macos = parent_path(executable);
  const std::string contents = parent_path(macos);
  if (file_name(macos) != "MacOS" || file_name(contents) != "Contents") return std::nullopt;
  std::string bundle = parent_path(contents);
  if (bundle.empty()) return std::nullopt;
  return bundle;
}

// Prefers the system's text for the error number and uses the stored message only when there is no
// number. Callers put their own context in front, so the message's "could not resolve" is not
// repeated.
std::string io_text(const IoError& error) { return error.code != 0 ? std::strerror(error.code) : error.message; }

}  // namespace

// The checks run from the general to the specific, so app_bundle_not_installed is returned only
// for a toolkit that really sits in a bundle but in the wrong directory. The returned paths keep
// their raw bytes; lossy_utf8 is applied to the message alone.
std::expected<RunningAppBundle, InstallerError> running_app_bundle() {
  const auto running = running_program_path();
  if (!running) {
    return std::unexpected(
        InstallerError{"could not resolve the running toolkit: the program path is unknown", "not_app_bundle", 1});
  }
  if (file_name(*running) != "quillmesh") {
    return std::unexpected(InstallerError{"the running toolkit is not named quillmesh", "not_app_bundle", 1});
  }
  auto bundle = bundle_of(*running);
  if (!bundle) {
    return std::unexpected(InstallerError{"the running toolkit is not inside an application bundle (Contents/MacOS)",
                                          "not_app_bundle", 1});
  }
  if (!is_in_applications_dir(*bundle)) {
    return std::unexpected(InstallerError{"the application is running from " + lossy_utf8(*bundle) +
                                              "; move Quillmesh.app to /Applications or ~/Applications, then launch "
                                              "the installed copy",
                                          "app_bundle_not_installed", 1});
  }
  return RunningAppBundle{*running, *bundle};
}

// The name is checked first, so a wrong name is reported as such: Other.app gives
// app_bundle_identity_invalid, and Quillmesh.app gets as far as app_bundle_signature_invalid.
std::expected<HomebrewInstallation, InstallerError> check_app_bundle_name(const std::string& bundle) {
  if (!accepted_bundle_name(file_name(bundle))) {
    return std::unexpected(InstallerError{"the application bundle must be named Quillmesh.app or Quillmesh Tray.app",
                                          "app_bundle_identity_invalid", 1});
  }
  return std::unexpected(
      InstallerError{"code-signature verification runs only on macOS", "app_bundle_signature_invalid", 1});
}

// Only the direct parent counts: /Applications/Quillmesh.app passes and
// /Applications/Tools/Quillmesh.app does not. The parent may be a symlink to either directory,
// because both sides are resolved.
bool is_in_applications_dir(const std::string& bundle) {
  const std::string parent = parent_path(bundle);
  if (parent.empty()) return false;
  return paths_resolve_equal(parent, "/Applications") ||
         paths_resolve_equal(parent, join_path(home_dir(), "Applications"));
}

// Gives a record only if every proof holds, and any failure gives nothing without a reason. The
// cheap checks on name and place come before the link and the signature.
std::optional<InstallationRecord> identify_toolkit_at_path(const std::string& path) {
  auto resolved = resolve_fully(path);
  if (!resolved || file_name(*resolved) != "quillmesh") return std::nullopt;
  auto bundle = bundle_of(*resolved);
  if (!bundle || !accepted_bundle_name(file_name(*bundle)) || !is_in_applications_dir(*bundle)) return std::nullopt;
  // The user's command link must lead to this same executable; a bundle that the link does not
  // point to is not taken as this installation.
  auto link = resolve_fully(local_bin_cli_link());
  if (!link || !same_path_lexically(*link, *resolved)) return std::nullopt;
  // The bundle's signature is the last proof; none verifies off macOS.
  if (!check_app_bundle_name(*bundle)) return std::nullopt;
  const ToolkitBuild build = this_toolkit_build();
  InstallationRecord record;
  record.owner = InstallOwner::MacosApp;
  record.update_mechanism = OwnerUpdateMechanism::AppOwnedUpdater;
  record.channel = "stable";
  record.version = build.version;
  record.build_sha = build.build_sha;
  record.executable_path = *resolved;
  record.install_root = *bundle;
  return record;
}

std::expected<PreviousInstallation, std::string> standalone_install_paths(const InstallationRecord& record,
                                                                          const std::string& root) {
  // The root is resolved first and the executable is looked up below the result, so both come from
  // one real directory even if the cli directory is a symlink. Either one missing is an error with
  // its own text.
  auto install_root = resolve_fully(standalone_install_root(root));
  if (!install_root)
    return std::unexpected("could not resolve the standalone install root: " + io_text(install_root.error()));
  auto executable = resolve_fully(join_path(*install_root, "bin/quillmesh"));
  if (!executable)
    return std::unexpected("could not resolve the standalone executable: " + io_text(executable.error()));
  auto recorded_root = resolve_fully(record.install_root);
  auto recorded_exe = resolve_fully(record.executable_path);
  // Owner, root and executable must all agree. A recorded path that no longer resolves is treated
  // like one that differs, since neither identifies the layout.
  if (record.owner != InstallOwner::Standalone || !recorded_root ||
      !same_path_lexically(*recorded_root, *install_root) || !recorded_exe ||
      !same_path_lexically(*recorded_exe, *executable)) {
    return std::unexpected(std::string("the standalone owner record does not identify the managed standalone layout"));
  }
  return PreviousInstallation{InstallOwner::Standalone, *executable, *install_root, local_bin_cli_link()};
}

std::optional<PreviousInstallation> find_other_standalone_install(const std::string& root, const std::string& running) {
  auto executable = resolve_fully(standalone_executable(root));
  auto install_root = resolve_fully(standalone_install_root(root));
  if (!executable || !install_root) return std::nullopt;
  // The left side is resolved and the comparison is by text, so running has to be a resolved path
  // as well; an alias of the same program would be taken for another installation.
  if (same_path_lexically(*executable, running)) return std::nullopt;
  // Rejects a bin/quillmesh that is a symlink leading out of the install root, since that program
  // is not part of this layout.
  if (!path_lies_under(*executable, *install_root)) return std::nullopt;
  return PreviousInstallation{InstallOwner::Standalone, *executable, *install_root, local_bin_cli_link()};
}

// Builds the fingerprint from metadata without reading the contents. Rewriting the file changes
// its ctime and so the text, even when the bytes are the same.
std::expected<std::string, std::string> desktop_install_source(const std::string& path) {
  auto resolved = resolve_fully(path);
  if (!resolved) return std::unexpected("could not resolve the desktop install source: " + io_text(resolved.error()));
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return std::unexpected("could not inspect the desktop install source: " + std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the desktop install source is not a regular file"));
  const ToolkitBuild build = this_toolkit_build();
  return "v2:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) +
         ":" + std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_size) + ":" + build.version + ":" +
         build.build_sha;
}

std::expected<std::string, std::string> desktop_install_content_source(const std::string& path, std::string* sha256) {
  auto resolved = resolve_fully(path);
  if (!resolved) return std::unexpected("could not resolve the desktop install source: " + io_text(resolved.error()));
  // The path is already resolved, so O_NOFOLLOW fails only if its last part has since become a
  // symlink. The type check and the reads below use this one descriptor and so concern the same
  // file.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    return std::unexpected("could not inspect the desktop install source: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected("could not inspect the desktop install source: " + std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the desktop install source is not a regular file"));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(1 << 16);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      // A read interrupted by a signal is tried again; giving up there would turn a harmless
      // signal into a failure.
      if (errno == EINTR) continue;
      return std::unexpected("could not read the desktop install source: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
    // The size is summed from the bytes hashed and not taken from st_size, so size and digest
    // describe the same data even if the file grows during the loop.
    size += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256_final(&state, out.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest;
  for (const unsigned char b : out) {
    // High half first, two digits for each byte: 0xA7 becomes "a7" and 0x05 becomes "05", which
    // gives 64 characters in all.
    digest.push_back(kHex[b >> 4]);
    digest.push_back(kHex[b & 0x0F]);
  }
  const ToolkitBuild build = this_toolkit_build();
  // Written only once everything has succeeded, so the caller's string is untouched after an
  // error.
  if (sha256 != nullptr) *sha256 = digest;
  return "v3:" + std::to_string(size) + ":" + digest + ":" + build.version + ":" + build.build_sha;
}

std::expected<std::string, std::string> desktop_install_location(const std::string& path) {
  auto resolved = resolve_fully(path);
  if (!resolved) return std::unexpected("could not resolve the desktop install location: " + io_text(resolved.error()));
  return lossy_utf8(*resolved);
}

}  // namespace qm
