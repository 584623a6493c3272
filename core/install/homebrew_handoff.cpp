// The Homebrew upgrade hand-off file.
#include "core/install/homebrew_handoff.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Stores, reads and removes the file that carries a Homebrew upgrade from one process to another,
// and compares two Homebrew installations. Two readers share the file:
// complete_homebrew_upgrade_handoff demands a full schema 2 record with a consistent phase, while
// read_homebrew_upgrade_handoff needs little more than the prefix and also takes schema 1. Both
// refuse a record whose paths do not resolve to the caller's executable and bundle. The writer
// checks nothing itself, so a record with inconsistent fields is written but later refused.
std::optional<std::string> string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (const auto text = v ? v->if_string() : std::nullopt) return std::string(*text);
  return std::nullopt;
}

// Absent: fine (nullopt inside); present but not a string: invalid.
std::optional<std::optional<std::string>> optional_string(const json::Object& object, std::string_view key) {
  // The outer optional says whether the member is acceptable, the inner one whether it is there. A
  // JSON null is present but not a string, so it is invalid and not the same as absent.
  const json::Value* v = object.find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->as_string());
}

}  // namespace

std::string homebrew_upgrade_handoff_path(const std::string& state_dir) {
  return join_path(state_dir, "installation.json.homebrew-upgrade");
}

std::optional<HomebrewUpgradeHandoff> complete_homebrew_upgrade_handoff(const std::string& state_dir,
                                                                        const std::string& executable,
                                                                        const std::string& bundle) {
  const auto object = read_json_object(homebrew_upgrade_handoff_path(state_dir));
  if (!object) return std::nullopt;
  const json::Value* schema = object->find("schema");
  const json::Value* pid = object->find("owner_pid");
  const auto phase = string_member(*object, "phase");
  const auto prefix = string_member(*object, "brew_prefix");
  const auto exe = string_member(*object, "executable_path");
  const auto root = string_member(*object, "install_root");
  const auto operation = string_member(*object, "operation");
  const auto previous = optional_string(*object, "previous_install_identity");
  const auto identity = optional_string(*object, "install_identity");
  // For the last two, the test looks at the outer optional only; whether the identities must be
  // there depends on the phase and is decided below.
  if (!schema || !schema->is_number() || !pid || !pid->is_number() || !phase || !prefix || !exe || !root ||
      !operation || !previous || !identity) {
    return std::nullopt;
  }
  const auto schema_value = schema->to_u64();
  const auto pid_value = pid->to_u64();
  // The upper bound makes the later cast to 32 bits lossless, and zero is refused as a process id.
  if (schema_value != std::optional<std::uint64_t>(2) || !pid_value || *pid_value == 0 || *pid_value > UINT32_MAX) {
    return std::nullopt;
  }
  // The phase fixes which identities may appear. "pending" needs install_identity and forbids
  // previous_install_identity; "ready" needs a non-empty previous_install_identity, and
  // install_identity may be absent but not empty. A record with only previous_install_identity "A"
  // thus passes as "ready" and fails as "pending".
  if (*phase == "pending") {
    if (!*identity || *previous) return std::nullopt;
  } else if (*phase == "ready") {
    if (!*previous || (*previous)->empty() || (*identity && (*identity)->empty())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (prefix->empty() || !prefix->starts_with('/')) return std::nullopt;
  if (*operation != "upgrade" && *operation != "install") return std::nullopt;
  if (!paths_resolve_equal(*exe, executable) || !paths_resolve_equal(*root, bundle)) return std::nullopt;
  // The paths are returned as the file spells them, which may differ from the arguments although
  // both resolve to the same place.
  return HomebrewUpgradeHandoff{.schema = 2,
                                .phase = *phase,
                                .brew_prefix = *prefix,
                                .executable_path = *exe,
                                .install_root = *root,
                                .owner_pid = static_cast<std::uint32_t>(*pid_value),
                                .operation = *operation,
                                .previous_install_identity = *previous,
                                .install_identity = *identity};
}

std::optional<std::string> read_homebrew_upgrade_handoff(const std::string& state_dir, const std::string& executable,
                                                         const std::string& bundle) {
  const auto object = read_json_object(homebrew_upgrade_handoff_path(state_dir));
  if (!object) return std::nullopt;
  const json::Value* schema = object->find("schema");
  // A missing or non-numeric schema becomes nullopt, which equals neither accepted version.
  const auto schema_value = schema && schema->is_number() ? schema->to_u64() : std::nullopt;
  if (schema_value != std::optional<std::uint64_t>(1) && schema_value != std::optional<std::uint64_t>(2)) {
    return std::nullopt;
  }
  const auto prefix = string_member(*object, "brew_prefix");
  const auto exe = string_member(*object, "executable_path");
  const auto root = string_member(*object, "install_root");
  // Phase, process id, operation and identities are not looked at, so a schema 2 record that the
  // full reader refuses for one of them can still yield its prefix.
  if (!prefix || !exe || !root || prefix->empty() || !prefix->starts_with('/')) return std::nullopt;
  if (!paths_resolve_equal(*exe, executable) || !paths_resolve_equal(*root, bundle)) return std::nullopt;
  return *prefix;
}

std::expected<void, std::string> write_homebrew_upgrade_handoff(const std::string& state_dir,
                                                                const HomebrewUpgradeHandoff& handoff) {
  json::Object object;
  object.push_back("schema", handoff.schema);
  object.push_back("phase", handoff.phase);
  object.push_back("brew_prefix", handoff.brew_prefix);
  object.push_back("executable_path", handoff.executable_path);
  object.push_back("install_root", handoff.install_root);
  object.push_back("owner_pid", static_cast<std::uint64_t>(handoff.owner_pid));
  object.push_back("operation", handoff.operation);
  // An absent identity is left out instead of written as null, because optional_string would
  // refuse the null and with it the whole record.
  if (handoff.previous_install_identity)
    object.push_back("previous_install_identity", *handoff.previous_install_identity);
  if (handoff.install_identity) object.push_back("install_identity", *handoff.install_identity);
  if (auto written = write_json_atomic(homebrew_upgrade_handoff_path(state_dir), object); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<void, std::string> remove_homebrew_upgrade_handoff(const std::string& state_dir) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(homebrew_upgrade_handoff_path(state_dir).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// Paths are compared by their text, without resolving links, unlike the hand-off readers; tap and
// cask must be equal as they stand.
bool same_homebrew_metadata(const HomebrewInstallation& a, const HomebrewInstallation& b) {
  return same_path_lexically(a.prefix, b.prefix) && same_path_lexically(a.brew_executable, b.brew_executable) &&
         same_path_lexically(a.binary_link, b.binary_link) && a.tap == b.tap && a.cask == b.cask;
}

}  // namespace qm
