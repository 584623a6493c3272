// Record member tables: the error texts of record reads.
#include "core/base/record.hpp"

#include <fmt/format.h>

namespace qm::record {

namespace {

std::string_view describe(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "a boolean";
    case json::Type::number:
      return "a number";
    case json::Type::string:
      return "a string";
    case json::Type::array:
      return "an array";
    case json::Type::object:
      return "an object";
  }
  return "a value";
}

}  // namespace

bool ReadContext::fail(std::string message, std::size_t offset) {
  error = json::ParseError{std::move(message), 0, 0};
  if (has_positions) {
    const json::LineColumn at = json::line_column_at(text, offset);
    error.line = at.line;
    error.column = at.column;
  }
  return false;
}

bool ReadContext::type_error(const json::Value& value, const json::Span* span, std::string_view expected) {
  std::string message =
      key.empty() ? fmt::format("invalid type: expected {}, found {}", expected, describe(value))
                  : fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, describe(value));
  return fail(std::move(message), span ? span->begin : 0);
}

bool ReadContext::value_error(const json::Span* span, std::string_view detail) {
  std::string message = key.empty() ? fmt::format("invalid value: {}", detail)
                                    : fmt::format("invalid value for field `{}`: {}", key, detail);
  return fail(std::move(message), span ? span->begin : 0);
}

}  // namespace qm::record
