// The room presence tool of the double.
#include "testing/service_double/presence.hpp"

#include <string>

namespace qm::testing {
namespace {

// A missing member, another type and an empty string all fail.
bool is_text(const json::Value* v) { return v != nullptr && v->is_string() && !v->as_string().empty(); }
// A null pointer means the member is missing and fails, while a JSON null passes. An empty string
// passes too, unlike in is_text.
bool is_text_or_null(const json::Value* v) { return v != nullptr && (v->is_null() || v->is_string()); }

// Whether `arguments` is a report the service takes: the room, the target
// participant and the presence with every member present and typed.
bool valid_report(const json::Value& arguments) {
  const json::Object* args = arguments.if_object();
  if (args == nullptr || !is_text(args->find("room_id")) || !is_text(args->find("target_participant_id"))) {
    return false;
  }
  const json::Value* presence = args->find("presence");
  if (presence == nullptr || !presence->is_object()) return false;
  const json::Object& p = presence->as_object();
  const json::Value* live = p.find("live");
  const json::Value* dirty = p.find("dirty_files");
  // Optional values must still be written out: "repo": null is valid, leaving `repo` out is not.
  return live != nullptr && live->is_bool() && is_text(p.find("machine_label")) && is_text_or_null(p.find("repo")) &&
         is_text_or_null(p.find("branch")) && is_text_or_null(p.find("head_sha")) && dirty != nullptr &&
         (dirty->is_null() || dirty->to_u64().has_value()) && is_text_or_null(p.find("last_turn_at"));
}

}  // namespace

// The tool's handler keeps `this`, so this object must be alive whenever the service can call the
// tool.
void PresenceTool::install(ServiceDouble& service) {
  service.add_tool("quillmesh_report_room_presence", [this](const json::Value& arguments, const DoubleRequest&) {
    const std::lock_guard lock(m_mutex);
    // Comes before validation, so while refusing, even a malformed report gets this answer and
    // nothing is recorded.
    if (m_refuse) return ToolResult::error("presence reports are not accepted right now");
    if (!valid_report(arguments)) return ToolResult::error("invalid presence report");
    // Valid reports are kept in order of arrival, repeated ones included.
    m_reports.push_back(arguments);
    return ToolResult::text(R"({"ok":true})");
  });
}

std::vector<json::Value> PresenceTool::reports() const {
  const std::lock_guard lock(m_mutex);
  // Returns a copy made under the lock, so the caller can read it while further reports arrive.
  return m_reports;
}

void PresenceTool::refuse(bool on) {
  const std::lock_guard lock(m_mutex);
  m_refuse = on;
}

}  // namespace qm::testing
