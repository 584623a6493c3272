// The pieces of the JSON value's pretty form, for writers that stream a
// document without building its value first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm::json {

// Appends `value` as the pretty form writes it at nesting `level` (two spaces
// a level). Each byte outside a well-formed UTF-8 sequence is written as
// U+FFFD and sets `replaced`.
void write_pretty_at(const Value& value, std::string& out, std::size_t level, bool& replaced);

// Appends `text` as a string literal, as write_string does; a byte outside a
// well-formed UTF-8 sequence is written as U+FFFD and sets `replaced`.
void write_string(std::string_view text, std::string& out, bool& replaced);

}  // namespace qm::json
