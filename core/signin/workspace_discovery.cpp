// Workspace discovery and the workspace identity record.
#include "core/signin/workspace_discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/connection.hpp"
#include "core/state/change_journal.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/update_notice.hpp"

namespace qm {
namespace {

constexpr std::chrono::seconds kDiscoveryTimeout{60};

// The one JSON value of a body: the whole text, else the last "data:" line
// of an event stream that parses (broken lines are passed over).
std::optional<json::Value> discovery_value(std::string_view text) {
  if (auto whole = json::parse(text)) return std::move(*whole);
  std::optional<json::Value> found;
  std::size_t start = 0;
  // The bound is `<=` so that a text ending in a newline gives one last empty piece instead of an
  // out-of-range `substr`. For "a\nb" (size 3) `start` goes 0, 2, 4 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_unicode_whitespace(text.substr(start, end - start));
    if (piece.starts_with("data:")) {
      // A later value replaces an earlier one: `{"n":1}`, then `{"n":2}`, then a `[DONE]` line
      // that does not parse, gives `{"n":2}`.
      if (auto value = json::parse(trim_unicode_whitespace(piece.substr(5)))) found = std::move(*value);
    }
    start = end + 1;
  }
  return found;
}

// A JSON-RPC result unwrapped, and a tool's text content that holds a JSON
// object taken in place of the result.
json::Value unwrap_result(json::Value value) {
  // `result` points into `value`, so the member is copied first; assigning from it directly would
  // overwrite the tree being read.
  if (const json::Value* result = value.find("result")) value = json::Value(*result);
  const json::Value* content = value.find("content");
  if (content == nullptr || !content->is_array()) return value;
  for (const json::Value& element : content->as_array()) {
    const json::Value* text = element.find("text");
    if (text == nullptr || !text->is_string()) continue;
    // The first text element that parses as an object wins. Prose, arrays and bare numbers are
    // passed over, and without any object the result itself is returned.
    if (auto inner = json::parse(text->as_string()); inner && inner->is_object()) return std::move(*inner);
  }
  return value;
}

// Walks nested members and gives null at the first missing key. The pointer leads into `value`,
// which must outlive it.
const json::Value* find_path(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &value;
  for (const std::string_view key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The list member of an answer: `workspaces` (or `available_workspaces`) of a
// 200 answer; the error data's list, or the top-level one of a
// "workspace_required" refusal, for any other status.
const json::Value* workspace_list(const json::Value& value, std::uint16_t status) {
  if (status == 200) {
    if (!value.is_object()) return nullptr;
    // `workspaces` wins whenever the key is there, even when it is not an array; the caller then
    // rejects the answer without trying the other name.
    if (const json::Value* list = value.find("workspaces")) return list;
    return value.find("available_workspaces");
  }
  if (const json::Value* list = find_path(value, {"error", "data", "available_workspaces"})) return list;
  const json::Value* code = find_path(value, {"error", "code"});
  if (code != nullptr && code->is_string() && code->as_string() == "workspace_required") {
    return value.find("available_workspaces");
  }
  return nullptr;
}

std::string state_dir() { return state_dir_or_dot(); }

// Whole contents are kept, so comparing two fingerprints compares bytes, not times or sizes.
// Absent and unreadable stay apart, so a file that can no longer be read differs from one that was
// deleted.
FingerprintFileState fingerprint_file(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes) return {FingerprintFileState::Kind::content, std::move(*bytes)};
  if (bytes.error().is_not_found()) return {FingerprintFileState::Kind::absent, {}};
  return {FingerprintFileState::Kind::unreadable, {}};
}

// The text of the identity record of `id`.
std::expected<std::string, std::string> identity_record_text(std::string_view id) {
  // Both the write and the journal's digest take their text from here. They must stay byte for
  // byte the same, final newline included, or `put_identity_back` would take our own record for
  // another program's.
  const json::Object record{{"schema", 1}, {"id", std::string(id)}};
  auto text = json::write_pretty_checked(record);
  if (!text) return std::unexpected(text.error().message);
  text->push_back('\n');
  return std::move(*text);
}

std::expected<void, std::string> write_identity_record(const std::string& dir, std::string_view id) {
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().to_string());
  auto text = identity_record_text(id);
  if (!text)
    return std::unexpected(fmt::format("could not write {}: {}", join_path(dir, kWorkspaceIdentityFile), text.error()));
  if (auto written = write_file_atomic(join_path(dir, kWorkspaceIdentityFile), *text); !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

// Absent, null and non-string members all give none. The journal relies on this: a null `before`
// means there was no file, and a null `written_sha256` means the selection removes it.
std::optional<std::string> text_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Says once that `path` was left as another program made it.
void name_changed_record(const std::string& path) {
  tell_recovery(
      fmt::format("left {} as it is: it changed after an interrupted 'quillmesh workspace' selection wrote it", path));
}

// Puts the identity record the journal `body` names back as it was, when it
// holds what the selection wrote; one another program changed is named.
std::optional<std::string> put_identity_back(const json::Object& body) {
  const json::Value* record = body.find("record");
  if (record == nullptr || !record->is_object()) return std::nullopt;
  // Only an identity record in the state directory is put back.
  const std::optional<std::string> path = text_member(record->as_object(), "path");
  // A path outside these bounds counts as nothing to undo, not as a failure. The prefix comes from
  // this process's own state directory, so `recover_interrupted_workspace_changes` must be given
  // that same directory for a record to be put back.
  if (!path || file_name(*path) != kWorkspaceIdentityFile || !path->starts_with(state_dir() + "/")) {
    return std::nullopt;
  }
  const std::optional<std::string> before = text_member(record->as_object(), "before");
  const std::optional<std::string> written = text_member(record->as_object(), "written_sha256");
  auto now = read_file(*path);
  // None stands for a missing file from here on, just as in `before`, so the two can be compared
  // directly. Any other read error goes back to the caller, which then keeps the journal.
  std::optional<std::string> current;
  if (now) {
    current = std::move(*now);
  } else if (!now.error().is_not_found()) {
    return now.error().to_string();
  }
  // Covers a selection stopped before it touched the record, and a second run after the record was
  // put back. It must come before the ownership test, which would report the untouched file as
  // changed by another program.
  if (current == before) return std::nullopt;
  // With a digest, the file must exist and match it; without one, the selection removed the file,
  // so it must still be missing. Say `before` is A and the digest is of B: a file holding B goes
  // back to A, while one holding C, or a missing one, is left and named.
  const bool ours = written ? current && sha256_digest_hex(*current) == *written : !current;
  if (!ours) {
    name_changed_record(*path);
    return std::nullopt;
  }
  // The selection created the file, so undoing means removing it. A file that vanished in the
  // meantime (ENOENT) is already as wanted.
  if (!before) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fmt::format("could not remove {}", *path);
    return std::nullopt;
  }
  if (auto put = write_file_atomic(*path, *before); !put) return put.error().to_string();
  return std::nullopt;
}

// Whether the snapshot of the writer `pid` is still in `state_dir`: its
// recovery comes first.
bool snapshot_of_writer_left(const std::string& state_dir, pid_t pid) {
  // The dot after the pid keeps writer 12 from matching the snapshot of writer 123: ".tx.12." is
  // no prefix of ".tx.123.".
  const std::string prefix = fmt::format(".tx.{}.", pid);
  DirectoryListing listing(state_dir);
  if (!listing.is_open()) return false;
  while (auto name = listing.next_name()) {
    if (name->starts_with(prefix)) return true;
  }
  return false;
}

// Unlike `text_member`, a missing or non-string member gives an empty string, so callers must rule
// out empty themselves.
std::string string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

}  // namespace

bool is_workspace_selector_text(std::string_view text) { return is_valid_workspace_part(text); }

std::optional<std::string> workspace_discovery_override() {
#if defined(QM_TEST_HOOKS)
  auto value = env_var("QM_WORKSPACE_DISCOVERY_JSON");
  if (!value || utf8_error_text(*value)) return std::nullopt;
  return value;
#else
  return std::nullopt;
#endif
}

std::expected<WorkspaceInfoReply, std::string> fetch_workspace_info(std::string_view mcp_url, std::string_view token,
                                                                    std::optional<std::string_view> selector) {
  spawn_update_check_once();
  auto client = service::ServiceHttpClient::create(kDiscoveryTimeout);
  if (!client) return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  const service::RequestDescription described(selector ? fmt::format("the workspace \"{}\"", *selector)
                                                       : std::string("your workspace list"));
  const auto mode = mcp::mcp_protocol_mode();
  if (!mode) return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  // The question goes through the negotiated connection like every tool
  // call, in whichever era the server speaks; the workspace header goes out
  // only for a given selector. Dry runs and rolled-back switches ask it too,
  // so it reads the era cache but leaves the state directory untouched.
  auto negotiated = mcp::negotiated_tool_call(*client, kWorkspaceInfoTool, json::Object{}, mcp_url, token,
                                              selector.value_or(""), *mode, false);
  if (!negotiated) {
    // Discovery refused for its status (a refused credential, a redirect)
    // is that status, as the call's own answer would be.
    const std::uint16_t status = negotiated.error().http_status;
    // The body stays empty, so no list can be read from it: `discover_workspaces_response` turns a
    // 401 or 403 into the refused text and a 302 into the invalid text. A failed negotiation with
    // status 500 falls through to the unavailable text.
    if (status == 401 || status == 403 || (status >= 300 && status <= 399)) return WorkspaceInfoReply{status, {}};
    return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  }
  return WorkspaceInfoReply{negotiated->reply.status, std::move(negotiated->reply.body)};
}

std::optional<std::vector<WorkspaceEntry>> parse_workspace_discovery(std::string_view text, std::uint16_t status) {
  auto found = discovery_value(text);
  if (!found) return std::nullopt;
  // Keeps the tree alive for the loop below, since `list` points into it.
  const json::Value value = unwrap_result(std::move(*found));
  const json::Value* list = workspace_list(value, status);
  // No list is not the same as an empty one: `{"workspaces": []}` gives an empty vector, which
  // callers see as a valid answer.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<WorkspaceEntry> entries;
  std::size_t cursor = 0;
  while (auto entry = collect_workspace_entries(list->as_array(), cursor)) entries.push_back(std::move(*entry));
  return entries;
}

std::expected<std::vector<WorkspaceEntry>, std::string> discover_workspaces_response(std::string_view mcp_url,
                                                                                     std::string_view token) {
  if (const auto override_text = workspace_discovery_override()) {
    // An override that is set decides the outcome alone: text without a list is an error and never
    // falls back to the service. It is read as a 200 answer, so lists inside error data are not
    // looked at.
    if (auto entries = parse_workspace_discovery(*override_text, 200)) return std::move(*entries);
    return std::unexpected(std::string(kWorkspaceDiscoveryInvalid));
  }
  auto reply = fetch_workspace_info(mcp_url, token, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply).error());
  // The body is tried before the status, because a refusal can carry the list: a 403 whose error
  // data holds `available_workspaces` is a success here.
  if (auto entries = parse_workspace_discovery(reply->body, reply->status)) return std::move(*entries);
  // A refusal without a list is the credential's, not an invalid answer.
  if (reply->status == 401 || reply->status == 403) {
    return std::unexpected(fmt::format(kWorkspaceDiscoveryRefused, reply->status));
  }
  return std::unexpected(std::string(kWorkspaceDiscoveryInvalid));
}

SessionFingerprint session_fingerprint() {
  const std::string state = state_dir();
  std::vector<std::string> paths = {active_pointer_path(), connection_manifest_path(), oauth_session_path()};
  // The profile manifest depends on the active environment, so switching environments can change
  // the set of paths as well as their contents.
  if (const auto active = read_active_environment_name()) {
    if (auto manifest = environment_manifest_path(state, *active)) paths.push_back(std::move(*manifest));
  }
  // Paths compare component by component, which differs from plain string order: "a/b" sorts
  // before "a-b" here, but after it as a string. Fingerprints are compared as vectors, so the
  // order must be the same each time.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::path(a) < std::filesystem::path(b);
  });
  // `unique` drops only neighbouring duplicates, so it needs the sort above.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  SessionFingerprint fingerprint;
  fingerprint.reserve(paths.size());
  for (std::string& path : paths) {
    // The file is read before `path` is moved into the pair below; the other way round would read
    // from a moved-from string.
    FingerprintFileState file = fingerprint_file(path);
    fingerprint.emplace_back(std::move(path), std::move(file));
  }
  return fingerprint;
}

std::expected<void, std::string> record_workspace_identity(const std::optional<std::string>& id,
                                                           const WorkspaceSelection& selection) {
  if (!id || id->empty()) {
    // Nothing is removed unless the caller's selection is still current, because both removals
    // below act on the active state.
    if (read_workspace_selection() != selection) return {};
    std::error_code ignored;
    // A failed removal of the record is ignored on purpose of this call's `ignored` code; only a
    // failure to clear the manifest field is reported.
    std::filesystem::remove(join_path(active_workspace_state_dir(state_dir()), kWorkspaceIdentityFile), ignored);
    if (auto removed = remove_manifest_field("workspace_id"); !removed) {
      return std::unexpected(removed.error().to_string());
    }
    return {};
  }
  // The selector becomes part of a directory path, so one that breaks the rule gets no record,
  // though the manifest field is still set below. The record goes to the directory of the given
  // selection and so needs no check that it is still current.
  if (is_workspace_selector_text(selection.workspace)) {
    const std::string dir = workspace_state_dir(state_dir(), selection.active_environment, selection.workspace);
    // The record is written before the manifest, so a failure here leaves `workspace_id` as it
    // was.
    if (auto written = write_identity_record(dir, *id); !written) return written;
  }
  // A selection changed meanwhile must not receive this workspace's id.
  if (read_workspace_selection() != selection) return {};
  if (auto set = set_manifest_field("workspace_id", *id); !set) return std::unexpected(set.error().to_string());
  return {};
}

std::expected<void, std::string> refresh_workspace_identity(const std::optional<std::string>& id) {
  return record_workspace_identity(id, read_workspace_selection());
}

void reconcile_workspace_identity(const json::Value& discovery, const WorkspaceSelection& selection) {
  // Held until the function returns, so the check of the selection and the writes after it happen
  // under one lock. Without the lock nothing is changed.
  auto lock = acquire_oauth_session_lock(state_dir());
  if (!lock) return;
  if (read_workspace_selection() != selection) return;  // the lock is released with `lock`

  if (!selection.workspace.empty()) {
    // Listed workspaces come before the single `workspace`, so the list wins when both match. The
    // pointers lead into `discovery`.
    std::vector<const json::Value*> candidates;
    if (const json::Value* list = discovery.find("workspaces"); list != nullptr && list->is_array()) {
      for (const json::Value& element : list->as_array()) candidates.push_back(&element);
    }
    if (const json::Value* single = discovery.find("workspace")) candidates.push_back(single);
    for (const json::Value* candidate : candidates) {
      const std::string slug = string_member(*candidate, "slug");
      const std::string id = string_member(*candidate, "id");
      // The selection may name a slug or an id. With "acme" selected,
      // `{"slug":"acme","id":"ws_1"}` records ws_1; with "ws_1" selected, the same entry matches
      // by its id below. A slug match with an unusable id is skipped, so a later candidate can
      // still match.
      if (slug == selection.workspace) {
        if (!is_workspace_selector_text(id)) continue;
        (void)record_workspace_identity(id, selection);
        return;
      }
      if (id == selection.workspace && is_workspace_selector_text(id)) {
        (void)record_workspace_identity(id, selection);
        return;
      }
    }
    // A selected workspace that the answer does not mention keeps whatever identity is already
    // recorded.
    return;
  }

  // With nothing selected, the workspace the service names becomes the selection: first its slug
  // goes into the manifest, then its id.
  const json::Value* workspace = discovery.find("workspace");
  if (workspace == nullptr) return;
  std::string written_slug;
  if (const std::string slug = string_member(*workspace, "slug"); is_valid_slug(slug)) {
    if (set_manifest_field("workspace", slug)) written_slug = slug;
  }
  const std::string id = string_member(*workspace, "id");
  if (!is_workspace_selector_text(id)) return;
  // `record_workspace_identity` compares against the selection as it is now, so it must be given
  // the slug just written, not the old empty one. If the slug was not written, the workspace stays
  // empty and no record file is made.
  const WorkspaceSelection updated{written_slug, selection.active_environment};
  // Only the environment is compared, because the workspace may have just been changed above.
  if (read_workspace_selection().active_environment != selection.active_environment) return;
  (void)record_workspace_identity(id, updated);
}

std::optional<WorkspaceIdentityWrite> planned_workspace_identity(const std::optional<std::string>& id,
                                                                 const WorkspaceSelection& selection) {
  const std::string state = state_dir();
  // Here the outer value says a record is affected and the empty `text` says it is removed;
  // `begin` stores that as a null digest.
  if (!id || id->empty()) {
    return WorkspaceIdentityWrite{
        join_path(workspace_state_dir(state, selection.active_environment, selection.workspace),
                  kWorkspaceIdentityFile),
        std::nullopt};
  }
  // The same test as in `record_workspace_identity`. The two must agree, or the journal would
  // describe a write that does not happen, or miss one that does.
  if (!is_workspace_selector_text(selection.workspace)) return std::nullopt;
  auto text = identity_record_text(*id);
  if (!text) return std::nullopt;
  return WorkspaceIdentityWrite{
      join_path(workspace_state_dir(state, selection.active_environment, selection.workspace), kWorkspaceIdentityFile),
      std::move(*text)};
}

WorkspaceChangeJournal::WorkspaceChangeJournal(std::string path, json::Object body)
    : m_path(std::move(path)), m_body(std::move(body)) {}

// A moved-from string need not be empty, so the path is exchanged for an empty one. `end` and
// `roll_back` take an empty path as nothing to do, which leaves one owner for the journal file.
WorkspaceChangeJournal::WorkspaceChangeJournal(WorkspaceChangeJournal&& other) noexcept
    : m_path(std::exchange(other.m_path, std::string())), m_body(std::move(other.m_body)) {}

IoResult<WorkspaceChangeJournal> WorkspaceChangeJournal::begin(const std::optional<std::string>& selector,
                                                               const std::optional<std::string>& id) {
  const std::string state = state_dir();
  const std::string manifest = join_path(state, "manifest.json");
  // Must run before the selection writes anything: the values read here and below are the ones an
  // undo goes back to.
  const WorkspaceSelection after{selector.value_or(std::string()), read_workspace_selection().active_environment};
  json::Object body;
  body.push_back("workspace_before", read_json_string(manifest, "workspace"));
  body.push_back("id_before", read_json_string(manifest, "workspace_id"));
  body.push_back("workspace_after", after.workspace);
  body.push_back("id_after", id.value_or(std::string()));
  if (const auto write = planned_workspace_identity(id, after)) {
    json::Object record;
    record.push_back("path", write->path);
    auto before = read_file(write->path);
    // An existing record that cannot be read stops the selection. Journaled as absent, it would be
    // deleted by an undo instead of restored.
    if (!before && !before.error().is_not_found()) return std::unexpected(std::move(before).error());
    record.push_back("before", before ? json::Value(*before) : json::Value());
    // A digest is enough, since the new text only has to be recognised later; the old text is kept
    // whole because it has to be written back.
    record.push_back("written_sha256", write->text ? json::Value(sha256_digest_hex(*write->text)) : json::Value());
    body.push_back("record", std::move(record));
  }
  const std::string path = change_journal_path(state, kWorkspaceChangeKind);
  if (auto written = write_change_journal(path, body); !written) return std::unexpected(std::move(written).error());
  return WorkspaceChangeJournal(path, std::move(body));
}

void WorkspaceChangeJournal::end() {
  if (m_path.empty()) return;
  (void)remove_change_journal(m_path);
  // Makes a second `end`, or a `roll_back` after it, do nothing.
  m_path.clear();
}

void WorkspaceChangeJournal::roll_back() {
  if (m_path.empty()) return;
  // A record that cannot be put back now is left to the next command.
  if (put_identity_back(m_body)) return;
  end();
}

bool is_interrupted_workspace_change(const std::string& state_dir, std::string_view name) {
  return change_journal_left(state_dir, name, kWorkspaceChangeKind);
}

std::optional<std::string> recover_interrupted_workspace_changes(const std::string& state_dir) {
  for (const std::string& path : left_change_journals(state_dir, kWorkspaceChangeKind)) {
    // A journal that cannot be read tells nothing to undo, so it goes straight to the removal at
    // the end of the loop.
    const auto journal = read_change_journal(path);
    if (journal) {
      // Until the snapshot is recovered the manifest may still hold half a selection, and the
      // comparison below would judge by it. The journal stays for a later run.
      if (snapshot_of_writer_left(state_dir, journal->writer.pid)) continue;
      const json::Object& body = journal->body;
      const std::string manifest = join_path(state_dir, "manifest.json");
      // Both fields must match. With "acme" and "ws_1" journaled, a manifest holding "acme" and
      // "ws_0" counts as not made, and the record is put back.
      const bool made = read_json_string(manifest, "workspace") == text_member(body, "workspace_after").value_or("") &&
                        read_json_string(manifest, "workspace_id") == text_member(body, "id_after").value_or("");
      if (!made) {
        // Stops the whole recovery, leaving this journal and those after it in place. A record
        // changed by another program is no failure, so its journal is removed and the notice is
        // not repeated.
        if (auto failed = put_identity_back(body)) {
          return fmt::format("the workspace selection of an earlier command could not be undone: {}", *failed);
        }
      }
      if (const json::Value* record = body.find("record"); record != nullptr && record->is_object()) {
        if (const auto file = text_member(record->as_object(), "path")) {
          remove_journal_writer_temporaries(parent_path(*file), journal->writer.pid);
        }
      }
    }
    // Removed last, so a run cut short before this point is repeated; a record already put back
    // then equals `before` and is left alone.
    if (auto removed = remove_change_journal(path); !removed) return removed.error().to_string();
  }
  return std::nullopt;
}

json::Object workspace_entries_value(const std::vector<WorkspaceEntry>& entries) {
  json::Array list;
  list.reserve(entries.size());
  for (const WorkspaceEntry& entry : entries) {
    // `reconcile_workspace_identity` reads the same `workspaces`, `id` and `slug` names, so they
    // must change together.
    list.emplace_back(json::Object{{"id", entry.id}, {"slug", entry.slug}, {"name", entry.name}});
  }
  return json::Object{{"workspaces", std::move(list)}};
}

}  // namespace qm
