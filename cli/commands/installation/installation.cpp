// The step dispatcher, the option parsers the steps share, and the package,
// bundle and desktop-abort steps; the other steps live in their own files.
#include "cli/commands/installation/installation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/installation/installation_desktop.hpp"
#include "cli/commands/installation/installation_homebrew.hpp"
#include "cli/commands/installation/installation_managed.hpp"
#include "cli/commands/installation/installation_result.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "core/base/fs/paths.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_identity.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"
#include "core/uninstall/uninstall_lock.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// Runs the step named after `installation` and keeps the record that says which installer owns
// this toolkit. `cmd_installation` picks the step and hands it the remaining words; each step
// checks its options before it changes anything here. The package steps answer in plain text and
// share `parse_installer_ownership_options`, which also decides which directory holds the record.
// Registration and removal both load the existing record first, so that one installer does not
// silently take over or delete the entry of another.
CommandOutput text_error(std::string_view message, int exit_code) {
  CommandOutput out;
  out.stderr_text = "error: " + std::string(message) + "\n";
  out.exit_code = exit_code;
  return out;
}

// A missing or unknown step: what was wrong, then the command's usage, which
// names the step a user runs; the others are run by the installers.
CommandOutput invalid_command(std::optional<std::string_view> step) {
  std::string text = step ? "error: unknown installation step: " + std::string(*step) + "\n"
                          : std::string("error: installation needs a step\n");
  // The help text is optional: without it the message still has the error and the closing line.
  if (auto help = print_help({"installation"})) text += help->stdout_text;
  text += "The other installation steps are run by the Quillmesh installers and packages.\n";
  return usage_error(std::move(text));
}

// Steps call this before they check their words, so an error about an early word is still printed
// as JSON when `--json` comes later.
bool has_json(const Words& words) {
  for (const auto w : words) {
    if (w == "--json") return true;
  }
  return false;
}

// The first word that is not one of `allowed`.
std::optional<std::string_view> first_unknown(const Words& words, std::initializer_list<std::string_view> allowed) {
  // The returned view refers to the caller's argument text, not to a copy, so it is valid as long
  // as that text is.
  for (const auto w : words) {
    if (std::find(allowed.begin(), allowed.end(), w) == allowed.end()) return w;
  }
  return std::nullopt;
}

std::string record_dir_of(const InstallerOwnershipOptions& options) {
  return options.record_root ? *options.record_root : state_dir_or_dot();
}

// Checks that the running program belongs to the given root, settles what happens to an existing
// record, and writes the new one last. A refusal on the way leaves the old record as it was.
CommandOutput register_unix_package(const Words& words) {
  auto options = parse_installer_ownership_options(words, true);
  if (!options) return text_error(options.error(), 2);
  const auto running = running_program_path();
  if (!running) return text_error("could not resolve the installed toolkit: the program path is unknown", 1);
  // Program and root both go through `resolve_fully`, so the containment test compares paths of
  // the same form, and the record gets these resolved paths.
  auto executable = resolve_fully(*running);
  if (!executable)
    return text_error("could not resolve the installed toolkit: " + std::string(std::strerror(executable.error().code)),
                      1);
  auto root = resolve_fully(options->install_root);
  if (!root)
    return text_error("could not resolve the installer root: " + std::string(std::strerror(root.error().code)), 1);
  // With root /opt/quillmesh the program /opt/quillmesh/bin/quillmesh passes, while /tmp/quillmesh
  // is refused. The name test keeps another program inside the root from being recorded.
  if (!path_lies_under(*executable, *root) || file_name(*executable) != "quillmesh") {
    return text_error("the running toolkit is not inside the package-owned install root", 1);
  }
  const std::string dir = record_dir_of(*options);
  const std::string record_path = owner_record_path(dir);
  auto existing = options->owner == InstallOwner::Standalone ? read_installation_record(dir)
                                                             : load_installation_record(record_path);
  // A record that cannot be read stops the registration instead of being overwritten. Having no
  // record is not an error: the result then holds an empty optional and `previous` stays unset.
  if (!existing) return text_error(display_install_ownership_error(existing.error()), 1);

  std::optional<PreviousInstallation> previous;
  if (const auto& r = *existing) {
    if (r->owner == options->owner && paths_resolve_equal(r->install_root, *root)) {
      // The same owner at the same root is registering again, as after an upgrade. The remembered
      // predecessor is carried over, since the new record would otherwise lose it.
      previous = r->previous_installation;
    } else if ((r->owner == InstallOwner::LinuxAppimage || r->owner == InstallOwner::Standalone) &&
               r->owner != options->owner) {
      // A different owner may replace an AppImage or standalone installation, for example
      // linux-deb after standalone. The replaced one is remembered by owner, program and root; its
      // own predecessor is not carried along.
      previous = PreviousInstallation{r->owner, r->executable_path, r->install_root, std::nullopt};
    } else {
      // What remains is refused with exit code 3: linux-rpm after linux-deb, for instance, or the
      // same owner at another root.
      return text_error("the existing " + std::string(install_owner_text(r->owner)) +
                            " installation owner must be removed before " +
                            std::string(install_owner_text(options->owner)) + " registration",
                        3);
    }
  }
  const ToolkitBuild build = this_toolkit_build();
  InstallationRecord record;
  record.owner = options->owner;
  // Only the macOS app sets a mechanism here; for other owners the record keeps its default.
  if (options->owner == InstallOwner::MacosApp) record.update_mechanism = OwnerUpdateMechanism::AppOwnedUpdater;
  record.channel = "stable";
  record.version = build.version;
  record.build_sha = build.build_sha;
  record.executable_path = *executable;
  record.install_root = *root;
  record.last_successful_update = skills::utc_timestamp(std::chrono::system_clock::now());
  record.previous_installation = previous;
  // A record root given on the command line marks a record for several users, so its directory and
  // file are readable by others (0755 and 0644). The record in the user's own state directory is
  // limited to that user (0700 and 0600).
  const bool shared = options->record_root.has_value();
  auto stored = store_installation_record(record_path, record, shared ? 0755 : 0700, shared ? 0644 : 0600, shared);
  if (!stored) return text_error(display_install_ownership_error(stored.error()), 1);
  return CommandOutput{};
}

CommandOutput unregister_unix_package(const Words& words) {
  auto options = parse_installer_ownership_options(words, false);
  if (!options) return text_error(options.error(), 2);
  const std::string record_path = owner_record_path(record_dir_of(*options));
  auto existing = load_installation_record(record_path);
  if (!existing) return text_error(display_install_ownership_error(existing.error()), 1);
  // No record counts as success, so a removal that is run twice does not fail the second time.
  if (!*existing) return CommandOutput{};
  const InstallationRecord& r = **existing;
  // Owner and root must both match. If another installation has registered since, its record stays
  // in place and this step fails.
  if (r.owner != options->owner || !paths_resolve_equal(r.install_root, options->install_root)) {
    return text_error("the installation owner record does not match this package", 1);
  }
  // Any failure is reported, including a file that disappeared after it was loaded.
  if (::unlink(record_path.c_str()) != 0) {
    return text_error("could not remove the installation owner record: " + std::string(std::strerror(errno)), 1);
  }
  return CommandOutput{};
}

// A macOS bundle registration on another platform would record an owner that
// every later uninstall refuses, so it is refused here already.
CommandOutput register_app(const Words& words) {
  const bool json = has_json(words);
  // A bad flag gets exit code 2 and the refusal below exit code 1, so a caller can tell a wrong
  // call from a wrong platform.
  if (auto bad = first_unknown(words, {"--json"})) {
    return installation_error_json(json, "invalid_arguments",
                                   "unknown flag for installation register-app: " + std::string(*bad), 2);
  }
  return installation_error_json(json, "unsupported_platform",
                                 "installation register-app runs only on macOS; this platform is linux", 1);
}

CommandOutput abort_desktop_install(const Words& words) {
  const bool json = has_json(words);
  // Checked before the transaction is finished, so a mistyped call has no effect.
  if (auto bad = first_unknown(words, {"--json"})) {
    return desktop_preflight_error_json(json,
                                        "unknown flag for installation abort-desktop-install: " + std::string(*bad));
  }
  if (auto finished = finish_desktop_install_transaction(); !finished) {
    return desktop_preflight_error_json(json, finished.error());
  }
  CommandOutput out;
  // Without `--json` success prints nothing and shows only in the exit code.
  if (json) {
    json::Object object;
    object.push_back("schema", 1);
    object.push_back("ok", true);
    out.stdout_text = to_pretty_json_line(json::Value(std::move(object)));
  }
  return out;
}

}  // namespace

// Reads strict pairs of option and value, in any order. A repeated option replaces the earlier
// value. `registers` changes only the message for an empty list; the install root is required
// either way, because removal compares it with the record.
std::expected<InstallerOwnershipOptions, std::string> parse_installer_ownership_options(const Words& words,
                                                                                        bool registers) {
  if (words.empty()) {
    return std::unexpected(std::string(registers ? "owner and install root are required" : "owner is required"));
  }
  std::optional<InstallOwner> owner;
  std::optional<std::string> root;
  std::optional<std::string> record_root;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    // An odd number of words ends here: for `--owner linux-deb --install-root`, `i` is 2 and `i +
    // 1` equals the size 3. Earlier pairs were handled first, so a bad owner is reported before
    // the missing value.
    if (i + 1 >= words.size()) return std::unexpected(std::string("an installer ownership value is missing"));
    const std::string_view key = words[i];
    const std::string_view value = words[i + 1];
    if (key == "--owner") {
      static constexpr std::pair<std::string_view, InstallOwner> kOwners[] = {
          {"standalone", InstallOwner::Standalone},        {"macos-app", InstallOwner::MacosApp},
          {"linux-deb", InstallOwner::LinuxDeb},           {"linux-rpm", InstallOwner::LinuxRpm},
          {"linux-appimage", InstallOwner::LinuxAppimage},
      };
      // The spelling must match exactly, including case.
      const auto* found =
          std::find_if(std::begin(kOwners), std::end(kOwners), [&](const auto& entry) { return entry.first == value; });
      if (found == std::end(kOwners)) {
        return std::unexpected(
            std::string("owner must be standalone, macos-app, linux-deb, linux-rpm, or linux-appimage"));
      }
      owner = found->second;
    } else if ((key == "--install-root" || key == "--record-root") && !value.empty()) {
      (key == "--install-root" ? root : record_root) = std::string(value);
    } else {
      // Reached for an unknown option and also for an empty path, which would otherwise count as a
      // given root.
      return std::unexpected(std::string("an installer ownership option is invalid"));
    }
  }
  // Tested after the loop because the options may come in any order.
  if (!owner) return std::unexpected(std::string("owner is required"));
  if (!root) return std::unexpected(std::string("install root is required"));
  return InstallerOwnershipOptions{*owner, *root, record_root};
}

// Returns either the parsed prefix or a finished error output that the step can return unchanged.
// `step` only serves the messages.
std::expected<BrewPrefixOption, CommandOutput> parse_brew_prefix_option(const Words& words, std::string_view step) {
  const bool json = has_json(words);
  const std::string name(step);
  // With no words there is no `--json` either, so this error is plain text.
  if (words.empty()) {
    return std::unexpected(
        installation_error_json(false, "invalid_arguments", "installation " + name + " needs --brew-prefix", 2));
  }
  std::optional<std::string> prefix;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") continue;
    if (words[i] == "--brew-prefix") {
      if (i + 1 >= words.size()) {
        return std::unexpected(installation_error_json(json, "invalid_arguments",
                                                       "installation " + name + " needs a value for --brew-prefix", 2));
      }
      // Unlike the ownership options, a second prefix is refused rather than replacing the first.
      if (prefix) {
        return std::unexpected(
            installation_error_json(json, "invalid_arguments", "--brew-prefix can be specified only once", 2));
      }
      // The next word is consumed as the value whatever it looks like. `--brew-prefix --json`
      // makes the prefix "--json", which then fails the test for an absolute path; `has_json` saw
      // the same word, so that error is printed as JSON.
      prefix = std::string(words[++i]);
      continue;
    }
    return std::unexpected(installation_error_json(
        json, "invalid_arguments", "unknown flag for installation " + name + ": " + std::string(words[i]), 2));
  }
  if (!prefix) {
    return std::unexpected(
        installation_error_json(json, "invalid_arguments", "installation " + name + " needs --brew-prefix", 2));
  }
  // Tests only the form: /opt/homebrew passes and homebrew does not. Whether the directory exists
  // is not checked here.
  if (prefix->empty() || !prefix->starts_with('/')) {
    return std::unexpected(
        installation_error_json(json, "homebrew_prefix_invalid", "the Homebrew prefix must be an absolute path", 2));
  }
  return BrewPrefixOption{*prefix, json};
}

CommandOutput cmd_installation(const Words& words) {
  // `words[0]` is read next, so the empty list has to be handled first.
  if (words.empty()) return invalid_command(std::nullopt);
  const std::string_view step = words[0];
  const Words rest(words.begin() + 1, words.end());
  if (step == "register-unix-package") return register_unix_package(rest);
  if (step == "unregister-unix-package") return unregister_unix_package(rest);
  if (step == "register-app") return register_app(rest);
  if (step == "unregister-homebrew-cask") return unregister_homebrew_installation(rest);
  if (step == "abort-desktop-install") return abort_desktop_install(rest);
  if (step == "prepare-desktop-install") return prepare_desktop_install(rest);
  if (step == "complete-desktop-install") return complete_desktop_install(rest);
  if (step == "register-managed-linux") return cmd_register_managed_linux(rest);
  if (step == "register-appimage") return cmd_register_appimage(rest);
  // The repair step is the registration itself, with the same answers.
  if (step == "register-homebrew-cask" || step == "repair-homebrew-cask") {
    // The fixed name is passed for both spellings, so the called function cannot tell a repair
    // from a first registration.
    return register_homebrew_installation(rest, "register-homebrew-cask");
  }
  // The first word is taken as the step even if it is a flag, so `installation --json` is reported
  // as an unknown step in plain text.
  return invalid_command(step);
}

std::optional<CommandOutput> handle_installation(const CommandCall& call) { return cmd_installation(call.rest(1)); }

}  // namespace qm::cli
