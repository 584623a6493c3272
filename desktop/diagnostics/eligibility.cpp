/*
 * Decides from two small files in the state directory whether diagnostics may run. The active
 * environment is read first, then the record of the last environment switch, then the active
 * environment again. Each step can only refuse, so the answer is true only when all of them agree.
 */
#include "desktop/diagnostics/eligibility.hpp"

#include "core/base/json.hpp"
#include "desktop/diagnostics/event.hpp"

namespace qm::diagnostics {
namespace {

constexpr std::uint64_t kActiveCap = 128;
constexpr std::uint64_t kSwitchCap = 16384;

bool switch_settled(std::string_view bytes) {
  json::ParseOptions options;
  // A repeated key fails the parse, so a record cannot carry two different statuses.
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return false;
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return false;
  const json::Value* schema = object->find("schema");
  const json::Value* status = object->find("status");
  if (schema == nullptr || status == nullptr || !schema->is_number() || !status->is_string()) return false;
  if (schema->as_number().text != "1") return false;
  return status->as_string() == "switched" || status->as_string() == "rolled-back";
}

}  // namespace

bool diagnostics_eligible(const std::string& state_dir) {
  if (!is_usable_outbox_dir(state_dir)) return false;
  const std::string active_path = state_dir + "/active";
  auto active = read_regular_file_capped(active_path, kActiveCap);
  if (!active) return false;
  // The whole content must match; one line ending is allowed, but other spaces or a second newline
  // are not.
  if (*active != "production" && *active != "production\n" && *active != "production\r\n") return false;
  auto switch_state = read_regular_file_capped(state_dir + "/tray/environment-switch.json", kSwitchCap);
  if (!switch_state) {
    // A missing record means there is no switch to wait for. Any other failure to read it, such as
    // a file over the cap, refuses.
    if (!switch_state.error().is_not_found()) return false;
  } else if (!switch_settled(*switch_state)) {
    return false;
  }
  // A rewrite of `active` between the two reads fails the test rather than
  // giving a mixed answer.
  auto again = read_regular_file_capped(active_path, kActiveCap);
  return again && *again == *active;
}

}  // namespace qm::diagnostics
