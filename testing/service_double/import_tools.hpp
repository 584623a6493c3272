// The service's document import tools on the double: documents created from
// Markdown, folders found by name, import sources registered, plans made from
// an inventory or a repository, read back and applied. The double checks each
// request the way the service does and keeps what it accepted for the test.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

class ImportTools {
 public:
  // Adds the six import tools to `service`; `this` must outlive it.
  void install(ServiceDouble& service);

  // Adds a folder that `quillmesh_list_folders` reports.
  void add_folder(std::string folder_id, std::string name);
  // The arguments of every accepted create request, oldest first.
  [[nodiscard]] std::vector<json::Value> created() const;
  // The arguments of every registration, oldest first.
  [[nodiscard]] std::vector<json::Value> registrations() const;
  // The arguments of every plan request, oldest first.
  [[nodiscard]] std::vector<json::Value> plan_requests() const;
  // The stored plan `plan_id` (null when unknown).
  [[nodiscard]] json::Value plan(const std::string& plan_id) const;
  // Sets the `status` of a stored plan, as a reviewer accepting it would.
  void set_plan_status(const std::string& plan_id, json::Value status);
  // Replaces a stored plan's member `key`.
  void set_plan_member(const std::string& plan_id, const std::string& key, json::Value value);

 private:
  ToolResult create_document(const json::Value& arguments);
  ToolResult list_folders(const json::Value& arguments);
  ToolResult register_source(const json::Value& arguments);
  ToolResult plan_import(const json::Value& arguments);
  ToolResult get_plan(const json::Value& arguments);
  ToolResult apply_plan(const json::Value& arguments);

  mutable std::mutex m_mutex;
  std::string m_base_url;
  std::vector<std::pair<std::string, std::string>> m_folders;
  std::vector<json::Value> m_created;
  std::map<std::string, json::Object> m_documents_by_key;
  std::vector<json::Value> m_registrations;
  std::map<std::string, std::string> m_sources;  // id -> kind
  std::vector<json::Value> m_plan_requests;
  std::map<std::string, json::Object> m_plans;
  std::map<std::string, json::Object> m_receipts;  // plan id -> the receipt of its first apply
};

}  // namespace qm::testing
