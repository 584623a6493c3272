// The skill registry of the service double.
#include "testing/service_double/skill_registry.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace qm::testing {
namespace {

// The trailing slash keeps the bare listing path "/api/skills" out of this prefix, which is why
// the constructor registers two routes.
constexpr std::string_view kPrefix = "/api/skills/";

// Failures here are one line of plain text, for example "error: unauthorized", and not the JSON
// envelope of the session API.
DoubleResponse error_line(int status, std::string_view reason) {
  return DoubleResponse::text(status, fmt::format("error: {}\n", reason));
}

// A missing key and an empty value look the same to the caller; listing() relies on that for its
// defaults and blank columns.
std::string column(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

}  // namespace

// Frames each file between marker lines. The closing marker must start a line, so a newline is
// added to text that lacks one: "a.md" holding "hi" becomes ">>>QM-FILE a.md", "hi", "<<<QM-FILE",
// and an empty file has nothing between its markers. The hash is written as given, not computed
// from the files.
std::string skill_content_text(std::string_view version, std::string_view hash,
                               const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = fmt::format("qm-skill-content 1\nversion: {}\nhash: {}\nfiles: {}\n", version, hash, files.size());
  for (const auto& [path, text] : files) {
    out += fmt::format(">>>QM-FILE {}\n", path);
    out += text;
    if (!text.empty() && !text.ends_with('\n')) out += '\n';
    out += "<<<QM-FILE\n";
  }
  return out;
}

// Uses plain routes instead of api_route because answer() checks the bearer itself and refuses in
// plain text. "*" lets it answer unsupported methods too. Both handlers capture `this`, so this
// object must stay in place and alive for as long as the service may call them.
SkillRegistryDouble::SkillRegistryDouble(ServiceDouble& service) : m_service(service) {
  m_service.route("GET", "/api/skills", [this](const DoubleRequest& request) { return answer(request); });
  m_service.route_prefix("*", std::string(kPrefix), [this](const DoubleRequest& request) { return answer(request); });
}

// Keeps slugs unique. A skill put again replaces the old one whole, with its recorded states and
// failures, but keeps its position in the listing.
void SkillRegistryDouble::put(RegistrySkill skill) {
  const std::lock_guard lock(m_mutex);
  for (RegistrySkill& existing : m_skills) {
    if (existing.slug == skill.slug) {
      existing = std::move(skill);
      return;
    }
  }
  m_skills.push_back(std::move(skill));
}

std::string SkillRegistryDouble::listing() const {
  const std::lock_guard lock(m_mutex);
  std::string out = "qm-skills 1\n";
  for (const RegistrySkill& s : m_skills) {
    // A client without a recorded state is listed as "available"; state_of() returns an empty
    // string for the same client.
    const auto state = [&](const char* client) {
      const std::string value = column(s.states, client);
      return value.empty() ? std::string("available") : value;
    };
    // The columns are positional and not grouped by client: the states of claude and codex stand
    // before the display name and their failures after it, while each later client has its state
    // and failure side by side after the source. An absent failure leaves an empty column, so the
    // number of tabs stays the same.
    out +=
        fmt::format("skill\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", s.slug,
                    s.version.empty() ? "-" : s.version, s.content_hash.empty() ? "-" : s.content_hash, state("claude"),
                    state("codex"), s.display_name, column(s.failures, "claude"), column(s.failures, "codex"), s.source,
                    state("opencode"), column(s.failures, "opencode"), state("grok"), column(s.failures, "grok"),
                    state("hermes"), column(s.failures, "hermes"), state("openclaw"), column(s.failures, "openclaw"));
  }
  return out;
}

// The key is the path without its query. An override applies to GET alone and stays until
// clear_overrides() or another override of the same path.
void SkillRegistryDouble::override_get(std::string path, DoubleResponse response) {
  const std::lock_guard lock(m_mutex);
  m_overrides[std::move(path)] = std::move(response);
}

void SkillRegistryDouble::clear_overrides() {
  const std::lock_guard lock(m_mutex);
  m_overrides.clear();
}

std::vector<StateReport> SkillRegistryDouble::reports() const {
  const std::lock_guard lock(m_mutex);
  return m_reports;
}

// Summarises each report as "client:state", for example "claude:failed", in the order received. It
// works on the copy from reports(), so the lock is not held while parsing.
std::vector<std::string> SkillRegistryDouble::report_states() const {
  std::vector<std::string> out;
  for (const StateReport& report : reports()) {
    auto parsed = json::parse(report.body);
    if (!parsed || !parsed->is_object()) {
      out.emplace_back("<invalid>");
      continue;
    }
    const json::Value* client = parsed->find("client");
    const json::Value* state = parsed->find("state");
    out.push_back(fmt::format("{}:{}", client && client->is_string() ? client->as_string() : "",
                              state && state->is_string() ? state->as_string() : ""));
  }
  return out;
}

std::string SkillRegistryDouble::state_of(std::string_view slug, std::string_view client) const {
  const std::lock_guard lock(m_mutex);
  for (const RegistrySkill& s : m_skills) {
    if (s.slug == slug) return column(s.states, std::string(client));
  }
  return {};
}

// Checks run from general to specific: bearer, override, listing, path, skill, method, then body.
// An override therefore cannot hide a 401, but it can answer for a skill that was never put.
DoubleResponse SkillRegistryDouble::answer(const DoubleRequest& request) {
  const auto bearer = request.bearer();
  if (!bearer || !m_service.is_valid_bearer(*bearer)) return error_line(401, "unauthorized");
  if (request.method == "GET") {
    {
      // The block releases the lock before listing() takes it again; holding on to a non-recursive
      // mutex there would deadlock.
      const std::lock_guard lock(m_mutex);
      if (const auto it = m_overrides.find(request.path); it != m_overrides.end()) return it->second;
    }
    if (request.path == "/api/skills") return DoubleResponse::text(200, listing());
  }
  std::string_view rest = request.path;
  if (!rest.starts_with(kPrefix)) return error_line(404, "not found");
  rest.remove_prefix(kPrefix.size());
  // "/api/skills/demo/content" splits into slug "demo" and action "content". Without a second
  // slash the answer is 404; anything after it belongs to the action, so "content/x" matches no
  // action and gets 405.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return error_line(404, "not found");
  const std::string slug(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);

  // Held to the end, because `skill` points into m_skills and a concurrent put() could reallocate
  // the vector.
  const std::lock_guard lock(m_mutex);
  RegistrySkill* skill = nullptr;
  for (RegistrySkill& s : m_skills) {
    if (s.slug == slug) skill = &s;
  }
  if (skill == nullptr) return error_line(404, fmt::format("no skill '{}'", slug));
  if (request.method == "GET" && action == "content") return DoubleResponse::text(200, skill->content);
  if (request.method != "POST" || action != "state") return error_line(405, "method not allowed");

  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return error_line(400, "body is not a JSON object");
  const json::Value* client = body->find("client");
  const json::Value* state = body->find("state");
  if (client == nullptr || !client->is_string() || state == nullptr || !state->is_string()) {
    return error_line(400, "client and state are required");
  }
  const json::Value* machine = body->find("machine_id");
  if (machine == nullptr || !machine->is_string() || machine->as_string().empty()) {
    return error_line(422, "machine_id is required");
  }
  // Reached only after every check has passed, so a refused report changes neither the log nor the
  // skill. The body is kept as sent, along with the workspace header if there was one.
  m_reports.push_back(StateReport{slug, request.body, request.header("X-Quillmesh-Workspace")});
  // Any client name is accepted, but listing() shows only its fixed set; state_of() finds the
  // others.
  skill->states[std::string(client->as_string())] = std::string(state->as_string());
  if (state->as_string() == "failed") {
    const json::Value* reason = body->find("failure_reason");
    // A failure without a usable reason stores an empty text, replacing any earlier reason for
    // that client.
    skill->failures[std::string(client->as_string())] =
        reason && reason->is_string() ? std::string(reason->as_string()) : "";
  }
  return DoubleResponse::json(200, json::Object{{"ok", true}});
}

}  // namespace qm::testing
