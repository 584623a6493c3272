// Planning the product's skill bundle into a skill folder.
#include "core/clients/surfaces/skill_bundle.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"

namespace qm {

// Makes a skill folder match the built-in bundle: it plans a write for each bundle file, then a
// removal for each other file found below the folder. The table from `builtin_skill_bundle` feeds
// both halves, as owned name and text pairs for the write and as a set of names for the scan.
// `plan_builtin_skill_bundle` runs the steps in order and stops at the first error. The scan reads
// the real folder recursively and only collects relative paths; the removals enter the plan
// afterwards, in sorted order.
std::vector<SkillFile> builtin_skill_files() {
  std::vector<SkillFile> files;
  for (const BundleFile& file : builtin_skill_bundle()) {
    files.push_back(SkillFile{std::string(file.name), std::string(file.text)});
  }
  return files;
}

// The names come from the same table as the writes, so a file added to the bundle is written and
// also spared by the scan. With a separate list the two could drift apart, and a file just planned
// for writing could be planned for removal as well.
std::set<std::string, std::less<>> builtin_bundle_file_names() {
  std::set<std::string, std::less<>> names;
  for (const BundleFile& file : builtin_skill_bundle()) names.emplace(file.name);
  return names;
}

// Calls itself for each subdirectory with a longer `folder` but the same `skill_dir`, so the
// collected paths are all relative to the top. On an error `out` may already hold some entries, so
// its content counts only after success.
ClientConfigResult<void> collect_stale_bundle_files(const std::string& folder, const std::string& skill_dir,
                                                    const std::set<std::string, std::less<>>& names,
                                                    std::vector<std::string>& out) {
  // The handle closes itself on every return path, including the early error returns inside the
  // loop. During recursion one directory stays open per level of depth.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    // Only the top folder may be absent, which is the normal state before a first install. A
    // subfolder that disappears after its parent was listed is reported as an error, because the
    // listing is then no longer reliable.
    if (errno == ENOENT && folder == skill_dir) return {};
    return std::unexpected(ClientConfigError::from_io(IoError::from_errno(errno, "could not list " + folder)));
  }
  for (;;) {
    // `readdir` returns null both at the end of the directory and on failure, and only `errno`
    // tells the two apart. It must be reset before each call; otherwise a value left by earlier
    // work in the loop would make a normal end look like an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(ClientConfigError::from_io(IoError::from_errno(errno, "could not list " + folder)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    // Following `.` would list the same folder again without end, and following `..` would leave
    // the skill folder and collect files that do not belong to it.
    if (name == "." || name == "..") continue;
    const std::string path = join_path(folder, name);
    struct stat st {};
    // `lstat` describes the entry itself. A symbolic link to a directory is thus not a directory
    // for the check below: it is handled like a file and not entered, which keeps the scan out of
    // foreign folders and link loops.
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(ClientConfigError::from_io(IoError::from_errno(errno, "could not read " + path)));
    }
    if (S_ISDIR(st.st_mode)) {
      // Directories are entered but not added to `out`, so an empty subfolder leaves no trace in
      // the result.
      QM_TRY(collect_stale_bundle_files(path, skill_dir, names, out));
      continue;
    }
    // Cuts the folder and one separator off the path. With `skill_dir` as `/s/quillmesh` (12
    // characters), `/s/quillmesh/old/a.md` is cut at 13 and gives `old/a.md`. With a trailing
    // slash the size is already 13, so nothing is added. Without that distinction the first letter
    // of the name would be lost.
    std::string relative = path.substr(skill_dir.size() + (skill_dir.ends_with('/') ? 0 : 1));
    // This check comes before the comparison with the bundle names, so one file whose relative
    // path is not UTF-8 fails the whole scan instead of being skipped or listed.
    if (utf8_error_text(relative)) {
      return std::unexpected(invalid_config_error(skill_dir, "skill path is not UTF-8"));
    }
    // The whole relative path is compared, not just the last part: `safety.md` at the top is kept,
    // while `old/safety.md` is stale.
    if (!names.contains(relative)) out.push_back(std::move(relative));
  }
  return {};
}

// The scan may run before the planned writes reach the disk, because bundle names are left out of
// the stale list whether or not their files exist. On a first install the folder is missing, the
// scan finds nothing, and only the writes are planned.
ClientConfigResult<void> plan_builtin_skill_bundle(ConfigPlan& plan, const std::string& skill_dir) {
  const std::vector<SkillFile> files = builtin_skill_files();
  QM_TRY(plan_skill_file_write(plan, skill_dir, files));
  std::vector<std::string> stale;
  QM_TRY(collect_stale_bundle_files(skill_dir, skill_dir, builtin_bundle_file_names(), stale));
  // `readdir` promises no order, so without sorting the same folder could yield differently
  // ordered plans. The order is by bytes: `old-1.md` comes before `old.md`, and that before
  // `old/a.md`, since `-`, `.` and `/` follow each other in ASCII.
  std::sort(stale.begin(), stale.end());
  for (const std::string& relative : stale) {
    // Removed by path rather than through the skill-path rule: a user's stray
    // file may have any name, and it still does not belong in this folder. A
    // symbolic link goes as a link, whatever it leads to (a directory, nothing).
    const std::string path = join_path(skill_dir, relative);
    struct stat st {};
    // The scan returned names only, so the kind of entry is looked up again. `stat` would follow
    // the link and report its target, or fail on a dangling one. If `lstat` itself fails, for
    // example because the entry has gone in the meantime, the path takes the ordinary file branch.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      QM_TRY(plan_link_removal(plan, path, "remove Quillmesh skill file"));
    } else {
      // The empty optional takes the place of new file content, which is how this call asks for a
      // removal rather than a rewrite.
      QM_TRY(plan_file_edit(plan, path, std::nullopt, "remove Quillmesh skill file", false));
    }
  }
  return {};
}

}  // namespace qm
