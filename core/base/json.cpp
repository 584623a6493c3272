// Strict JSON parsing and the three writers.
#include "core/base/json.hpp"

#include "core/base/json_stream.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

// ---- Storage --------------------------------------------------------------

namespace {

[[nodiscard]] void* allocate(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Moves `n` objects of `size` bytes each from `from` to `to` (which may
// overlap). Values, keys and members hold nothing that points at themselves,
// so their bytes may move and the objects live on in their new place; the
// old place is then forgotten without its destructors.
void relocate(void* to, const void* from, std::size_t n, std::size_t size) noexcept {
  if (n != 0) std::memmove(to, from, n * size);
}

void put_long_text(unsigned char* raw, const char* data, std::size_t size) noexcept {
  std::memcpy(raw, &data, sizeof data);
  const auto length = static_cast<std::uint64_t>(size);
  // Bytes 8-14: the low seven bytes of the length; byte 15 stays the owner's.
  std::memcpy(raw + 8, &length, 7);
}

const char* long_text_data(const unsigned char* raw) noexcept {
  const char* data = nullptr;
  std::memcpy(&data, raw, sizeof data);
  return data;
}

}  // namespace

namespace detail {

static_assert(std::endian::native == std::endian::little, "a text's length shares its word with the tag byte");

namespace {

// A parsed document's long texts and blocks lie in chunks of this size,
// aligned to it, so that the chunk of any of them is found from its address.
constexpr std::size_t kChunkBytes = std::size_t{32} << 10;
// Anything larger gets a block of its own, so that a chunk is never left mostly empty.
constexpr std::size_t kLargestInChunk = kChunkBytes / 8;
// A chunk's count starts this high while the parser still adds to it, so that
// values freed during the parse cannot bring it to zero.
constexpr std::int64_t kFillingBias = std::int64_t{1} << 48;

// The head of a chunk: how many texts and blocks in it are still in use.
struct Chunk {
  std::atomic<std::int64_t> live;
};

}  // namespace

// Hands out a parsed document's storage from shared chunks: blocks (eight-byte
// aligned) from the bottom of the current chunk, texts from its top. Each
// chunk is freed when the last text or block in it is given back, wherever
// the values that hold them have gone by then.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { retire(); }

  // Room for a block of `bytes` (a multiple of eight), or null when it is too large for a chunk.
  [[nodiscard]] void* block(std::size_t bytes) {
    if (bytes > kLargestInChunk) return nullptr;
    if (static_cast<std::size_t>(m_top - m_bottom) < bytes) next_chunk();
    void* p = m_bottom;
    m_bottom += bytes;
    ++m_pending;
    return p;
  }

  // Room for a text of `bytes`, or null when it is too large for a chunk.
  [[nodiscard]] char* text(std::size_t bytes) {
    if (bytes > kLargestInChunk) return nullptr;
    if (static_cast<std::size_t>(m_top - m_bottom) < bytes) next_chunk();
    m_top -= bytes;
    ++m_pending;
    return m_top;
  }

 private:
  void next_chunk() {
    retire();
    void* memory = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (memory == nullptr) throw std::bad_alloc();
    m_chunk = ::new (memory) Chunk{kFillingBias};
    m_bottom = static_cast<char*>(memory) + sizeof(Chunk);
    m_top = static_cast<char*>(memory) + kChunkBytes;
    m_pending = 0;
  }

  // Hands the current chunk's count over to the values that hold its storage.
  void retire() noexcept {
    if (m_chunk == nullptr) return;
    const std::int64_t change = m_pending - kFillingBias;
    if (m_chunk->live.fetch_add(change, std::memory_order_acq_rel) + change == 0) {
      m_chunk->~Chunk();
      std::free(m_chunk);
    }
    m_chunk = nullptr;
    m_bottom = m_top = nullptr;
  }

  static_assert(sizeof(Chunk) % 8 == 0);

  Chunk* m_chunk = nullptr;
  char* m_bottom = nullptr;
  char* m_top = nullptr;
  std::int64_t m_pending = 0;
};

void release_shared(const void* block) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk->~Chunk();
    std::free(chunk);
  }
}

unsigned char store_text(unsigned char* raw, std::string_view text) {
  if (text.size() <= kInlineText) {
    if (!text.empty()) std::memcpy(raw, text.data(), text.size());
    raw[14] = static_cast<unsigned char>(text.size());
    return 0;
  }
  auto* data = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(data, text.data(), text.size());
  data[text.size()] = '\0';
  put_long_text(raw, data, text.size());
  return kOwnedText;
}

void free_text(unsigned char* raw, unsigned char storage) noexcept {
  const char* data = long_text_data(raw);
  if (storage == kOwnedText) {
    std::free(const_cast<char*>(data));
  } else if (storage == kSharedText) {
    release_shared(data);
  }
}

unsigned char copy_text(unsigned char* to, const unsigned char* from, unsigned char storage) {
  const unsigned char kept = storage & kTextStorage;
  if (kept == 0 || kept == kStaticText) {
    std::memcpy(to, from, 15);
    return kept;
  }
  return store_text(to, text_of(from));
}

unsigned char refer_to_static_text(unsigned char* raw, std::string_view text) noexcept {
  if (text.size() <= kInlineText) return store_text(raw, text);
  put_long_text(raw, text.data(), text.size());
  return kStaticText;
}

// The parser's way in: texts, keys, arrays and objects built straight into a
// document's chunks when it has an arena, or into blocks of their own.
struct Builder {
  using Member = Object::Member;

  static unsigned char store(unsigned char* raw, std::string_view text, Arena* arena) {
    if (text.size() <= kInlineText || arena == nullptr) return store_text(raw, text);
    char* data = arena->text(text.size() + 1);
    if (data == nullptr) return store_text(raw, text);
    std::memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    put_long_text(raw, data, text.size());
    return kSharedText;
  }

  static Value text_value(Type type, std::string_view text, Arena* arena) {
    Value v;
    v.m_raw[15] = static_cast<unsigned char>(store(v.m_raw, text, arena) | static_cast<unsigned char>(type));
    return v;
  }

  static Key key(std::string_view text, Arena* arena) {
    Key k;
    k.m_raw[15] = store(k.m_raw, text, arena);
    return k;
  }

  static void set_number(Value& v, std::string_view text) {
    v.m_raw[15] = static_cast<unsigned char>(store_text(v.m_raw, text) | static_cast<unsigned char>(Type::number));
  }

  // A block of `bytes`, in the arena when there is room; `shared` says which.
  static void* block(std::size_t bytes, Arena* arena, bool& shared) {
    void* p = arena != nullptr ? arena->block(bytes) : nullptr;
    shared = p != nullptr;
    return shared ? p : allocate(bytes);
  }

  // A block with room for `capacity` elements of `T`, holding the `n` at
  // `from`, which move into it bitwise: the caller forgets them without their
  // destructors.
  template <class Block, class T>
  static Block* filled_block(T* from, std::size_t n, std::size_t capacity, Arena* arena) {
    if (capacity > 0x7FFFFFFFu) throw std::length_error("a JSON array or object has too many entries");
    bool shared = false;
    auto* b = static_cast<Block*>(block(sizeof(Block) + capacity * sizeof(T), arena, shared));
    ::new (static_cast<void*>(b)) Block{};
    b->size = static_cast<std::uint32_t>(n);
    b->capacity_and_shared = static_cast<std::uint32_t>(capacity) | (shared ? 0x80000000u : 0u);
    relocate(b + 1, from, n, sizeof(T));
    return b;
  }

  // An array of the `n` values at `items`, moved in as `filled_block` moves them.
  static Array array(Value* items, std::size_t n, Arena* arena) {
    Array a;
    if (n != 0) a.m_block = filled_block<Array::Block>(items, n, n, arena);
    return a;
  }

  // An object of the `n` members at `members`, with room for `capacity`.
  static Object object(Member* members, std::size_t n, std::size_t capacity, Arena* arena) {
    Object o;
    if (capacity == 0) return o;
    o.m_block = filled_block<Object::Block>(members, n, capacity, arena);
    if (n > Object::kIndexedAbove) o.rebuild_index();
    return o;
  }

  // Appends a member the caller knows to be new.
  static void append(Object& o, std::string_view key, Value value, Arena* arena) {
    o.append(Builder::key(key, arena), std::move(value));
  }

  // A wide object that grew with room to spare, moved into a block of its exact size.
  static void fit(Object& o, Arena* arena) {
    Object::Block* old = o.m_block;
    if (old == nullptr || old->size == old->capacity()) return;
    Object fitted = object(Object::items(old), old->size, old->size, arena);
    // The members moved bitwise; the old block goes without their destructors.
    old->size = 0;
    o = std::move(fitted);
  }
};

}  // namespace detail

namespace {

// The `T` elements that follow the header of `block`.
template <class T, class Block>
T* elements_of(Block* block) noexcept {
  return reinterpret_cast<T*>(block + 1);
}

// `block` (null, one of its own, or in a shared chunk) with room for `n`
// elements of `T`: one of its own grows in place when it can; the others move
// their header and elements into a new block of its own.
template <class T, class Block>
Block* grown_block(Block* block, std::size_t n) {
  if (n > 0x7FFFFFFFu) throw std::length_error("a JSON array or object has too many entries");
  const std::size_t bytes = sizeof(Block) + n * sizeof(T);
  Block* grown = nullptr;
  if (block != nullptr && !block->shared()) {
    grown = static_cast<Block*>(std::realloc(static_cast<void*>(block), bytes));
    if (grown == nullptr) throw std::bad_alloc();
  } else {
    grown = static_cast<Block*>(allocate(bytes));
    if (block != nullptr) {
      std::memcpy(static_cast<void*>(grown), block, sizeof(Block));
      relocate(elements_of<T>(grown), elements_of<T>(block), block->size, sizeof(T));
      detail::release_shared(block);
    } else {
      ::new (static_cast<void*>(grown)) Block{};
    }
  }
  grown->capacity_and_shared = static_cast<std::uint32_t>(n);
  return grown;
}

// Destroys the elements of `block` and frees it, or gives it back to its chunk.
template <class T, class Block>
void free_block(Block* block) noexcept {
  T* items = elements_of<T>(block);
  for (std::size_t i = 0; i < block->size; ++i) items[i].~T();
  if (block->shared()) {
    detail::release_shared(block);
  } else {
    std::free(block);
  }
}

}  // namespace

// ---- Array ----------------------------------------------------------------

// Each constructor that fills starts from an empty array, so that an exception
// half way through destroys what it had made.
Array::Array(std::initializer_list<Value> items) : Array() {
  reserve(items.size());
  for (const auto& v : items) emplace_back(v);
}

Array::Array(const Array& other) : Array() {
  if (other.empty()) return;
  reserve(other.size());
  for (const auto& v : other) emplace_back(v);
}

Array& Array::operator=(const Array& other) {
  if (this != &other) {
    // Copied first, so that an exception leaves this array as it was.
    Array copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    // Released after the move, so that `other` may be one of this array's elements.
    Array old(std::move(*this));
    m_block = std::exchange(other.m_block, nullptr);
  }
  return *this;
}

void Array::release() noexcept {
  if (m_block == nullptr) return;
  free_block<Value>(m_block);
  m_block = nullptr;
}

void Array::reserve(std::size_t n) {
  if (n > capacity()) m_block = grown_block<Value>(m_block, n);
}

void Array::grow_for_one() { reserve(std::max<std::size_t>(4, 2 * capacity())); }

void Array::shrink_to_fit() {
  if (m_block == nullptr || m_block->size == m_block->capacity()) return;
  Array fitted = detail::Builder::array(items(m_block), m_block->size, nullptr);
  m_block->size = 0;
  *this = std::move(fitted);
}

void Array::clear() noexcept {
  if (m_block == nullptr) return;
  Value* v = items(m_block);
  for (std::size_t i = 0; i < m_block->size; ++i) v[i].~Value();
  m_block->size = 0;
}

void Array::resize(std::size_t n) {
  while (size() > n) pop_back();
  reserve(n);
  while (size() < n) emplace_back();
}

Value& Array::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

void Array::pop_back() noexcept {
  items(m_block)[m_block->size - 1].~Value();
  --m_block->size;
}

Array::iterator Array::insert(const_iterator pos, Value v) {
  const auto at = static_cast<std::size_t>(pos - begin());
  if (size() == capacity()) grow_for_one();
  Value* base = items(m_block);
  relocate(base + at + 1, base + at, m_block->size - at, sizeof(Value));
  ::new (static_cast<void*>(base + at)) Value(std::move(v));
  ++m_block->size;
  return base + at;
}

void Array::insert_relocated(std::size_t at, Array& added) {
  const std::size_t n = added.size();
  if (n == 0) return;
  reserve(size() + n);
  Value* base = items(m_block);
  relocate(base + at + n, base + at, m_block->size - at, sizeof(Value));
  relocate(base + at, items(added.m_block), n, sizeof(Value));
  added.m_block->size = 0;
  m_block->size += static_cast<std::uint32_t>(n);
}

Array::iterator Array::erase(const_iterator pos) { return erase(pos, pos + 1); }

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  const auto from = static_cast<std::size_t>(first - begin());
  const auto to = static_cast<std::size_t>(last - begin());
  if (from == to) return begin() + from;
  Value* base = items(m_block);
  for (std::size_t i = from; i < to; ++i) base[i].~Value();
  relocate(base + from, base + to, m_block->size - to, sizeof(Value));
  m_block->size -= static_cast<std::uint32_t>(to - from);
  return base + from;
}

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ---- Object ---------------------------------------------------------------

// As with arrays, the constructors that fill start from an empty object.
Object::Object(std::initializer_list<Member> members) : Object() {
  reserve(members.size());
  for (const auto& m : members) {
    if (Value* existing = find(m.first.view())) {
      *existing = m.second;
    } else {
      append(m.first, m.second);
    }
  }
}

Object::Object(const Object& other) : Object() {
  if (other.empty()) return;
  reserve(other.size());
  for (const auto& m : other) {
    ::new (static_cast<void*>(items(m_block) + m_block->size)) Member{m.first, m.second};
    ++m_block->size;
  }
  if (other.m_block->index != nullptr) rebuild_index();
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // Copied first, so that an exception leaves this object as it was.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    // Released after the move, so that `other` may be one of this object's values.
    Object old(std::move(*this));
    m_block = std::exchange(other.m_block, nullptr);
  }
  return *this;
}

void Object::release() noexcept {
  if (m_block == nullptr) return;
  std::free(m_block->index);
  free_block<Member>(m_block);
  m_block = nullptr;
}

void Object::grow_to(std::size_t n) { m_block = grown_block<Member>(m_block, n); }

void Object::reserve(std::size_t n) {
  if (n > (m_block ? m_block->capacity() : 0)) grow_to(n);
}

Object::Member& Object::append(Key key, Value value) {
  const std::size_t capacity = m_block ? m_block->capacity() : 0;
  if (size() == capacity) grow_to(std::max<std::size_t>(4, 2 * capacity));
  Member* slot = items(m_block) + m_block->size;
  ::new (static_cast<void*>(slot)) Member{std::move(key), std::move(value)};
  ++m_block->size;
  index_appended();
  return *slot;
}

namespace {

std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

std::size_t Object::find_position(std::string_view key) const {
  if (m_block == nullptr) return 0;
  const Member* members = items(m_block);
  const std::size_t n = m_block->size;
  if (m_block->index == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      if (members[i].first.view() == key) return i;
    }
    return n;
  }
  const std::uint64_t h = key_hash(key);
  const auto high = static_cast<std::uint32_t>(h >> 32);
  const Slot* index = m_block->index->table();
  const std::size_t mask = m_block->index->slots - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& slot = index[i];
    if (slot.position == 0) return n;
    if (slot.hash == high && members[slot.position - 1].first.view() == key) return slot.position - 1;
  }
}

void Object::rebuild_index() {
  if (m_block == nullptr) return;
  const std::size_t n = m_block->size;
  // Positions are stored in 32 bits; an object wider than that is searched linearly.
  if (n <= kIndexedAbove || n >= UINT32_MAX / 2) {
    std::free(m_block->index);
    m_block->index = nullptr;
    return;
  }
  std::size_t slots = 64;
  while (slots < n * 2) slots *= 2;
  if (m_block->index == nullptr || m_block->index->slots != slots) {
    std::free(m_block->index);
    m_block->index = nullptr;
    m_block->index = static_cast<Index*>(allocate(sizeof(Index) + slots * sizeof(Slot)));
    m_block->index->slots = slots;
  }
  Slot* index = m_block->index->table();
  std::fill(index, index + slots, Slot{});
  const std::size_t mask = slots - 1;
  const Member* members = items(m_block);
  // In member order, so that of two equal keys (possible through `push_back`)
  // the earlier one is found first, as the linear search finds it.
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t h = key_hash(members[p].first.view());
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (index[i].position != 0) i = (i + 1) & mask;
    index[i] = Slot{static_cast<std::uint32_t>(p + 1), static_cast<std::uint32_t>(h >> 32)};
  }
}

void Object::index_appended() {
  const std::size_t n = m_block->size;
  if (m_block->index == nullptr) {
    // Members arrive one at a time, so the index starts when the object first passes the threshold.
    if (n == kIndexedAbove + 1) rebuild_index();
    return;
  }
  if (n * 2 > m_block->index->slots) {
    rebuild_index();
    return;
  }
  const std::uint64_t h = key_hash(items(m_block)[n - 1].first.view());
  Slot* index = m_block->index->table();
  const std::size_t mask = m_block->index->slots - 1;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  while (index[i].position != 0) i = (i + 1) & mask;
  index[i] = Slot{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(h >> 32)};
}

std::optional<std::size_t> Object::position_of(std::string_view key) const {
  const std::size_t p = find_position(key);
  if (p == size()) return std::nullopt;
  return p;
}

const Value* Object::find(std::string_view key) const {
  const std::size_t p = find_position(key);
  return p == size() ? nullptr : &items(m_block)[p].second;
}

Value* Object::find(std::string_view key) {
  const std::size_t p = find_position(key);
  return p == size() ? nullptr : &items(m_block)[p].second;
}

void Object::set(Key key, Value value) {
  if (Value* existing = find(key.view())) {
    *existing = std::move(value);
    return;
  }
  append(std::move(key), std::move(value));
}

void Object::push_back(Key key, Value value) { append(std::move(key), std::move(value)); }

bool Object::erase(std::string_view key) {
  const std::size_t p = find_position(key);
  if (p == size()) return false;
  Member* members = items(m_block);
  members[p].~Member();
  relocate(members + p, members + p + 1, m_block->size - p - 1, sizeof(Member));
  --m_block->size;
  // Every later member moved down one place; removal is linear anyway.
  if (m_block->index != nullptr) rebuild_index();
  return true;
}

Value& Object::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  return append(Key(key), Value()).second;
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  const Object::Member* x = a.begin();
  const Object::Member* y = b.begin();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

// ---- Value ----------------------------------------------------------------

Value::Value(const Value& other) : m_raw{} {
  const unsigned char tag = other.m_raw[15];
  switch (other.type()) {
    case Type::array:
      ::new (static_cast<void*>(m_raw)) Array(other.array_ref());
      m_raw[15] = tag;
      break;
    case Type::object:
      ::new (static_cast<void*>(m_raw)) Object(other.object_ref());
      m_raw[15] = tag;
      break;
    case Type::number:
    case Type::string:
      m_raw[15] = static_cast<unsigned char>(detail::copy_text(m_raw, other.m_raw, tag) | (tag & kTypeMask));
      break;
    default:
      std::memcpy(m_raw, other.m_raw, sizeof m_raw);
  }
}

void Value::release() noexcept {
  switch (type()) {
    case Type::array:
      array_ref().~Array();
      break;
    case Type::object:
      object_ref().~Object();
      break;
    default:
      detail::free_text(m_raw, m_raw[15] & detail::kTextStorage);
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return a.as_bool() == b.as_bool();
    case Type::number:
    case Type::string:
      return detail::text_of(a.m_raw) == detail::text_of(b.m_raw);
    case Type::array:
      return a.as_array() == b.as_array();
    case Type::object:
      return a.as_object() == b.as_object();
  }
  return false;
}

namespace {

template <class T>
void set_integer(Value& v, T n) {
  char text[24];
  const auto end = std::to_chars(std::begin(text), std::end(text), n).ptr;
  detail::Builder::set_number(v, std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

Value::Value(int v) : m_raw{} { set_integer(*this, v); }
Value::Value(long v) : m_raw{} { set_integer(*this, v); }
Value::Value(long long v) : m_raw{} { set_integer(*this, v); }
Value::Value(unsigned v) : m_raw{} { set_integer(*this, v); }
Value::Value(unsigned long v) : m_raw{} { set_integer(*this, v); }
Value::Value(unsigned long long v) : m_raw{} { set_integer(*this, v); }

Value::Value(double v) : m_raw{} {
  if (!std::isfinite(v)) return;  // stays null, as JSON has no such numbers
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  detail::Builder::set_number(*this, text);
}

std::optional<std::int64_t> Value::to_i64() const {
  const auto n = if_number();
  if (!n) return std::nullopt;
  std::int64_t out = 0;
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> Value::to_u64() const {
  const auto n = if_number();
  if (!n || n->text.empty() || n->text[0] == '-') return std::nullopt;
  std::uint64_t out = 0;
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

std::optional<double> Value::to_f64() const {
  const auto n = if_number();
  if (!n) return std::nullopt;
  double out = 0;
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last || !std::isfinite(out)) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- UTF-8 ----------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at `p`, or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Plain ASCII, the bulk of most texts, is passed eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// ---- Parser ---------------------------------------------------------------

namespace {

struct NoSpan {};

// A number's text as the parser read it.
struct NumberToken {
  std::string_view text;
};

// The parser's stack of the elements and members being read. They leave it
// bitwise for the block of their array or object, so taking them off it runs
// no destructors and moves no value twice.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    for (std::size_t i = 0; i < m_size; ++i) m_data[i].~T();
    std::free(m_data);
  }

  [[nodiscard]] std::size_t size() const { return m_size; }
  T& operator[](std::size_t i) { return m_data[i]; }
  const T& operator[](std::size_t i) const { return m_data[i]; }
  T* at(std::size_t i) { return m_data + i; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (m_size == m_capacity) grow();
    ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
    ++m_size;
  }

  // Forgets the entries from `base` on, which the caller has moved elsewhere bitwise.
  void forget_from(std::size_t base) { m_size = base; }

 private:
  void grow() {
    const std::size_t capacity = m_capacity == 0 ? 64 : 2 * m_capacity;
    // The entries hold nothing that points at themselves, so their bytes may move.
    void* grown = std::realloc(static_cast<void*>(m_data), capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    m_data = static_cast<T*>(grown);
    m_capacity = capacity;
  }

  T* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// Texts from this long up are parsed into shared chunks; a shorter one's
// value would hold most of a chunk empty.
constexpr std::size_t kChunkedFrom = std::size_t{16} << 10;

// The first byte at or after `p` that a string body cannot simply copy: a
// quotation mark, a backslash, a control character or the start of a
// non-ASCII sequence (which is validated on its own). String bodies are
// mostly plain ASCII, so they are scanned sixteen bytes at a time, and a
// long one, past its first sixteen, sixty-four at a time.
[[gnu::always_inline]] inline const char* skip_plain_string_bytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Compared as signed bytes, so everything from 0x80 up is below this too.
  const __m128i space = _mm_set1_epi8(0x20);
  // A byte set in each of the sixteen at `at` that the body cannot simply copy.
  const auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
  };
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(special(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
    // Stops at the block that holds one; the steps below find where in it.
    while (end - p >= 64) {
      const __m128i any =
          _mm_or_si128(_mm_or_si128(special(p), special(p + 16)), _mm_or_si128(special(p + 32), special(p + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
      p += 64;
    }
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(special(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// The first byte at or after `p` that is not JSON white space. Pretty-printed
// files put a line feed and an indentation of spaces before most tokens, so
// runs of spaces are skipped sixteen bytes at a time.
[[gnu::always_inline]] inline const char* skip_white_space(const char* p, const char* end) {
#if defined(__SSE2__)
  // The common case: a line feed, then the indentation, then the token.
  if (end - p >= 17 && *p == '\n') {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const auto other = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) & 0xFFFFu;
    if (other != 0) {
      p += 1 + __builtin_ctz(other);
      if (static_cast<unsigned char>(*p) > ' ') return p;
    } else {
      p += 17;
    }
  }
#endif
  while (p < end) {
    const char c = *p;
    if (c == ' ') {
#if defined(__SSE2__)
      if (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto other = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) & 0xFFFFu;
        // The first byte is a space, so this always moves on.
        p += other != 0 ? __builtin_ctz(other) : 16;
        continue;
      }
#endif
      ++p;
      continue;
    }
    if (c != '\n' && c != '\t' && c != '\r') return p;
    ++p;
  }
  return p;
}

// Objects up to this many members are gathered on the parser's member stack
// and searched linearly for duplicates; wider ones move into an indexed Object.
constexpr std::size_t kStackedMembers = 16;

constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

const unsigned char* as_bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// With `kSpans` the parser also records where each value lies. Without
// `kBuild` it only checks the text: no value is built, and the errors are the
// same, at the same positions. The plain instantiation carries no trace of
// either.
template <bool kSpans, bool kBuild = true>
class Parser {
  static_assert(kBuild || !kSpans, "spans are recorded only while building");

 public:
  Parser(std::string_view text, const ParseOptions& options)
      : m_begin(text.data()),
        m_p(text.data()),
        m_end(text.data() + text.size()),
        m_options(options),
        m_chunked(kBuild && text.size() >= kChunkedFrom) {}

  std::expected<Value, ParseError> parse_document(Span* span = nullptr) {
    skip_ws();
    Value v;
    if (!parse_value(0, span, SetValue{this, &v})) return std::unexpected(std::move(m_error));
    skip_ws();
    if (m_p != m_end) {
      fail_at(m_p, "trailing characters");
      return std::unexpected(std::move(m_error));
    }
    return v;
  }

  std::expected<void, ParseError> validate_document() {
    skip_ws();
    if (!parse_value(0, nullptr, SetValue{this, nullptr})) return std::unexpected(std::move(m_error));
    skip_ws();
    if (m_p != m_end) {
      fail_at(m_p, "trailing characters");
      return std::unexpected(std::move(m_error));
    }
    return {};
  }

  std::expected<std::string, ParseError> parse_literal_only() {
    if (m_p == m_end || *m_p != '"') {
      fail_at(m_p, m_p == m_end ? "EOF while parsing a value" : "expected value");
      return std::unexpected(std::move(m_error));
    }
    std::string_view text;
    if (!scan_string(text)) return std::unexpected(std::move(m_error));
    if (m_p != m_end) {
      fail_at(m_p, "trailing characters");
      return std::unexpected(std::move(m_error));
    }
    return std::string(text);
  }

 private:
  // Where a parsed value goes. Each constructs the Value in place from what
  // was read (a string, a Number, a bool, null, an Array or an Object), so
  // that no value is built first and moved after.
  struct SetValue {
    Parser* parser;
    Value* target;
    template <class T>
    void operator()(T&& v) const {
      *target = parser->make(std::forward<T>(v));
    }
  };
  struct PushItem {
    Parser* parser;
    template <class T>
    void operator()(T&& v) const {
      parser->m_items.emplace_back(parser->make(std::forward<T>(v)));
    }
  };
  struct AddMember {
    Parser* parser;
    std::string_view key;
    template <class T>
    void operator()(T&& v) const {
      parser->m_members.emplace_back(detail::Builder::key(key, parser->arena()), parser->make(std::forward<T>(v)));
    }
  };
  // A member of an object too wide for the stack, which it joins directly.
  struct AddWideMember {
    Parser* parser;
    Object* object;
    std::string_view key;
    template <class T>
    void operator()(T&& v) const {
      detail::Builder::append(*object, key, parser->make(std::forward<T>(v)), parser->arena());
    }
  };

  [[nodiscard]] detail::Arena* arena() { return m_chunked ? &m_arena : nullptr; }

  // The value of what was read: texts go to the document's chunks when it has them.
  Value make(std::string_view text) { return detail::Builder::text_value(Type::string, text, arena()); }
  Value make(NumberToken number) { return detail::Builder::text_value(Type::number, number.text, arena()); }
  Value make(bool b) { return Value(b); }
  Value make(std::nullptr_t) { return Value(); }
  Value make(Array&& a) { return Value(std::move(a)); }
  Value make(Object&& o) { return Value(std::move(o)); }

  void fail_at(const char* where, std::string message) {
    if (where > m_end) where = m_end;
    std::size_t line = 1;
    const char* line_start = m_begin;
    for (const char* q = m_begin; q < where; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    m_error = ParseError{std::move(message), line, static_cast<std::size_t>(where - line_start) + 1};
  }

  [[gnu::always_inline]] void skip_ws() {
    // Most tokens follow one another directly.
    if (m_p != m_end && static_cast<unsigned char>(*m_p) > ' ') return;
    m_p = skip_white_space(m_p, m_end);
  }

  bool expect_word(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) >= word.size() && std::memcmp(m_p, word.data(), word.size()) == 0) {
      m_p += word.size();
      return true;
    }
    for (char c : word) {
      if (m_p == m_end) {
        fail_at(m_p, "EOF while parsing a value");
        return false;
      }
      if (*m_p != c) {
        fail_at(m_p, "expected ident");
        return false;
      }
      ++m_p;
    }
    return true;
  }

  template <class Emit>
  bool parse_value(std::size_t depth, Span* span, Emit emit) {
    if constexpr (kSpans) span->begin = offset();
    const bool ok = parse_value_at(depth, span, emit);
    if constexpr (kSpans) span->end = offset();
    return ok;
  }

  [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }

  template <class Emit>
  bool parse_value_at(std::size_t depth, [[maybe_unused]] Span* span, [[maybe_unused]] const Emit& emit) {
    if (m_p == m_end) {
      fail_at(m_p, "EOF while parsing a value");
      return false;
    }
    switch (*m_p) {
      case '"': {
        std::string_view text;
        if (!scan_string(text)) return false;
        // Built once, at its final length, straight from the view.
        if constexpr (kBuild) emit(text);
        return true;
      }
      case '{':
        return parse_object(depth + 1, span, emit);
      case '[':
        return parse_array(depth + 1, span, emit);
      case 't':
        if (!expect_word("true")) return false;
        if constexpr (kBuild) emit(true);
        return true;
      case 'f':
        if (!expect_word("false")) return false;
        if constexpr (kBuild) emit(false);
        return true;
      case 'n':
        if (!expect_word("null")) return false;
        if constexpr (kBuild) emit(nullptr);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(emit);
      default:
        fail_at(m_p, "expected value");
        return false;
    }
  }

  template <class Emit>
  bool parse_number([[maybe_unused]] const Emit& emit) {
    const char* start = m_p;
    const char* p = m_p;
    const char* const end = m_end;
    auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
    auto fail = [&] {
      fail_at(p, p == end ? "EOF while parsing a value" : "invalid number");
      return false;
    };
    if (*p == '-') ++p;
    if (!digit()) return fail();
    if (*p == '0') {
      ++p;
      if (digit()) {
        fail_at(p, "invalid number");
        return false;
      }
    } else {
      while (digit()) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digit()) return fail();
      while (digit()) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digit()) return fail();
      while (digit()) ++p;
    }
    m_p = p;
    if constexpr (kBuild) emit(NumberToken{std::string_view(start, static_cast<std::size_t>(p - start))});
    return true;
  }

  bool parse_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (m_p == m_end) {
        fail_at(m_p, "EOF while parsing a string");
        return false;
      }
      const char c = *m_p;
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail_at(m_p, "invalid escape");
        return false;
      }
      cp = cp * 16 + d;
      ++m_p;
    }
    return true;
  }

  // Reads the string literal at m_p (a quotation mark). `out` is its text: a
  // view of the literal's body when it has no escapes, which is the common
  // case, or else of the decoded text in `m_scratch`, valid until the next
  // literal is read.
  bool scan_string(std::string_view& out) {
    const char* const start = m_p + 1;
    const char* p = start;
    for (;;) {
      p = skip_plain_string_bytes(p, m_end);
      if (p == m_end) {
        fail_at(p, "EOF while parsing a string");
        return false;
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p - start));
        m_p = p + 1;
        return true;
      }
      if (c >= 0x80) {
        if (!skip_utf8(p)) return false;
        continue;
      }
      if (c == '\\') {
        m_p = p;
        return decode_string(start, out);
      }
      fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }

  // Steps `p` over a run of non-ASCII UTF-8 sequences, checking each.
  bool skip_utf8(const char*& p) {
    do {
      const std::size_t n = utf8_sequence_length(as_bytes(p), as_bytes(m_end));
      if (n == 0) {
        fail_at(p, "invalid unicode code point");
        return false;
      }
      p += n;
    } while (p < m_end && static_cast<unsigned char>(*p) >= 0x80);
    return true;
  }

  // Decodes the literal whose body begins at `start` and whose first escape
  // is at m_p into `m_scratch`, which keeps its room from one literal to the
  // next. Each run of plain bytes is copied whole; no escape decodes to more
  // than four bytes.
  bool decode_string(const char* start, std::string_view& out) {
    std::size_t n = 0;
    const char* run = start;
    for (;;) {
      // m_p is at the backslash that ends the run.
      const auto length = static_cast<std::size_t>(m_p - run);
      make_room(n + length + 4);
      std::memcpy(m_scratch.data() + n, run, length);
      ++m_p;
      char* o = m_scratch.data() + n + length;
      if (!parse_escape(o)) return false;
      n = static_cast<std::size_t>(o - m_scratch.data());
      run = m_p;
      const char* p = m_p;
      unsigned char c = 0;
      for (;;) {
        p = skip_plain_string_bytes(p, m_end);
        if (p == m_end) {
          fail_at(p, "EOF while parsing a string");
          return false;
        }
        c = static_cast<unsigned char>(*p);
        if (c < 0x80) break;
        if (!skip_utf8(p)) return false;
      }
      m_p = p;
      if (c == '"') {
        const auto rest = static_cast<std::size_t>(p - run);
        make_room(n + rest);
        std::memcpy(m_scratch.data() + n, run, rest);
        ++m_p;
        out = std::string_view(m_scratch.data(), n + rest);
        return true;
      }
      if (c != '\\') {
        fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
    }
  }

  void make_room(std::size_t size) {
    if (m_scratch.size() < size) m_scratch.resize(std::max(2 * m_scratch.size(), size));
  }

  // Decodes the escape after a backslash at m_p to `o`, which has room for
  // four bytes, and moves `o` past what it wrote.
  bool parse_escape(char*& o) {
    if (m_p == m_end) {
      fail_at(m_p, "EOF while parsing a string");
      return false;
    }
    const char c = *m_p++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *o++ = c;
        return true;
      case 'b':
        *o++ = '\b';
        return true;
      case 'f':
        *o++ = '\f';
        return true;
      case 'n':
        *o++ = '\n';
        return true;
      case 'r':
        *o++ = '\r';
        return true;
      case 't':
        *o++ = '\t';
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (m_options.allow_lone_surrogates) {
            put_utf8(0xFFFD, o);
            return true;
          }
          fail_at(m_p, "lone trailing surrogate in hex escape");
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const bool pair_follows = m_end - m_p >= 2 && m_p[0] == '\\' && m_p[1] == 'u';
          std::uint32_t low = 0;
          if (pair_follows) {
            const char* saved = m_p;
            m_p += 2;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              if (!m_options.allow_lone_surrogates) {
                fail_at(m_p, "lone leading surrogate in hex escape");
                return false;
              }
              // The next escape is read on its own.
              m_p = saved;
              put_utf8(0xFFFD, o);
              return true;
            }
          } else {
            if (!m_options.allow_lone_surrogates) {
              fail_at(m_p, "lone leading surrogate in hex escape");
              return false;
            }
            put_utf8(0xFFFD, o);
            return true;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(cp, o);
        return true;
      }
      default:
        fail_at(m_p - 1, "invalid escape");
        return false;
    }
  }

  static void put_utf8(std::uint32_t cp, char*& o) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool enter(std::size_t depth) {
    if (depth > m_options.max_depth) {
      fail_at(m_p, "recursion limit exceeded");
      return false;
    }
    return true;
  }

  template <class Emit>
  bool parse_array(std::size_t depth, [[maybe_unused]] Span* span, [[maybe_unused]] const Emit& emit) {
    if (!enter(depth)) return false;
    ++m_p;  // '['
    skip_ws();
    if (m_p < m_end && *m_p == ']') {
      ++m_p;
      if constexpr (kBuild) emit(Array());
      return true;
    }
    // Elements are built in place on the shared stack and move into an array
    // of the exact size at the end, so no array regrows while it is read.
    const std::size_t base = m_items.size();
    for (;;) {
      skip_ws();
      if (m_p < m_end && *m_p == ']') {
        fail_at(m_p, "trailing comma");
        return false;
      }
      Span* item_span = nullptr;
      if constexpr (kSpans) item_span = &span->children.emplace_back();
      if (!parse_value(depth, item_span, PushItem{this})) return false;
      skip_ws();
      if (m_p == m_end) {
        fail_at(m_p, "EOF while parsing a list");
        return false;
      }
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p == ']') {
        ++m_p;
        if constexpr (kBuild) {
          Array items = detail::Builder::array(m_items.at(base), m_items.size() - base, arena());
          m_items.forget_from(base);
          emit(std::move(items));
        }
        return true;
      }
      fail_at(m_p, "expected `,` or `]`");
      return false;
    }
  }

  // The position of `key` among the members read so far of the object whose
  // stacked members begin at `base`, or kNoPosition.
  template <class Wide>
  [[nodiscard]] std::size_t duplicate_position(std::string_view key, std::size_t base, bool is_wide,
                                               const Wide& wide) const {
    if constexpr (kBuild) {
      if (is_wide) {
        if (const auto at = wide.position_of(key)) return *at;
        return kNoPosition;
      }
      for (std::size_t i = base; i < m_members.size(); ++i) {
        if (m_members[i].first.view() == key) return i - base;
      }
    } else {
      // Only whether there is one matters here.
      if (is_wide) return wide.find(key) != wide.end() ? 0 : kNoPosition;
      for (std::size_t i = base; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) return i - base;
      }
    }
    return kNoPosition;
  }

  template <class Emit>
  bool parse_object(std::size_t depth, [[maybe_unused]] Span* span, [[maybe_unused]] const Emit& emit) {
    if (!enter(depth)) return false;
    ++m_p;  // '{'
    skip_ws();
    if (m_p < m_end && *m_p == '}') {
      ++m_p;
      if constexpr (kBuild) emit(Object());
      return true;
    }
    // The members of a small object gather on the shared member stack; once it
    // grows past `kStackedMembers` they move into `wide`, whose index keeps the
    // duplicate search constant-time. A check that builds nothing keeps only
    // the keys, and only when a duplicate is an error.
    const bool keep_keys = kBuild || m_options.duplicates == DuplicateKeys::error;
    const std::size_t base = kBuild ? m_members.size() : m_keys.size();
    std::conditional_t<kBuild, Object, std::unordered_set<std::string, KeyHash, std::equal_to<>>> wide;
    bool is_wide = false;
    for (;;) {
      skip_ws();
      if (m_p == m_end) {
        fail_at(m_p, "EOF while parsing an object");
        return false;
      }
      if (*m_p == '}') {
        fail_at(m_p, "trailing comma");
        return false;
      }
      if (*m_p != '"') {
        fail_at(m_p, "key must be a string");
        return false;
      }
      std::string_view key_text;
      if (!scan_string(key_text)) return false;
      const char* after_key = m_p;
      // A key without escapes is a view of the text, which outlives the
      // parse, so the member's key is made once, from it, when the member is.
      // A decoded key lies in the scratch text that the value's own literals
      // reuse, so it is kept aside first.
      std::string decoded_key;
      if (key_text.data() == m_scratch.data()) {
        decoded_key.assign(key_text);
        key_text = decoded_key;
      }
      const std::string_view key = key_text;
      const std::size_t duplicate = keep_keys ? duplicate_position(key, base, is_wide, wide) : kNoPosition;
      // Writers put the colon right after the key, and one space after it.
      if (m_p < m_end && *m_p == ':') {
        ++m_p;
      } else {
        skip_ws();
        if (m_p == m_end) {
          fail_at(m_p, "EOF while parsing an object");
          return false;
        }
        if (*m_p != ':') {
          fail_at(m_p, "expected `:`");
          return false;
        }
        ++m_p;
      }
      if (m_p < m_end && *m_p == ' ') ++m_p;
      skip_ws();
      std::conditional_t<kSpans, Span, NoSpan> value_span;
      Span* value_span_ptr = nullptr;
      if constexpr (kSpans) value_span_ptr = &value_span;
      if constexpr (kBuild) {
        if (duplicate == kNoPosition && !is_wide) {
          // The usual case: the member is built in place on the stack.
          if (!parse_value(depth, value_span_ptr, AddMember{this, key})) return false;
          if (m_members.size() - base > kStackedMembers) {
            wide = take_members(base);
            is_wide = true;
          }
        } else if (duplicate == kNoPosition) {
          if (!parse_value(depth, value_span_ptr, AddWideMember{this, &wide, key})) return false;
        } else {
          Value value;
          if (!parse_value(depth, value_span_ptr, SetValue{this, &value})) return false;
          if (m_options.duplicates == DuplicateKeys::error) {
            fail_at(after_key, fmt::format("duplicate field `{}`", key));
            return false;
          }
          // The later value takes the earlier member's place.
          if (is_wide) {
            wide.begin()[static_cast<std::ptrdiff_t>(duplicate)].second = std::move(value);
          } else {
            m_members[base + duplicate].second = std::move(value);
          }
        }
        if constexpr (kSpans) {
          if (duplicate == kNoPosition) {
            span->children.push_back(std::move(value_span));
          } else {
            // The later value's span takes the earlier one's place, as its value does.
            span->children[duplicate] = std::move(value_span);
            span->duplicates.push_back(DuplicateKey{std::string(key), static_cast<std::size_t>(after_key - m_begin)});
          }
        }
      } else {
        if (!parse_value(depth, nullptr, SetValue{this, nullptr})) return false;
        if (duplicate != kNoPosition) {
          fail_at(after_key, fmt::format("duplicate field `{}`", key));
          return false;
        }
        if (keep_keys) {
          if (is_wide) {
            wide.emplace(key);
          } else {
            m_keys.emplace_back(key);
            if (m_keys.size() - base > kStackedMembers) {
              for (std::size_t i = base; i < m_keys.size(); ++i) wide.insert(std::move(m_keys[i]));
              m_keys.resize(base);
              is_wide = true;
            }
          }
        }
      }
      skip_ws();
      if (m_p == m_end) {
        fail_at(m_p, "EOF while parsing an object");
        return false;
      }
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p == '}') {
        ++m_p;
        if constexpr (kBuild) {
          // A wide object grew with room to spare; a parsed one keeps only what it holds.
          if (is_wide) {
            detail::Builder::fit(wide, arena());
            emit(std::move(wide));
          } else {
            emit(take_members(base));
          }
        } else {
          if (!is_wide && keep_keys) m_keys.resize(base);
        }
        return true;
      }
      fail_at(m_p, "expected `,` or `}`");
      return false;
    }
  }

  // Moves the members from `base` up off the member stack into an object; a
  // wide one keeps growing after this, so it gets room to, in a block of its own.
  Object take_members(std::size_t base) {
    const std::size_t n = m_members.size() - base;
    Object obj = n > kStackedMembers ? detail::Builder::object(m_members.at(base), n, 2 * n, nullptr)
                                     : detail::Builder::object(m_members.at(base), n, n, arena());
    m_members.forget_from(base);
    return obj;
  }

  // Hashes keys for the duplicate check of a wide object that is not built.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  const char* m_begin;
  const char* m_p;
  const char* m_end;
  const ParseOptions& m_options;
  ParseError m_error;
  // Elements of the arrays and members of the small objects being read, innermost last.
  Stack<Value> m_items;
  Stack<Object::Member> m_members;
  // Keys of the small objects being checked, innermost last, when nothing is built.
  std::vector<std::string> m_keys;
  // The decoded text of the last literal that had escapes; only its first
  // bytes are in use.
  std::string m_scratch;
  // Whether the values go into shared chunks, and where those come from.
  bool m_chunked;
  detail::Arena m_arena;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Parser<false>(text, options).parse_document();
}

std::expected<void, ParseError> validate(std::string_view text, const ParseOptions& options) {
  return Parser<false, false>(text, options).validate_document();
}

std::expected<Value, ParseError> parse(std::string_view text, Span& spans, const ParseOptions& options) {
  spans = Span{};
  return Parser<true>(text, options).parse_document(&spans);
}

LineColumn line_column_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  LineColumn out{1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++out.line;
      line_start = i + 1;
    }
  }
  out.column = offset - line_start + 1;
  return out;
}

std::expected<std::string, ParseError> parse_string_literal(std::string_view literal) {
  const ParseOptions options;
  return Parser<false>(literal, options).parse_literal_only();
}

std::expected<std::string, ParseError> parse_string_literal(std::string_view literal, const ParseOptions& options) {
  return Parser<false>(literal, options).parse_literal_only();
}

// ---- Writers --------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether the eight bytes at `p` are all printable ASCII other than '"' and
// '\\', the bytes a string literal copies as they are.
bool plain_eight(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t backslash = v ^ (kOnes * '\\');
  // Each term has a high bit set exactly when some byte is of its kind.
  const std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  const std::uint64_t quotes = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t backslashes = (backslash - kOnes) & ~backslash & kHighs;
  return ((v & kHighs) | control | quotes | backslashes) == 0;
}

// Appends `text` as a string literal; a byte that does not begin a well-formed
// UTF-8 sequence is written as U+FFFD and sets `replaced`.
void write_string_to(std::string_view text, std::string& out, bool& replaced) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = bytes + text.size();
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && plain_eight(bytes + i)) i += 8;
    if (i == text.size()) break;
    const auto c = bytes[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(bytes + i, end);
      if (n != 0) {
        i += n - 1;
        continue;
      }
      out.append(text.data() + run, i - run);
      run = i + 1;
      out += kReplacement;
      replaced = true;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_compact_to(const Value& value, std::string& out, bool& replaced) {
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.as_bool() ? "true" : "false";
      break;
    case Type::number:
      out += value.as_number().text;
      break;
    case Type::string:
      write_string_to(value.as_string(), out, replaced);
      break;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_to(item, out, replaced);
      }
      out.push_back(']');
      break;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string_to(key, out, replaced);
        out.push_back(':');
        write_compact_to(item, out, replaced);
      }
      out.push_back('}');
      break;
    }
  }
}

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

void write_pretty_to(const Value& value, std::string& out, std::size_t level, bool& replaced) {
  switch (value.type()) {
    case Type::array: {
      const Array& items = value.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        indent(out, level + 1);
        write_pretty_to(items[i], out, level + 1, replaced);
        if (i + 1 < items.size()) out.push_back(',');
        out.push_back('\n');
      }
      indent(out, level);
      out.push_back(']');
      return;
    }
    case Type::object: {
      const Object& obj = value.as_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& [key, item] : obj) {
        indent(out, level + 1);
        write_string_to(key, out, replaced);
        out += ": ";
        write_pretty_to(item, out, level + 1, replaced);
        if (++i < obj.size()) out.push_back(',');
        out.push_back('\n');
      }
      indent(out, level);
      out.push_back('}');
      return;
    }
    default:
      write_compact_to(value, out, replaced);
  }
}

void write_record_to(const Object& object, std::string& out, bool& replaced) {
  out += "{\n";
  std::size_t i = 0;
  for (const auto& [key, item] : object) {
    out += "  ";
    write_string_to(key, out, replaced);
    out += ": ";
    write_compact_to(item, out, replaced);
    if (++i < object.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += "}\n";
}

// `text` with U+FFFD for each byte outside a well-formed UTF-8 sequence.
std::string lossy(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

bool is_identifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (const char c : key) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return false;
  }
  return true;
}

void append_key_step(std::string& path, std::string_view key) {
  if (is_identifier(key)) {
    if (!path.empty()) path.push_back('.');
    path += key;
  } else {
    path.push_back('[');
    path += quote(lossy(key));
    path.push_back(']');
  }
}

// Finds the first string or key of `value` that is not UTF-8; `path` is the
// place of `value` and on success the place of the text found.
bool find_invalid(const Value& value, std::string& path, std::optional<std::string>& key) {
  switch (value.type()) {
    case Type::string:
      return !is_valid_utf8(value.as_string());
    case Type::array: {
      const Array& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t mark = path.size();
        path += fmt::format("[{}]", i);
        if (find_invalid(items[i], path, key)) return true;
        path.resize(mark);
      }
      return false;
    }
    case Type::object:
      for (const auto& [name, item] : value.as_object()) {
        if (!is_valid_utf8(name)) {
          key = lossy(name);
          return true;
        }
        const std::size_t mark = path.size();
        append_key_step(path, name);
        if (find_invalid(item, path, key)) return true;
        path.resize(mark);
      }
      return false;
    default:
      return false;
  }
}

WriteError invalid_text_error(const Value& value) {
  WriteError error;
  find_invalid(value, error.path, error.key);
  const std::string place = error.path.empty() ? std::string() : fmt::format(" at `{}`", error.path);
  if (error.key) {
    error.message =
        fmt::format("the key `{}`{} is not valid UTF-8, so it cannot be written as JSON", *error.key, place);
  } else {
    error.message = fmt::format("the text{} is not valid UTF-8, so it cannot be written as JSON", place);
  }
  return error;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  bool replaced = false;
  write_string_to(text, out, replaced);
}

void write_string(std::string_view text, std::string& out, bool& replaced) { write_string_to(text, out, replaced); }

void write_pretty_at(const Value& value, std::string& out, std::size_t level, bool& replaced) {
  write_pretty_to(value, out, level, replaced);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_string(text, out);
  return out;
}

void write_compact(const Value& value, std::string& out) {
  bool replaced = false;
  write_compact_to(value, out, replaced);
}

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_pretty(const Value& value, std::string& out) {
  bool replaced = false;
  write_pretty_to(value, out, 0, replaced);
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_pretty(value, out);
  return out;
}

std::string write_record(const Object& object) {
  std::string out;
  bool replaced = false;
  write_record_to(object, out, replaced);
  return out;
}

std::expected<std::string, WriteError> write_compact_checked(const Value& value) {
  std::string out;
  bool replaced = false;
  write_compact_to(value, out, replaced);
  if (replaced) return std::unexpected(invalid_text_error(value));
  return out;
}

std::expected<std::string, WriteError> write_pretty_checked(const Value& value) {
  std::string out;
  bool replaced = false;
  write_pretty_to(value, out, 0, replaced);
  if (replaced) return std::unexpected(invalid_text_error(value));
  return out;
}

std::expected<std::string, WriteError> write_record_checked(const Object& object) {
  std::string out;
  bool replaced = false;
  write_record_to(object, out, replaced);
  if (replaced) {
    // The error search needs a Value; copying is fine on this rare path.
    return std::unexpected(invalid_text_error(Value(object)));
  }
  return out;
}

std::expected<void, WriteError> check_utf8(const Value& value) {
  std::string path;
  std::optional<std::string> key;
  if (find_invalid(value, path, key)) return std::unexpected(invalid_text_error(value));
  return {};
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qm::json
