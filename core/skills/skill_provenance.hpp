// What one registry skill install wrote into one coding tool (the provenance
// record `skills/<slug>.<client>.provenance` of the state directory), the
// skill directory of each client, and the check that a recorded root is a
// client skill directory before anything is removed there.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs/file_lock.hpp"

namespace qm::skills {

// One provenance record; members in their record order.
struct SkillProvenance {
  std::string slug;
  std::string client;
  std::string version;
  std::string content_hash;
  std::string root;
  std::string files;  // the content's block paths joined with ";"
  std::string machine_id;
  std::string machine_label;
  std::string installed_at;
  // How the copy came into the tool: kInstalledByChoice (into the tools the
  // user chose, no tool named) or kInstalledByName (the user named the tool).
  // Empty in a record from before the member: removing a chosen tool reads
  // that as installed by the choice, and a tool never chosen is not removed
  // from at all.
  std::string installed_by;
};

inline constexpr std::string_view kInstalledByChoice = "choice";
inline constexpr std::string_view kInstalledByName = "named";

// Whether removing the tool from the choice takes the copy of `record` with
// it: a copy the choice put there (or a record that does not say), not one
// the user installed by naming the tool.
[[nodiscard]] bool goes_with_the_choice(const SkillProvenance& record);

// The clients in the order of the install, update and uninstall loops.
inline constexpr std::string_view kInstallOrder[] = {"claude", "codex", "opencode", "grok", "hermes", "openclaw"};

// The registry skill directory of `client` for `slug`; nothing for a client
// outside the six.
[[nodiscard]] std::optional<std::string> client_skill_dir(std::string_view client, std::string_view slug);

// Whether `root` may have files removed from it for `slug`: it is a client's
// skill directory for the slug now, or an absolute, clean `<parent>/skills/<slug>`
// whose parent is a tool folder (a present tool directory, or one named as the
// tools name their default homes), so a copy left behind after a tool's home
// moved can still be cleared.
[[nodiscard]] bool is_client_skill_root(std::string_view root, std::string_view slug);

// `time` as "YYYY-MM-DDTHH:MM:SSZ" in UTC; before 1970 gives 1970-01-01T00:00:00Z.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The record text: pretty JSON with two spaces, `schema` 1 first, and a final line feed.
[[nodiscard]] std::string provenance_text(const SkillProvenance& record);

// Reads the record at `path` when it is a regular file; missing or non-string
// members read as empty text; nothing when it is not a readable JSON object.
[[nodiscard]] std::optional<SkillProvenance> read_provenance(const std::string& path);

// Whether `path` is a regular file (not followed through a link).
[[nodiscard]] bool is_regular_file(const std::string& path);

// Writes the record for its slug and client: its directory created, the text
// written to "<slug>.<client>.qm.tmp.<pid>" beside it and renamed over the
// record. The temporary file is removed on failure.
// QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME=1 fails the rename (tests).
[[nodiscard]] IoResult<void> write_provenance(const SkillProvenance& record);

// The advisory lock that serialises the read-modify-write of one record
// among concurrent skills runs.
[[nodiscard]] IoResult<FileLock> lock_provenance(std::string_view slug, std::string_view client);

// The non-empty ";"-separated names of `files`.
[[nodiscard]] std::vector<std::string> split_files(std::string_view files);

// True when the record's `root` and `files` are non-empty and every
// ";"-separated piece (an empty one too, so a trailing ";" fails) names a
// regular file under the root.
[[nodiscard]] bool provenance_files_intact(const std::string& path);

// The distinct slugs of the records in `<state>/skills` for any client, in
// byte order (names that are not UTF-8 are skipped).
[[nodiscard]] std::vector<std::string> installed_registry_slugs();

}  // namespace qm::skills
