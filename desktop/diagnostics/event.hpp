// One stored diagnostic event and the outbox that holds events until the
// reporter has sent them. The outbox is bounded in file count, file size and
// total size, never follows a symbolic link and reports no error: a record
// that cannot be stored is dropped, a file that cannot be read is no record.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "desktop/diagnostics/vocabulary.hpp"

namespace qm::diagnostics {

// Reads a JSON number written as a whole integer that fits `T` exactly; false
// for any other value (a fraction, an exponent, a sign `T` cannot hold).
template <typename T>
bool read_json_integer(const json::Value& value, T& out) {
  const auto number = value.if_number();
  if (!number) return false;
  const std::string_view text = number->text;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

inline constexpr std::size_t kOutboxMaxFiles = 1000;
inline constexpr std::uint64_t kOutboxMaxFileBytes = 65536;
inline constexpr std::uint64_t kOutboxMaxTotalBytes = 20ULL * 1024 * 1024;
inline constexpr std::uint64_t kEventMaxAgeSeconds = 604800;
inline constexpr std::uint64_t kEventMaxAheadSeconds = 300;
inline constexpr std::uint64_t kEventEarliest = 1700000000;

struct Event {
  std::uint8_t schema_version = 1;
  std::string event_id;
  std::uint64_t occurred_at = 0;
  std::string release;
  DiagnosticPlatform platform = DiagnosticPlatform::Linux;
  DiagnosticArch arch = DiagnosticArch::X86_64;
  DiagnosticComponent component = DiagnosticComponent::Native;
  DiagnosticCode code = DiagnosticCode::Panic;
  DiagnosticOperation operation = DiagnosticOperation::Unknown;
  std::optional<std::int32_t> exit_code;
  std::optional<DiagnosticSourceFile> source_file;
  std::optional<std::uint32_t> source_line;
  friend bool operator==(const Event&, const Event&) = default;
};

// The wall clock as whole seconds since 1970; negative before it.
using WallClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_wall_clock();

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
[[nodiscard]] std::string random_event_id();
[[nodiscard]] bool is_lower_hex_id(std::string_view text);

[[nodiscard]] bool is_valid_release_name(std::string_view text);
[[nodiscard]] bool is_valid_diagnostic_event(const Event& event, const WallClock& now = system_wall_clock);

// Compact JSON, keys in field order, optional fields only when present.
[[nodiscard]] std::string serialize_event(const Event& event);
// The strict reader of an event file's bytes (no validity rules).
[[nodiscard]] std::optional<Event> parse_event(std::string_view bytes);

[[nodiscard]] IoResult<std::string> read_regular_file_capped(const std::string& path, std::uint64_t cap);
// Creates `path` exclusively (mode 0600 before the umask), writes `bytes` and
// syncs them.
[[nodiscard]] IoResult<void> write_new_file_synced(const std::string& path, std::string_view bytes);

[[nodiscard]] bool is_usable_outbox_dir(const std::string& path);
[[nodiscard]] std::vector<std::string> list_diagnostic_outbox(const std::string& outbox);
void store_diagnostic_event(const std::string& outbox, const Event& event, const WallClock& now = system_wall_clock);
void prune_diagnostic_outbox(const std::string& outbox, const WallClock& now = system_wall_clock);
[[nodiscard]] std::optional<Event> read_diagnostic_event(const std::string& path,
                                                         const WallClock& now = system_wall_clock);
void purge_diagnostic_outbox(const std::string& outbox);
// Removes temporaries `<32 hex>.tmp` that an interrupted store or marker
// write left behind; run at session start.
void remove_outbox_temporaries(const std::string& outbox);

}  // namespace qm::diagnostics
