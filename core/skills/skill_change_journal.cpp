// The journal of the skills commands' changes and their recovery.
#include "core/skills/skill_change_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/skills/skill_content.hpp"
#include "core/skills/skill_guidance.hpp"
#include "core/state/change_journal.hpp"
#include "core/state/state_files.hpp"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

SkillChange* g_open_change = nullptr;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the folder (or file) at `path`; a missing one counts as removed.
std::optional<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fmt::format("could not remove {}: {}", path, ec.message());
  return std::nullopt;
}

std::optional<std::string> move(const std::string& from, const std::string& to) {
  if (auto moved = rename_file(from, to); !moved) return moved.error().to_string();
  return std::nullopt;
}

// Whether the folder `dir` holds exactly the files `files` (relative name to
// SHA-256), reached without a link: nothing more, nothing less.
bool folder_holds(const std::string& dir, const std::map<std::string, std::string>& files) {
  if (files.empty()) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::size_t matched = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    const std::string relative = it->path().lexically_relative(dir).generic_string();
    const auto wanted = files.find(relative);
    if (wanted == files.end()) return false;
    const auto text = read_file(it->path().string());
    if (!text || sha256_digest_hex(*text) != wanted->second) return false;
    ++matched;
  }
  return !ec && matched == files.size();
}

std::map<std::string, std::string> files_of(const json::Value* value) {
  std::map<std::string, std::string> files;
  if (value == nullptr || !value->is_object()) return files;
  for (const auto& [name, digest] : value->as_object()) {
    if (digest.is_string()) files[std::string(name)] = std::string(digest.as_string());
  }
  return files;
}

std::string string_of(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool bool_of(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

json::Object plan_body(const SkillChangePlan& plan, bool committed) {
  json::Object body;
  body.push_back("command", plan.command);
  body.push_back("committed", committed);
  if (!plan.copy_files.empty()) {
    json::Object files;
    for (const auto& [name, digest] : plan.copy_files) files.push_back(name, json::Value(digest));
    body.push_back("copy", json::Object{{"version", plan.copy_version}, {"files", std::move(files)}});
  }
  json::Array swaps;
  for (const SkillFolderSwap& swap : plan.swaps) {
    swaps.emplace_back(json::Object{
        {"dir", swap.dir}, {"staged", swap.staged}, {"retired", swap.retired}, {"previous", swap.previous}});
  }
  body.push_back("swaps", std::move(swaps));
  json::Array records;
  for (const ProductSkillRecordBefore& record : plan.records) {
    records.emplace_back(json::Object{{"client", record.client},
                                      {"dir", record.dir},
                                      {"before", record.before ? json::Value(*record.before) : json::Value()}});
  }
  body.push_back("records", std::move(records));
  body.push_back("record_existed", plan.record_existed);
  body.push_back("codex_list", plan.codex_list);
  return body;
}

// Whether `swap` moves a folder only to the two hidden names a sync of
// `pid` gives beside it: a journal that says otherwise is not acted on.
bool is_swap_of(const SkillFolderSwap& swap, pid_t pid) {
  const std::string parent = parent_path(swap.dir);
  const std::string stem(file_name(swap.dir));
  return !stem.empty() && !parent.empty() &&
         swap.staged == join_path(parent, fmt::format(".{}.qm-new.{}", stem, pid)) &&
         swap.retired == join_path(parent, fmt::format(".{}.qm-old.{}", stem, pid));
}

SkillChangePlan plan_of(const json::Object& body, pid_t writer) {
  SkillChangePlan plan;
  plan.command = string_of(body, "command");
  if (const json::Value* copy = body.find("copy"); copy != nullptr && copy->is_object()) {
    plan.copy_version = string_of(copy->as_object(), "version");
    plan.copy_files = files_of(copy->find("files"));
  }
  if (const json::Value* swaps = body.find("swaps"); swaps != nullptr && swaps->is_array()) {
    for (const json::Value& item : swaps->as_array()) {
      if (!item.is_object()) continue;
      const json::Object& swap = item.as_object();
      SkillFolderSwap parsed{string_of(swap, "dir"), string_of(swap, "staged"), string_of(swap, "retired"),
                             bool_of(swap, "previous")};
      if (is_swap_of(parsed, writer)) plan.swaps.push_back(parsed);
    }
  }
  if (const json::Value* records = body.find("records"); records != nullptr && records->is_array()) {
    for (const json::Value& item : records->as_array()) {
      if (!item.is_object()) continue;
      const json::Object& record = item.as_object();
      ProductSkillRecordBefore parsed{string_of(record, "client"), string_of(record, "dir"), std::nullopt};
      if (const json::Value* before = record.find("before"); before != nullptr && before->is_object()) {
        parsed.before = before->as_object();
      }
      if (!parsed.client.empty() && !parsed.dir.empty()) plan.records.push_back(std::move(parsed));
    }
  }
  const json::Value* existed = body.find("record_existed");
  plan.record_existed = existed == nullptr || !existed->is_bool() || existed->as_bool();
  plan.codex_list = bool_of(body, "codex_list");
  return plan;
}

// Says once that `path` was left as another program made it.
void name_changed(const std::string& path, std::string_view command) {
  tell_recovery(fmt::format("left {} as it is: it changed after an interrupted 'quillmesh {}' wrote it", path,
                            command.empty() ? std::string_view("skills sync") : command));
}

// Puts the folder of `swap` back as it was before the sync: the copy the
// sync put in place moves back to its staged name and goes, and the folder
// moved aside comes back. Each step leaves a state the next try starts from.
std::optional<std::string> undo_swap(const SkillFolderSwap& swap, const std::map<std::string, std::string>& copy,
                                     std::string_view command) {
  const bool retired = present(swap.retired);
  if (present(swap.dir) && (retired || !swap.previous)) {
    if (folder_holds(swap.dir, copy)) {
      if (auto failed = remove_tree(swap.staged)) return failed;
      if (auto failed = move(swap.dir, swap.staged)) return failed;
    } else if (retired || present(swap.staged)) {
      // Someone else's files stand where the copy was put: they stay.
      name_changed(swap.dir, command);
    }
  }
  if (auto failed = remove_tree(swap.staged)) return failed;
  if (!retired) return std::nullopt;
  if (present(swap.dir)) return remove_tree(swap.retired);
  return move(swap.retired, swap.dir);
}

// The sync had reached its end: only the folders it moved aside and any
// staged copy are left to go.
std::optional<std::string> finish_swap(const SkillFolderSwap& swap) {
  if (!present(swap.dir) && present(swap.staged)) {
    if (auto failed = move(swap.staged, swap.dir)) return failed;
  }
  if (auto failed = remove_tree(swap.retired)) return failed;
  return remove_tree(swap.staged);
}

// Whether the record entry `entry` names the same copy as `other`, whatever
// the order of their members.
bool same_entry(const std::optional<json::Object>& entry, const json::Object& other) {
  return entry && string_of(*entry, "root") == string_of(other, "root") &&
         string_of(*entry, "version") == string_of(other, "version") &&
         files_of(entry->find("files")) == files_of(other.find("files"));
}

// Makes each tool's record agree with the folder it names: the new copy's
// entry where the folder holds it, the entry from before where the folder
// holds that copy again, and the entry from before in place of the new one
// where the folder holds neither.
std::optional<std::string> reconcile_records(const SkillChangePlan& plan, const std::string& record_path) {
  for (const ProductSkillRecordBefore& record : plan.records) {
    std::optional<json::Object> added;
    if (!plan.copy_files.empty()) added = product_skill_entry(record.dir, plan.copy_version, plan.copy_files);
    std::optional<json::Object> wanted;
    if (added && folder_holds(record.dir, plan.copy_files)) {
      wanted = added;
    } else if (record.before && folder_holds(record.dir, files_of(record.before->find("files")))) {
      wanted = record.before;
    } else if (added && same_entry(recorded_product_skill_entry(record_path, record.client), *added)) {
      wanted = record.before;
    } else {
      continue;
    }
    if (auto put = put_product_skill_entry(record_path, record.client, wanted); !put) return put.error().to_string();
  }
  if (!plan.records.empty() && !plan.record_existed) {
    const auto left = read_json_object(record_path);
    const json::Value* copies = left ? left->find("copies") : nullptr;
    if (copies != nullptr && copies->is_object() && copies->as_object().empty()) (void)::unlink(record_path.c_str());
  }
  return std::nullopt;
}

// Rewrites the Codex guidance block, with its list of installed skills, from
// the provenance records: only where Codex is chosen or already has the block.
std::optional<std::string> rewrite_codex_list(const std::string& state_dir) {
  const std::string url = read_json_string(join_path(state_dir, "manifest.json"), "url");
  if (url.empty()) return std::nullopt;
  const std::string path = codex_agents_md_path();
  const std::vector<ClientFiles> map = client_file_map();
  const ClientFiles* codex = find_client(map, "codex");
  if (codex != nullptr && !ClientChoice::load().chosen(*codex) &&
      read_file(path).value_or(std::string()).find(kGuidanceBlockStart) == std::string::npos) {
    return std::nullopt;
  }
  ConfigPlan plan;
  if (auto planned = plan_guidance_block(plan, path, client_guidance_text("codex", url)); !planned) {
    return planned.error().to_string();
  }
  if (plan.empty()) return std::nullopt;
  if (auto committed = commit_planned_file_changes(plan.changes); !committed) return committed.error().to_string();
  return std::nullopt;
}

std::optional<std::string> recover_one(const std::string& state_dir, const std::string& path) {
  const auto journal = read_change_journal(path);
  if (!journal) {
    // Cut short before anything it describes was touched.
    if (auto removed = remove_change_journal(path); !removed) return removed.error().to_string();
    return std::nullopt;
  }
  const SkillChangePlan plan = plan_of(journal->body, journal->writer.pid);
  const bool committed = bool_of(journal->body, "committed");
  for (const SkillFolderSwap& swap : plan.swaps) {
    if (auto failed = committed ? finish_swap(swap) : undo_swap(swap, plan.copy_files, plan.command)) return failed;
  }
  if (auto failed = reconcile_records(plan, join_path(state_dir, "product-skill.json"))) return failed;
  if (plan.codex_list) {
    if (auto failed = rewrite_codex_list(state_dir)) return failed;
  }
  remove_journal_writer_temporaries(state_dir, journal->writer.pid);
  remove_journal_writer_temporaries(join_path(state_dir, "skills"), journal->writer.pid);
  if (auto removed = remove_change_journal(path); !removed) return removed.error().to_string();
  return std::nullopt;
}

}  // namespace

SkillChange::SkillChange(SkillChangePlan plan, std::string path) : m_plan(std::move(plan)), m_path(std::move(path)) {}

IoResult<std::unique_ptr<SkillChange>> SkillChange::begin(SkillChangePlan plan) {
  const std::string path = change_journal_path(state_dir_or_dot(), kSkillChangeKind);
  if (auto made = create_directories(parent_path(path), 0700); !made) return std::unexpected(std::move(made).error());
  if (auto written = write_change_journal(path, plan_body(plan, false)); !written) {
    return std::unexpected(std::move(written).error());
  }
  std::unique_ptr<SkillChange> change(new SkillChange(std::move(plan), path));
  g_open_change = change.get();
  return change;
}

SkillChange::~SkillChange() {
  end_for_exit();
  if (g_open_change == this) g_open_change = nullptr;
}

IoResult<void> SkillChange::commit() {
  if (m_ended) return {};
  m_ended = true;
  if (g_open_change == this) g_open_change = nullptr;
  IoResult<void> result;
  // From the mark on, a kill leaves the new folders; before it, the next
  // command puts the old ones back.
  if (!m_plan.swaps.empty()) result = write_change_journal(m_path, plan_body(m_plan, true));
  for (const SkillFolderSwap& swap : m_plan.swaps) {
    if (auto failed = finish_swap(swap); failed && result)
      result = std::unexpected(IoError::with_message(EIO, *failed));
  }
  if (auto removed = remove_change_journal(m_path); !removed && result) result = std::move(removed);
  return result;
}

void SkillChange::end_for_exit() {
  if (m_ended) return;
  if (m_plan.codex_list) (void)rewrite_codex_list(parent_path(m_path));
  (void)commit();
}

void end_open_skill_change_for_exit() {
  if (g_open_change != nullptr) g_open_change->end_for_exit();
}

std::optional<std::map<std::string, std::string>> skill_content_digests(std::string_view content) {
  auto files = skill_content_file_texts(content);
  if (!files) return std::nullopt;
  std::map<std::string, std::string> digests;
  for (const auto& [name, bytes] : *files) digests[name] = sha256_digest_hex(bytes);
  return digests;
}

bool is_interrupted_skill_change(const std::string& state_dir, std::string_view name) {
  return change_journal_left(state_dir, name, kSkillChangeKind);
}

std::optional<std::string> recover_interrupted_skill_changes(const std::string& state_dir) {
  for (const std::string& path : left_change_journals(state_dir, kSkillChangeKind)) {
    if (auto failed = recover_one(state_dir, path)) {
      return fmt::format("the skills change of an earlier command ({}) could not be put right: {}", path, *failed);
    }
  }
  return std::nullopt;
}

}  // namespace qm::skills
