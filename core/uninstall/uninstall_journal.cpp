// The uninstall journal.
#include "core/uninstall/uninstall_journal.hpp"

#include <unistd.h>

#include <charconv>
#include <utility>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_files.hpp"

namespace qm {

std::string uninstall_journal_path(const std::string& state_dir) {
  return join_path(state_dir, std::string(kUninstallJournalName));
}

// An object that cannot be loaded, a schema other than 1 and a pid that is missing, not a number
// or not positive all give the same empty result, so a caller cannot tell a damaged journal from
// an absent one.
std::optional<UninstallJournal> read_uninstall_journal(const std::string& state_dir) {
  const std::string path = uninstall_journal_path(state_dir);
  const auto object = read_json_object(path);
  if (!object) return std::nullopt;
  const json::Value* schema = object->find("schema");
  const json::Value* pid = object->find("pid");
  if (schema == nullptr || !schema->is_number() || schema->to_i64() != 1 || pid == nullptr || !pid->is_number()) {
    return std::nullopt;
  }
  const auto pid_value = pid->to_i64();
  // Zero and negative values address process groups in calls such as kill, so a journal that holds
  // one names no single writer.
  if (!pid_value || *pid_value <= 0) return std::nullopt;
  UninstallJournal journal;
  journal.path = path;
  journal.writer.pid = static_cast<pid_t>(*pid_value);
  if (const json::Value* ticks = object->find("start_ticks"); ticks != nullptr && ticks->is_string()) {
    const std::string_view text = ticks->as_string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), journal.writer.start_ticks);
    // For "12x" the parse stores 12 and stops before the "x"; the value then goes back to 0 so
    // that half a number is not taken for the writer's start time. The journal itself still
    // counts.
    if (ec != std::errc() || end != text.data() + text.size()) journal.writer.start_ticks = 0;
  }
  // A flag that is missing or not a boolean reads as false and does not reject the journal.
  const auto flag = [&](std::string_view key) {
    const json::Value* value = object->find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  journal.purge = flag("purge");
  journal.tray_step = flag("tray_step");
  return journal;
}

IoResult<UninstallJournal> begin_uninstall_journal(const std::string& state_dir, bool purge, bool tray_step) {
  UninstallJournal journal;
  journal.path = uninstall_journal_path(state_dir);
  journal.writer = this_process_identity();
  journal.purge = purge;
  journal.tray_step = tray_step;
  json::Object object;
  object["schema"] = json::Value(1);
  object["pid"] = json::Value(static_cast<long long>(journal.writer.pid));
  // Written as a string because the reader takes the ticks only from a string; a JSON number here
  // would read back as 0.
  object["start_ticks"] = json::Value(std::to_string(journal.writer.start_ticks));
  object["purge"] = json::Value(purge);
  object["tray_step"] = json::Value(tray_step);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.parent_mode = 0700;
  if (auto written =
          write_file_atomic(journal.path, json::write_pretty(json::Value(std::move(object))) + "\n", options);
      !written) {
    return std::unexpected(written.error());
  }
  return journal;
}

void end_uninstall_journal(const UninstallJournal& journal) { (void)::unlink(journal.path.c_str()); }

}  // namespace qm
