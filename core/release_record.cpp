// Release description documents.
#include "core/release_record.hpp"

namespace qm::release_record {

namespace {

// kPathSep stands before each path component and kKeySep between an object's path and a repeated
// key. In {"a":{"b":1,"b":2}} the record is kPathSep, "a", kKeySep, "b".
constexpr char kPathSep = '\x1e';
constexpr char kKeySep = '\x1f';

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(std::string_view t, std::size_t& i) {
  while (i < t.size() && is_ws(t[i])) ++i;
}

// The end (one past the closing quote) of the string literal at `i`.
std::size_t string_end(std::string_view t, std::size_t i) {
  // Steps over the opening quote. A backslash then skips two characters, so an escaped quote does
  // not end the literal.
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Walks a document that has already parsed, recording repeated keys.
void scan(std::string_view t, std::size_t& i, std::string& path, Document& doc) {
  // On return i stands just past the value and path is as it was on entry; the recursion relies on
  // both.
  skip_ws(t, i);
  if (i >= t.size()) return;
  if (t[i] == '{' || t[i] == '[') {
    const bool object = t[i] == '{';
    const char close = object ? '}' : ']';
    ++i;
    std::unordered_set<std::string> seen;
    std::size_t index = 0;
    while (true) {
      skip_ws(t, i);
      if (i >= t.size() || t[i] == close) break;
      std::string component;
      if (object) {
        const std::size_t end = string_end(t, i);
        auto key = json::parse_string_literal(t.substr(i, end - i));
        component = key ? *key : std::string(t.substr(i, end - i));
        i = end;
        skip_ws(t, i);
        ++i;  // the colon
        if (!seen.insert(component).second) doc.repeated_keys.insert(path + kKeySep + component);
      } else {
        component = std::to_string(index++);
      }
      // Remembers the length so that the component can be cut off again after the child, letting
      // siblings share one buffer.
      const std::size_t saved = path.size();
      path += kPathSep;
      path += component;
      scan(t, i, path, doc);
      path.resize(saved);
      skip_ws(t, i);
      if (i < t.size() && t[i] == ',') ++i;
    }
    ++i;
    return;
  }
  if (t[i] == '"') {
    i = string_end(t, i);
    return;
  }
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
}

}  // namespace

std::optional<Document> parse_document(std::string_view text) {
  // The parser has to accept repeated keys here, with the last value winning, because scan records
  // them afterwards and Fields::open decides whether they matter.
  auto value = json::parse(text, json::ParseOptions{.duplicates = json::DuplicateKeys::last_wins});
  if (!value) return std::nullopt;
  Document doc{std::move(*value), {}};
  std::size_t i = 0;
  std::string path;
  scan(text, i, path, doc);
  return doc;
}

// Accepts an object, or an array whose items stand in the order of keys. A shorter array opens and
// its absent items read as null pointers, while a longer one is refused. In an object only repeats
// of the listed keys are refused; repeated unknown keys pass.
std::optional<Fields> Fields::open(const Document& doc, const json::Value& value,
                                   std::span<const std::string_view> keys, std::string path) {
  if (const auto* array = value.if_array()) {
    if (array->size() > keys.size()) return std::nullopt;
  } else if (value.is_object()) {
    for (std::string_view key : keys) {
      std::string probe = path;
      probe += kKeySep;
      probe += key;
      if (doc.repeated_keys.contains(probe)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  Fields fields;
  // Keeps a pointer to the value, not a copy, so the document must outlive the Fields.
  fields.m_value = &value;
  fields.m_keys = keys;
  fields.m_path = std::move(path);
  return fields;
}

// For an object, index must be below the number of keys, as it is not checked there.
const json::Value* Fields::get(std::size_t index) const {
  if (const auto* array = m_value->if_array()) return index < array->size() ? &(*array)[index] : nullptr;
  return m_value->as_object().find(m_keys[index]);
}

// Must spell the path as scan does, by position in arrays and by key in objects, or the lookup of
// repeated keys in a nested open would miss.
std::string Fields::child_path(std::size_t index) const {
  std::string out = m_path;
  out += kPathSep;
  out += m_value->is_array() ? std::to_string(index) : std::string(m_keys[index]);
  return out;
}

// Leaves out untouched on failure, so a default set by the caller survives.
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

// Replaces the content of out. On failure at a later item the earlier ones remain: ["a", 1]
// returns false with "a" in the list.
bool read_string_list(const json::Value* value, std::vector<std::string>& out) {
  if (!value || !value->is_array()) return false;
  out.clear();
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

}  // namespace qm::release_record
