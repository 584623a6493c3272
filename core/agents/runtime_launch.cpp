#include "core/agents/runtime_launch.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include "core/base/fs/paths.hpp"
#include "core/base/process/program_lookup.hpp"

namespace qm {

std::optional<std::vector<std::string>> split_launch_template(std::string_view text) {
  enum class State { outside, single_quoted, double_quoted };
  State state = State::outside;
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  bool escaped = false;  // the previous character was a backslash

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (used <= 0) {
      used = 1;  // a byte that is not UTF-8 is kept as it is
      c = -1;
    }
    const std::string_view ch = text.substr(i, static_cast<std::size_t>(used));
    i += static_cast<std::size_t>(used);

    if (escaped) {
      word += ch;
      escaped = false;
      continue;
    }
    switch (state) {
      case State::outside:
        if (c >= 0 && is_unicode_whitespace(static_cast<char32_t>(c))) {
          if (started) {
            words.push_back(std::move(word));
            word.clear();
            started = false;
          }
        } else if (c == '\'') {
          started = true;
          state = State::single_quoted;
        } else if (c == '"') {
          started = true;
          state = State::double_quoted;
        } else if (c == '\\') {
          started = true;
          escaped = true;
        } else {
          started = true;
          word += ch;
        }
        break;
      case State::single_quoted:
        if (c == '\'') {
          state = State::outside;
        } else {
          word += ch;
        }
        break;
      case State::double_quoted:
        if (c == '"') {
          state = State::outside;
        } else if (c == '\\') {
          escaped = true;
        } else {
          word += ch;
        }
        break;
    }
  }
  if (state != State::outside || escaped) return std::nullopt;
  if (started) words.push_back(std::move(word));
  return words;
}

IoResult<RuntimeRegistryCheck> check_runtime_registry(const std::string& registry_path,
                                                      const std::vector<std::string>& dirs) {
  QM_TRY_ASSIGN(const RuntimeRegistry registry, load_runtime_registry(registry_path));
  RuntimeRegistryCheck check;
  check.schema = registry.schema;
  const std::optional<std::string> home = env_var("HOME");
  for (const auto& entry : registry.runtimes) {
    RuntimeLaunchStatus status{
        entry.runtime_label, entry.launch_command_template, entry.working_directory, entry.enabled, false,
        std::nullopt};
    const auto words = split_launch_template(entry.launch_command_template);
    if (words && !words->empty() && !words->front().empty()) {
      const std::string& program = words->front();
      std::string base;
      if (entry.working_directory && !entry.working_directory->empty()) {
        base = *entry.working_directory;
      } else if (home && !home->empty()) {
        base = *home;
      }
      status.launchable = find_program_in_dirs(program, base, dirs, false, {}).has_value();
      if (!status.launchable) status.missing_program = program;
    }
    check.runtimes.push_back(std::move(status));
  }
  return check;
}

std::vector<std::string> path_directories() {
  const auto path = env_var("PATH");
  std::vector<std::string> dirs;
  if (!path) return dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path->find(':', start);
    dirs.push_back(path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::vector<DetectedRuntime> collect_known_runtimes(const std::vector<std::string>& dirs,
                                                    const std::vector<RuntimeEntry>& entries) {
  std::vector<DetectedRuntime> detected;
  for (const auto& known : kKnownRuntimes) {
    auto found = find_program_in_dirs(known.program, "", dirs, false, {});
    const auto launch_template = runtime_launch_template(known.runtime_label);
    if (!found || !launch_template) continue;
    detected.push_back(DetectedRuntime{std::string(known.runtime_label), std::string(*launch_template), *found,
                                       find_runtime_entry(entries, known.runtime_label) != nullptr});
  }
  return detected;
}

std::vector<RegistryLocation> read_registry_locations(const std::vector<AlternateStateDir>& candidates) {
  std::vector<RegistryLocation> locations;
  for (const auto& candidate : candidates) {
    const std::string file = join_path(candidate.path, kRuntimeRegistryFileName);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto registry = load_runtime_registry(file);
    if (!registry) continue;
    RegistryLocation location{candidate.path, candidate.source, {}};
    for (const auto& entry : registry->runtimes) {
      if (entry.enabled) location.enabled_runtimes.push_back(entry.runtime_label);
    }
    locations.push_back(std::move(location));
  }
  return locations;
}

}  // namespace qm
