// Fuzz target: parsing never crashes, validating agrees with parsing (the same
// verdict, message and position under each duplicate-key and surrogate
// option), and parse, write, parse gives the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto duplicates : {qm::json::DuplicateKeys::last_wins, qm::json::DuplicateKeys::error}) {
    for (const bool lone_surrogates : {false, true}) {
      qm::json::ParseOptions options;
      options.duplicates = duplicates;
      options.allow_lone_surrogates = lone_surrogates;
      const auto parsed = qm::json::parse(text, options);
      const auto checked = qm::json::validate(text, options);
      if (parsed.has_value() != checked.has_value()) std::abort();
      if (!parsed && (parsed.error().message != checked.error().message ||
                      parsed.error().line != checked.error().line || parsed.error().column != checked.error().column)) {
        std::abort();
      }
    }
  }
  const auto value = qm::json::parse(text);
  if (!value) return 0;
  for (const auto& written : {qm::json::write_compact(*value), qm::json::write_pretty(*value)}) {
    const auto again = qm::json::parse(written);
    if (!again || !(*again == *value)) std::abort();
  }
  if (value->is_object()) {
    const auto record = qm::json::parse(qm::json::write_record(value->as_object()));
    if (!record || !(*record == *value)) std::abort();
  }
  return 0;
}
