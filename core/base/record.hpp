// Record member tables: one table per record type names each member's key,
// the struct field it maps to, whether it must be present, and when it is
// written. The same table drives reading a record from JSON (with positioned
// errors), writing it, and the order of its keys.
//
// Usage:
//
//   struct Entry {
//     std::string label;
//     std::optional<std::string> dir;
//     bool enabled = false;
//     std::uint64_t turns = 0;
//     static const qm::record::Table<Entry>& table();
//   };
//
//   const qm::record::Table<Entry>& Entry::table() {
//     using namespace qm::record;
//     static const Table<Entry> t{
//         field<&Entry::label>("label"),                       // required
//         field<&Entry::dir>("dir", optional, omit_default),   // null reads as absent; absent is left out
//         field<&Entry::enabled>("enabled"),
//         field<&Entry::turns>("turns", optional, omit_default),  // absent reads as 0
//     };
//     return t;
//   }
//
//   auto entry = qm::record::parse<Entry>(text);   // errors: "missing field `label` at line 1 column 2"
//   std::string out = qm::json::write_pretty(qm::record::to_json(*entry));
//
// Member types with a built-in codec: std::string, bool, every signed and
// unsigned integer type (range-checked, whole-number text only), double,
// json::Value (raw), std::optional<T> (null reads as absent), std::vector<T>,
// std::map<std::string, T> (written in key order; a repeated key keeps its
// last value), enumerations with an `EnumNames` specialisation, and nested
// record types (types with a static `table()`). Other types specialise
// `Codec<T>` with the same two functions as the built-in ones.
//
// Unknown members are ignored. A member that occurs twice in one record
// object is an error when positions are known (`parse`), whatever the parser's
// duplicate policy was.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_stream.hpp"

namespace qm::record {

// Whether a member must be present when a record is read.
enum class Presence : std::uint8_t {
  required,  // absent: "missing field `<key>`"
  optional,  // absent: the field keeps the value it had (its default)
};
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;

// When a member is written.
enum class Write : std::uint8_t {
  always,        // always; an absent optional is written as null
  omit_default,  // left out when equal to a value-initialised field (an absent optional, 0, false, "")
};
inline constexpr Write always = Write::always;
inline constexpr Write omit_default = Write::omit_default;

// The state of one read: the source text (when positions are known) and the
// key of the member being read, for messages.
struct ReadContext {
  std::string_view text;
  bool has_positions = false;
  std::string_view key;
  json::ParseError error;

  // Records the error `message` at byte `offset` (no position when unknown); returns false.
  bool fail(std::string message, std::size_t offset);
  // "invalid type for field `<key>`: expected <expected>, found <what value is>".
  bool type_error(const json::Value& value, const json::Span* span, std::string_view expected);
  // "invalid value for field `<key>`: <detail>".
  bool value_error(const json::Span* span, std::string_view detail);
};

struct ItemSpans;
namespace detail {
struct MemberScan;
}  // namespace detail

// A reader of record text straight into the fields, without building the
// JSON value first. It takes only the plain form the writers produce: strings
// without escapes or control characters (UTF-8 checked), whole numbers, and
// no member the table does not know or names twice. Anything else makes it
// give up (false), and the caller reads the text the general way, so that
// results and messages stay those of the general read.
class TextReader {
 public:
  TextReader(std::string_view text, std::size_t max_depth)
      : m_at(text.data()), m_end(text.data() + text.size()), m_depth_left(max_depth) {}

  void skip_space() {
    while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
  }
  // Skips white space, then takes `c` when it comes next.
  bool take(char c) {
    skip_space();
    if (m_at == m_end || *m_at != c) return false;
    ++m_at;
    return true;
  }
  // Skips white space, then takes the word `word` (a literal) when it comes next.
  bool take_word(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word) {
      return false;
    }
    m_at += word.size();
    return true;
  }
  // True when only white space is left.
  bool at_end() {
    skip_space();
    return m_at == m_end;
  }
  // A string literal without escapes; `out` views its text in the source.
  bool plain_string(std::string_view& out);
  // A whole number without fraction or exponent: its magnitude, and whether
  // a minus sign led it.
  bool whole_number(std::uint64_t& magnitude, bool& negative);
  // Entering an object or array: false past the parser's depth limit.
  bool enter() {
    if (m_depth_left == 0) return false;
    --m_depth_left;
    return true;
  }
  void leave() { ++m_depth_left; }
  // Takes `bytes` when they come next, with no white space skipped.
  bool take_exact(std::string_view bytes) {
    if (!peek_exact(bytes)) return false;
    m_at += bytes.size();
    return true;
  }
  // Whether `bytes` come next, with no white space skipped.
  [[nodiscard]] bool peek_exact(std::string_view bytes) const {
    return static_cast<std::size_t>(m_end - m_at) >= bytes.size() && std::string_view(m_at, bytes.size()) == bytes;
  }
  // Whether the next byte is `c`.
  [[nodiscard]] bool next_is(char c) const { return m_at != m_end && *m_at == c; }
  // Takes the lead of a member exactly as the writer gives it
  // (write_key_text): `lead` is the member's lead after another member (",",
  // the line feed, the indent, the quoted key and ": "), taken without its
  // comma unless `any`. An empty `lead` is never taken.
  bool take_lead(std::string_view lead, bool any);
  // Takes the indent of nesting `level` (two spaces a level), with no white
  // space skipped before it.
  bool take_indent(std::size_t level);
  // Whether the next byte is a decimal digit.
  [[nodiscard]] bool next_is_digit() const { return m_at != m_end && *m_at >= '0' && *m_at <= '9'; }
  // Where the reader is in the text.
  [[nodiscard]] const char* position() const { return m_at; }
  // Takes a record at nesting `level` whose members' scans, at the level of
  // its members, are `members` (member_scans): "{", each member exactly as
  // the writer gives it or absent where the writer leaves it out, and "}"
  // on a line of its own after any member. `spans`, when given, collects the
  // items of its array members. A null `members` takes no record.
  bool scan_record(const std::vector<detail::MemberScan>* members, std::size_t level, ItemSpans* spans);
  // Takes an array at nesting `level` of records whose members' scans are
  // `members`: "[]" (refused when `not_default`), or each record on lines of
  // its own at the next level. `spans`, when given, collects the records and
  // the whole array.
  bool scan_records(const std::vector<detail::MemberScan>* members, std::size_t level, bool not_default,
                    ItemSpans* spans);

 private:
  // The steps of scan_record(), kept in line in the scans of arrays of records.
  bool take_members(const std::vector<detail::MemberScan>& members, std::size_t level, bool& any, ItemSpans* spans);
  bool take_record(const std::vector<detail::MemberScan>* members, std::size_t level, ItemSpans* spans);

  const char* m_at;
  const char* m_end;
  std::size_t m_depth_left;
};

// How values of type `T` are read and written. The primary template is left
// undefined; specialise it for types that need their own form.
template <typename T, typename = void>
struct Codec;

// The names of an enumeration's values, in the order of their numbers
// (0, 1, ...). Specialise with `static constexpr std::array<std::string_view, N> names`.
template <typename E>
struct EnumNames;

template <typename T>
concept HasTable = requires {
  T::table();
};

template <typename T>
concept NamedEnum = std::is_enum_v<T> && requires {
  EnumNames<T>::names;
};

// The items of the array members of a record whose text was scanned
// (scan_file_text), each a view of its text from its first byte to its last
// ("{" to "}" for a record), and each array's whole text from "[" to "]",
// in the order of the text.
struct ItemSpans {
  std::vector<std::string_view> arrays;
  std::vector<std::string_view> items;
};

namespace detail {

// The values a record scan takes itself, without calling the member's codec:
// the common ones of the ledgers, a plain string and a whole number.
enum class ValueKind : std::uint8_t {
  other,   // the codec's own scan_text
  string,  // std::string
  whole,   // an integer type other than bool
};

// What a record scan knows of a member's type (value_scan_of).
struct ValueScan {
  ValueKind kind = ValueKind::other;
  bool nullable = false;  // a std::optional of the kind: "null" reads as absent
  // A whole number of at most this many digits is in the type's range
  // whatever its digits: one digit fewer than its largest value has.
  std::uint8_t short_digits = 0;
};

constexpr std::uint8_t decimal_digits(std::uint64_t value) {
  std::uint8_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

template <typename T>
struct OptionalInner {
  using Type = void;
};
template <typename T>
struct OptionalInner<std::optional<T>> {
  using Type = T;
};

template <typename T>
constexpr ValueScan value_scan_of() {
  using Inner = typename OptionalInner<T>::Type;
  if constexpr (std::same_as<T, std::string>) {
    return {ValueKind::string, false, 0};
  } else if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    return {ValueKind::whole, false, static_cast<std::uint8_t>(decimal_digits(max) - 1)};
  } else if constexpr (!std::is_void_v<Inner>) {
    constexpr ValueScan inner = value_scan_of<Inner>();
    if constexpr (inner.kind == ValueKind::other || inner.nullable) {
      return {};
    } else {
      return {inner.kind, true, inner.short_digits};
    }
  } else {
    return {};
  }
}

}  // namespace detail

// One member of record type `R`.
template <typename R>
struct Field {
  std::string_view key;
  Presence presence = Presence::required;
  Write write = Write::always;
  bool (*read)(R& record, const json::Value& value, const json::Span* span, ReadContext& ctx) = nullptr;
  // Writes the member into `out` unless `write` says to leave it out.
  void (*write_to)(const R& record, std::string_view key, Write write, json::Object& out) = nullptr;
  // The same, appended as pretty text to the object at nesting `level`:
  // `any` says whether a member came before (and becomes true when one is written).
  void (*write_text)(const R& record, std::string_view key, Write write, std::string& out, std::size_t level, bool& any,
                     bool& replaced) = nullptr;
  // Reads the member's value from plain record text; false gives up (see TextReader).
  bool (*read_text)(R& record, TextReader& in) = nullptr;
  // Takes the member from the text at `in` when it stands there exactly as
  // write_text() would write it for the value it reads as (or is absent when
  // write_text() would leave it out); `lead` is its lead after another
  // member (TextReader::take_lead) and `spans`, when given, collects the
  // items of an array member. False when the text is any other.
  bool (*scan_text)(TextReader& in, std::string_view lead, Presence presence, Write write, std::size_t level, bool& any,
                    ItemSpans* spans) = nullptr;
  // The kind of the member's value, for a scan that takes the common kinds
  // itself (TextReader::scan_record).
  detail::ValueScan value_scan{};
};

// The ordered member table of record type `R`.
template <typename R>
class Table {
 public:
  Table(std::initializer_list<Field<R>> fields) : m_fields(fields) {}
  [[nodiscard]] const std::vector<Field<R>>& fields() const { return m_fields; }

 private:
  std::vector<Field<R>> m_fields;
};

namespace detail {

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
bool read_member(typename MemberTraits<decltype(Member)>::Class& record, const json::Value& value,
                 const json::Span* span, ReadContext& ctx) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  return Codec<T>::read(value, span, record.*Member, ctx);
}

// Codecs that read plain record text directly; a member of any other type
// makes the direct read give up.
template <typename T>
concept ReadsText = requires(TextReader& in, T& value) {
  { Codec<T>::read_text(in, value) } -> std::same_as<bool>;
};

template <auto Member>
bool read_member_text(typename MemberTraits<decltype(Member)>::Class& record, TextReader& in) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  if constexpr (ReadsText<T>) {
    return Codec<T>::read_text(in, record.*Member);
  } else {
    return false;
  }
}

template <typename T>
bool is_default(const T& value) {
  if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return value == T{};
  } else {
    return false;
  }
}

template <auto Member>
void write_member(const typename MemberTraits<decltype(Member)>::Class& record, std::string_view key, Write write,
                  json::Object& out) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  const T& value = record.*Member;
  if (write == Write::omit_default && is_default(value)) return;
  out.push_back(std::string(key), Codec<T>::write(value));
}

inline void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// Whether `text` is printable ASCII without '"' and '\\': the text a JSON
// string literal holds as it is.
[[nodiscard]] bool is_plain_text(std::string_view text);

// Appends `text` as a JSON string literal, byte for byte what
// json::write_string writes: plain text in one append, the rest escaped by it.
void write_string_text(std::string_view text, std::string& out, bool& replaced);

// Appends what leads a member at nesting `level`: the separator (a comma
// when `any`), the line feed, the indent and the key with its colon.
void write_key_text(std::string_view key, bool any, std::size_t level, std::string& out, bool& replaced);

// Appends the decimal text of `value`.
void write_number_text(unsigned long long value, std::string& out);
void write_number_text(long long value, std::string& out);

// Codecs that append their pretty text directly; the others are written
// through the JSON value they make.
template <typename T>
concept WritesText = requires(const T& value, std::string& out, std::size_t level, bool& replaced) {
  Codec<T>::write_text(value, out, level, replaced);
};

template <typename T>
void write_value_text(const T& value, std::string& out, std::size_t level, bool& replaced) {
  if constexpr (WritesText<T>) {
    Codec<T>::write_text(value, out, level, replaced);
  } else {
    json::write_pretty_at(Codec<T>::write(value), out, level, replaced);
  }
}

template <auto Member>
void write_member_text(const typename MemberTraits<decltype(Member)>::Class& record, std::string_view key, Write write,
                       std::string& out, std::size_t level, bool& any, bool& replaced) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  const T& value = record.*Member;
  if (write == Write::omit_default && is_default(value)) return;
  write_key_text(key, any, level + 1, out, replaced);
  any = true;
  write_value_text<T>(value, out, level + 1, replaced);
}

// Codecs that can tell whether text is exactly what they write.
template <typename T>
concept ScansText = requires(TextReader& in, std::size_t level, bool not_default, ItemSpans* spans) {
  { Codec<T>::scan_text(in, level, not_default, spans) } -> std::same_as<bool>;
};

// The lead write_key_text() writes, built in `buffer` (kKeyLeadMax bytes);
// empty when it does not fit or the key needs escapes.
inline constexpr std::size_t kKeyLeadMax = 256;
std::string_view key_lead(std::string_view key, bool any, std::size_t level, char* buffer);

// Record members at nesting levels below this have their scans made once
// (member_scans); deeper ones have their leads made at each scan.
inline constexpr std::size_t kCachedLeadLevels = 8;

using ScanMemberFn = bool (*)(TextReader& in, std::string_view lead, Presence presence, Write write, std::size_t level,
                              bool& any, ItemSpans* spans);

// One member of a record, as TextReader::scan_record takes it at one
// nesting level.
struct MemberScan {
  // The member's lead after another member (key_lead() with `any`: ",", the
  // line feed, the indent, the quoted key and ": "), never empty, and after
  // it the opening quote of a string value, so that one compare takes both.
  std::string lead;
  std::size_t lead_size = 0;  // the lead without that quote
  ValueScan value;
  // The writer leaves the member out at its default (optional, omit_default).
  bool may_be_absent = false;
  // The writer writes the member only when it is not its default and not
  // null, so a 0 or "" never stands there.
  bool not_default = false;
  Presence presence = Presence::required;
  Write write = Write::always;
  // The member's own scan (Field::scan_text), for any text scan_record does
  // not take by itself.
  ScanMemberFn scan = nullptr;
};

// The scans of the members of `R` at nesting `level`, in table order, or
// none when a key is not plain text.
template <HasTable R>
std::optional<std::vector<MemberScan>> make_member_scans(std::size_t level) {
  const auto& fields = R::table().fields();
  std::vector<MemberScan> made;
  made.reserve(fields.size());
  char buffer[kKeyLeadMax];
  for (const Field<R>& f : fields) {
    if (f.scan_text == nullptr || !is_plain_text(f.key)) return std::nullopt;
    MemberScan& m = made.emplace_back();
    m.lead = key_lead(f.key, true, level, buffer);
    m.lead_size = m.lead.size();
    // A lead too long to make is never taken: the member's own scan says so.
    m.value = m.lead.empty() ? ValueScan{} : f.value_scan;
    if (m.value.kind == ValueKind::string) m.lead.push_back('"');
    m.may_be_absent = f.write == Write::omit_default && f.presence == Presence::optional;
    m.not_default = f.write == Write::omit_default && !f.value_scan.nullable;
    m.presence = f.presence;
    m.write = f.write;
    m.scan = f.scan_text;
  }
  return made;
}

template <HasTable R, std::size_t Level>
const std::vector<MemberScan>* member_scans_at() {
  static const std::optional<std::vector<MemberScan>> scans = make_member_scans<R>(Level);
  return scans ? &*scans : nullptr;
}

// The scans of the members of `R` at nesting `level` (below
// kCachedLeadLevels), made at the first scan that needs that level and kept;
// null when a key is not plain text.
template <HasTable R>
const std::vector<MemberScan>* member_scans(std::size_t level) {
  static constexpr auto kAt = []<std::size_t... Levels>(std::index_sequence<Levels...>) {
    return std::array<const std::vector<MemberScan>* (*)(), sizeof...(Levels)>{&member_scans_at<R, Levels>...};
  }
  (std::make_index_sequence<kCachedLeadLevels>{});
  return kAt[level]();
}

}  // namespace detail

namespace detail {

template <auto Member>
bool scan_member_text(TextReader& in, std::string_view lead, Presence presence, Write write, std::size_t level,
                      bool& any, ItemSpans* spans) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  if constexpr (ScansText<T>) {
    if (!in.take_lead(lead, any)) {
      // Absent: the writer leaves out only a default value, which a read
      // leaves in place.
      return write == Write::omit_default && presence == Presence::optional;
    }
    any = true;
    return Codec<T>::scan_text(in, level + 1, write == Write::omit_default, spans);
  } else {
    return false;
  }
}

// The span of child `index` of `span`, when spans are known.
inline const json::Span* child_span(const json::Span* span, std::size_t index) {
  if (span == nullptr || index >= span->children.size()) return nullptr;
  return &span->children[index];
}

}  // namespace detail

// The table entry of the field `Member` under `key`.
template <auto Member>
Field<typename detail::MemberTraits<decltype(Member)>::Class> field(std::string_view key,
                                                                    Presence presence = Presence::required,
                                                                    Write write = Write::always) {
  return {key,
          presence,
          write,
          &detail::read_member<Member>,
          &detail::write_member<Member>,
          &detail::write_member_text<Member>,
          &detail::read_member_text<Member>,
          &detail::scan_member_text<Member>,
          detail::value_scan_of<typename detail::MemberTraits<decltype(Member)>::Type>()};
}

// Reads the members of record `R` from the object `value` into `out`.
template <HasTable R>
bool read_object(const json::Value& value, const json::Span* span, R& out, ReadContext& ctx) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return ctx.type_error(value, span, "an object");
  if (span != nullptr && !span->duplicates.empty()) {
    const json::DuplicateKey& dup = span->duplicates.front();
    return ctx.fail("duplicate field `" + dup.key + "`", dup.offset);
  }
  const auto& members = object->members();
  const std::string_view outer_key = ctx.key;
  for (const Field<R>& f : R::table().fields()) {
    const std::optional<std::size_t> position = object->position_of(f.key);
    if (!position) {
      if (f.presence == Presence::required) {
        // At the closing brace, where a reader learns that the member is missing.
        return ctx.fail("missing field `" + std::string(f.key) + "`", span ? span->end - 1 : 0);
      }
      continue;
    }
    ctx.key = f.key;
    const std::size_t index = *position;
    if (!f.read(out, members[index].second, detail::child_span(span, index), ctx)) return false;
  }
  ctx.key = outer_key;
  return true;
}

// Reads the members of record `R` from the plain object text at `in` into
// `out`; false gives up (an unknown or repeated member, a missing required
// one, or any text TextReader does not take).
template <HasTable R>
bool read_object_text(TextReader& in, R& out) {
  if (!in.take('{') || !in.enter()) return false;
  const auto& fields = R::table().fields();
  if (fields.size() > 64) return false;
  std::uint64_t seen = 0;
  if (!in.take('}')) {
    // Members mostly come in table order: look at the next one first.
    std::size_t next = 0;
    for (;;) {
      std::string_view key;
      if (!in.plain_string(key) || !in.take(':')) return false;
      std::size_t index = fields.size();
      for (std::size_t n = 0; n < fields.size(); ++n) {
        const std::size_t i = (next + n) % fields.size();
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) return false;
      const std::uint64_t bit = std::uint64_t{1} << index;
      if ((seen & bit) != 0) return false;
      seen |= bit;
      if (fields[index].read_text == nullptr || !fields[index].read_text(out, in)) return false;
      next = index + 1;
      if (in.take(',')) continue;
      if (in.take('}')) break;
      return false;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::required && (seen & (std::uint64_t{1} << i)) == 0) return false;
  }
  in.leave();
  return true;
}

// The JSON object of `record`, members in table order.
template <HasTable R>
json::Object to_json(const R& record) {
  json::Object out;
  const auto& fields = R::table().fields();
  out.reserve(fields.size());
  for (const Field<R>& f : fields) f.write_to(record, f.key, f.write, out);
  return out;
}

// Appends the pretty text of `record` at nesting `level`: byte for byte what
// json::write_pretty makes of to_json(record), without building that value.
// A byte outside a well-formed UTF-8 sequence is written as U+FFFD and sets
// `replaced`.
template <HasTable R>
void write_text(const R& record, std::string& out, std::size_t level, bool& replaced) {
  out.push_back('{');
  bool any = false;
  for (const Field<R>& f : R::table().fields()) f.write_text(record, f.key, f.write, out, level, any, replaced);
  if (any) {
    out.push_back('\n');
    detail::indent(out, level);
  }
  out.push_back('}');
}

// Takes the text of `record` at nesting `level` from `in` when it stands
// there exactly as write_text() writes the record it reads as; `spans`, when
// given, collects the items of its array members.
template <HasTable R>
bool scan_object_text(TextReader& in, std::size_t level, ItemSpans* spans) {
  // A record with a key that needs escapes, never written as it stands, has
  // no member scans and is refused.
  if (level + 1 < detail::kCachedLeadLevels) return in.scan_record(detail::member_scans<R>(level + 1), level, spans);
  // Deeper, each member's own scan with its lead made here.
  if (!in.take_exact("{") || !in.enter()) return false;
  if (detail::member_scans<R>(0) == nullptr) return false;
  bool any = false;
  char buffer[detail::kKeyLeadMax];
  for (const Field<R>& f : R::table().fields()) {
    const std::string_view lead = detail::key_lead(f.key, true, level + 1, buffer);
    if (!f.scan_text(in, lead, f.presence, f.write, level, any, spans)) return false;
  }
  if (any && !(in.take_exact("\n") && in.take_indent(level))) return false;
  if (!in.take_exact("}")) return false;
  in.leave();
  return true;
}

// Whether `text` is exactly the file text of a record `R` as this program
// writes it: write_text() at level 0 and one line feed, so that writing what
// it reads as gives `text` again, byte for byte. `spans` collects the items
// of the record's array members (not of arrays nested deeper).
template <HasTable R>
bool scan_file_text(std::string_view text, ItemSpans& spans, std::size_t max_depth = json::ParseOptions{}.max_depth) {
  spans.arrays.clear();
  spans.items.clear();
  TextReader in(text, max_depth);
  return scan_object_text<R>(in, 0, &spans) && in.take_exact("\n") && in.position() == text.data() + text.size();
}

// Reads record `R` from `value`; errors carry no position.
template <HasTable R>
std::expected<R, json::ParseError> from_json(const json::Value& value) {
  ReadContext ctx;
  R out{};
  if (!read_object(value, nullptr, out, ctx)) return std::unexpected(std::move(ctx.error));
  return out;
}

// Reads `text` straight into `out` when the whole text is one plain record
// object as TextReader takes it; false (and `out` in any state) otherwise.
template <HasTable R>
bool read_plain(std::string_view text, R& out, std::size_t max_depth = json::ParseOptions{}.max_depth) {
  TextReader in(text, max_depth);
  return read_object_text(in, out) && in.at_end();
}

namespace detail {
// parse() without the direct read: the JSON value first, then the record.
template <HasTable R>
std::expected<R, json::ParseError> parse_general(std::string_view text, const json::ParseOptions& options);
}  // namespace detail

// Parses `text` as one JSON document holding record `R`; syntax and record
// errors alike carry their line and column.
template <HasTable R>
std::expected<R, json::ParseError> parse(std::string_view text, const json::ParseOptions& options = {}) {
  // The files this program writes are read straight into the record; any
  // text that reader does not take is read the general way.
  {
    R out{};
    if (read_plain(text, out, options.max_depth)) return out;
  }
  return detail::parse_general<R>(text, options);
}

namespace detail {

template <HasTable R>
std::expected<R, json::ParseError> parse_general(std::string_view text, const json::ParseOptions& options) {
  // Most texts hold the record without a repeated key anywhere: read them
  // without the positions, which only the messages need. Any failure, a
  // repeated key included, is read again with positions, so the result and
  // the message are those of the positioned read.
  {
    json::ParseOptions strict = options;
    strict.duplicates = json::DuplicateKeys::error;
    if (auto value = json::parse(text, strict)) {
      ReadContext ctx;
      R out{};
      if (read_object(*value, nullptr, out, ctx)) return out;
    }
  }
  json::Span span;
  auto value = json::parse(text, span, options);
  if (!value) return std::unexpected(std::move(value).error());
  ReadContext ctx{text, true, {}, {}};
  R out{};
  if (!read_object(*value, &span, out, ctx)) return std::unexpected(std::move(ctx.error));
  return out;
}

}  // namespace detail

// ---- Built-in codecs ------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool read(const json::Value& v, const json::Span* s, std::string& out, ReadContext& ctx) {
    const auto text = v.if_string();
    if (!text) return ctx.type_error(v, s, "a string");
    out = *text;
    return true;
  }
  static json::Value write(const std::string& value) { return json::Value(value); }
  static void write_text(const std::string& value, std::string& out, std::size_t, bool& replaced) {
    detail::write_string_text(value, out, replaced);
  }
  static bool read_text(TextReader& in, std::string& out) {
    std::string_view text;
    if (!in.plain_string(text)) return false;
    out.assign(text);
    return true;
  }
  // A plain string is written back as it stands.
  static bool scan_text(TextReader& in, std::size_t, bool not_default, ItemSpans*) {
    std::string_view text;
    if (!in.next_is('"') || !in.plain_string(text)) return false;
    return !not_default || !text.empty();
  }
};

template <>
struct Codec<bool> {
  static bool read(const json::Value& v, const json::Span* s, bool& out, ReadContext& ctx) {
    const bool* b = v.if_bool();
    if (b == nullptr) return ctx.type_error(v, s, "a boolean");
    out = *b;
    return true;
  }
  static json::Value write(bool value) { return json::Value(value); }
  static void write_text(bool value, std::string& out, std::size_t, bool&) { out += value ? "true" : "false"; }
  static bool read_text(TextReader& in, bool& out) {
    if (in.take_word("true")) {
      out = true;
      return true;
    }
    if (in.take_word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  static bool scan_text(TextReader& in, std::size_t, bool not_default, ItemSpans*) {
    if (in.take_exact("true")) return true;
    return in.take_exact("false") && !not_default;
  }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static bool read(const json::Value& v, const json::Span* s, T& out, ReadContext& ctx) {
    if (!v.is_number()) return ctx.type_error(v, s, "an integer");
    if constexpr (std::is_unsigned_v<T>) {
      const auto n = v.to_u64();
      if (!n || *n > std::numeric_limits<T>::max()) {
        return ctx.value_error(s, "expected a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max()));
      }
      out = static_cast<T>(*n);
    } else {
      const auto n = v.to_i64();
      if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
        return ctx.value_error(s, "expected a whole number from " + std::to_string(std::numeric_limits<T>::min()) +
                                      " to " + std::to_string(std::numeric_limits<T>::max()));
      }
      out = static_cast<T>(*n);
    }
    return true;
  }
  static json::Value write(T value) {
    if constexpr (std::is_unsigned_v<T>) {
      return json::Value(static_cast<unsigned long long>(value));
    } else {
      return json::Value(static_cast<long long>(value));
    }
  }
  static void write_text(T value, std::string& out, std::size_t, bool&) {
    if constexpr (std::is_unsigned_v<T>) {
      detail::write_number_text(static_cast<unsigned long long>(value), out);
    } else {
      detail::write_number_text(static_cast<long long>(value), out);
    }
  }
  static bool read_text(TextReader& in, T& out) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (!in.whole_number(magnitude, negative)) return false;
    if constexpr (std::is_unsigned_v<T>) {
      if (negative || magnitude > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(magnitude);
    } else {
      using U = std::make_unsigned_t<T>;
      if (negative) {
        if (magnitude == 0 || magnitude > static_cast<U>(std::numeric_limits<T>::max()) + 1u) return false;
        out = static_cast<T>(-static_cast<long long>(magnitude - 1) - 1);
      } else {
        if (magnitude > static_cast<U>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(magnitude);
      }
    }
    return true;
  }
  // Digits without a leading zero, in range, and a minus sign only before a
  // number below zero: the text the writer gives for the value.
  static bool scan_text(TextReader& in, std::size_t, bool not_default, ItemSpans*) {
    if (!in.next_is('-') && !in.next_is_digit()) return false;
    T value{};
    if (!read_text(in, value)) return false;
    return !not_default || value != T{};
  }
};

template <>
struct Codec<double> {
  static bool read(const json::Value& v, const json::Span* s, double& out, ReadContext& ctx) {
    if (!v.is_number()) return ctx.type_error(v, s, "a number");
    const auto n = v.to_f64();
    if (!n) return ctx.value_error(s, "expected a finite number");
    out = *n;
    return true;
  }
  static json::Value write(double value) { return json::Value(value); }
};

template <>
struct Codec<json::Value> {
  static bool read(const json::Value& v, const json::Span*, json::Value& out, ReadContext&) {
    out = v;
    return true;
  }
  static json::Value write(const json::Value& value) { return value; }
  static void write_text(const json::Value& value, std::string& out, std::size_t level, bool& replaced) {
    json::write_pretty_at(value, out, level, replaced);
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool read(const json::Value& v, const json::Span* s, std::optional<T>& out, ReadContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, s, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
  static json::Value write(const std::optional<T>& value) {
    if (!value) return json::Value(nullptr);
    return Codec<T>::write(*value);
  }
  static void write_text(const std::optional<T>& value, std::string& out, std::size_t level, bool& replaced) {
    if (!value) {
      out += "null";
      return;
    }
    detail::write_value_text<T>(*value, out, level, replaced);
  }
  static bool read_text(TextReader& in, std::optional<T>& out) requires detail::ReadsText<T> {
    if (in.take_word("null")) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read_text(in, inner)) return false;
    out = std::move(inner);
    return true;
  }
  // An absent value is "null", unless the member leaves out its default
  // (absent); a present one is its own text, whatever its value.
  static bool scan_text(TextReader& in, std::size_t level, bool not_default,
                        ItemSpans* spans) requires detail::ScansText<T> {
    if (in.next_is('n')) return !not_default && in.take_exact("null");
    return Codec<T>::scan_text(in, level, false, spans);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool read(const json::Value& v, const json::Span* s, std::vector<T>& out, ReadContext& ctx) {
    const json::Array* items = v.if_array();
    if (items == nullptr) return ctx.type_error(v, s, "an array");
    out.clear();
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      T item{};
      if (!Codec<T>::read((*items)[i], detail::child_span(s, i), item, ctx)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  static json::Value write(const std::vector<T>& value) {
    json::Array out;
    out.reserve(value.size());
    for (const T& item : value) out.push_back(Codec<T>::write(item));
    return json::Value(std::move(out));
  }
  static void write_text(const std::vector<T>& value, std::string& out, std::size_t level, bool& replaced) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      detail::indent(out, level + 1);
      detail::write_value_text<T>(value[i], out, level + 1, replaced);
      if (i + 1 < value.size()) out.push_back(',');
      out.push_back('\n');
    }
    detail::indent(out, level);
    out.push_back(']');
  }
  static bool read_text(TextReader& in, std::vector<T>& out) requires detail::ReadsText<T> {
    if (!in.take('[') || !in.enter()) return false;
    out.clear();
    if (!in.take(']')) {
      for (;;) {
        T item{};
        if (!Codec<T>::read_text(in, item)) return false;
        out.push_back(std::move(item));
        if (in.take(',')) continue;
        if (in.take(']')) break;
        return false;
      }
    }
    in.leave();
    return true;
  }
  // "[]", or each item on a line of its own at the next level; `spans`
  // collects the items and the whole array.
  static bool scan_text(TextReader& in, std::size_t level, bool not_default,
                        ItemSpans* spans) requires detail::ScansText<T> {
    // An array of records whose members have their scans made: in one go.
    if constexpr (HasTable<T>) {
      if (level + 2 < detail::kCachedLeadLevels) {
        return in.scan_records(detail::member_scans<T>(level + 2), level, not_default, spans);
      }
    }
    const char* open = in.position();
    if (in.take_exact("[]")) {
      if (spans != nullptr) spans->arrays.emplace_back(open, 2);
      return !not_default;
    }
    if (!in.take_exact("[\n") || !in.enter()) return false;
    for (;;) {
      if (!in.take_indent(level + 1)) return false;
      const char* begin = in.position();
      if (!Codec<T>::scan_text(in, level + 1, false, nullptr)) return false;
      if (spans != nullptr) spans->items.emplace_back(begin, static_cast<std::size_t>(in.position() - begin));
      if (in.take_exact(",\n")) continue;
      if (!in.take_exact("\n")) return false;
      break;
    }
    if (!in.take_indent(level) || !in.take_exact("]")) return false;
    if (spans != nullptr) spans->arrays.emplace_back(open, static_cast<std::size_t>(in.position() - open));
    in.leave();
    return true;
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static bool read(const json::Value& v, const json::Span* s, std::map<std::string, T>& out, ReadContext& ctx) {
    const json::Object* object = v.if_object();
    if (object == nullptr) return ctx.type_error(v, s, "an object");
    out.clear();
    const auto& members = object->members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      T item{};
      if (!Codec<T>::read(members[i].second, detail::child_span(s, i), item, ctx)) return false;
      out.insert_or_assign(std::string(members[i].first.view()), std::move(item));
    }
    return true;
  }
  static json::Value write(const std::map<std::string, T>& value) {
    json::Object out;
    out.reserve(value.size());
    for (const auto& [key, item] : value) out.push_back(key, Codec<T>::write(item));
    return json::Value(std::move(out));
  }
  static void write_text(const std::map<std::string, T>& value, std::string& out, std::size_t level, bool& replaced) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [key, item] : value) {
      detail::indent(out, level + 1);
      detail::write_string_text(key, out, replaced);
      out += ": ";
      detail::write_value_text<T>(item, out, level + 1, replaced);
      if (++i < value.size()) out.push_back(',');
      out.push_back('\n');
    }
    detail::indent(out, level);
    out.push_back('}');
  }
};

template <NamedEnum E>
struct Codec<E> {
  static bool read(const json::Value& v, const json::Span* s, E& out, ReadContext& ctx) {
    const auto text = v.if_string();
    if (!text) return ctx.type_error(v, s, "a string");
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return ctx.value_error(s, "unknown variant `" + std::string(*text) + "`");
  }
  static json::Value write(E value) { return json::Value(EnumNames<E>::names[static_cast<std::size_t>(value)]); }
  static void write_text(E value, std::string& out, std::size_t, bool& replaced) {
    detail::write_string_text(EnumNames<E>::names[static_cast<std::size_t>(value)], out, replaced);
  }
  static bool read_text(TextReader& in, E& out) {
    std::string_view text;
    if (!in.plain_string(text)) return false;
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  static bool scan_text(TextReader& in, std::size_t, bool not_default, ItemSpans*) {
    E value{};
    if (!in.next_is('"') || !read_text(in, value)) return false;
    return !not_default || value != E{};
  }
};

template <HasTable R>
struct Codec<R> {
  static bool read(const json::Value& v, const json::Span* s, R& out, ReadContext& ctx) {
    return read_object(v, s, out, ctx);
  }
  static json::Value write(const R& value) { return json::Value(to_json(value)); }
  static void write_text(const R& value, std::string& out, std::size_t level, bool& replaced) {
    record::write_text(value, out, level, replaced);
  }
  static bool read_text(TextReader& in, R& out) { return read_object_text(in, out); }
  // A nested record left out when default is not told from its text: given up.
  static bool scan_text(TextReader& in, std::size_t level, bool not_default, ItemSpans*) {
    return !not_default && scan_object_text<R>(in, level, nullptr);
  }
};

// The text of enumeration value `value`.
template <NamedEnum E>
std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The enumeration value named `name`, when there is one.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace qm::record
