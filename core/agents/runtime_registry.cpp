// The runtime registry file and its entry edits.
#include "core/agents/runtime_registry.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/json.hpp"

namespace qm {

// The table is a function-local static, so the first call builds it and later calls return the
// same object by reference.
const record::Table<RuntimeEntry>& RuntimeEntry::table() {
  using namespace record;
  // Of the four members `working_directory` alone is marked `optional`. An entry without a
  // directory is therefore still a valid entry, while the label, the template and the flag have no
  // such allowance.
  static const Table<RuntimeEntry> t{
      field<&RuntimeEntry::runtime_label>("runtime_label"),
      field<&RuntimeEntry::launch_command_template>("launch_command_template"),
      field<&RuntimeEntry::working_directory>("working_directory", optional, always),
      field<&RuntimeEntry::enabled>("enabled"),
  };
  return t;
}

const record::Table<RuntimeRegistry>& RuntimeRegistry::table() {
  using namespace record;
  // Both members are marked `optional`, and the struct's own defaults behind them are schema 1 and
  // an empty list.
  static const Table<RuntimeRegistry> t{
      field<&RuntimeRegistry::schema>("schema", optional),
      field<&RuntimeRegistry::runtimes>("runtimes", optional),
  };
  return t;
}

IoResult<RuntimeRegistry> load_runtime_registry(const std::string& path) {
  auto bytes = read_file(path, kRuntimeRegistryMaxBytes);
  if (!bytes) {
    // A file not yet created counts as an empty registry, which lets the first save or update on a
    // new state directory go through. Other read errors go back to the caller unchanged.
    if (bytes.error().is_not_found()) return RuntimeRegistry{};
    return std::unexpected(std::move(bytes).error());
  }
  auto registry = record::parse<RuntimeRegistry>(*bytes);
  if (!registry) return std::unexpected(IoError::with_message(EINVAL, registry.error().to_string()));
  // The schema is compared after parsing, so a file must first fit this program's table before its
  // number is looked at; both failures end as EINVAL.
  if (registry->schema != 1) {
    return std::unexpected(
        IoError::with_message(EINVAL, fmt::format("unsupported runtime registry schema {}", registry->schema)));
  }
  return std::move(*registry);
}

RuntimeRegistry load_runtime_registry_or_empty(const std::string& path) {
  auto registry = load_runtime_registry(path);
  // The error is dropped here, so a caller cannot tell a missing registry from a damaged one.
  if (!registry) return RuntimeRegistry{};
  return std::move(*registry);
}

IoResult<void> save_runtime_registry(const std::string& path, const RuntimeRegistry& registry) {
  // The directories are checked before the file is touched, so one bad entry stops the whole save
  // and the file on disk keeps its old content.
  for (const RuntimeEntry& entry : registry.runtimes) {
    if (entry.working_directory && !json::is_valid_utf8(*entry.working_directory)) {
      return std::unexpected(IoError::with_message(EINVAL, "path contains invalid UTF-8 characters"));
    }
  }
  // The file holds the user's enabled flags: a file that exists but does not
  // load is left for the user to repair rather than replaced.
  if (auto existing = load_runtime_registry(path); !existing) {
    return std::unexpected(IoError::with_message(
        existing.error().code,
        fmt::format("the runtime registry {} was left unchanged because it could not be loaded: {}; repair or "
                    "remove it first",
                    path, existing.error().message)));
  }
  return save_ledger_record(path, registry);
}

IoResult<RuntimeRegistry> update_runtime_registry(const std::string& path,
                                                  const std::function<void(RuntimeRegistry&)>& change) {
  // The lock object lives until the function returns and so covers the load, the change and the
  // save. Without it two updates could both load the same list, and the later save would drop the
  // earlier change.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  auto registry = load_runtime_registry(path);
  if (!registry) {
    return std::unexpected(IoError::with_message(
        registry.error().code,
        fmt::format("the runtime registry {} was left unchanged because it could not be loaded: {}; repair or "
                    "remove it first",
                    path, registry.error().message)));
  }
  // `change` edits a copy in memory while the lock is held. The save that follows loads the file
  // once more for its own check, so one update reads the registry twice.
  change(*registry);
  QM_TRY(save_runtime_registry(path, *registry));
  return std::move(*registry);
}

const RuntimeEntry* find_runtime_entry(const std::vector<RuntimeEntry>& entries, std::string_view runtime_label) {
  for (const RuntimeEntry& entry : entries) {
    if (entry.runtime_label == runtime_label) return &entry;
  }
  return nullptr;
}

// The pointer leads into the vector: adding an entry or sorting the list can leave it dangling or
// pointing at another entry.
RuntimeEntry* find_runtime_entry(std::vector<RuntimeEntry>& entries, std::string_view runtime_label) {
  for (RuntimeEntry& entry : entries) {
    if (entry.runtime_label == runtime_label) return &entry;
  }
  return nullptr;
}

void enable_runtime_entry(RuntimeRegistry& registry, std::string_view runtime_label,
                          std::string_view launch_command_template, std::optional<std::string> working_directory) {
  // An existing entry is switched back on and loses its old template and directory, even if the
  // user had disabled it. A caller that must respect the flag has to look the entry up first.
  if (RuntimeEntry* entry = find_runtime_entry(registry.runtimes, runtime_label)) {
    entry->launch_command_template = std::string(launch_command_template);
    entry->working_directory = std::move(working_directory);
    entry->enabled = true;
    return;
  }
  registry.runtimes.push_back(RuntimeEntry{std::string(runtime_label), std::string(launch_command_template),
                                           std::move(working_directory), true});
  // Sorting is needed only after an append, since an update leaves the label alone. With `codex`
  // present, adding `claude-code` gives `claude-code`, `codex`. Stability keeps entries of equal
  // label in their order, so the lookup still finds the same first one.
  std::stable_sort(registry.runtimes.begin(), registry.runtimes.end(),
                   [](const RuntimeEntry& a, const RuntimeEntry& b) { return a.runtime_label < b.runtime_label; });
}

bool disable_runtime_entry(std::vector<RuntimeEntry>& entries, std::string_view runtime_label) {
  RuntimeEntry* entry = find_runtime_entry(entries, runtime_label);
  if (entry == nullptr) return false;
  // The entry stays in the list with its template and directory. The result is true for an entry
  // that was already disabled, too.
  entry->enabled = false;
  return true;
}

// The returned views point at string literals and never expire. Labels are not program names:
// `claude-code` has a template, `claude` gives nullopt.
std::optional<std::string_view> runtime_launch_template(std::string_view runtime_label) {
  if (runtime_label == "claude-code") return "claude --allowedTools mcp__quill-mesh -p";
  if (runtime_label == "codex") return "codex exec --sandbox workspace-write";
  if (runtime_label == "grok") return "grok --allow mcp__quill-mesh -p";
  if (runtime_label == "hermes") return "hermes -z";
  if (runtime_label == "opencode") return "opencode run";
  return std::nullopt;
}

}  // namespace qm
