// The setup transaction: link, manifests, file commit and harness credentials
// under the armed login snapshot.
#include "core/setup/credential_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/large_buffer.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/http/http_client.hpp"
#include "core/login/login_state.hpp"
#include "core/setup/pending_grant_revocation.hpp"
#include "core/state/environment_snapshot.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// How to put the command link back as it was: the original entry (a link or
// anything else) is kept under a second name until the transaction ends.
class LinkUndo {
 public:
  LinkUndo() = default;
  LinkUndo(const LinkUndo&) = delete;
  LinkUndo& operator=(const LinkUndo&) = delete;
  ~LinkUndo() { forget(); }

  // Records the state of `path` before it changes; false when the original
  // cannot be kept aside.
  bool prepare(const std::string& path) {
    m_path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      m_armed = errno == ENOENT;
      return m_armed;
    }
    m_kept = join_path(parent_path(path),
                       fmt::format(".{}.qm-undo.{}", std::filesystem::path(path).filename().string(), ::getpid()));
    ::unlink(m_kept.c_str());
    // A hard link of the entry itself (a symbolic link stays a link).
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, m_kept.c_str(), 0) != 0) {
      m_kept.clear();
      return false;
    }
    m_armed = true;
    return true;
  }

  // Puts the original back (or removes what the change created).
  void undo() {
    if (!m_armed) return;
    if (m_kept.empty()) {
      ::unlink(m_path.c_str());
    } else if (still_the_original()) {
      // Renaming one name of a file onto another does nothing, so the kept
      // name would stay behind; the entry was never changed.
      forget();
    } else if (rename_file(m_kept, m_path)) {
      m_kept.clear();
    }
    m_armed = false;
  }

  // Whether the entry at the path is still the one kept aside.
  [[nodiscard]] bool still_the_original() const {
    struct stat now {};
    struct stat kept {};
    return ::lstat(m_path.c_str(), &now) == 0 && ::lstat(m_kept.c_str(), &kept) == 0 && now.st_dev == kept.st_dev &&
           now.st_ino == kept.st_ino;
  }

  // The change stays: drops the kept original.
  void forget() {
    if (!m_kept.empty()) ::unlink(m_kept.c_str());
    m_kept.clear();
    m_armed = false;
  }

 private:
  std::string m_path;
  std::string m_kept;
  bool m_armed = false;
};

// Records `clients` in the manifest at `path`, as `write_json_atomic` writes
// it; a manifest that holds those bytes already is left as it is (a second
// apply of the same tools changes no manifest, and each write costs two
// syncs).
std::expected<void, std::string> record_manifest_clients(const std::string& path, const std::string& clients) {
  const auto bytes = read_file(path, kStateRecordMaxBytes);
  if (!bytes) return std::unexpected(fmt::format("could not read {}", path));
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::unexpected(fmt::format("could not read {}", path));
  json::Object& object = value->as_object();
  object.set("clients", clients);
  auto text = json::write_record_checked(object);
  if (text && *text == *bytes) return {};
  if (!write_json_atomic(path, object)) return std::unexpected(fmt::format("could not write {}", path));
  return {};
}

// The directories that the transaction may create for `context`'s files and
// link, deepest first: every missing ancestor of each path.
std::vector<std::string> missing_directories(const SetupTransactionContext& context) {
  std::vector<std::string> paths;
  for (const PlannedFileChange& change : context.file_edits.changes) paths.push_back(change.path);
  if (context.path_exposure) paths.push_back(context.path_exposure->link);
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string dir = parent_path(path);
    struct stat st {};
    while (!dir.empty() && dir != "/" && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      bool seen = false;
      for (const std::string& known : out) seen = seen || known == dir;
      if (!seen) out.push_back(dir);
      dir = parent_path(dir);
    }
  }
  // Deeper paths are longer than their ancestors.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Removes the directories a failed transaction created, when they are empty.
void remove_created_directories(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) ::rmdir(dir.c_str());
}

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Whether the credential step after the commit may call the service: a tool
// added or removed, or a planned file edit that may put an entry back.
bool may_call_the_service(const SetupTransactionContext& context) {
  if (!context.session_token) return false;
  if (!context.file_edits.empty()) return true;
  for (const std::string& key : context.clients) {
    if (!has_key(context.previous_clients, key)) return true;
  }
  for (const std::string& key : context.previous_clients) {
    if (!has_key(context.clients, key)) return true;
  }
  return false;
}

// A copy of a text that may be megabytes, in memory backed by huge pages
// where the system offers them (a first touch of each small page costs more
// than the copy), with room after it for the small edits made in place.
std::string large_text_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kPlannedTextSlack);
  out.resize_and_overwrite(text.size(), [&](char* data, std::size_t size) {
    advise_large_buffer(data, size);
    std::memcpy(data, text.data(), size);
    return size;
  });
  return out;
}

// The planned write of each kept tool's configuration file, by tool key:
// the index of the change that writes it. A planned write names the file it
// replaces with links followed, so the tool's path is followed the same way,
// once, before the commit; a tool whose file is a link into another
// directory is then matched as well as one whose file is its own.
std::map<std::string, std::size_t> kept_tool_changes(const SetupTransactionContext& context,
                                                     const std::vector<ClientFiles>& map) {
  std::map<std::string, std::size_t> out;
  const std::vector<PlannedFileChange>& changes = context.file_edits.changes;
  for (const std::string& key : context.clients) {
    const ClientFiles* client = find_client(map, key);
    if (client == nullptr || !has_key(context.previous_clients, key)) continue;
    const auto target = resolve_edit_target(client->config_path);
    const std::string& file = target ? *target : client->config_path;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const PlannedFileChange& change = changes[i];
      if (change.link || !change.after || !same_path_lexically(change.path, file)) continue;
      out[key] = i;
      break;
    }
  }
  return out;
}

// Texts from this size on are searched beside the commit.
constexpr std::size_t kSearchedBesideCommitBytes = std::size_t{1} << 20;

// The searches of `before` texts that the re-add check after the commit
// needs, made on a thread of their own while the commit writes and syncs the
// files: a text of megabytes takes milliseconds to search, and the commit
// only reads the planned changes, whose `before` texts stay as they are.
// Only a change that a tool kept in the setup may have put an entry back;
// one whose `before` the plan searched already needs nothing here.
class BeforeTextSearch {
 public:
  BeforeTextSearch() = default;
  BeforeTextSearch(const BeforeTextSearch&) = delete;
  BeforeTextSearch& operator=(const BeforeTextSearch&) = delete;
  ~BeforeTextSearch() { finish(); }

  // `tool_changes` as `kept_tool_changes` gives them.
  void start(const SetupTransactionContext& context, const std::vector<ClientFiles>& map,
             const std::map<std::string, std::size_t>& tool_changes) {
    const std::vector<PlannedFileChange>& changes = context.file_edits.changes;
    for (const auto& [key, i] : tool_changes) {
      const ClientFiles* client = find_client(map, key);
      if (client == nullptr) continue;
      const PlannedFileChange& change = changes[i];
      const std::vector<ConnectedMcpEntry>* after =
          known_connected_mcp_entries(change, PlannedText::after, client->kind, context.mcp_url);
      if (change.before && change.before->size() >= kSearchedBesideCommitBytes &&
          known_connected_mcp_entries(change, PlannedText::before, client->kind, context.mcp_url) == nullptr &&
          (after == nullptr || !after->empty())) {
        m_wanted.push_back(Wanted{i, client->kind, &change});
      }
    }
    if (m_wanted.empty()) return;
    m_url = context.mcp_url;
    try {
      m_thread = std::thread([this] {
        for (Wanted& wanted : m_wanted) {
          const PlannedFileChange& change = *wanted.change;
          auto found =
              find_connected_mcp_entries(wanted.kind, change.path, *change.before, m_url, change.before_checked);
          wanted.has_entries = found && !found->empty();
        }
      });
    } catch (const std::system_error&) {
      // Without a thread the re-add check searches the texts itself.
      m_wanted.clear();
    }
  }

  // Waits for the searches; what they found goes into `out`, by change.
  void finish(std::map<std::size_t, bool>* out = nullptr) {
    if (m_thread.joinable()) m_thread.join();
    if (out == nullptr) return;
    for (const Wanted& wanted : m_wanted) (*out)[wanted.index] = wanted.has_entries;
  }

 private:
  struct Wanted {
    std::size_t index = 0;
    ClientKind kind = ClientKind::ClaudeCode;
    const PlannedFileChange* change = nullptr;
    bool has_entries = false;
  };
  std::vector<Wanted> m_wanted;
  std::string m_url;
  std::thread m_thread;
};

// Hands the committed text of `change`, the file `written` now holds, to the
// next reader of that file, with what is known of it: that it passed the
// strict check, and where its entries lie. The change keeps neither.
void offer_committed_text(PlannedFileChange& change, const FileIdentity& written) {
  const unsigned marks = (change.after_checked ? kStrictClientJsonMark : 0) | keep_json_place_for_offer(change);
  offer_file_text(change.path, written, std::move(*change.after), marks);
  change.after.reset();
  change.after_found.reset();
}

// The committed texts of the setup commit, by change: what the bearer edits
// start from and what the report after the transaction reads again.
struct CommittedTexts {
  // The changes of the transaction's context, when it may give their texts
  // away (null: every text stays in the context and is copied).
  std::vector<PlannedFileChange>* changes = nullptr;
  // The identity of the file each change put in place, by change.
  std::vector<std::optional<FileIdentity>> written;
  // The entries connected to the server in a change's planned text, by
  // change, where the credential step searched that text already.
  std::map<std::size_t, std::vector<ConnectedMcpEntry>> connected;
  // Whether a change's `before` text holds an entry connected to the server,
  // by change, where it was searched while the commit ran.
  std::map<std::size_t, bool> before_connected;
  // The planned write of each kept tool's file, by tool key, as
  // `kept_tool_changes` found it before the commit.
  std::map<std::string, std::size_t> tool_changes;
};

// A plan that starts from a committed text, with what is known of that text.
struct CommittedStart {
  ConfigPlan plan;
  // The entries connected to the server in the text the plan starts from,
  // when they were found before.
  const std::vector<ConnectedMcpEntry>* connected = nullptr;
};

// A plan that starts from the text the transaction just committed to the
// tool's configuration file `path`, so that the bearer edit neither reads
// the file into memory again nor checks its JSON again. A file that no longer
// holds that text is read again by the edit as usual; the commit of the
// bearer edit still refuses a file that changes after that. When `committed`
// may give the text away, the plan takes it (and the context keeps the
// change without a text to write), else it copies it.
CommittedStart committed_text_plan(const SetupTransactionContext& context, CommittedTexts& committed,
                                   const std::string& path) {
  CommittedStart out;
  ConfigPlan& plan = out.plan;
  // A planned write names the file it replaces, links followed.
  const auto target = resolve_edit_target(path);
  if (!target) return out;
  const std::vector<PlannedFileChange>& changes = context.file_edits.changes;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    if (change.link || !change.after || !same_path_lexically(change.path, *target)) continue;
    // The file the commit put in place, unchanged since, holds the text; a
    // file of another identity is compared byte for byte.
    const std::optional<FileStamp> stamp = file_stamp_at(change.path);
    const bool unchanged =
        i < committed.written.size() && committed.written[i] && stamp && stamp->identity == committed.written[i];
    if (!unchanged && regular_file_holds(change.path, *change.after) != true) break;
    PlannedFileChange start;
    start.path = change.path;
    start.label = change.label;
    // The identity is of the staged file before its rename, so the stamp's
    // status time is the rename's: the bearer commit's stale check can then
    // tell from the stamp alone that the file still holds this text.
    if (unchanged) start.before_stamp = stamp;
    // What the plan found in the text holds for the start, byte for byte the same.
    start.after_found = change.after_found;
    if (committed.changes != nullptr) {
      std::optional<std::string>& text = (*committed.changes)[i].after;
      std::optional<std::string>& original = (*committed.changes)[i].before;
      start.after = std::move(text);
      text.reset();
      // What was found in the texts given away goes with them.
      (*committed.changes)[i].after_found.reset();
      (*committed.changes)[i].before_found.reset();
      if (original && original->capacity() >= start.after->size()) {
        // The text the plan started from is done with once committed: its
        // memory, touched already, takes the copy.
        start.before = std::move(*original);
        *original = std::string();
        start.before->assign(*start.after);
      } else {
        start.before = large_text_copy(*start.after);
      }
    } else {
      start.before = large_text_copy(*change.after);
      start.after = large_text_copy(*change.after);
    }
    start.action = ChangeAction::update;
    start.after_checked = change.after_checked;
    plan.changes.push_back(std::move(start));
    // The start is the planned text byte for byte, which the search was of.
    if (const auto found = committed.connected.find(i); found != committed.connected.end()) {
      out.connected = &found->second;
    }
    break;
  }
  return out;
}

// Drops the changes that `committed_text_plan` began with and no edit
// touched: they would write the file with the bytes it holds.
void drop_unchanged(ConfigPlan& plan) {
  std::erase_if(plan.changes, [](const PlannedFileChange& change) {
    return !change.link && change.before && change.after && *change.before == *change.after;
  });
}

struct CredentialStep {
  const SetupTransactionContext& context;
  const std::string& token;
  SetupTransactionResult& result;
  std::vector<CreatedHarnessGrant>* created;
  CommittedTexts& texts;
  std::vector<ClientFiles> map = client_file_map();
  std::string session_path = oauth_session_path();
  service::HarnessGrantSet grants;

  void provision(const std::string& key) {
    const ClientFiles* client = find_client(map, key);
    if (client == nullptr) return;
    auto child = service::create_harness_grant(context.mcp_url, token, key);
    if (!child) {
      result.warnings.push_back(harness_provision_warning(key, harness_error_kind_word(child.error().kind)));
      if (child.error().cut_after_sending) withdraw_cut_grant(key);
      return;
    }
    const service::ChildRecord record = service::fingerprint_harness_grant(*child);
    if (created != nullptr) created->push_back(CreatedHarnessGrant{key, record, child->parentGrantId});
    if (!grants.family_id.empty() && grants.family_id != child->parentGrantId) {
      result.warnings.push_back(
          fmt::format("the harness credential response for {} named a different grant family", key));
      return;
    }
    // Recorded as Quillmesh's before it goes into any file, outside the
    // files this change can put back: a kill from here on leaves no bearer
    // of ours that nothing records.
    if (auto recorded = service::record_issued_grants(std::span<const service::ChildResponse>(&*child, 1)); !recorded) {
      result.warnings.push_back(
          fmt::format("could not record the harness credential for {} ({}); left it unprovisioned", key,
                      recorded.error().to_string()));
      withdraw_cut_grant(key);
      return;
    }
    const std::string family = grants.family_id.empty() ? child->parentGrantId : grants.family_id;
    auto updated = grants.grants;
    updated[key] = record;
    if (!service::write_harness_grants(session_path, family, updated)) {
      result.warnings.push_back(
          fmt::format("could not record the harness grant family for {}; left it unprovisioned", key));
      return;
    }
    grants.family_id = family;
    grants.grants = std::move(updated);

    CommittedStart start = committed_text_plan(context, texts, client->config_path);
    ConfigPlan& plan = start.plan;
    auto planned =
        plan_harness_bearer_edits(plan, *client, context.mcp_url, BearerSet{child->accessToken}, start.connected);
    drop_unchanged(plan);
    if (!planned) {
      result.warnings.push_back(fmt::format("could not set the harness credential for {}: {}", key, planned.error()));
      return;
    }
    if (!plan.empty()) {
      std::vector<std::optional<FileIdentity>> written;
      auto done = commit_planned_file_changes(plan.changes, written);
      if (!done) {
        result.warnings.push_back(
            fmt::format("could not set the harness credential for {}: {}", key, done.error().to_string()));
        return;
      }
      // The report after the transaction reads this file again.
      for (std::size_t i = 0; i < plan.changes.size(); ++i) {
        if (written[i] && plan.changes[i].after) {
          offer_committed_text(plan.changes[i], *written[i]);
        }
      }
    }
    result.credential_outcomes[key] = "provisioned";
  }

  // The service had the grant request and its answer was cut: it may have
  // issued a grant no file names, retiring the tool's earlier one. That grant
  // is withdrawn (or noted for 'quillmesh auth reconcile'), and the earlier
  // one's record goes with it.
  void withdraw_cut_grant(const std::string& key) {
    auto withdrawn = revoke_harness_grant(context.mcp_url, token, key);
    // The note names the grant the tool held, which the withdrawal also ends.
    const auto held = grants.grants.find(key);
    const std::string held_print = held == grants.grants.end() ? std::string() : held->second.token_fingerprint;
    if (!withdrawn) {
      if (!record_pending_grant_revocation(key, context.mcp_url, held_print)) {
        result.warnings.push_back(fmt::format(
            "the credential the service may have issued for {} could not be withdrawn nor noted for 'quillmesh "
            "auth reconcile'",
            key));
      } else {
        // A rollback keeps the note; after a signal the user hears of it.
        if (created != nullptr) created->push_back(CreatedHarnessGrant{.key = key, .owed = true});
        if (service::requests_interrupted()) {
          note_for_interrupted_exit(
              fmt::format("the service may have issued a {} credential before the interruption; 'quillmesh auth "
                          "reconcile' withdraws it",
                          client_display_name(key)));
        }
      }
    }
    if (grants.grants.erase(key) > 0 && !grants.family_id.empty()) {
      (void)service::write_harness_grants(session_path, grants.family_id, grants.grants);
    }
  }
};

// Whether the plan puts back the entry of a tool that stays selected: its
// configuration had no entry connected to the server and gets one. The
// bearer that entry held existed nowhere else, so the tool needs a new one.
// The entries found in the planned text go into `connected`, for the bearer
// edit that starts from that text once it is committed.
bool entry_readded(const SetupTransactionContext& context, const std::vector<ClientFiles>& map, const std::string& key,
                   CommittedTexts& texts) {
  const ClientFiles* client = find_client(map, key);
  if (client == nullptr) return false;
  std::map<std::size_t, std::vector<ConnectedMcpEntry>>& connected = texts.connected;
  const std::map<std::size_t, bool>& before_connected = texts.before_connected;
  const std::vector<PlannedFileChange>& changes = context.file_edits.changes;
  if (const auto found = texts.tool_changes.find(key); found != texts.tool_changes.end()) {
    const std::size_t i = found->second;
    const PlannedFileChange& change = changes[i];
    // What the plan found in these very texts is taken as it is; a text it
    // did not search is searched here.
    if (change.before) {
      const std::vector<ConnectedMcpEntry>* known =
          known_connected_mcp_entries(change, PlannedText::before, client->kind, context.mcp_url);
      const auto searched = before_connected.find(i);
      if (known != nullptr) {
        if (!known->empty()) return false;
      } else if (searched != before_connected.end()) {
        if (searched->second) return false;
      } else {
        auto before = find_connected_mcp_entries(client->kind, change.path, *change.before, context.mcp_url,
                                                 change.before_checked);
        if (before && !before->empty()) return false;
      }
    }
    if (const std::vector<ConnectedMcpEntry>* known =
            known_connected_mcp_entries(change, PlannedText::after, client->kind, context.mcp_url)) {
      if (known->empty()) return false;
      connected[i] = *known;
      return true;
    }
    auto after =
        find_connected_mcp_entries(client->kind, change.path, *change.after, context.mcp_url, change.after_checked);
    if (!after || after->empty()) return false;
    connected[i] = std::move(*after);
    return true;
  }
  return false;
}

void settle_harness_credentials(const SetupTransactionContext& context, SetupTransactionResult& result,
                                std::vector<CreatedHarnessGrant>* created, CommittedTexts& texts) {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // OpenClaw's entries carry no bearer, so a grant for it would never be used.
  const std::vector<ClientFiles> map = client_file_map();
  const auto takes_bearer = [&](const std::string& key) {
    const ClientFiles* client = find_client(map, key);
    return client == nullptr || client->kind != ClientKind::OpenClaw;
  };
  for (const std::string& key : context.clients) {
    const bool needs_grant = !has_key(context.previous_clients, key) || has_key(context.credential_missing, key) ||
                             entry_readded(context, map, key, texts);
    if (needs_grant && takes_bearer(key) && !has_key(context.kept_by_user, key)) added.push_back(key);
  }
  for (const std::string& key : context.previous_clients) {
    if (!has_key(context.clients, key)) removed.push_back(key);
  }
  if (added.empty() && removed.empty()) return;
  if (!context.session_token) {
    for (const std::string& key : added) {
      result.warnings.push_back(fmt::format("harness credential for {} deferred until sign-in", key));
      result.credential_outcomes[key] = "deferred_until_sign_in";
    }
    return;
  }
  // The grants of deselected tools stay until the commit point has passed:
  // a rollback puts their entries back, with bearers that must still work.
  result.deselected = std::move(removed);
  if (added.empty()) return;
  CredentialStep step{context, *context.session_token, result, created, texts};
  if (auto loaded = service::read_harness_grants(step.session_path)) step.grants = std::move(*loaded);
  for (const std::string& key : added) step.provision(key);
}

// Adds every planned file to `snapshot`, so that a restore puts them back too.
std::expected<void, std::string> extend_snapshot(EnvironmentSurfaceSnapshot& snapshot,
                                                 const SetupTransactionContext& context) {
  for (const PlannedFileChange& change : context.file_edits.changes) {
    bool known = false;
    for (const std::string& owned : snapshot.owned_files) known = known || same_path_lexically(owned, change.path);
    if (!known) snapshot.owned_files.push_back(change.path);
    // The commit replaces its targets by renames, so a second name of each
    // keeps what a restore puts back.
    if (!snapshot_environment_path(snapshot, change.path, SnapshotPathKind::owned_file,
                                   SnapshotKeep::link_when_renamed_over)) {
      return std::unexpected(std::string("could not snapshot login state"));
    }
  }
  return {};
}

// After a signal: the grants this run created go back at the service one by
// one; those it could not revoke are written into the session copy that the
// restore brings back, so that a later removal or logout still revokes them.
void withdraw_created_grants(const EnvironmentSurfaceSnapshot& snapshot, const SetupTransactionContext& context,
                             const std::vector<CreatedHarnessGrant>& created) {
  if (created.empty() || !context.session_token) return;
  std::vector<const CreatedHarnessGrant*> kept;
  std::vector<std::string> owed;
  for (const CreatedHarnessGrant& grant : created) {
    if (grant.owed) {
      owed.push_back(pending_grant_revocation_path(grant.key));
    } else if (!revoke_harness_grant(context.mcp_url, *context.session_token, grant.key)) {
      kept.push_back(&grant);
    }
  }
  if (kept.empty() && owed.empty()) return;
  // Where the restore takes `path` from: the file of its own in the
  // snapshot, or its place in a copied environment profile directory.
  const auto copy_of = [](const SurfaceSnapshotEntry& entry, const std::string& path) -> std::optional<std::string> {
    if (!entry.copy) return std::nullopt;
    if (same_path_lexically(entry.path, path)) return *entry.copy;
    if (entry.kind == SnapshotPathKind::profile_directory && path.starts_with(entry.path + "/")) {
      return join_path(*entry.copy, std::string_view(path).substr(entry.path.size() + 1));
    }
    return std::nullopt;
  };
  const std::string session = oauth_session_path();
  for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
    // A note of an owed withdrawal in a directory the restore puts back is
    // put into its copy, so that the restore keeps it.
    for (const std::string& note : owed) {
      const auto copy = copy_of(entry, note);
      if (!copy || same_path_lexically(*copy, note)) continue;
      if (const auto bytes = read_file(note, kStateRecordMaxBytes)) {
        (void)write_file_atomic(*copy, *bytes, AtomicWriteOptions{.mode = 0600, .create_parent = false});
      }
    }
    const auto copy = copy_of(entry, session);
    if (!copy || kept.empty()) continue;
    service::HarnessGrantSet set = service::read_harness_grants(*copy).value_or(service::HarnessGrantSet{});
    for (const CreatedHarnessGrant* grant : kept) {
      if (set.family_id.empty()) set.family_id = grant->family_id;
      if (set.family_id == grant->family_id) set.grants[grant->key] = grant->record;
    }
    (void)service::write_harness_grants(*copy, set.family_id, set.grants);
  }
}

}  // namespace

std::string harness_provision_warning(std::string_view key, std::string_view kind_word) {
  return fmt::format("could not provision a harness credential for {} ({})", key, kind_word);
}

std::string_view harness_error_kind_word(service::SessionApiErrorKind kind) {
  switch (kind) {
    case service::SessionApiErrorKind::Transport:
      return "transport";
    case service::SessionApiErrorKind::Unauthorized:
      return "unauthorized";
    case service::SessionApiErrorKind::NotFound:
      return "unsupported";
    case service::SessionApiErrorKind::Api:
      return "api";
  }
  return "api";
}

std::expected<bool, std::string> revoke_harness_grant(std::string_view mcp_url, std::string_view bearer,
                                                      std::string_view key) {
  if (!service::is_known_harness(key)) return std::unexpected(std::string("api"));
  auto response = service::perform_session_api_request(
      mcp_url, bearer, "DELETE", fmt::format("/api/session/harness-grants/{}", key), std::nullopt, 60);
  if (!response) return std::unexpected(std::string(harness_error_kind_word(response.error().kind)));
  if (response->status >= 200 && response->status < 300) return true;
  const service::SessionApiError error = service::read_session_api_error(*response);
  if (error.kind == service::SessionApiErrorKind::Api && error.code == "not_found") return false;
  return std::unexpected(std::string(harness_error_kind_word(error.kind)));
}

void revoke_deselected_grants(std::string_view mcp_url, const std::string& token, std::span<const std::string> keys,
                              SetupTransactionResult& result) {
  const std::vector<ClientFiles> map = client_file_map();
  const std::string session_path = oauth_session_path();
  // Revocations an earlier run could not deliver go first; the notes of
  // tools deselected again now are replaced below.
  for (const std::string& key : retry_pending_grant_revocations(mcp_url, token).revoked) {
    result.credential_outcomes.emplace(key, "revoked");
  }
  if (keys.empty()) return;
  service::HarnessGrantSet grants = service::read_harness_grants(session_path).value_or(service::HarnessGrantSet{});
  bool changed = false;
  for (const std::string& key : keys) {
    const auto recorded = grants.grants.find(key);
    const std::optional<service::ChildRecord> had =
        recorded == grants.grants.end() ? std::nullopt : std::optional(recorded->second);
    auto revoked = revoke_harness_grant(mcp_url, token, key);
    if (revoked) {
      // Each revoked tool's record goes, whatever came before it.
      if (grants.grants.erase(key) > 0) changed = true;
      // A tool that never had a grant (OpenClaw, or one added while signed
      // out) has nothing revoked to report.
      if (*revoked || had) result.credential_outcomes[key] = "revoked";
    } else if (record_pending_grant_revocation(key, mcp_url, had ? had->token_fingerprint : std::string())) {
      // The grant stays live at the service until the retry gets through;
      // the session no longer hands it to the tool.
      if (grants.grants.erase(key) > 0) changed = true;
      result.warnings.push_back(
          fmt::format("could not revoke the harness credential for {} ({}); it is retried by 'quillmesh auth "
                      "reconcile' and by the next sign-in or setup",
                      key, revoked.error()));
    } else {
      result.warnings.push_back(
          fmt::format("could not revoke the harness credential for {} ({})", key, revoked.error()));
    }
    const ClientFiles* client = find_client(map, key);
    if (client == nullptr || !had) continue;
    ConfigPlan plan;
    auto stripped = strip_matching_client_bearer(plan, *client, mcp_url, had->token_fingerprint);
    if (!stripped) {
      result.warnings.push_back(
          fmt::format("could not inspect the harness credential in {}: {}", client->config_path, stripped.error()));
      continue;
    }
    if (plan.empty()) continue;
    auto cleared = commit_planned_file_changes(plan.changes);
    if (!cleared) {
      result.warnings.push_back(fmt::format("could not clear the harness credential from {}: {}", client->config_path,
                                            cleared.error().to_string()));
    }
  }
  if (changed && !grants.family_id.empty() &&
      !service::write_harness_grants(session_path, grants.family_id, grants.grants)) {
    result.warnings.emplace_back("could not record the harness grant family");
  }
}

namespace {

std::expected<SetupTransactionResult, std::string> run_changes(const SetupTransactionContext& context,
                                                               std::vector<CreatedHarnessGrant>* created,
                                                               LinkUndo& link_undo,
                                                               const std::optional<std::uint64_t>& generation,
                                                               std::vector<PlannedFileChange>* movable) {
  if (context.path_exposure) {
    if (!context.install_command_link) return std::unexpected(std::string("no command link installer is available"));
    if (!link_undo.prepare(context.path_exposure->link)) {
      return std::unexpected(fmt::format("could not keep {} aside", context.path_exposure->link));
    }
    auto linked = context.install_command_link(*context.path_exposure, context.planned_owner_record);
    if (!linked) {
      link_undo.undo();
      return std::unexpected(linked.error());
    }
  }
  auto fail = [&](std::string message) -> std::expected<SetupTransactionResult, std::string> {
    link_undo.undo();
    return std::unexpected(std::move(message));
  };
  const std::string clients = canonical_client_list(std::span<const std::string>(context.clients));
  const std::string state_dir = state_dir_or_dot();
  const auto active = read_active_environment_name();
  if (!active) return fail("no active environment is available for client setup");
  for (const std::string& path : {join_path(state_dir, "manifest.json"),
                                  join_path(join_path(join_path(state_dir, "envs"), *active), "manifest.json")}) {
    if (auto recorded = record_manifest_clients(path, clients); !recorded) return fail(recorded.error());
  }
  // After a signal everything goes back anyway: stop before the next step.
  const auto interrupted = [&] {
    if (generation && switch_recovery_interrupted(*generation)) return true;
    return false;
  };
  if (generation) interrupt_after_step("setup-manifests", *generation);
  if (interrupted()) return SetupTransactionResult{};
  CommittedTexts texts{movable, {}};
  HttpLibraryWarmup own_warmup;
  HttpLibraryWarmup& warmup = context.http_library != nullptr ? *context.http_library : own_warmup;
  BeforeTextSearch before_search;
  const std::vector<ClientFiles> map = client_file_map();
  texts.tool_changes = kept_tool_changes(context, map);
  // The search thread is started first: a thread started while another
  // loads libraries waits for the loader's lock until the load is done. The
  // load runs while the commit writes and syncs, unless the command started
  // it already.
  before_search.start(context, map, texts.tool_changes);
  if (may_call_the_service(context)) warmup.start();
  const auto committed =
      context.injected_failure_path
          ? commit_client_surface_changes(context.file_edits.changes, std::string_view(*context.injected_failure_path))
          : commit_planned_file_changes(context.file_edits.changes, texts.written);
  warmup.finish();
  before_search.finish(&texts.before_connected);
  if (!committed) return fail("client setup failed: " + committed.error().to_string());
  if (generation) interrupt_after_step("setup-commit", *generation);
  if (interrupted()) return SetupTransactionResult{};
  SetupTransactionResult result;
  settle_harness_credentials(context, result, created, texts);
  if (context.write_records) {
    if (auto written = context.write_records(); !written) return fail(written.error());
  }
  if (movable != nullptr) {
    // The texts no bearer edit took are what the files hold now, for the
    // report after the transaction.
    for (std::size_t i = 0; i < movable->size() && i < texts.written.size(); ++i) {
      std::optional<std::string>& text = (*movable)[i].after;
      if (!texts.written[i] || !text || (*movable)[i].link) continue;
      offer_committed_text((*movable)[i], *texts.written[i]);
    }
  }
  if (generation) interrupt_after_step("setup-credentials", *generation);
  return result;
}

}  // namespace

void HttpLibraryWarmup::start() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    m_thread = std::thread([] { curl_url_cleanup(curl_url()); });
  } catch (const std::system_error&) {
    // Without a thread the first request loads it, as before.
  }
}

void HttpLibraryWarmup::finish() {
  if (m_thread.joinable()) m_thread.join();
}

std::expected<SetupTransactionResult, std::string> apply_client_setup_changes(
    const SetupTransactionContext& context, std::vector<CreatedHarnessGrant>* created) {
  LinkUndo link_undo;
  auto result = run_changes(context, created, link_undo, std::nullopt, nullptr);
  if (result) link_undo.forget();
  return result;
}

namespace {

std::expected<SetupTransactionResult, std::string> run_transaction(DirLock lock, std::string_view mcp_url,
                                                                   const SetupTransactionContext& context,
                                                                   std::vector<PlannedFileChange>* movable) {
  // The commit replaces its targets by renames, so the login snapshot keeps
  // a second name of each planned file instead of copying it (a tool file
  // can be megabytes).
  std::vector<std::string> planned;
  for (const PlannedFileChange& change : context.file_edits.changes) {
    if (!change.link) planned.push_back(change.path);
  }
  std::optional<SnapshotRenamedOverFiles> linked(std::in_place, std::move(planned));
  auto snapshot = snapshot_login_state(mcp_url, context.record_files);
  if (snapshot) {
    if (auto extended = extend_snapshot(*snapshot, context); !extended) {
      discard_surface_snapshot(*snapshot);
      snapshot = std::unexpected(extended.error());
    }
  }
  linked.reset();
  if (!snapshot) {
    release_lock_dir(lock);
    return std::unexpected(snapshot.error());
  }
  // The guard keeps only the snapshot; this copy of its description lets a
  // signal-driven rollback amend the session copy before the restore.
  const EnvironmentSurfaceSnapshot described = *snapshot;
  install_signal_guard();
  SwitchRecoveryHandle handle = arm_switch_recovery(std::move(*snapshot), std::nullopt, std::nullopt);
  const std::uint64_t generation = handle.generation();

  const std::vector<std::string> new_dirs = missing_directories(context);
  std::vector<CreatedHarnessGrant> created;
  LinkUndo link_undo;
  auto result = run_changes(context, &created, link_undo, generation, movable);
  if (!result && !switch_recovery_interrupted(generation)) {
    // A failure after the credential step (the records) gives back what it issued.
    withdraw_created_grants(described, context, created);
    std::string message = restore_login_state(std::move(result).error(), std::move(handle));
    // The bearers it issued are in no file now but one the rollback left
    // (changed since by someone else): only those stay in the record.
    std::set<std::string> issued;
    for (const CreatedHarnessGrant& grant : created) {
      if (!grant.record.token_fingerprint.empty()) issued.insert(grant.record.token_fingerprint);
    }
    if (!issued.empty()) prune_issued_bearers_no_tool_holds(&issued);
    remove_created_directories(new_dirs);
    release_lock_dir(lock);
    return std::unexpected(std::move(message));
  }
  if (switch_recovery_interrupted(generation)) {
    // A signal arrived while the work ran: everything goes back. The guard
    // restores the snapshot and ends the process once the handle is given up;
    // the files this run created go first, so that their new directories can.
    withdraw_created_grants(described, context, created);
    link_undo.undo();
    for (const PlannedFileChange& change : context.file_edits.changes) {
      if (!change.before) ::unlink(change.path.c_str());
    }
    remove_created_directories(new_dirs);
    release_lock_dir(lock);
    // The guard says on standard error that every change was undone.
    disarm_switch_recovery(std::move(handle));
  }
  link_undo.forget();
  // The commit point: from here a signal waits for the command's report.
  SignalHold hold = disarm_switch_recovery_holding(std::move(handle));
  release_lock_dir(lock);
  if (context.hold_after_commit != nullptr) {
    context.hold_after_commit->emplace(std::move(hold));
  } else {
    hold.release();
  }
  return result;
}

}  // namespace

std::expected<SetupTransactionResult, std::string> apply_credentials_transaction(
    DirLock lock, std::string_view mcp_url, const SetupTransactionContext& context) {
  return run_transaction(std::move(lock), mcp_url, context, nullptr);
}

std::expected<SetupTransactionResult, std::string> apply_credentials_transaction(DirLock lock, std::string_view mcp_url,
                                                                                 SetupTransactionContext& context) {
  return run_transaction(std::move(lock), mcp_url, context, &context.file_edits.changes);
}

}  // namespace qm
