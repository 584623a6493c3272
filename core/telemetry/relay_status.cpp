// Relay status.
#include "core/telemetry/relay_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_queue.hpp"

namespace qm {

namespace {

// Follows symbolic links, so a link whose target is gone counts as missing, as does a path that
// `stat` fails on for another reason.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An absent key becomes JSON null, so the status keeps the key whatever the source object lacks. A
// value that is there is copied with the type it has.
json::Value copy_or_null(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? *v : json::Value(nullptr);
}

// A missing key and a value of another type both read as false.
bool bool_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_bool() && v->as_bool();
}

// A listing that fails gives -1, which keeps it apart from an empty queue's 0.
json::Value queue_depth(const std::string& dir) {
  auto items = list_relay_queue_items(dir);
  return items ? json::Value(static_cast<unsigned long long>(items->size())) : json::Value(-1);
}

// Only a private, owned file is read, and only one that parses to an object naming the relay as
// owner counts. Every failure on the way answers false, so an unreadable or foreign record never
// shows up as a pending revocation.
bool pending_record_managed(const std::string& dir) {
  const std::string path = join_path(dir, "pending-revocation.json");
  if (!exists_following(path) || !is_private_owned_file(path)) return false;
  auto value = read_relay_json_file(path);
  if (!value || !value->is_object()) return false;
  const json::Value* owner = value->find("owner");
  return owner && owner->is_string() && owner->as_string() == kRelayOwner;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. Zero and negative
// numbers are refused first, because `kill` takes those for process groups or for every process it
// may reach.
bool relay_process_alive(const json::Object& state) {
  const json::Value* pid = state.find("relayPid");
  const std::optional<std::int64_t> value = pid ? pid->to_i64() : std::nullopt;
  // Beyond the range of a process id the probe could only hit another process.
  if (!value || *value <= 0 || *value > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(*value), 0) == 0;
}

// Appends to `out` and calls itself for nested values. Numbers go out as their stored text, so no
// digits change on the way. For example {"b":1,"a":[true,null]} becomes {"a": [true, null], "b":
// 1}.
void render(const json::Value& value, std::string& out) {
  switch (value.type()) {
    case json::Type::null:
      out += "null";
      break;
    case json::Type::boolean:
      out += value.as_bool() ? "true" : "false";
      break;
    case json::Type::number:
      out += value.as_number().text;
      break;
    case json::Type::string:
      json::write_string(value.as_string(), out);
      break;
    case json::Type::array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& element : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        render(element, out);
      }
      out.push_back(']');
      break;
    }
    case json::Type::object: {
      // Pointers are sorted instead of the members, which leaves the const object in its own order
      // and copies no values.
      std::vector<const json::Object::Member*> members;
      for (const auto& m : value.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ", ";
        first = false;
        json::write_string(m->first, out);
        out += ": ";
        render(m->second, out);
      }
      out.push_back('}');
      break;
    }
  }
}

// Whether `telemetry disable` had the configuration's credential revoked:
// collection is off and the credential id it named is gone (null), which
// only the revocation's bookkeeping leaves.
bool revoked_by_disable(const json::Object& config) {
  const json::Value* enabled = config.find("enabled");
  const json::Value* id = config.find("credentialId");
  // `credentialId` must be present and null: a configuration that merely lacks the key is not
  // taken for revoked.
  return enabled && enabled->is_bool() && !enabled->as_bool() && id && id->is_null();
}

std::string text_or(const json::Value& status, std::string_view key, std::string_view fallback) {
  const json::Value* v = status.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

}  // namespace

std::string render_canonical_json(const json::Value& value) {
  std::string out;
  render(value, out);
  return out;
}

json::Object telemetry_relay_status(const std::string& config_path, std::optional<std::int64_t> now) {
  const std::string dir = relay_config_dir(config_path);
  // Every key gets its default here and later steps only overwrite, so each early return still
  // hands back the full set. A missing relay directory gives depth 0 without a listing.
  json::Object s{
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"configured", false},
      {"configHealth", "missing"},
      {"enabled", false},
      {"consent", false},
      {"workspaceId", nullptr},
      {"expiresAt", nullptr},
      {"clients", json::Array{}},
      {"listenHost", std::string(kRelayListenHost)},
      {"listenPort", nullptr},
      {"relaySupervisor", "unknown"},
      {"exporterHealth", "not_configured"},
      {"queueDepth", exists_following(dir) ? queue_depth(dir) : json::Value(0)},
      {"droppedEventCounts", json::Object{}},
      {"droppedEventReasons", json::Object{}},
      {"lastSuccessfulUpload", nullptr},
      {"lastError", nullptr},
      {"credentialState", "not_configured"},
      {"nonceConfigured", false},
      {"serverRevokePending", false},
  };
  // Looked at before the configuration, since this record can be there when the configuration is
  // gone. If a configuration does load, all three members are overwritten below from what it says.
  if (pending_record_managed(dir)) {
    s.set("configHealth", "removed_pending_revoke");
    s.set("credentialState", "pending_revoke");
    s.set("serverRevokePending", true);
  }
  auto config = load_relay_config(config_path);
  if (!config) {
    // With a revocation pending, a configuration that does not load is the expected state, so
    // `lastError` stays null and the health set above stands.
    if (bool_member(s, "serverRevokePending")) return s;
    s.set("configHealth", exists_following(config_path) ? "invalid" : "missing");
    s.set("lastError", config.error());
    return s;
  }
  const json::Object& c = *config;
  std::string credential_state;
  bool revoke_pending = false;
  const json::Value* pending = c.find("pendingRevokeCredentialIds");
  const json::Value* expires = c.find("expiresAt");
  const json::Value* ingest = c.find("ingestCredential");
  const std::int64_t current = now.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // An expiry that is absent, not a string or not parseable leaves this empty, and the credential
  // is then never reported as expired.
  std::optional<std::int64_t> expiry =
      expires && expires->is_string() ? parse_rfc3339_seconds(expires->as_string()) : std::nullopt;
  // The first match wins, so a pending revocation hides an expiry, and an expiry hides a
  // revocation by disable. The expiry second itself counts as expired: with `expiresAt` at 1000
  // and `current` at 1000 the state is "expired".
  if (pending && pending->is_array() && !pending->as_array().empty()) {
    credential_state = "pending_revoke";
    revoke_pending = true;
  } else if (expiry && *expiry <= current) {
    credential_state = "expired";
  } else if (revoked_by_disable(c)) {
    // `telemetry disable` had the service revoke it and no longer names it:
    // the ingest credential left in the file works no more.
    credential_state = "revoked";
  } else if (ingest && ingest->is_string() && !ingest->as_string().empty()) {
    credential_state = "configured";
  } else {
    credential_state = "missing";
  }
  s.set("configured", true);
  s.set("configHealth", "ok");
  const json::Value* enabled = c.find("enabled");
  s.set("enabled", enabled && enabled->is_bool() ? enabled->as_bool() : false);
  const json::Value* consent = c.find("consent");
  s.set("consent", consent && consent->is_bool() ? consent->as_bool() : false);
  for (const std::string_view key : {"workspaceId", "expiresAt", "clients", "listenPort"}) {
    s.set(std::string(key), copy_or_null(c, key));
  }
  s.set("nonceConfigured", true);
  s.set("credentialState", credential_state);
  s.set("serverRevokePending", revoke_pending);

  // A state that does not load replaces the "ok" set above, although the configuration was fine.
  // The supervisor then stays "unknown", because the process id to probe is in that state.
  auto state = load_relay_state(dir);
  if (!state) {
    s.set("configHealth", "invalid_state");
    s.set("exporterHealth", "invalid_state");
    s.set("lastError", state.error());
    return s;
  }
  s.set("queueDepth", queue_depth(dir));
  for (const std::string_view key :
       {"droppedEventCounts", "droppedEventReasons", "lastSuccessfulUpload", "lastError"}) {
    s.set(std::string(key), copy_or_null(*state, key));
  }
  const bool running = relay_process_alive(*state);
  s.set("relaySupervisor", running ? "running" : "stopped");
  const json::Value* last_error = s.find("lastError");
  // `lastError` was just copied from the state, where the flusher leaves null after uploads that
  // ended well; null becomes an empty string here and matches no failure.
  const std::string last = last_error && last_error->is_string() ? std::string(last_error->as_string()) : std::string();
  std::string exporter;
  // Disabled comes before everything else, then expiry by the clock, then the two recorded
  // failures, which hold even when the process is stopped. Another error, such as
  // "upload_http_500", leaves the answer to the process probe and is seen only in `lastError`.
  if (!bool_member(s, "enabled")) {
    exporter = "disabled";
  } else if (credential_state == "expired") {
    exporter = "credential_expired";
  } else if (last == "credential_expired" || last == "offline") {
    exporter = last;
  } else {
    exporter = running ? "healthy" : "stopped";
  }
  s.set("exporterHealth", exporter);
  return s;
}

// Missing or mistyped members print as fallbacks, so a partial status still renders. "enabled"
// outranks "configured" in the state line.
std::string print_telemetry_status(const json::Value& status) {
  std::string state = "not configured";
  if (const json::Value* e = status.find("enabled"); e && e->is_bool() && e->as_bool()) {
    state = "enabled";
  } else if (const json::Value* c = status.find("configured"); c && c->is_bool() && c->as_bool()) {
    state = "configured";
  }
  const json::Value* consent = status.find("consent");
  std::string clients;
  if (const json::Value* list = status.find("clients"); list && list->is_array()) {
    for (const json::Value& c : list->as_array()) {
      if (!c.is_string()) continue;
      if (!clients.empty()) clients += ", ";
      clients += c.as_string();
    }
  }
  const json::Value* depth = status.find("queueDepth");
  const json::Value* dropped = status.find("droppedEventCounts");
  // Pads the label to 22 columns so the values line up: "  state:" has 8 characters and gets 14
  // spaces.
  const auto line = [](std::string_view label, std::string_view value) {
    std::string head = fmt::format("  {}:", label);
    if (head.size() < 22) head.append(22 - head.size(), ' ');
    return head + std::string(value) + "\n";
  };
  std::string out = "Quillmesh local telemetry relay\n";
  out += line("state", state);
  out += line("config health", text_or(status, "configHealth", "unknown"));
  out += line("exporter health", text_or(status, "exporterHealth", "unknown"));
  out += line("consent", consent && consent->is_bool() && consent->as_bool() ? "yes" : "no");
  out += line("workspace", text_or(status, "workspaceId", "<none>"));
  out += line("clients", clients.empty() ? "<none>" : clients);
  out += line("supervisor", text_or(status, "relaySupervisor", "unknown"));
  out += line("queue depth", depth ? json::write_compact(*depth) : "null");
  // Written without `line`, since this label with its indent and colon takes 25 characters, past
  // the 22 columns, and would get no space before its value.
  out += "  last successful upload: " + text_or(status, "lastSuccessfulUpload", "never") + "\n";
  // The exports a full queue sent back with a Retry-After were not dropped:
  // their exporters send them again. They are shown apart, and only when
  // there were any.
  std::optional<std::string> resend_asked;
  if (dropped && dropped->is_object()) {
    // A copy, so that taking the resend count out below leaves the caller's status as it was.
    json::Object lost = dropped->as_object();
    if (const json::Value* asked = lost.find(kRelayRetryAskedReason)) {
      resend_asked = asked->is_number() ? asked->as_number().text : json::write_compact(*asked);
      lost.erase(kRelayRetryAskedReason);
    }
    // If the resend count was the only entry, this prints "{}".
    out += line("dropped events", render_canonical_json(json::Value(std::move(lost))));
  } else {
    out += line("dropped events", dropped ? render_canonical_json(*dropped) : "null");
  }
  if (resend_asked) out += line("asked to resend", *resend_asked + " exports (the queue was full)");
  out += line("credential", text_or(status, "credentialState", "unknown"));
  return out;
}

}  // namespace qm
