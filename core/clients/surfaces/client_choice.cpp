// The record of the coding tools the user chose, and the decision built on it.
#include "core/clients/surfaces/client_choice.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/state/state_files.hpp"

namespace qm {

std::string client_choice_path() { return join_path(state_dir_or_dot(), "client-choice.json"); }

std::optional<std::vector<std::string>> read_client_choice() {
  const std::string path = client_choice_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const std::optional<json::Object> object = read_json_object(path);
  const json::Value* clients = object ? object->find("clients") : nullptr;
  if (clients == nullptr || !clients->is_string()) return std::vector<std::string>{};
  return parse_client_list(clients->as_string()).value_or(std::vector<std::string>{});
}

IoResult<void> record_client_choice(std::span<const std::string> clients) {
  json::Object record;
  record.push_back("schema", 1);
  record.push_back("clients", canonical_client_list(clients));
  return write_json_atomic(client_choice_path(), record);
}

IoResult<void> add_to_client_choice(std::span<const std::string> clients) {
  std::vector<std::string> all = read_client_choice().value_or(chosen_clients());
  all.insert(all.end(), clients.begin(), clients.end());
  // Nothing new is no write: the skills commands call this on every run.
  const std::string text = canonical_client_list(all);
  if (const auto recorded = read_client_choice(); recorded && canonical_client_list(*recorded) == text) return {};
  return record_client_choice(all);
}

ClientChoice ClientChoice::load() {
  ClientChoice choice;
  choice.m_recorded = read_client_choice();
  if (!choice.m_recorded) choice.m_manifest_named = read_manifest_clients().value_or(std::vector<std::string>{});
  return choice;
}

bool ClientChoice::chosen(const ClientFiles& client) const {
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

}  // namespace qm
