// The finalizer's one formatted message, through a small Fluent (FTL)
// formatter: messages of plain text with `{ $var }` placeables and one
// select expression on a number with the en-US plural categories.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::finalizer {

// The en-US resource the finalizer formats from.
[[nodiscard]] std::string_view finalizer_ftl_resource();

// Formats message `id` of `resource` with numeric variables `args`; nothing
// when the message is missing or uses what this formatter does not know.
[[nodiscard]] std::optional<std::string> format_ftl_message(std::string_view resource, std::string_view id,
                                                            const std::map<std::string, std::uint64_t>& args);

}  // namespace qm::finalizer
