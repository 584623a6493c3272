// Reading release description documents (CLI and application manifests,
// release metadata): each record is a JSON object or the array of its values
// in declaration order; keys it does not list are ignored, a listed key given
// twice or a value of the wrong type makes the document unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::release_record {

// A parsed document with the spans that tell which keys its objects repeat.
struct Document {
  json::Value value;
  json::Span span;
};

// Parses `text` as one JSON document (surrounding JSON white space allowed).
[[nodiscard]] std::optional<Document> parse_document(std::string_view text);

// The members of one record, looked up by key in the object form or by
// position in the array form.
class Fields {
 public:
  // Nothing when `value` is neither an object nor an array, when the array has
  // more values than `keys`, or when a key of `keys` is repeated in the object
  // (as its `span` records).
  [[nodiscard]] static std::optional<Fields> open(const json::Value& value, const json::Span* span,
                                                  std::span<const std::string_view> keys);

  // The value of field `index`, or null when it is absent.
  [[nodiscard]] const json::Value* get(std::size_t index) const;
  // The span of field `index`, for opening a nested record; null when absent.
  [[nodiscard]] const json::Span* span_of(std::size_t index) const;

 private:
  [[nodiscard]] std::optional<std::size_t> position(std::size_t index) const;
  const json::Value* m_value = nullptr;
  const json::Span* m_span = nullptr;
  std::span<const std::string_view> m_keys;
};

// The span of element `index` of an array value's `span`; null when unknown.
[[nodiscard]] const json::Span* element_span(const json::Span* span, std::size_t index);

// Typed reads of a present value; false for any other type. Integers must be
// plain runs of digits that fit 64 bits.
[[nodiscard]] bool read_u64(const json::Value* value, std::uint64_t& out);
[[nodiscard]] bool read_string(const json::Value* value, std::string& out);
[[nodiscard]] bool read_string_list(const json::Value* value, std::vector<std::string>& out);

}  // namespace qm::release_record
