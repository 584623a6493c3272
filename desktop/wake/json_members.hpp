// Members of a JSON reply read without throwing: a value that is not an
// object, a missing member or one of another type gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm::tray::wake {

inline const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  return object != nullptr ? object->find(key) : nullptr;
}

inline std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

}  // namespace qm::tray::wake
