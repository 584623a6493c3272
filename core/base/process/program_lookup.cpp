/*
 * Finds the file that a program name stands for and words the reason when a program does not
 * start. Both public searches end in one candidate test, which looks at the file system on each
 * call and keeps no state. The PATH search splits the variable and hands the pieces to the
 * directory search with extensions turned off. The failure text repeats that PATH search, so it
 * describes the files as they are when it is asked, not as they were at the failed start.
 */
#include "core/base/process/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"

namespace qm {

namespace {

// Fills `st` for the caller, which may read the mode only after a true result.
bool is_regular_file(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `candidate` when it qualifies (see find_program_in_dirs).
std::optional<std::string> check_program_candidate(const std::string& candidate, bool try_extensions,
                                                   const std::vector<std::string>& extensions) {
  struct stat st {};
  if (!try_extensions) {
    // One execute bit of any class is enough; whether this user may run the file is not tested
    // here.
    if (is_regular_file(candidate, st) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
    return std::nullopt;
  }
  const std::string_view last = file_name(candidate);
  // The search starts at the second character, so a leading dot is no extension: "tool.exe" is
  // tested as it stands, while ".tool" goes on to the list below.
  if (last.size() > 1 && last.find('.', 1) != std::string_view::npos) {
    if (is_regular_file(candidate, st)) return candidate;
    return std::nullopt;
  }
  // The order of the list decides when several of the files exist.
  for (const auto& extension : extensions) {
    std::string with_extension = candidate + extension;
    if (is_regular_file(with_extension, st)) return with_extension;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_program_on_path(std::string_view name) {
  const auto path = env_var("PATH");
  const std::vector<std::string> dirs = split_path_variable(path.value_or(""), true);
  return find_program_in_dirs(name, "", dirs, false, {});
}

std::optional<std::string> find_program_in_dirs(std::string_view name, std::string_view base_dir,
                                                const std::vector<std::string>& dirs, bool try_extensions,
                                                const std::vector<std::string>& extensions) {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return check_program_candidate(std::string(name), try_extensions, extensions);
  // A name with a directory part never falls back to `dirs`, even when the joined file does not
  // qualify.
  if (!parent_path(name).empty()) {
    return check_program_candidate(join_path(base_dir, name), try_extensions, extensions);
  }
  for (const auto& dir : dirs) {
    if (auto found = check_program_candidate(join_path(dir, name), try_extensions, extensions)) return found;
  }
  return std::nullopt;
}

std::string program_start_failure(std::string_view program) {
  std::string path(program);
  if (program.find('/') == std::string_view::npos) {
    auto found = find_program_on_path(program);
    // The search returns no error code, so the text for a missing program is chosen here.
    if (!found) return std::strerror(ENOENT);
    path = *found;
  }
  // The system's own reason where the file tells it (not executable, gone).
  if (::access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return "the program could not be started";
}

}  // namespace qm
