// Import plan and receipt output.
#include "core/import/plan_output.hpp"

#include <fmt/format.h>

#include <map>

namespace qm {
namespace {

// Turns a stored plan and an apply receipt into either one JSON result object or lines of text.
// Lookups in the plan and receipt go through small readers built on this one, which gives null
// both for a missing key and for a value that is not an object. Each reader then substitutes its
// own neutral value, such as an empty string, an empty array, zero or null, so an incomplete plan
// prints with gaps instead of failing. The printers keep no state between calls; they append line
// by line to a local string.
const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  return object != nullptr ? object->find(key) : nullptr;
}

// A missing member and one of another type look the same to the caller, both giving an empty
// string; numbers are not converted.
std::string text_of(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

// Prints the value as JSON, so its type stays visible: a string keeps its quotes and a missing
// member reads as null, just like a stored null.
std::string json_text_of(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr ? json::write_compact(*found) : std::string("null");
}

const json::Array& array_of(const json::Value& value, std::string_view key) {
  // The result is a reference, so the empty fallback has to outlive the call. Otherwise the
  // reference points into `value`, which must stay alive while the caller iterates.
  static const json::Array kEmpty;
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_array() ? found->as_array() : kEmpty;
}

// Gives an explicit null for a missing member, so the result document has the same keys whatever
// the plan holds.
json::Value copied(const json::Value& plan, std::string_view key) {
  const json::Value* found = member(plan, key);
  return found != nullptr ? *found : json::Value(nullptr);
}

std::uint64_t count_of(const json::Value& receipt, std::string_view key) {
  const json::Value* found = member(receipt, key);
  if (found == nullptr || !found->is_number()) return 0;
  const std::string_view digits = found->as_number().text;
  // Only plain digits count: 12 gives 12, while -1, 2.5 and 1e3 all give 0.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return found->to_u64().value_or(0);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string json_quote(std::string_view text) { return json::quote(text); }

// Checks the 8-4-4-4-12 layout only, accepting either letter case and any version digit. The
// source cache uses it to decide whether a stored identity can be returned.
bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

json::Value import_json_output(std::string_view kind, const json::Value& plan, const std::optional<CapUsage>& caps,
                               std::optional<bool> local_changed, const json::Value* receipt) {
  json::Object out;
  out.push_back("schema", 1);
  out.push_back("kind", std::string(kind));
  for (const std::string_view key : {"source_id", "source_revision", "plan_id", "manifest_digest"}) {
    out.push_back(std::string(key), copied(plan, key));
  }
  // The receipt's status takes precedence over the plan's; a receipt without one falls back to the
  // plan.
  const json::Value* receipt_status = receipt != nullptr ? member(*receipt, "status") : nullptr;
  out.push_back("status", receipt_status != nullptr ? *receipt_status : copied(plan, "status"));
  out.push_back("expires_at", copied(plan, "expires_at"));
  out.push_back("review_url", copied(plan, "review_url"));
  // Null means that the local state is not known, which is different from false, known to be
  // unchanged.
  out.push_back("local_changed", local_changed ? json::Value(*local_changed) : json::Value(nullptr));
  if (caps) {
    out.push_back("caps", json::Object{{"entry_count", caps->entry_count},
                                       {"file_count", caps->file_count},
                                       {"total_path_bytes", caps->total_path_bytes},
                                       {"total_decoded_text_bytes", caps->total_decoded_text_bytes}});
  } else {
    out.push_back("caps", nullptr);
  }
  // A receipt document leaves out the plan body, but the identifying members above are still taken
  // from `plan`.
  if (kind == "receipt") {
    out.push_back("plan", nullptr);
  } else if (const json::Object* object = plan.if_object()) {
    json::Object trimmed;
    for (const auto& [key, value] : object->members()) {
      // Only the top-level staged_files member is dropped; the others keep their order and values.
      if (key != "staged_files") trimmed.push_back(key, value);
    }
    out.push_back("plan", std::move(trimmed));
  } else {
    out.push_back("plan", plan);
  }
  // The receipt is included whenever one is given, whatever `kind` says.
  out.push_back("receipt", receipt != nullptr ? *receipt : json::Value(nullptr));
  return out;
}

std::string print_import_plan(const json::Value& plan, const std::optional<CapUsage>& caps) {
  std::string out;
  const auto line = [&out](std::string text) {
    out += text;
    out.push_back('\n');
  };
  line("Source ID: " + text_of(plan, "source_id"));
  line("Source revision: " + text_of(plan, "source_revision"));
  const json::Value* source = member(plan, "source");
  if (source != nullptr && text_of(*source, "kind") == "github_repo") {
    const json::Value* ref = member(*source, "requested_ref");
    // A missing or null ref prints as "default branch".
    line("Requested Git ref: " +
         (ref != nullptr && ref->is_string() ? std::string(ref->as_string()) : "default branch"));
    line("Repository path: " + text_of(*source, "subdirectory"));
  }
  line("Plan ID: " + text_of(plan, "plan_id"));
  line("Manifest digest: " + text_of(plan, "manifest_digest"));
  line("State: " + text_of(plan, "status"));
  line("Expires: " + text_of(plan, "expires_at"));
  line("Review URL: " + text_of(plan, "review_url"));
  line("Target folders:");
  for (const json::Value& folder : array_of(plan, "folders")) {
    // Paths are printed as JSON literals, so a line feed or quote in a name is escaped and cannot
    // break the one-line-per-entry layout.
    line(fmt::format("  {} ({})", json_quote(text_of(folder, "path")), text_of(folder, "action")));
  }
  // The same array is walked once per section, so entries are grouped by target kind while keeping
  // plan order within each group. An action of some other kind appears in none of the three kind
  // sections.
  const json::Array& actions = array_of(plan, "actions");
  const auto kind_is = [](const json::Value& action, std::string_view kind) {
    const json::Value* found = member(action, "target_kind");
    return found != nullptr && found->is_string() && found->as_string() == kind;
  };
  line("Documents:");
  for (const json::Value& action : actions) {
    if (!kind_is(action, "document")) continue;
    // A document "a.md" titled "A" prints as "a.md" -> "A" [propose_update], author metadata: null
    // when its action is propose_update and it has no author metadata.
    line(fmt::format("  {} -> {} [{}], author metadata: {}", json_quote(text_of(action, "relative_path")),
                     json_quote(text_of(action, "title")), text_of(action, "action"),
                     json_text_of(action, "author_metadata")));
  }
  line("Skills:");
  for (const json::Value& action : actions) {
    if (!kind_is(action, "skill_root")) continue;
    line(fmt::format("  {} [{}], definition: {}", json_quote(text_of(action, "relative_path")),
                     text_of(action, "action"), json_text_of(action, "skill_definition")));
    line("    SKILL.md: " + json_quote(text_of(action, "skill_md_path")));
  }
  line("Skill modules:");
  for (const json::Value& action : actions) {
    if (!kind_is(action, "skill_module")) continue;
    line(fmt::format("  {} [{}]", json_quote(text_of(action, "relative_path")), text_of(action, "action")));
  }
  line("Skipped paths:");
  for (const json::Value& skipped : array_of(plan, "skipped_files")) {
    line(fmt::format("  {}: {}", json_quote(text_of(skipped, "relative_path")), text_of(skipped, "reason")));
  }
  line("Source warnings:");
  for (const json::Value& warning : array_of(plan, "source_warnings")) {
    line(fmt::format("  {}: {}", json_quote(text_of(warning, "relative_path")), text_of(warning, "code")));
  }
  line("Conflicts and proposed updates:");
  for (const json::Value& action : actions) {
    const json::Value* verb = member(action, "action");
    if (verb == nullptr || !verb->is_string()) continue;
    const std::string v(verb->as_string());
    // This section selects by action and not by target kind, so a document with propose_update is
    // listed here a second time, now with its reason.
    if (v != "refile" && v != "propose_update" && v != "conflict") continue;
    line(fmt::format("  {}: {} ({})", json_quote(text_of(action, "relative_path")), v, text_of(action, "reason")));
  }
  line("Delete candidates (reported only):");
  for (const json::Value& candidate : array_of(plan, "delete_candidates")) {
    line("  " + json_quote(text_of(candidate, "relative_path")));
  }
  // Locally measured caps win and are shown against the decoded-text limit of 20,971,520 bytes.
  // Without them the plan's own cap_usage is printed as raw JSON, and with neither the line is
  // left out.
  if (caps) {
    line(fmt::format("Cap usage: {} entries, {} files, {} path bytes, {} of {} decoded-text bytes", caps->entry_count,
                     caps->file_count, caps->total_path_bytes, caps->total_decoded_text_bytes, kMaxDecodedTextBytes));
  } else if (const json::Value* usage = member(plan, "cap_usage")) {
    line("Cap usage: " + json::write_compact(*usage));
  }
  return out;
}

std::string print_apply_receipt(const json::Value& plan, const json::Value& receipt, bool local_changed) {
  std::string out;
  const auto line = [&out](std::string text) {
    out += text;
    out.push_back('\n');
  };
  line("Source ID: " + text_of(plan, "source_id"));
  line("Plan ID: " + text_of(plan, "plan_id"));
  line("Manifest digest: " + text_of(plan, "manifest_digest"));
  line("Receipt state: " + text_of(receipt, "status"));
  // These totals are the receipt's own counters; they are not derived from the items listed below.
  line(fmt::format("Results: {} applied, {} failed, {} pending", count_of(receipt, "appliedCount"),
                   count_of(receipt, "failedCount"), count_of(receipt, "pendingCount")));
  // Receipt items carry a key hash but their path is looked up in the plan, so this map joins the
  // two. The spelling differs by side: import_key_hash in the plan, importKeyHash in the receipt.
  // If two actions share a hash, the later path wins.
  std::map<std::string, std::string> paths;
  for (const json::Value& action : array_of(plan, "actions")) {
    const json::Value* hash = member(action, "import_key_hash");
    const json::Value* path = member(action, "relative_path");
    if (hash != nullptr && hash->is_string() && path != nullptr && path->is_string()) {
      paths[std::string(hash->as_string())] = std::string(path->as_string());
    }
  }
  for (const json::Value& item : array_of(receipt, "items")) {
    const json::Value* hash = member(item, "importKeyHash");
    // An item whose hash matches no plan action is still listed, under the path "unknown", so no
    // result is lost.
    std::string path = "unknown";
    if (hash != nullptr && hash->is_string()) {
      if (const auto it = paths.find(std::string(hash->as_string())); it != paths.end()) path = it->second;
    }
    line(fmt::format("  {}: {} document={} proposal={} skill={} error={}", json_quote(path), text_of(item, "status"),
                     json_text_of(item, "resultingDocumentId"), json_text_of(item, "resultingReviewRequestId"),
                     json_text_of(item, "resultingSkillId"), json_text_of(item, "errorCode")));
  }
  if (local_changed) line("Local directory status: changed after planning; the accepted snapshot was applied.");
  return out;
}

}  // namespace qm
