// The service's skill registry on the double: the "qm-skills 1" listing at
// GET /api/skills, each skill's content at GET /api/skills/<slug>/content,
// and POST /api/skills/<slug>/state, whose bodies are recorded and whose
// state words update the listing as the real registry does. Every route
// answers 401 to a bearer the double did not issue.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// One skill of the registry.
struct RegistrySkill {
  std::string slug;
  std::string version;
  std::string content_hash;
  std::string display_name;
  std::string source = "managed_document";
  // The content text served at the content route.
  std::string content;
  // Registry state and last failure reason per client key.
  std::map<std::string, std::string> states;
  std::map<std::string, std::string> failures;
};

// One state report as received.
struct StateReport {
  std::string slug;
  std::string body;
  std::optional<std::string> workspace;
};

// A content text with the version and hash headers, a `files` header of the
// number of files, and one block per (path, text) pair.
[[nodiscard]] std::string skill_content_text(std::string_view version, std::string_view hash,
                                             const std::vector<std::pair<std::string, std::string>>& files);

class SkillRegistryDouble {
 public:
  // Installs the registry routes on `service`, which must outlive this object.
  explicit SkillRegistryDouble(ServiceDouble& service);
  SkillRegistryDouble(const SkillRegistryDouble&) = delete;
  SkillRegistryDouble& operator=(const SkillRegistryDouble&) = delete;

  // Adds or replaces a skill.
  void put(RegistrySkill skill);
  // The listing text as it is answered now.
  [[nodiscard]] std::string listing() const;
  // Answers GET `path` (the listing or a content path) with `response` instead.
  void override_get(std::string path, DoubleResponse response);
  // Drops every override.
  void clear_overrides();
  // The state reports received, oldest first.
  [[nodiscard]] std::vector<StateReport> reports() const;
  // The `state` words of the reports, oldest first, as "<client>:<state>".
  [[nodiscard]] std::vector<std::string> report_states() const;
  // The registry's state of `slug` for `client` ("" when none was set).
  [[nodiscard]] std::string state_of(std::string_view slug, std::string_view client) const;

 private:
  DoubleResponse answer(const DoubleRequest& request);

  ServiceDouble& m_service;
  mutable std::mutex m_mutex;
  std::vector<RegistrySkill> m_skills;
  std::map<std::string, DoubleResponse> m_overrides;
  std::vector<StateReport> m_reports;
};

}  // namespace qm::testing
