// The project's JSON value type: members keep the order they were read or
// inserted in, numbers keep the text they were written with, and the parser is
// strict RFC 8259 with a depth limit and a duplicate-key policy per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

class Value;

namespace detail {
// The parser's access to the storage of objects and values, so that it can
// build them in place; defined with the parser.
struct Builder;
}  // namespace detail

// A JSON number, kept as the exact text it was read or built with.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// A number as a value holds it: a view of its text, valid while the value
// stays as it is.
struct NumberText {
  std::string_view text;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

// The key of an object member. It reads as a `std::string_view`, valid while
// the object keeps the member.
class Key {
 public:
  Key() = default;
  Key(std::string text) : m_text(std::move(text)) {}
  Key(std::string_view text) : m_text(text) {}
  Key(const char* text) : m_text(text) {}

  [[nodiscard]] std::string_view view() const noexcept { return m_text; }
  operator std::string_view() const noexcept { return m_text; }
  // A copy, for callers that keep keys as strings of their own.
  operator std::string() const { return m_text; }
  [[nodiscard]] std::size_t size() const noexcept { return m_text.size(); }
  [[nodiscard]] bool empty() const noexcept { return m_text.empty(); }
  [[nodiscard]] const char* data() const noexcept { return m_text.data(); }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  std::string m_text;
};

using Array = std::vector<Value>;

// An object: an ordered list of members. Keys are unique once parsed; the
// mutators keep them unique and keep each existing key in its position. Wide
// objects also keep a hash index of their keys, so lookups stay constant-time;
// keys must therefore not be changed through the iterators (values may).
class Object {
 public:
  // One member: `first` is its key, `second` its value.
  struct Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() = default;

  // The value of `key`, or null when there is no such member.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  // The position of `key` among the members, when it is there.
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key) const;

  // Sets `key`: an existing member keeps its position, a new one is appended.
  void set(std::string key, Value value);
  // Appends without looking for an existing member; the caller knows the key is new.
  void push_back(std::string key, Value value);
  // Removes `key`, keeping the order of the others; false when it was not there.
  bool erase(std::string_view key);
  // The member `key`, appended as null when missing.
  Value& operator[](std::string_view key);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  void reserve(std::size_t n);
  iterator begin();
  iterator end();
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] std::span<const Member> members() const { return m_members; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Builder;

  // Objects with more members than this keep `m_index`; smaller ones are
  // searched member by member, which is faster at that size.
  static constexpr std::size_t kIndexedAbove = 16;

  // One slot of the open-addressing index: the member's position plus one
  // (0 marks a free slot) and the high half of its key's hash.
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t hash = 0;
  };

  [[nodiscard]] std::size_t find_position(std::string_view key) const;
  // Records the member just appended at the end, growing the index as needed.
  void index_appended();
  void rebuild_index();

  std::vector<Member> m_members;
  // Null for small objects; otherwise a power-of-two table at most half full.
  // Kept behind a pointer so that the many small objects, and so every Value
  // and Member, stay small.
  std::unique_ptr<std::vector<Slot>> m_index;
};

enum class Type : std::uint8_t { null, boolean, number, string, array, object };

// One JSON value of any type.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : m_data(b) {}
  Value(Number n) : m_data(std::move(n)) {}
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  // Finite doubles are written in their shortest round-trip form; others become null.
  Value(double v);
  Value(std::string s) : m_data(std::move(s)) {}
  Value(std::string_view s) : m_data(std::in_place_type<std::string>, s) {}
  Value(const char* s) : m_data(std::in_place_type<std::string>, s) {}
  Value(Array a) : m_data(std::move(a)) {}
  Value(Object o) : m_data(std::move(o)) {}

  [[nodiscard]] Type type() const { return static_cast<Type>(m_data.index()); }
  [[nodiscard]] bool is_null() const { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const { return type() == Type::boolean; }
  [[nodiscard]] bool is_number() const { return type() == Type::number; }
  [[nodiscard]] bool is_string() const { return type() == Type::string; }
  [[nodiscard]] bool is_array() const { return type() == Type::array; }
  [[nodiscard]] bool is_object() const { return type() == Type::object; }

  // Typed access; the `if_` forms are empty for another type. Strings and
  // number texts are views into the value, valid while it stays as it is.
  [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&m_data); }
  [[nodiscard]] std::optional<NumberText> if_number() const;
  [[nodiscard]] std::optional<std::string_view> if_string() const;
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&m_data); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&m_data); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&m_data); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&m_data); }

  // Unchecked access; the caller has tested the type.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(m_data); }
  [[nodiscard]] NumberText as_number() const { return {std::get<Number>(m_data).text}; }
  [[nodiscard]] std::string_view as_string() const { return std::get<std::string>(m_data); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(m_data); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(m_data); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(m_data); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(m_data); }

  // Number conversions: present only when this is a number whose text is an
  // integer in range (for the integer forms) or converts to a finite double.
  [[nodiscard]] std::optional<std::int64_t> to_i64() const;
  [[nodiscard]] std::optional<std::uint64_t> to_u64() const;
  [[nodiscard]] std::optional<double> to_f64() const;

  // Member lookup on an object value; null for other types or a missing key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.m_data == b.m_data; }

 private:
  friend struct detail::Builder;

  std::variant<std::monostate, bool, Number, std::string, Array, Object> m_data;
};

struct Object::Member {
  Key first;
  Value second;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::optional<NumberText> Value::if_number() const {
  if (const auto* n = std::get_if<Number>(&m_data)) return NumberText{n->text};
  return std::nullopt;
}
inline std::optional<std::string_view> Value::if_string() const {
  if (const auto* s = std::get_if<std::string>(&m_data)) return std::string_view(*s);
  return std::nullopt;
}

// Object members that need the complete Value type.
inline Object& Object::operator=(Object&& other) noexcept {
  // A move onto itself keeps the members and their index together.
  if (this != &other) {
    m_members = std::move(other.m_members);
    m_index = std::move(other.m_index);
  }
  return *this;
}
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline std::size_t Object::size() const { return m_members.size(); }
inline bool Object::empty() const { return m_members.empty(); }
inline void Object::reserve(std::size_t n) { m_members.reserve(n); }
inline Object::iterator Object::begin() { return m_members.begin(); }
inline Object::iterator Object::end() { return m_members.end(); }
inline Object::const_iterator Object::begin() const { return m_members.begin(); }
inline Object::const_iterator Object::end() const { return m_members.end(); }

// What the parser does with a key that occurs twice in one object.
enum class DuplicateKeys : std::uint8_t {
  last_wins,  // the later value replaces the earlier one, at the earlier position
  error,      // parsing fails with "duplicate field `<key>`"
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::last_wins;
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // Accept a `\u` escape of a lone surrogate (as JavaScript writes a string cut
  // inside a pair) and read it as U+FFFD; otherwise it is an error. For files
  // of other programs only; the product's own records stay strict.
  bool allow_lone_surrogates = false;
};

// A parse failure: the message, and the 1-based line and column (in bytes)
// where it was found.
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line <line> column <column>", or the message alone without a position.
  [[nodiscard]] std::string to_string() const;
};

// Parses one JSON document; surrounding white space is allowed, anything else
// after the value is an error.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Checks `text` exactly as `parse` with `options` would (the same errors at the
// same positions) without building the value: for a check of text that is
// written, not read.
[[nodiscard]] std::expected<void, ParseError> validate(std::string_view text, const ParseOptions& options = {});

// A key that occurred a second time in one object, and the byte offset just
// after that second occurrence of the key.
struct DuplicateKey {
  std::string key;
  std::size_t offset = 0;
};

// Where one parsed value lies in the source text: the byte offset of its first
// byte and the offset just past its last byte. For arrays and objects,
// `children` holds the spans of the elements or members in the order of the
// parsed value (a later duplicate's span replaces the earlier one's, as its
// value does), and `duplicates` the keys that occurred twice in the object.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<Span> children;
  std::vector<DuplicateKey> duplicates;
};

// As `parse`, and also records in `spans` where each value lies. Plain
// `parse` does none of this bookkeeping.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, Span& spans,
                                                     const ParseOptions& options = {});

// A 1-based line and column (in bytes).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The line and column of byte `offset` of `text` (the end when past it).
[[nodiscard]] LineColumn line_column_at(std::string_view text, std::size_t offset);

// Parses one JSON string literal (with its quotation marks) and returns its text.
[[nodiscard]] std::expected<std::string, ParseError> parse_string_literal(std::string_view literal);
// As above, with `options` (only `allow_lone_surrogates` applies).
[[nodiscard]] std::expected<std::string, ParseError> parse_string_literal(std::string_view literal,
                                                                          const ParseOptions& options);

// JSON text is UTF-8, and the parser refuses anything else, so no writer ever
// emits bytes that are not. The plain writers below write each byte that is
// not part of a well-formed UTF-8 sequence as U+FFFD; the `_checked` forms
// refuse such a value instead, which is what anything saved to be read back
// needs.

// The compact form: no white space at all.
[[nodiscard]] std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);

// The pretty form: two spaces a level, `"key": value`, empty `[]` and `{}`, no final line feed.
[[nodiscard]] std::string write_pretty(const Value& value);
void write_pretty(const Value& value, std::string& out);

// The record text layout: one top-level member a line, each value compact,
// and a final line feed.
[[nodiscard]] std::string write_record(const Object& object);

// Appends `text` as a JSON string literal with the standard escapes.
void write_string(std::string_view text, std::string& out);
[[nodiscard]] std::string quote(std::string_view text);

// Why a value could not be written: one of its strings or keys is not UTF-8.
struct WriteError {
  // Where the text lies: `sessions[2].label`, `["a b"]`; empty for the value itself.
  std::string path;
  // The key that is not UTF-8 (with U+FFFD in place of its bad bytes), when it
  // is a key rather than a string value.
  std::optional<std::string> key;
  // What is wrong and where, for example "the text at `sessions[2].label` is
  // not valid UTF-8, so it cannot be written as JSON".
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
};

// As the plain writers, but a string or key that is not UTF-8 is an error and
// nothing is returned.
[[nodiscard]] std::expected<std::string, WriteError> write_compact_checked(const Value& value);
[[nodiscard]] std::expected<std::string, WriteError> write_pretty_checked(const Value& value);
[[nodiscard]] std::expected<std::string, WriteError> write_record_checked(const Object& object);

// The first string or key of `value` (in document order) that is not UTF-8, as an error.
[[nodiscard]] std::expected<void, WriteError> check_utf8(const Value& value);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the code point `cp` to `out`.
void append_utf8(char32_t cp, std::string& out);

}  // namespace qm::json
