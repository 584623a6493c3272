// Skill provenance records and client skill directories.
#include "core/skills/skill_provenance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/state/state_files.hpp"

namespace qm::skills {
namespace {

// The folder that holds each client's skill directories.
std::optional<std::string> client_skills_parent(std::string_view client) {
  // Three clients have a fixed folder under the user's home, and codex uses `.agents` there
  // instead of the Codex home; the other three follow their tool's own directory function. Names
  // match exactly. A new client needs a branch here and an entry in `kInstallOrder`, or the loops
  // over that list pass it by.
  if (client == "claude") return join_path(home_dir(), ".claude/skills");
  if (client == "codex") return join_path(home_dir(), ".agents/skills");
  if (client == "grok") return join_path(home_dir(), ".grok/skills");
  if (client == "hermes") return join_path(hermes_home_dir(), "skills");
  if (client == "opencode") return join_path(opencode_config_dir(), "skills");
  if (client == "openclaw") return join_path(openclaw_state_dir(), "skills");
  return std::nullopt;
}

// Decides on the text of the path alone, without touching the disk. "/" alone is too short, and
// "/home/u/../skills/lint" fails on its ".." step, so the name checks made afterwards in
// `is_client_skill_root` can't be bent by a step that leads elsewhere.
bool is_clean_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2) return false;
  for (const std::string_view step : path_components(path.substr(1))) {
    if (step.empty() || step == "." || step == "..") return false;
  }
  return !path.ends_with('/');
}

}  // namespace

std::optional<std::string> client_skill_dir(std::string_view client, std::string_view slug) {
  auto parent = client_skills_parent(client);
  if (!parent) return std::nullopt;
  return join_path(*parent, slug);
}

// Tries the current directories first, then the shape of the path. With slug "lint",
// "/old/.hermes/skills/lint" passes by shape: its last step is the slug, the one above is
// "skills", and ".hermes" is a known tool folder. "/old/work/skills/lint" fails unless "/old/work"
// is one of the three tool directories compared last.
bool is_client_skill_root(std::string_view root, std::string_view slug) {
  for (const std::string_view client : kInstallOrder) {
    if (client_skill_dir(client, slug) == root) return true;
  }
  if (!is_clean_absolute(root) || file_name(root) != slug) return false;
  const std::string parent = parent_path(root);
  if (file_name(parent) != "skills") return false;
  const std::string tool_dir = parent_path(parent);
  static constexpr std::string_view kToolFolders[] = {".claude", ".agents",  ".grok",
                                                      ".hermes", "opencode", ".openclaw"};
  if (std::ranges::find(kToolFolders, file_name(tool_dir)) != std::end(kToolFolders)) return true;
  return tool_dir == hermes_home_dir() || tool_dir == opencode_config_dir() || tool_dir == openclaw_state_dir();
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // Times before the epoch are pinned to it, so the four-digit year format never meets a negative
  // count of seconds.
  if (seconds < 0) return "1970-01-01T00:00:00Z";
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0. For 86400 seconds they are 70 and 0, which
  // gives "1970-01-02T00:00:00Z".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string provenance_text(const SkillProvenance& record) {
  json::Object object{{"schema", 1},
                      {"slug", record.slug},
                      {"client", record.client},
                      {"version", record.version},
                      {"content_hash", record.content_hash},
                      {"root", record.root},
                      {"files", record.files},
                      {"machine_id", record.machine_id},
                      {"machine_label", record.machine_label},
                      {"installed_at", record.installed_at}};
  // Left out when empty, so a record read without this member is written back without it and
  // `goes_with_the_choice` still answers the same.
  if (!record.installed_by.empty()) object.push_back("installed_by", record.installed_by);
  std::string text = json::write_pretty(object);
  text.push_back('\n');
  return text;
}

// Tests for "not named" instead of "choice", so that an empty value counts as installed by the
// choice.
bool goes_with_the_choice(const SkillProvenance& record) { return record.installed_by != kInstalledByName; }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<SkillProvenance> read_provenance(const std::string& path) {
  if (!is_regular_file(path)) return std::nullopt;
  const auto object = read_json_object(path);
  if (!object) return std::nullopt;
  const auto text = [&](std::string_view key) -> std::string {
    const json::Value* value = object->find(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  // The initialisers are matched by position, so they must follow the member order of
  // `SkillProvenance`. All members are strings, and two swapped ones would still compile.
  return SkillProvenance{text("slug"),         text("client"),      text("version"),    text("content_hash"),
                         text("root"),         text("files"),       text("machine_id"), text("machine_label"),
                         text("installed_at"), text("installed_by")};
}

IoResult<void> write_provenance(const SkillProvenance& record) {
  const std::string path = service::skill_provenance_path(record.slug, record.client);
  const std::string dir = parent_path(path);
  QM_TRY(create_directories(dir));
  // The temporary file sits in the record's own directory because a rename replaces a file
  // atomically only within one filesystem. The process id keeps concurrent processes apart, and as
  // the name doesn't end in ".provenance", a leftover is not taken for a record by
  // `installed_registry_slugs`.
  const std::string temporary =
      join_path(dir, fmt::format("{}.{}.qm.tmp.{}", record.slug, record.client, static_cast<long>(::getpid())));
  AtomicWriteOptions options;
  options.create_parent = false;
  QM_TRY(write_file_atomic(temporary, provenance_text(record), options));
#if defined(QM_TEST_HOOKS)
  IoResult<void> renamed = env_var("QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME") == "1"
                               ? IoResult<void>(std::unexpected(IoError::with_message(EIO, "injected rename failure")))
                               : rename_file(temporary, path);
#else
  IoResult<void> renamed = rename_file(temporary, path);
#endif
  // After a failed rename the temporary file is still there and has to go; after a successful one
  // its name no longer exists.
  if (!renamed) ::unlink(temporary.c_str());
  return renamed;
}

IoResult<FileLock> lock_provenance(std::string_view slug, std::string_view client) {
  // `write_provenance` doesn't take this lock itself. A caller that reads a record, changes it and
  // writes it back must hold the lock across all three steps, or a concurrent run's change can be
  // lost.
  return lock_record_file(service::skill_provenance_path(slug, client));
}

std::vector<std::string> split_files(std::string_view files) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets `start` reach the end after a trailing ";", where `substr` gives an empty item.
  // "a;;b;" yields "a", an empty item, "b" and another empty item, of which "a" and "b" are kept.
  while (start <= files.size()) {
    const std::size_t semi = files.find(';', start);
    const std::string_view item =
        files.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (!item.empty()) out.emplace_back(item);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

bool provenance_files_intact(const std::string& path) {
  const auto record = read_provenance(path);
  if (!record || record->root.empty() || record->files.empty()) return false;
  std::string_view files = record->files;
  while (true) {
    // Walks the pieces itself because `split_files` would drop the empty ones. "SKILL.md;" leaves
    // an empty second piece, which names no regular file, and the record counts as not intact.
    const std::size_t semicolon = files.find(';');
    const std::string_view name = files.substr(0, semicolon);
    struct stat st {};
    if (::stat(join_path(record->root, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (semicolon == std::string_view::npos) return true;
    files.remove_prefix(semicolon + 1);
  }
}

std::vector<std::string> installed_registry_slugs() {
  // The set merges a slug installed for several clients into one entry and supplies the sorted
  // order.
  std::set<std::string> slugs;
  DirectoryListing listing(join_path(state_dir_or_dot(), "skills"));
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name)) continue;
    for (const std::string_view client : kInstallOrder) {
      const std::string suffix = fmt::format(".{}.provenance", client);
      // The strict `>` demands a slug of at least one byte, so a file named just
      // ".codex.provenance" is skipped. "lint.codex.provenance" has 21 bytes, its suffix 17, and
      // the first 4 give "lint".
      if (name->size() > suffix.size() && name->ends_with(suffix)) {
        slugs.insert(name->substr(0, name->size() - suffix.size()));
      }
    }
  }
  return {slugs.begin(), slugs.end()};
}

}  // namespace qm::skills
