// The journal of a skills command's change (".skills-change.<pid>.json" in
// the state directory), written before the command's first rename and
// removed after its last. It names the product skill folders a sync swaps
// (each tool's folder moves aside while the new copy takes its place, and
// the folder moved aside stays until the whole change is done), the record
// of each tool's product skill as it was, and whether Codex's installed
// skills list must follow the provenance records. After a kill, the next
// command undoes a sync that had not reached its end (the folders and
// records as they were, as the sync's other files are) and finishes the
// rest: the Codex list rewritten from the records, and what the dead command
// left beside the folders removed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qm::skills {

// The name part of the journals of the skills commands.
inline constexpr std::string_view kSkillChangeKind = "skills-change";

// One product skill folder a sync replaces: `dir` moves to `retired` (when
// there is one, `previous`) and the copy staged in `staged` takes its place.
struct SkillFolderSwap {
  std::string dir;
  std::string staged;
  std::string retired;
  bool previous = false;
};

// One tool whose record of its product skill the change may rewrite, with
// its entry in `product-skill.json` as it was (none: no entry).
struct ProductSkillRecordBefore {
  std::string client;
  std::string dir;
  std::optional<json::Object> before;
};

// What a change journals before it starts.
struct SkillChangePlan {
  std::string command;
  // The registry copy a sync puts in place: its version and each file's
  // SHA-256 (hex) by relative name. Empty without one.
  std::string copy_version;
  std::map<std::string, std::string> copy_files;
  std::vector<SkillFolderSwap> swaps;
  std::vector<ProductSkillRecordBefore> records;
  // Whether `product-skill.json` was there: one the change made goes again
  // with the undo of its last entry.
  bool record_existed = true;
  // Codex's installed skills list is rewritten from the provenance records
  // when the change ends early.
  bool codex_list = false;
};

// A journaled change of this process; at most one is open at a time.
class SkillChange {
 public:
  // Writes the journal of `plan` (synced). The error is the write's.
  [[nodiscard]] static IoResult<std::unique_ptr<SkillChange>> begin(SkillChangePlan plan);
  SkillChange(const SkillChange&) = delete;
  SkillChange& operator=(const SkillChange&) = delete;
  // As `end_for_exit` when neither end ran: an orderly failure keeps what
  // the command wrote, as its other commits do.
  ~SkillChange();

  // The change is whole: the journal says so first (from here a kill
  // leaves the change in place), then the folders moved aside and any staged
  // copy left go, and the journal goes last.
  [[nodiscard]] IoResult<void> commit();

  // The command stops early and keeps what it wrote: `commit`, and a Codex
  // list the change was to rewrite is rewritten from the records.
  void end_for_exit();

 private:
  explicit SkillChange(SkillChangePlan plan, std::string path);
  SkillChangePlan m_plan;
  std::string m_path;
  bool m_ended = false;
};

// The open change of this process, ended as `end_for_exit` does: for a
// command that a signal stops between two of its pieces. Nothing when none
// is open.
void end_open_skill_change_for_exit();

// The SHA-256 (hex) of each file of the registry content `content` by name,
// as `write_skill_files` writes them; none when the content is not valid.
[[nodiscard]] std::optional<std::map<std::string, std::string>> skill_content_digests(std::string_view content);

// Whether the entry `name` of `state_dir` is the journal of a skills command
// whose process is gone.
[[nodiscard]] bool is_interrupted_skill_change(const std::string& state_dir, std::string_view name);

// Finishes or undoes the change of every gone skills command that left a
// journal in `state_dir`, under the caller's lock of the tool choice, and
// removes what it left beside the folders. A folder or file another program
// changed since is left alone and named once on standard error. Nothing when
// all went; else what could not be put back (the journal then stays, for the
// next command).
[[nodiscard]] std::optional<std::string> recover_interrupted_skill_changes(const std::string& state_dir);

}  // namespace qm::skills
