// Release description documents.
#include "core/release/release_record.hpp"

namespace qm::release_record {

std::optional<Document> parse_document(std::string_view text) {
  Document doc;
  // Repeated keys must not fail the parse here, because only a record's own key list tells whether
  // a repeat matters. The span keeps the repeats, and Fields::open refuses those that are listed.
  auto value = json::parse(text, doc.span, json::ParseOptions{.duplicates = json::DuplicateKeys::last_wins});
  if (!value) return std::nullopt;
  doc.value = std::move(*value);
  return doc;
}

std::optional<Fields> Fields::open(const json::Value& value, const json::Span* span,
                                   std::span<const std::string_view> keys) {
  if (const auto* array = value.if_array()) {
    // A shorter array is accepted; its missing trailing fields later read as null through get.
    if (array->size() > keys.size()) return std::nullopt;
  } else if (value.is_object()) {
    // Without a span the repeats are unknown, so a listed key given twice passes unnoticed.
    if (span != nullptr) {
      for (const auto& dup : span->duplicates)
        for (std::string_view key : keys)
          if (dup.key == key) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  Fields fields;
  // Value, span and key list are borrowed, so all three must outlive the Fields and the pointers
  // it returns.
  fields.m_value = &value;
  fields.m_span = span;
  fields.m_keys = keys;
  return fields;
}

std::optional<std::size_t> Fields::position(std::size_t index) const {
  if (const auto* array = m_value->if_array()) {
    if (index < array->size()) return index;
    return std::nullopt;
  }
  // Yields the member's place in the document, which may differ from the field index: with keys a,
  // b and the text {"b":1,"a":2}, field 0 is at position 1. Value and child span are both picked
  // by this position. In this form the index must be below the key count, as m_keys is read
  // unchecked.
  const auto& members = m_value->as_object().members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].first == m_keys[index]) return i;
  return std::nullopt;
}

const json::Value* Fields::get(std::size_t index) const {
  const auto pos = position(index);
  if (!pos) return nullptr;
  if (const auto* array = m_value->if_array()) return &(*array)[*pos];
  return &m_value->as_object().members()[*pos].second;
}

const json::Span* Fields::span_of(std::size_t index) const {
  const auto pos = position(index);
  return pos ? element_span(m_span, *pos) : nullptr;
}

const json::Span* element_span(const json::Span* span, std::size_t index) {
  if (span == nullptr || index >= span->children.size()) return nullptr;
  return &span->children[index];
}

bool read_u64(const json::Value* value, std::uint64_t& out) {
  if (!value) return false;
  const auto n = value->to_u64();
  if (!n) return false;
  out = *n;
  return true;
}

bool read_string(const json::Value* value, std::string& out) {
  if (!value || !value->is_string()) return false;
  out = value->as_string();
  return true;
}

bool read_string_list(const json::Value* value, std::vector<std::string>& out) {
  if (!value || !value->is_array()) return false;
  // Earlier content is dropped first, and a non-string item leaves the strings before it in the
  // output, so callers should use the list only after true.
  out.clear();
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return false;
    out.push_back(std::string(item.as_string()));
  }
  return true;
}

}  // namespace qm::release_record
