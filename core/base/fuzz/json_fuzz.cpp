// Fuzz target: parsing never crashes, and parse, write, parse gives the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
