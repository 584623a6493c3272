// Usage extraction of the telemetry relay.
#include "core/telemetry/relay_usage.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/usage_event.hpp"

namespace qm {

namespace {

// Only this many elements of any one array are looked at, and at most this
// many records survive; the walk stops as soon as it has them.
constexpr std::size_t kLimit = 100;

// Member names that lead from a body to its records, outermost first. `resource` is looked up in
// the payload, `scope` in each resource entry, and `record` in each scope entry, or in the
// resource entry itself when that has no scope array.
struct Family {
  std::string_view resource;
  std::string_view scope;
  std::string_view record;
};
constexpr std::array<Family, 3> kFamilies = {{{"resourceLogs", "scopeLogs", "logRecords"},
                                              {"resourceSpans", "scopeSpans", "spans"},
                                              {"resourceMetrics", "scopeMetrics", "metrics"}}};
// Tried when the arrays and "event" gave no record: any one of these at the top level makes the
// whole body a single record.
constexpr std::array<std::string_view, 6> kPlainUsageKeys = {"model",         "model_name",  "input_tokens",
                                                             "output_tokens", "inputTokens", "outputTokens"};

const json::Array* array_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_array() : nullptr;
}

// The records of one body, read where they lie in the parsed body: each with
// the attributes it inherits from its resource and scope, which stand in for
// its own "_inherited" member.
struct Record {
  const json::Object* record = nullptr;
  const json::Object* inherited = nullptr;  // none: the record's own
};

// Holds pointers into the parsed body, so the payload must outlive the collector. The inherited
// maps are owned here, in a deque because adding at its end leaves the addresses of earlier
// elements unchanged; in a vector, growth would leave the pointers in m_records dangling.
class Collector {
 public:
  [[nodiscard]] bool full() const { return m_records.size() >= kLimit; }
  void add(const json::Object& record, const json::Object* inherited = nullptr) {
    if (!full()) m_records.push_back({&record, inherited});
  }
  // Adds each object among the first hundred elements, inheriting
  // `inherited` when given.
  void add_from(const json::Array& items, const json::Object* inherited) {
    // The limit counts elements, not objects: if the first 5 of 200 elements are numbers, at most
    // 95 records come from this array.
    const std::size_t n = std::min(items.size(), kLimit);
    for (std::size_t i = 0; i < n && !full(); ++i) {
      if (const json::Object* o = items[i].if_object()) add(*o, inherited);
    }
  }
  // Keeps an inherited attribute map for as long as the collector lives.
  const json::Object* keep(json::Object inherited) { return &m_inherited.emplace_back(std::move(inherited)); }
  std::vector<Record>& records() { return m_records; }

 private:
  std::vector<Record> m_records;
  std::deque<json::Object> m_inherited;
};

void walk_family(const json::Value& payload, const Family& family, Collector& out) {
  const json::Array* resources = array_member(payload, family.resource);
  if (!resources) return;
  const std::size_t n = std::min(resources->size(), kLimit);
  for (std::size_t i = 0; i < n && !out.full(); ++i) {
    const json::Value& entry = (*resources)[i];
    if (!entry.is_object()) continue;
    const json::Value* resource = entry.find("resource");
    const json::Object r = resource ? flatten_telemetry_attributes(*resource) : json::Object();
    // A scope array, even an empty one, takes precedence over records placed directly in the
    // resource entry. count_family makes the same choice and has to change along with this one, or
    // its total would no longer match the walk.
    if (const json::Array* scopes = array_member(entry, family.scope)) {
      const std::size_t m = std::min(scopes->size(), kLimit);
      for (std::size_t j = 0; j < m && !out.full(); ++j) {
        const json::Value& scope_entry = (*scopes)[j];
        if (!scope_entry.is_object()) continue;
        const json::Array* records = array_member(scope_entry, family.record);
        if (!records) continue;
        // Every scope starts from its own copy of the resource attributes, so keys set by one
        // scope do not reach the next. Scope attributes are set last and win over resource
        // attributes of the same name.
        json::Object s = r;
        if (const json::Value* scope = scope_entry.find("scope")) {
          for (const auto& [k, v] : flatten_telemetry_attributes(*scope)) s.set(k, v);
        }
        out.add_from(*records, out.keep(std::move(s)));
      }
    } else if (const json::Array* records = array_member(entry, family.record)) {
      out.add_from(*records, out.keep(r));
    }
  }
}

// Takes null as an empty array, so the result of array_member can be passed on unchecked.
std::size_t count_objects(const json::Array* items) {
  if (!items) return 0;
  return static_cast<std::size_t>(
      std::count_if(items->begin(), items->end(), [](const json::Value& v) { return v.is_object(); }));
}

// Every record of a family in the body, limits aside, as the walk would find them.
std::size_t count_family(const json::Value& payload, const Family& family) {
  const json::Array* resources = array_member(payload, family.resource);
  if (!resources) return 0;
  std::size_t total = 0;
  for (const json::Value& entry : *resources) {
    if (!entry.is_object()) continue;
    if (const json::Array* scopes = array_member(entry, family.scope)) {
      for (const json::Value& scope_entry : *scopes) {
        if (scope_entry.is_object()) total += count_objects(array_member(scope_entry, family.record));
      }
    } else {
      total += count_objects(array_member(entry, family.record));
    }
  }
  return total;
}

}  // namespace

std::expected<json::Object, std::string> extract_relay_usage_events(const json::Value& payload,
                                                                    const json::Value& relay_config,
                                                                    std::string_view client,
                                                                    std::string_view fallback_time,
                                                                    RelayUsageWalk* walk) {
  if (!payload.is_object()) return std::unexpected(std::string("telemetry payload must be a JSON object"));
  if (!relay_config.is_object()) return std::unexpected(std::string("relay config provenance or schema is invalid"));

  Collector collector;
  // The order decides who gets the shared room of 100 records: with 100 objects in "events", the
  // logs, spans and metrics add none.
  if (const json::Array* events = array_member(payload, "events")) collector.add_from(*events, nullptr);
  for (const auto& family : kFamilies) walk_family(payload, family, collector);
  if (walk) {
    // Counts before the fallback below adds its one record, which is in none of these arrays. With
    // 130 objects in "events" and nothing else, 100 are kept and left_out is 30. The min keeps the
    // unsigned subtraction from wrapping.
    std::size_t total = count_objects(array_member(payload, "events"));
    for (const auto& family : kFamilies) total += count_family(payload, family);
    walk->left_out = total - std::min(total, collector.records().size());
  }

  // Fallback for a body without records in the arrays. An "event" object goes first; an "event" of
  // another type is ignored and the top-level keys are tried.
  if (collector.records().empty()) {
    const json::Value* single = payload.find("event");
    if (single && single->is_object()) {
      collector.add(single->as_object());
    } else {
      for (auto key : kPlainUsageKeys) {
        if (payload.find(key)) {
          collector.add(payload.as_object());
          break;
        }
      }
    }
  }

  // For claude each event also ends with its name.
  const bool claude = client == "claude";
  const UsageEventBuilder builder(relay_config.as_object(), client, fallback_time, claude);
  json::Array events;
  events.reserve(collector.records().size());
  for (const Record& record : collector.records()) {
    if (auto event = builder.build(*record.record, record.inherited)) events.push_back(std::move(*event));
  }
  // Reached both when no record was found and when the builder returned nothing for all of them; a
  // partial loss still gives a body with the events that were built.
  if (events.empty()) return std::unexpected(std::string("telemetry payload contains no complete usage metadata"));

  json::Object body;
  if (claude) body.push_back("source", std::string(kRelayOwner));
  body.push_back("events", std::move(events));
  return body;
}

}  // namespace qm
