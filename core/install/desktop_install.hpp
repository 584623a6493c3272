// Who a desktop install is: the managed Linux toolkit beside its tray, the
// running AppImage or the system package's install generation; the receipt
// of the last completed desktop install; and whether the installation on
// disk is the one the receipt names or a recognised upgrade of it, so that an
// upgrade keeps the user's data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/release/install_ownership.hpp"

namespace qm {

// The canonical managed toolkit "<managed root>/quillmesh" when the running
// program is that file, its sibling "quillmesh-tray" is a regular executable
// and QM_DESKTOP_INSTALL_OWNER_PID names a process running exactly that tray;
// nothing when the program does not run from the managed root; else the error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> managed_linux_toolkit_path();

enum class DesktopInstallKind : std::uint8_t { AppImage, ManagedLinux, SystemPackage };

struct DesktopInstallIdentity {
  InstallOwner owner = InstallOwner::LinuxAppimage;
  DesktopInstallKind kind = DesktopInstallKind::AppImage;
  // For an AppImage or the managed toolkit the content form of
  // `desktop_install_content_source`; for a system package the generation.
  std::string install_identity;
  // The earlier file-fingerprint form of the same identity, which receipts
  // written by earlier releases hold; empty for a system package.
  std::string legacy_identity;
  // The SHA-256 of the AppImage or managed toolkit file; empty for a package.
  std::string content_sha256;
  std::optional<std::string> install_location;
  // The generation a package upgrade came from, when its marker is valid.
  std::optional<std::string> preserved_generation;
  // Whether the pending application-update hand-shake names this build.
  bool handshake_pending_for_this_build = false;
};

// The identity of the installation this program belongs to, or the reason it
// has none (APPIMAGE, the managed root, then the system package's record).
[[nodiscard]] std::expected<DesktopInstallIdentity, std::string> resolve_desktop_install_identity();

struct DesktopInstallReceipt {
  std::uint64_t schema = 1;
  std::string owner;
  std::string install_identity;
  std::optional<std::string> install_location;
};

// "<state directory>/desktop-install-receipt.json".
[[nodiscard]] std::string desktop_install_receipt_path();

// The receipt, or nothing when it is missing, unreadable or of another shape.
[[nodiscard]] std::optional<DesktopInstallReceipt> read_desktop_install_receipt();

// Writes the receipt of `identity` (one key a line, atomic replace).
[[nodiscard]] std::expected<void, std::string> write_desktop_install_receipt(const DesktopInstallIdentity& identity);

// Schema 1, the same owner word and identity (its content form, or the
// earlier fingerprint form), and the location when the receipt has one.
[[nodiscard]] bool receipt_matches_identity(const DesktopInstallReceipt& receipt,
                                            const DesktopInstallIdentity& identity);

// Whether preparation keeps the user's data: there is no receipt (nothing
// says that another installation is being replaced, so the data is the
// user's own, made by this toolkit before its desktop app first started),
// the receipt matches, or the installation is an upgrade of the one it names
// (a package upgrade from the receipt's generation by the same owner, or an
// application update whose hand-shake names this build). An install that
// this toolkit's own installer made is recognised by its caller.
[[nodiscard]] bool desktop_install_is_preserved(const std::optional<DesktopInstallReceipt>& receipt,
                                                const DesktopInstallIdentity& identity);

// True for 16 to 128 ASCII letters, digits and "-".
[[nodiscard]] bool is_valid_install_generation(std::string_view text);

// The generation upgraded from, when "preserve-user-data-on-upgrade" in
// `system_dir` holds two valid, different lines and the second is `current`.
[[nodiscard]] std::optional<std::string> preserve_user_data_marker(const std::string& system_dir,
                                                                   const std::string& current);

// Whether "application-updates/pending-handshake.json" in the state
// directory names this build (schema 1, this version and build id).
[[nodiscard]] bool pending_handshake_matches_build();

}  // namespace qm
