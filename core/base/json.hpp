// The project's JSON value type: members keep the order they were read or
// inserted in, numbers keep the text they were written with, and the parser is
// strict RFC 8259 with a depth limit and a duplicate-key policy per call. A
// value and a key are 16 bytes each, with short texts kept inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::json {

class Value;
class Key;
class Array;
class Object;

namespace detail {
// The parser's access to the storage of texts, arrays and objects, so that it
// can build them in place from a parsed document's shared chunks; defined with
// the parser.
struct Builder;

// A text and a value share one 16-byte layout. A text of up to `kInlineText`
// bytes lies in bytes 0-13 with its length in byte 14; a longer one is a
// pointer in bytes 0-7 and a 56-bit length in bytes 8-14. Byte 15 is the
// owner's: bits 3 and 4 say where a long text is kept, the other bits are the
// value's type. Every text is followed by a NUL byte.
inline constexpr std::size_t kInlineText = 13;
// A long text in a block of its own, one in a shared chunk of a document, and
// one that lasts as long as the program, which is never copied or freed.
inline constexpr unsigned char kOwnedText = 0x08;
inline constexpr unsigned char kSharedText = 0x10;
inline constexpr unsigned char kStaticText = kOwnedText | kSharedText;
// The bits of byte 15 that say where a long text is kept; none for an inline one.
inline constexpr unsigned char kTextStorage = kOwnedText | kSharedText;
inline constexpr std::uint64_t kTextLengthMask = (std::uint64_t{1} << 56) - 1;

// Fills bytes 0-14 of `raw` (all zero) with `text`, a long one copied to a
// block of its own, and returns the storage bits for byte 15.
unsigned char store_text(unsigned char* raw, std::string_view text);
// Frees the long text of `raw`, whose byte 15 has `storage` bits.
void free_text(unsigned char* raw, unsigned char storage) noexcept;
// Copies the text of `from` (with `storage` bits) into `to`, as `store_text`
// would; a text that lasts as long as the program is referenced again.
unsigned char copy_text(unsigned char* to, const unsigned char* from, unsigned char storage);
// Fills bytes 0-14 of `raw` (all zero) with `text`, a long one referenced
// where it lies, and returns the storage bits for byte 15.
unsigned char refer_to_static_text(unsigned char* raw, std::string_view text) noexcept;

inline std::string_view text_of(const unsigned char* raw) noexcept {
  if ((raw[15] & kTextStorage) == 0) return {reinterpret_cast<const char*>(raw), raw[14]};
  const char* data = nullptr;
  std::uint64_t length = 0;
  std::memcpy(&data, raw, sizeof data);
  std::memcpy(&length, raw + 8, sizeof length);
  return {data, static_cast<std::size_t>(length & kTextLengthMask)};
}

// Drops one reference to the shared chunk that holds `block`, freeing the
// chunk with its last one.
void release_shared(const void* block) noexcept;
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
  Key() noexcept : m_raw{} {}
  Key(std::string_view text) : m_raw{} { m_raw[15] = detail::store_text(m_raw, text); }
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(const char* text) : Key(std::string_view(text)) {}
  // A key whose `text` lasts, unchanged, as long as the program and is
  // followed by a NUL byte (a string literal, or a constant made from one):
  // it and its copies refer to the text instead of copying it.
  [[nodiscard]] static Key of_static(std::string_view text) noexcept {
    Key k;
    k.m_raw[15] = detail::refer_to_static_text(k.m_raw, text);
    return k;
  }
  Key(const Key& other) : m_raw{} { m_raw[15] = detail::copy_text(m_raw, other.m_raw, other.m_raw[15]); }
  Key(Key&& other) noexcept {
    std::memcpy(m_raw, other.m_raw, sizeof m_raw);
    std::memset(other.m_raw, 0, sizeof other.m_raw);
  }
  Key& operator=(const Key& other) {
    if (this != &other) *this = Key(other);
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(m_raw, other.m_raw, sizeof m_raw);
      std::memset(other.m_raw, 0, sizeof other.m_raw);
    }
    return *this;
  }
  ~Key() { release(); }

  [[nodiscard]] std::string_view view() const noexcept { return detail::text_of(m_raw); }
  operator std::string_view() const noexcept { return view(); }
  // A copy, for callers that keep keys as strings of their own.
  operator std::string() const { return std::string(view()); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }
  [[nodiscard]] const char* data() const noexcept { return view().data(); }

  // Key with Key and Key with a literal compare without going through a
  // conversion, which C++20's reversed candidates would make ambiguous.
  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend auto operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend auto operator<=>(const Key& a, const char* b) noexcept { return a.view() <=> std::string_view(b); }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, const std::string& b) noexcept { return a.view() <=> std::string_view(b); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend struct detail::Builder;
  void release() noexcept {
    if (const unsigned char storage = m_raw[15] & detail::kTextStorage) detail::free_text(m_raw, storage);
  }

  alignas(8) unsigned char m_raw[16];
};

// An array: the elements in order, with the operations of a vector. Its
// elements lie in one block, allocated only once it has one.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  template <std::input_iterator It>
  Array(It first, It last);
  Array(const Array& other);
  Array(Array&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() { release(); }

  [[nodiscard]] std::size_t size() const noexcept { return m_block ? m_block->size : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return m_block ? m_block->capacity() : 0; }
  void reserve(std::size_t n);
  void shrink_to_fit();
  void clear() noexcept;
  void resize(std::size_t n);

  [[nodiscard]] Value* data() noexcept;
  [[nodiscard]] const Value* data() const noexcept;
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept;
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }

  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  // The element at `i`; throws std::out_of_range past the end.
  Value& at(std::size_t i);
  [[nodiscard]] const Value& at(std::size_t i) const;
  Value& front() noexcept;
  [[nodiscard]] const Value& front() const noexcept;
  Value& back() noexcept;
  [[nodiscard]] const Value& back() const noexcept;

  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back() noexcept;
  // Inserts before `pos` and returns the position of the first inserted element.
  iterator insert(const_iterator pos, Value v);
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last);
  // Removes the elements at `pos` or in [first, last); returns the position after them.
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);
  void swap(Array& other) noexcept { std::swap(m_block, other.m_block); }
  // The elements as a span, for functions that take one.
  operator std::span<const Value>() const noexcept;

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct detail::Builder;

  // The block: the size and capacity, then the elements. A block in a shared
  // chunk of a parsed document is given back to the chunk, and grows into one
  // of its own.
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity_and_shared;
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_and_shared & 0x7FFFFFFFu; }
    [[nodiscard]] bool shared() const noexcept { return (capacity_and_shared & 0x80000000u) != 0; }
  };
  static Value* items(Block* block) noexcept;
  static const Value* items(const Block* block) noexcept;
  // Room for one more element at the end.
  void grow_for_one();
  // Moves the elements of `added` (left empty) in before position `at`.
  void insert_relocated(std::size_t at, Array& added);
  void release() noexcept;

  Block* m_block = nullptr;
};

// An object: an ordered list of members. Keys are unique once parsed; the
// mutators keep them unique and keep each existing key in its position. Wide
// objects also keep a hash index of their keys, so lookups stay constant-time;
// keys must therefore not be changed through the iterators (values may).
class Object {
 public:
  // One member: `first` is its key, `second` its value.
  struct Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() { release(); }

  // The value of `key`, or null when there is no such member.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  // The position of `key` among the members, when it is there.
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key) const;

  // Sets `key`: an existing member keeps its position, a new one is appended.
  void set(Key key, Value value);
  // Appends without looking for an existing member; the caller knows the key is new.
  void push_back(Key key, Value value);
  // Removes `key`, keeping the order of the others; false when it was not there.
  bool erase(std::string_view key);
  // The member `key`, appended as null when missing.
  Value& operator[](std::string_view key);

  [[nodiscard]] std::size_t size() const noexcept { return m_block ? m_block->size : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t n);
  iterator begin() noexcept;
  iterator end() noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  [[nodiscard]] std::span<const Member> members() const noexcept;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Builder;

  // Objects with more members than this keep an index; smaller ones are
  // searched member by member, which is as fast at that size and spares a
  // record of a few dozen fields building an index it is rarely asked.
  static constexpr std::size_t kIndexedAbove = 24;

  // One slot of the open-addressing index: the member's position plus one
  // (0 marks a free slot) and the high half of its key's hash.
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t hash = 0;
  };
  // A power-of-two table of slots at most half full.
  struct Index {
    std::size_t slots;
    [[nodiscard]] Slot* table() noexcept { return reinterpret_cast<Slot*>(this + 1); }
    [[nodiscard]] const Slot* table() const noexcept { return reinterpret_cast<const Slot*>(this + 1); }
  };
  // The block: the size and capacity, the index (null for small objects),
  // then the members. As with arrays, a block in a shared chunk goes back to
  // the chunk, and grows into one of its own.
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity_and_shared;
    Index* index;
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_and_shared & 0x7FFFFFFFu; }
    [[nodiscard]] bool shared() const noexcept { return (capacity_and_shared & 0x80000000u) != 0; }
  };
  static Member* items(Block* block) noexcept;
  static const Member* items(const Block* block) noexcept;

  [[nodiscard]] std::size_t find_position(std::string_view key) const;
  // Appends a member with room made first, growing the index as needed.
  Member& append(Key key, Value value);
  void grow_to(std::size_t capacity);
  // Records the member just appended at the end, growing the index as needed.
  void index_appended();
  void rebuild_index();
  void release() noexcept;

  Block* m_block = nullptr;
};

enum class Type : std::uint8_t { null, boolean, number, string, array, object };

// One JSON value of any type, in 16 bytes.
class Value {
 public:
  Value() noexcept : m_raw{} {}
  Value(std::nullptr_t) noexcept : m_raw{} {}
  Value(bool b) noexcept : m_raw{} {
    ::new (static_cast<void*>(m_raw)) bool(b);
    m_raw[15] = static_cast<unsigned char>(Type::boolean);
  }
  Value(const Number& n) : Value(Type::number, n.text) {}
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  // Finite doubles are written in their shortest round-trip form; others become null.
  Value(double v);
  Value(const std::string& s) : Value(Type::string, s) {}
  Value(std::string_view s) : Value(Type::string, s) {}
  Value(const char* s) : Value(Type::string, std::string_view(s)) {}
  // A string whose `text` lasts as `Key::of_static` asks: it and its copies
  // refer to the text instead of copying it.
  [[nodiscard]] static Value of_static(std::string_view text) noexcept {
    Value v;
    v.m_raw[15] = static_cast<unsigned char>(detail::refer_to_static_text(v.m_raw, text) |
                                             static_cast<unsigned char>(Type::string));
    return v;
  }
  Value(Array a) noexcept : m_raw{} {
    ::new (static_cast<void*>(m_raw)) Array(std::move(a));
    m_raw[15] = static_cast<unsigned char>(Type::array);
  }
  Value(Object o) noexcept : m_raw{} {
    ::new (static_cast<void*>(m_raw)) Object(std::move(o));
    m_raw[15] = static_cast<unsigned char>(Type::object);
  }
  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(m_raw, other.m_raw, sizeof m_raw);
    std::memset(other.m_raw, 0, sizeof other.m_raw);
  }
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Released after the move, so that `other` may lie inside this value.
      Value old(std::move(*this));
      std::memcpy(m_raw, other.m_raw, sizeof m_raw);
      std::memset(other.m_raw, 0, sizeof other.m_raw);
    }
    return *this;
  }
  ~Value() {
    if (needs_release()) release();
  }

  [[nodiscard]] Type type() const noexcept { return static_cast<Type>(m_raw[15] & kTypeMask); }
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const noexcept { return type() == Type::boolean; }
  [[nodiscard]] bool is_number() const noexcept { return type() == Type::number; }
  [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
  [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
  [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }

  // Typed access; the `if_` forms are empty for another type. Strings and
  // number texts are views into the value, valid while it stays as it is.
  [[nodiscard]] const bool* if_bool() const noexcept {
    return is_bool() ? std::launder(reinterpret_cast<const bool*>(m_raw)) : nullptr;
  }
  [[nodiscard]] std::optional<NumberText> if_number() const noexcept {
    if (!is_number()) return std::nullopt;
    return NumberText{detail::text_of(m_raw)};
  }
  [[nodiscard]] std::optional<std::string_view> if_string() const noexcept {
    if (!is_string()) return std::nullopt;
    return detail::text_of(m_raw);
  }
  [[nodiscard]] const Array* if_array() const noexcept { return is_array() ? &array_ref() : nullptr; }
  [[nodiscard]] Array* if_array() noexcept { return is_array() ? &array_ref() : nullptr; }
  [[nodiscard]] const Object* if_object() const noexcept { return is_object() ? &object_ref() : nullptr; }
  [[nodiscard]] Object* if_object() noexcept { return is_object() ? &object_ref() : nullptr; }

  // Unchecked access; the caller has tested the type.
  [[nodiscard]] bool as_bool() const noexcept { return *std::launder(reinterpret_cast<const bool*>(m_raw)); }
  [[nodiscard]] NumberText as_number() const noexcept { return {detail::text_of(m_raw)}; }
  [[nodiscard]] std::string_view as_string() const noexcept { return detail::text_of(m_raw); }
  [[nodiscard]] const Array& as_array() const noexcept { return array_ref(); }
  [[nodiscard]] Array& as_array() noexcept { return array_ref(); }
  [[nodiscard]] const Object& as_object() const noexcept { return object_ref(); }
  [[nodiscard]] Object& as_object() noexcept { return object_ref(); }

  // Number conversions: present only when this is a number whose text is an
  // integer in range (for the integer forms) or converts to a finite double.
  [[nodiscard]] std::optional<std::int64_t> to_i64() const;
  [[nodiscard]] std::optional<std::uint64_t> to_u64() const;
  [[nodiscard]] std::optional<double> to_f64() const;

  // Member lookup on an object value; null for other types or a missing key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Builder;

  static constexpr unsigned char kTypeMask = 0x07;

  // A number or a string with `text`.
  Value(Type type, std::string_view text) : m_raw{} {
    m_raw[15] = static_cast<unsigned char>(detail::store_text(m_raw, text) | static_cast<unsigned char>(type));
  }

  // Whether the value holds a block or a long text to give back.
  [[nodiscard]] bool needs_release() const noexcept {
    const unsigned char tag = m_raw[15];
    return (tag & detail::kTextStorage) != 0 || (tag & kTypeMask) >= static_cast<unsigned char>(Type::array);
  }
  void release() noexcept;

  [[nodiscard]] Array& array_ref() noexcept { return *std::launder(reinterpret_cast<Array*>(m_raw)); }
  [[nodiscard]] const Array& array_ref() const noexcept { return *std::launder(reinterpret_cast<const Array*>(m_raw)); }
  [[nodiscard]] Object& object_ref() noexcept { return *std::launder(reinterpret_cast<Object*>(m_raw)); }
  [[nodiscard]] const Object& object_ref() const noexcept {
    return *std::launder(reinterpret_cast<const Object*>(m_raw));
  }

  alignas(8) unsigned char m_raw[16];
};

struct Object::Member {
  Key first;
  Value second;
  friend bool operator==(const Member& a, const Member& b) {
    return a.first.view() == b.first.view() && a.second == b.second;
  }
};

static_assert(sizeof(Value) == 16 && sizeof(Key) == 16 && sizeof(Object::Member) == 32);

// Members that need the complete Value type.
inline Value* Array::items(Block* block) noexcept { return reinterpret_cast<Value*>(block + 1); }
inline const Value* Array::items(const Block* block) noexcept { return reinterpret_cast<const Value*>(block + 1); }
inline Value* Array::data() noexcept { return m_block ? items(m_block) : nullptr; }
inline const Value* Array::data() const noexcept { return m_block ? items(m_block) : nullptr; }
inline Array::iterator Array::end() noexcept { return m_block ? items(m_block) + m_block->size : nullptr; }
inline Array::const_iterator Array::end() const noexcept { return m_block ? items(m_block) + m_block->size : nullptr; }
inline Value& Array::operator[](std::size_t i) noexcept { return items(m_block)[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return items(m_block)[i]; }
inline Value& Array::front() noexcept { return items(m_block)[0]; }
inline const Value& Array::front() const noexcept { return items(m_block)[0]; }
inline Value& Array::back() noexcept { return items(m_block)[m_block->size - 1]; }
inline const Value& Array::back() const noexcept { return items(m_block)[m_block->size - 1]; }
inline Array::operator std::span<const Value>() const noexcept { return {data(), size()}; }
template <std::input_iterator It>
Array::Array(It first, It last) : Array() {
  if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (; first != last; ++first) emplace_back(*first);
}
template <std::input_iterator It>
Array::iterator Array::insert(const_iterator pos, It first, It last) {
  const auto at = static_cast<std::size_t>(pos - begin());
  Array added(first, last);
  insert_relocated(at, added);
  return begin() + at;
}
template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  // Made first, so that an argument that is one of the elements stays valid while the array grows.
  Value v(std::forward<Args>(args)...);
  if (size() == capacity()) grow_for_one();
  Value* slot = items(m_block) + m_block->size;
  ::new (static_cast<void*>(slot)) Value(std::move(v));
  ++m_block->size;
  return *slot;
}
inline void Array::push_back(const Value& v) { emplace_back(v); }
inline void Array::push_back(Value&& v) { emplace_back(std::move(v)); }

inline Object::Member* Object::items(Block* block) noexcept { return reinterpret_cast<Member*>(block + 1); }
inline const Object::Member* Object::items(const Block* block) noexcept {
  return reinterpret_cast<const Member*>(block + 1);
}
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline Object::iterator Object::begin() noexcept { return m_block ? items(m_block) : nullptr; }
inline Object::iterator Object::end() noexcept { return m_block ? items(m_block) + m_block->size : nullptr; }
inline Object::const_iterator Object::begin() const noexcept { return m_block ? items(m_block) : nullptr; }
inline Object::const_iterator Object::end() const noexcept {
  return m_block ? items(m_block) + m_block->size : nullptr;
}
inline std::span<const Object::Member> Object::members() const noexcept { return {begin(), size()}; }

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
// after the value is an error. A text of 16 KiB or more is parsed into shared
// chunks of 32 KiB, each freed with the last text or block in it: a part moved
// out of the document keeps the chunks its own storage lies in, a copy of a
// part has blocks of its own.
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
