// Finding a folder of the service by its name, without regard to case.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

// The next object of `folders` from `cursor` on whose name folds to `key`
// (`key` already folded with casefold_name). A string name is taken as it is;
// null, true and false read "None", "True" and "False"; other values their
// compact JSON text; a missing name the empty text.
[[nodiscard]] const json::Value* find_folder_by_name(std::span<const json::Value> folders, std::string_view key,
                                                     std::size_t& cursor);

}  // namespace qm
