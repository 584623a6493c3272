// The runtime registry: the agent runtimes that wakes may start, each with
// its launch command template, working directory and enabled flag, kept in
// `runtimes.json` in the state directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// One registered runtime; `runtime_label` is its key.
struct RuntimeEntry {
  std::string runtime_label;
  std::string launch_command_template;
  std::optional<std::string> working_directory;
  bool enabled = false;

  static const record::Table<RuntimeEntry>& table();
  friend bool operator==(const RuntimeEntry&, const RuntimeEntry&) = default;
};

// The whole registry file.
struct RuntimeRegistry {
  std::uint32_t schema = 1;
  std::vector<RuntimeEntry> runtimes;

  static const record::Table<RuntimeRegistry>& table();
  friend bool operator==(const RuntimeRegistry&, const RuntimeRegistry&) = default;
};

// A known runtime whose program was found on this computer.
struct DetectedRuntime {
  std::string runtime_label;
  std::string launch_command_template;
  std::string executable_path;
  bool registered = false;
  friend bool operator==(const DetectedRuntime&, const DetectedRuntime&) = default;
};

// A runtime label the system knows and the program that starts it.
struct KnownRuntime {
  std::string_view runtime_label;
  std::string_view program;
};

// The known runtimes, in the order they are always handled.
inline constexpr std::array<KnownRuntime, 5> kKnownRuntimes{{
    {"claude-code", "claude"},
    {"codex", "codex"},
    {"grok", "grok"},
    {"hermes", "hermes"},
    {"opencode", "opencode"},
}};

// The file name of the registry in the state directory.
inline constexpr std::string_view kRuntimeRegistryFileName = "runtimes.json";
// The size cap of the registry file; a larger file does not load.
inline constexpr std::size_t kRuntimeRegistryMaxBytes = std::size_t{4} << 20;

// Loads the registry at `path`: a missing file is an empty registry; other
// read failures come back as they are (a dangling symbolic link is ENOLINK,
// anything but a regular file EINVAL or EISDIR, a file past
// `kRuntimeRegistryMaxBytes` EFBIG); malformed content or a schema other than
// 1 is an EINVAL error whose message carries the line and column.
[[nodiscard]] IoResult<RuntimeRegistry> load_runtime_registry(const std::string& path);

// As `load_runtime_registry`, with every error read as the empty registry.
// For readers only: saving what it returns must not replace a damaged file,
// and `save_runtime_registry` refuses to.
[[nodiscard]] RuntimeRegistry load_runtime_registry_or_empty(const std::string& path);

// Writes `registry` to `path` by the ledger file convention (through a
// symbolic link to its file), members in file order and an absent working
// directory as null. Refuses (EINVAL) a working directory that is not UTF-8
// and (EILSEQ) any other text that is not, and refuses to replace an existing
// file that does not load, a dangling link included: it carries the user's
// enabled flags.
[[nodiscard]] IoResult<void> save_runtime_registry(const std::string& path, const RuntimeRegistry& registry);

// Under the registry's update lock: loads the registry strictly, applies
// `change`, and saves it; returns the saved registry. A load error ends the
// cycle with nothing written.
[[nodiscard]] IoResult<RuntimeRegistry> update_runtime_registry(const std::string& path,
                                                                const std::function<void(RuntimeRegistry&)>& change);

// The first entry whose label equals `runtime_label` byte for byte.
[[nodiscard]] const RuntimeEntry* find_runtime_entry(const std::vector<RuntimeEntry>& entries,
                                                     std::string_view runtime_label);
[[nodiscard]] RuntimeEntry* find_runtime_entry(std::vector<RuntimeEntry>& entries, std::string_view runtime_label);

// Upsert: updates the first entry of `runtime_label` in place (template,
// directory, enabled), or appends a new enabled entry and sorts the list by
// label (stable, byte order).
void enable_runtime_entry(RuntimeRegistry& registry, std::string_view runtime_label,
                          std::string_view launch_command_template, std::optional<std::string> working_directory);

// Clears `enabled` of the first entry of `runtime_label`; false when there is none.
bool disable_runtime_entry(std::vector<RuntimeEntry>& entries, std::string_view runtime_label);

// The default launch command template of `runtime_label` (exact match).
[[nodiscard]] std::optional<std::string_view> runtime_launch_template(std::string_view runtime_label);

}  // namespace qm
