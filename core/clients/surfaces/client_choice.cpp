// The record of the coding tools the user chose, and the decision built on it.
#include "core/clients/surfaces/client_choice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// Keeps the user's choice of tools in one JSON record and answers from it which tools a command
// may write to. Reads go through `read_client_choice_record`, which sorts the file into absent,
// valid or damaged and sets a process-wide flag on damage that the later notice depends on.
// `ClientChoice::load` takes that result and turns to the manifest and the tools' own files when
// the record is absent. Writers build a new JSON object and hand it to `write_json_atomic`.
std::string client_choice_path() { return join_path(state_dir_or_dot(), "client-choice.json"); }

namespace {

std::atomic<bool> g_damage_seen{false};

}  // namespace

ClientChoiceRecord read_client_choice_record() {
  const std::string path = client_choice_path();
  struct stat st {};
  // Only ENOENT means no choice was made; another failure goes on to be judged as damage. Because
  // `lstat` does not follow links, a dangling symlink counts as present too.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  ClientChoiceRecord damaged{ClientChoiceState::damaged, {}};
  const std::optional<json::Object> object = read_json_object(path);
  const json::Value* schema = object ? object->find("schema") : nullptr;
  const json::Value* clients = object ? object->find("clients") : nullptr;
  // Only this schema is understood: a later one may mean something else.
  const bool known_schema = schema != nullptr && schema->to_u64() == std::uint64_t{1};
  // The three failures (no `clients`, not a string, unknown schema) are folded into one error; its
  // text is never shown, since only success or failure is tested below.
  auto parsed = clients != nullptr && clients->is_string() && known_schema
                    ? parse_client_list(clients->as_string())
                    : std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string()));
  if (!parsed) {
    g_damage_seen.store(true);
    return damaged;
  }
  std::vector<std::string> canonical;
  // Walking `kClientKeys` instead of the parsed list gives the fixed order: "codex,claude,codex"
  // comes out as claude, codex.
  for (const std::string_view key : kClientKeys) {
    if (contains_key(*parsed, key)) canonical.emplace_back(key);
  }
  return {ClientChoiceState::valid, std::move(canonical)};
}

std::optional<std::vector<std::string>> read_client_choice() {
  ClientChoiceRecord record = read_client_choice_record();
  if (record.state == ClientChoiceState::absent) return std::nullopt;
  return std::move(record.clients);
}

std::optional<std::string> client_choice_unreadable_reason() {
  const std::string path = client_choice_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("it is a folder");
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  // The file is opened only to learn the error. O_NOFOLLOW refuses a symlink put in place after
  // the `lstat` above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::string reason = std::strerror(errno);
    // Lowercased to sit inside a sentence. The cast to unsigned char is needed because `tolower`
    // is undefined for negative char values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
  }
  ::close(fd);
  return std::nullopt;
}

std::string client_choice_repair_text() {
  constexpr std::string_view kRecord = "run 'quillmesh setup apply --clients <list>' to record your tools again";
  if (client_choice_unreadable_reason()) return fmt::format("remove it, then {}", kRecord);
  return std::string(kRecord);
}

std::string damaged_client_choice_text(std::string_view path) {
  // Only what is true whatever the command did: a command may still have
  // changed a tool's files (a sign-in's credentials, a workspace header).
  if (const auto reason = client_choice_unreadable_reason()) {
    return fmt::format("{} cannot be read ({}); {}", path, *reason, client_choice_repair_text());
  }
  return fmt::format("{} cannot be read; {}", path, client_choice_repair_text());
}

std::optional<std::string> client_choice_damage_notice() {
  // Depends on an earlier read in this process having set the flag; otherwise the record is not
  // looked at here.
  if (!g_damage_seen.load()) return std::nullopt;
  // A command that states the choice (setup, sign-in with tools) wrote a
  // new record over the damaged one: nothing is left to repair.
  if (read_client_choice_record().state != ClientChoiceState::damaged) return std::nullopt;
  return damaged_client_choice_text(client_choice_path());
}

IoResult<void> record_client_choice(std::span<const std::string> clients) {
  // Starting from an empty object drops any earlier `entries_written`, which is how a newly stated
  // choice settles those entries.
  json::Object record;
  record.push_back("schema", 1);
  record.push_back("clients", canonical_client_list(clients));
  return write_json_atomic(client_choice_path(), record);
}

IoResult<void> note_entries_written(std::span<const std::string> tools) {
  if (tools.empty()) return {};
  const ClientChoiceRecord choice = read_client_choice_record();
  if (choice.state != ClientChoiceState::valid) return {};
  std::vector<std::string> written;
  // Read a second time because `ClientChoiceRecord` does not carry `entries_written`. An earlier
  // list that does not parse counts as empty.
  if (const auto record = read_json_object(client_choice_path())) {
    const json::Value* earlier = record->find("entries_written");
    if (earlier != nullptr && earlier->is_string()) {
      if (auto parsed = parse_client_list(earlier->as_string())) written = std::move(*parsed);
    }
  }
  const std::size_t known = written.size();
  for (const std::string& tool : tools) {
    if (!contains_key(written, tool)) written.push_back(tool);
  }
  // The list only grows, so an equal size means nothing new and no write. With codex noted and
  // codex, grok passed in, the size goes from 1 to 2 and "codex,grok" is written.
  if (written.size() == known) return {};
  json::Object record;
  record.push_back("schema", 1);
  record.push_back("clients", canonical_client_list(choice.clients));
  record.push_back("entries_written", canonical_client_list(written));
  return write_json_atomic(client_choice_path(), record);
}

IoResult<void> pin_client_choice() {
  if (read_client_choice_record().state != ClientChoiceState::absent) return {};
  // With no record, `chosen_clients` decides by manifest and traces. Even an empty result is
  // recorded, and from then on traces no longer count.
  return record_client_choice(chosen_clients());
}

ClientChoice ClientChoice::load() {
  ClientChoice choice;
  choice.m_recorded = read_client_choice();
  if (!choice.m_recorded) choice.m_manifest_named = read_manifest_clients().value_or(std::vector<std::string>{});
  return choice;
}

bool ClientChoice::chosen(const ClientFiles& client) const {
  // Tests that a record exists, not that it names a tool: an empty or damaged one answers no for
  // every client.
  if (m_recorded) return contains_key(*m_recorded, client.name);
  return contains_key(m_manifest_named, client.name) || shows_product_traces(client);
}

std::vector<std::string> chosen_clients() {
  const ClientChoice choice = ClientChoice::load();
  std::vector<std::string> out;
  for (const ClientFiles& client : client_file_map()) {
    if (choice.chosen(client)) out.push_back(client.name);
  }
  return out;
}

std::optional<std::string> kept_by_user(const ClientFiles& client, std::string_view server_url) {
  return users_own_product_entry(ConfigPlan{}, client.kind, client.config_path, server_url);
}

std::vector<std::string> tools_to_connect(std::span<const std::string> selected, std::string_view server_url) {
  const std::vector<ClientFiles> map = client_file_map();
  std::vector<std::string> out;
  for (const std::string& key : selected) {
    const ClientFiles* client = find_client(map, key);
    // A key missing from the map is passed through, not dropped.
    if (client != nullptr && kept_by_user(*client, server_url)) continue;
    out.push_back(key);
  }
  return out;
}

}  // namespace qm
