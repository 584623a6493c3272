// In-place editing of JSON text by byte ranges.
#include "core/clients/edit/json_editor.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

namespace {

constexpr std::string_view kUnterminatedString = "unterminated JSON string";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t skip_ws(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  return pos;
}

// The offset just after the string whose opening quotation mark is at `open`.
// A reverse solidus makes the byte after it ordinary, so a quotation mark ends
// the string exactly when an even number of reverse solidi precede it.
JsonEditResult<std::size_t> skip_string(std::string_view text, std::size_t open) {
  std::size_t from = open + 1;
  for (;;) {
    if (from >= text.size()) return std::unexpected(std::string(kUnterminatedString));
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (hit == nullptr) return std::unexpected(std::string(kUnterminatedString));
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t backslashes = 0;
    for (std::size_t i = quote; i > open + 1 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Bytes that matter while skipping over the inside of an object or array:
// the delimiters, and the quotation mark and reverse solidus of strings.
constexpr std::array<bool, 256> kContainerBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\"{}[]\\")) t[c] = true;
  return t;
}();

// Where a skip over the inside of an object or array stands.
enum class ScanStep : std::uint8_t { more, closed, mismatched };

// The state of a skip over an object or array: the open delimiters, and
// whether the bytes are inside a string. Fed the bytes of `kContainerBytes`
// in text order; the others change nothing.
struct ContainerScan {
  std::string stack;
  bool in_string = false;
  // The offset of a byte that a reverse solidus made ordinary.
  std::size_t escaped = std::string_view::npos;

  ScanStep at(unsigned char c, std::size_t pos) {
    if (in_string) {
      if (pos == escaped) return ScanStep::more;
      if (c == '\\') {
        escaped = pos + 1;
      } else if (c == '"') {
        in_string = false;
      }
      return ScanStep::more;
    }
    switch (c) {
      case '"':
        in_string = true;
        return ScanStep::more;
      case '{':
      case '[':
        stack.push_back(static_cast<char>(c));
        return ScanStep::more;
      case '}':
      case ']': {
        const char want = c == '}' ? '{' : '[';
        if (stack.back() != want) return ScanStep::mismatched;
        stack.pop_back();
        return stack.empty() ? ScanStep::closed : ScanStep::more;
      }
      default:  // a reverse solidus outside a string
        return ScanStep::more;
    }
  }
};

// Skips the object or array that opens at `open` one byte at a time: the
// plain form, for texts with a reverse solidus outside any string.
JsonEditResult<std::size_t> skip_container_bytewise(std::string_view text, std::size_t open) {
  ContainerScan scan;
  scan.stack.push_back(text[open]);
  for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!kContainerBytes[c]) continue;
    switch (scan.at(c, pos)) {
      case ScanStep::more:
        continue;
      case ScanStep::closed:
        return pos + 1;
      case ScanStep::mismatched:
        return std::unexpected(std::string("mismatched JSON delimiter"));
    }
  }
  if (scan.in_string) return std::unexpected(std::string(kUnterminatedString));
  return std::unexpected(std::string("unterminated JSON value"));
}

// The bytes of a 64-byte block that are quotation marks, reverse solidi,
// opening delimiters ("{", "[") and closing ones ("}", "]"), one bit each.
struct BlockBits {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;
  std::uint64_t close = 0;
};

BlockBits block_bits(const char* block) {
  BlockBits bits;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i reverse_solidus = _mm_set1_epi8('\\');
  // "[" and "]" are "{" and "}" without bit 5 (0x20), and no other byte
  // becomes "{" or "}" when given that bit.
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open_brace = _mm_set1_epi8('{');
  const __m128i close_brace = _mm_set1_epi8('}');
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    const __m128i folded = _mm_or_si128(chunk, bit5);
    const auto mask = [](__m128i hits) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)));
    };
    const int shift = 16 * part;
    bits.quote |= mask(_mm_cmpeq_epi8(chunk, quote)) << shift;
    bits.backslash |= mask(_mm_cmpeq_epi8(chunk, reverse_solidus)) << shift;
    bits.open |= mask(_mm_cmpeq_epi8(folded, open_brace)) << shift;
    bits.close |= mask(_mm_cmpeq_epi8(folded, close_brace)) << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (block[i]) {
      case '"':
        bits.quote |= bit;
        break;
      case '\\':
        bits.backslash |= bit;
        break;
      case '{':
      case '[':
        bits.open |= bit;
        break;
      case '}':
      case ']':
        bits.close |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return bits;
}

// The bytes of a block that a reverse solidus makes ordinary, when every
// reverse solidus escapes the byte after it unless it is escaped itself.
// `carry` is 1 when the first byte of the block is escaped, and becomes
// whether the first byte of the next one is. A run of reverse solidi
// escapes the byte after it when the run is odd: a run that starts on an
// even bit then ends on an odd one, and one that starts on an odd bit ends
// on an even one, which adding the run's start to the run tells apart.
std::uint64_t escaped_bits(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t follows_escape = (backslash << 1) | carry;
  const std::uint64_t odd_starts = backslash & ~kEvenBits & ~follows_escape;
  std::uint64_t even_starts_end = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_starts_end) ? 1 : 0;
  return (kEvenBits ^ (even_starts_end << 1)) & follows_escape;
}

// Each bit set when an odd number of the bits up to and including it are:
// for the quotation marks of a block, the bytes inside strings.
std::uint64_t prefix_xor(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

// Skips the object or array that opens at `open`. Large files are mostly
// string contents, white space, names and numbers, so the text is read in
// blocks of 64 bytes: which bytes are inside strings is worked out for the
// whole block at once, and only the delimiters outside strings are looked at
// one by one.
JsonEditResult<std::size_t> skip_container(std::string_view text, std::size_t open) {
  // The kinds of the open delimiters, innermost last: bit 5 of the
  // delimiter, which is set for "{" and "}" and clear for "[" and "]". The
  // loop over the delimiters has no branch that depends on which comes
  // next, as large files have hundreds of thousands of them in no order a
  // processor could guess.
  std::string kinds(64, '\0');
  kinds[0] = static_cast<char>(text[open] & 0x20);
  std::size_t depth = 1;
  std::uint64_t escape_carry = 0;
  std::uint64_t in_string = 0;  // all ones when a string runs on into the next block
  const std::size_t n = text.size();
  for (std::size_t base = open + 1; base < n; base += 64) {
    BlockBits bits;
    if (n - base >= 64) {
      // The work on a block leaves the processor's own look-ahead too little
      // to keep the reads of a large file ahead of it.
      __builtin_prefetch(text.data() + base + 2048);
      bits = block_bits(text.data() + base);
    } else {
      std::array<char, 64> last{};
      std::memcpy(last.data(), text.data() + base, n - base);
      bits = block_bits(last.data());
    }
    const std::uint64_t escaped = escaped_bits(bits.backslash, escape_carry);
    const std::uint64_t strings = prefix_xor(bits.quote & ~escaped) ^ in_string;
    in_string = (strings >> 63) != 0 ? ~std::uint64_t{0} : 0;
    // Outside a string a reverse solidus escapes nothing, which the block
    // rule does not know: such a text (never valid JSON) is read byte by byte.
    if ((bits.backslash & ~strings) != 0) return skip_container_bytewise(text, open);
    const std::uint64_t opening = bits.open & ~strings;
    std::uint64_t delimiters = (bits.open | bits.close) & ~strings;
    // Room for every delimiter of the block to open a level.
    if (kinds.size() < depth + 65) kinds.resize(2 * kinds.size() + 64);
    for (; delimiters != 0; delimiters &= delimiters - 1) {
      const auto index = static_cast<unsigned>(__builtin_ctzll(delimiters));
      const std::size_t at = base + index;
      const auto kind = static_cast<char>(text[at] & 0x20);
      const bool opens = ((opening >> index) & 1) != 0;
      // An opening delimiter is written one above the innermost level and a
      // closing one is compared with it; both happen, and `opens` picks.
      const bool mismatched = !opens && kinds[depth - 1] != kind;
      kinds[depth] = kind;
      depth = opens ? depth + 1 : depth - 1;
      if (mismatched) return std::unexpected(std::string("mismatched JSON delimiter"));
      if (depth == 0) return at + 1;
    }
  }
  if (in_string != 0) return std::unexpected(std::string(kUnterminatedString));
  return std::unexpected(std::string("unterminated JSON value"));
}

// The decoded key of the string literal `literal`.
JsonEditResult<std::string> decode_key(std::string_view literal) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  bool plain = true;
  for (const char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c < 0x20 || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(inner);
  auto decoded = json::parse_string_literal(literal, kClientJsonParseOptions);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// Reads the key of the member whose quote opens at `pos` into `member`, and
// where its value starts, after the colon and any space.
JsonEditResult<void> read_member_key(std::string_view text, std::size_t pos, JsonMember& member) {
  if (pos >= text.size() || text[pos] != '"') return std::unexpected(std::string("object key is not a string"));
  member.key_start = pos;
  auto key_end = skip_string(text, pos);
  if (!key_end) return std::unexpected(std::move(key_end).error());
  auto key = decode_key(text.substr(pos, *key_end - pos));
  if (!key) return std::unexpected(std::move(key).error());
  member.key = std::move(*key);
  pos = skip_ws(text, *key_end);
  if (pos >= text.size() || text[pos] != ':') return std::unexpected(std::string("object key has no value"));
  member.value_start = skip_ws(text, pos + 1);
  return {};
}

// The member of `members` named `name`, the last one when there are several.
const JsonMember* last_named(const std::vector<JsonMember>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == name) return &*it;
  }
  return nullptr;
}

}  // namespace

JsonEditResult<std::size_t> scan_json_value(std::string_view text, std::size_t start) {
  if (start >= text.size()) return std::unexpected(std::string("missing JSON value"));
  const char c = text[start];
  if (c == '"') return skip_string(text, start);
  if (c == '{' || c == '[') return skip_container(text, start);
  std::size_t pos = start;
  while (pos < text.size()) {
    const char b = text[pos];
    if (is_ws(b) || b == ',' || b == '}' || b == ']') break;
    ++pos;
  }
  return pos;
}

JsonEditResult<std::vector<JsonMember>> scan_json_members(std::string_view text, JsonSpan object) {
  std::vector<JsonMember> members;
  const std::size_t close = object.end - 1;
  std::size_t pos = skip_ws(text, object.open + 1);
  if (pos >= close) return members;
  for (;;) {
    JsonMember member;
    if (auto read = read_member_key(text, pos, member); !read) return std::unexpected(std::move(read).error());
    auto value_end = scan_json_value(text, member.value_start);
    if (!value_end) return std::unexpected(std::move(value_end).error());
    member.value_end = *value_end;
    members.push_back(std::move(member));
    pos = skip_ws(text, *value_end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_ws(text, pos + 1);
      if (pos < close) continue;
      if (pos == close) return members;  // a trailing comma before the brace
      return std::unexpected(std::string("invalid object delimiter"));
    }
    if (pos == close && text[pos] == '}') return members;
    return std::unexpected(std::string("invalid object delimiter"));
  }
}

JsonEditResult<std::optional<JsonMemberSpan>> find_json_member(std::string_view text, JsonSpan object,
                                                               std::string_view name) {
  auto members = scan_json_members(text, object);
  if (!members) return std::unexpected(std::move(members).error());
  const JsonMember* found = last_named(*members, name);
  if (found == nullptr) return std::optional<JsonMemberSpan>();
  return std::optional(JsonMemberSpan{found->key_start, found->value_start, found->value_end});
}

JsonEditResult<void> set_json_member(std::string& text, JsonSpan object, std::string_view name,
                                     std::string_view value) {
  auto members = scan_json_members(text, object);
  if (!members) return std::unexpected(std::move(members).error());
  if (const JsonMember* found = last_named(*members, name)) {
    text.replace(found->value_start, found->value_end - found->value_start, value);
    return {};
  }
  auto literal = json_string_literal(name);
  if (!literal) return std::unexpected(std::move(literal).error());
  std::string inserted;
  inserted.reserve(literal->size() + value.size() + 2);
  if (!members->empty()) inserted.push_back(',');
  inserted += *literal;
  inserted.push_back(':');
  inserted += value;
  const std::size_t at = members->empty() ? object.end - 1 : members->back().value_end;
  text.insert(at, inserted);
  return {};
}

JsonEditResult<bool> remove_json_member(std::string& text, JsonSpan object, std::string_view name) {
  auto members = scan_json_members(text, object);
  if (!members) return std::unexpected(std::move(members).error());
  const auto& list = *members;
  std::size_t index = list.size();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].key == name) {
      index = i;
      break;
    }
  }
  if (index == list.size()) return false;
  std::size_t from = 0;
  std::size_t to = 0;
  if (index + 1 < list.size()) {
    from = list[index].key_start;
    to = list[index + 1].key_start;
  } else if (index > 0) {
    from = list[index - 1].value_end;
    to = list[index].value_end;
  } else {
    from = list[index].key_start;
    to = list[index].value_end;
  }
  text.erase(from, to - from);
  return true;
}

JsonEditResult<JsonSpan> locate_json_object(std::string_view text, std::span<const std::string> key_path) {
  const std::size_t open = skip_ws(text, 0);
  if (open >= text.size() || text[open] != '{') return std::unexpected(std::string("root is not an object"));
  auto end = scan_json_value(text, open);
  if (!end) return std::unexpected(std::move(end).error());
  JsonSpan current{open, *end};
  for (const std::string& name : key_path) {
    auto member = find_json_member(text, current, name);
    if (!member) return std::unexpected(std::move(member).error());
    if (!*member || text[(*member)->value_start] != '{') {
      return std::unexpected(fmt::format("MCP entry path component '{}' does not exist", name));
    }
    current = JsonSpan{(*member)->value_start, (*member)->value_end};
  }
  return current;
}

namespace {

// The root object of a text that has passed the strict check, found without
// a pass over it: such a text is one value between white space, so the root
// ends at its last byte that is not white space. Nothing when the root is not
// an object.
JsonEditResult<std::optional<JsonSpan>> checked_root_object(std::string_view text) {
  const std::size_t open = skip_ws(text, 0);
  if (open >= text.size() || text[open] != '{') return std::optional<JsonSpan>();
  std::size_t last = text.size();
  while (last > open && is_ws(text[last - 1])) --last;
  if (last > open + 1 && text[last - 1] == '}') return std::optional<JsonSpan>(JsonSpan{open, last});
  auto end = scan_json_value(text, open);
  if (!end) return std::unexpected(std::move(end).error());
  return std::optional<JsonSpan>(JsonSpan{open, *end});
}

// Follows `rest` of a key path from the object `current`.
JsonEditResult<std::optional<JsonSpan>> follow_key_path(std::string_view text, JsonSpan current,
                                                        std::span<const std::string> rest) {
  for (const std::string& name : rest) {
    auto member = find_json_member(text, current, name);
    if (!member) return std::unexpected(std::move(member).error());
    if (!*member || text[(*member)->value_start] != '{') return std::optional<JsonSpan>();
    current = JsonSpan{(*member)->value_start, (*member)->value_end};
  }
  return std::optional<JsonSpan>(current);
}

// Walks the members of the object that opens at `open` in checked text,
// noting the last member named `name`; the offset just after the object.
JsonEditResult<std::size_t> walk_object_for(std::string_view text, std::size_t open, std::string_view name,
                                            std::optional<JsonMemberSpan>& found) {
  std::size_t pos = skip_ws(text, open + 1);
  if (pos < text.size() && text[pos] == '}') return pos + 1;
  for (;;) {
    if (pos >= text.size() || text[pos] != '"') return std::unexpected(std::string("object key is not a string"));
    const std::size_t key_start = pos;
    auto key_end = skip_string(text, pos);
    if (!key_end) return std::unexpected(std::move(key_end).error());
    const std::string_view literal = text.substr(pos, *key_end - pos);
    pos = skip_ws(text, *key_end);
    if (pos >= text.size() || text[pos] != ':') return std::unexpected(std::string("object key has no value"));
    const std::size_t value_start = skip_ws(text, pos + 1);
    auto value_end = scan_json_value(text, value_start);
    if (!value_end) return std::unexpected(std::move(value_end).error());
    // Most keys are not the one wanted: a plain key is compared as written.
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    const bool plain = inner.find('\\') == std::string_view::npos;
    bool named = plain && inner == name;
    if (!plain) {
      auto key = decode_key(literal);
      if (!key) return std::unexpected(std::move(key).error());
      named = *key == name;
    }
    if (named) found = JsonMemberSpan{key_start, value_start, *value_end};
    pos = skip_ws(text, *value_end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_ws(text, pos + 1);
      continue;
    }
    if (pos < text.size() && text[pos] == '}') return pos + 1;
    return std::unexpected(std::string("invalid object delimiter"));
  }
}

}  // namespace

JsonEditResult<std::optional<JsonSpan>> find_json_object(std::string_view text, std::span<const std::string> key_path) {
  auto root = checked_root_object(text);
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return std::optional<JsonSpan>();
  JsonSpan current = **root;
  for (const std::string& name : key_path) {
    auto member = find_json_member(text, current, name);
    if (!member) return std::unexpected(std::move(member).error());
    if (!*member || text[(*member)->value_start] != '{') return std::optional<JsonSpan>();
    current = JsonSpan{(*member)->value_start, (*member)->value_end};
  }
  return std::optional<JsonSpan>(current);
}

JsonEditResult<std::vector<JsonMember>> scan_json_members_kept(std::string_view text, JsonSpan object) {
  auto members = scan_json_members(text, object);
  if (!members) return std::unexpected(std::move(members).error());
  std::vector<JsonMember> kept;
  kept.reserve(members->size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members->size());
  // The index views the keys inside `kept`, whose storage never moves: it
  // was reserved for every member.
  for (JsonMember& member : *members) {
    if (const auto at = index.find(member.key); at != index.end()) {
      kept[at->second].value_start = member.value_start;
      kept[at->second].value_end = member.value_end;
      continue;
    }
    kept.push_back(std::move(member));
    index.emplace(kept.back().key, kept.size() - 1);
  }
  return kept;
}

JsonEditResult<std::vector<std::optional<JsonSpan>>> find_json_objects(
    std::string_view text, std::span<const std::vector<std::string>> key_paths) {
  std::vector<std::optional<JsonSpan>> out(key_paths.size());
  auto root = checked_root_object(text);
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return out;
  bool needs_members = false;
  for (const auto& path : key_paths) needs_members = needs_members || !path.empty();
  std::vector<JsonMember> members;
  if (needs_members) {
    auto listed = scan_json_members(text, **root);
    if (!listed) return std::unexpected(std::move(listed).error());
    members = std::move(*listed);
  }
  for (std::size_t i = 0; i < key_paths.size(); ++i) {
    const std::vector<std::string>& path = key_paths[i];
    if (path.empty()) {
      out[i] = **root;
      continue;
    }
    const JsonMember* first = last_named(members, path.front());
    if (first == nullptr || text[first->value_start] != '{') continue;
    auto found = follow_key_path(text, JsonSpan{first->value_start, first->value_end}, std::span(path).subspan(1));
    if (!found) return std::unexpected(std::move(found).error());
    out[i] = *found;
  }
  return out;
}

namespace {

// Walks the members of the object that opens at `open`, each with its
// value's member `inner` as `find_json_member` finds it, into `members` in
// text order; the offset just after the object.
JsonEditResult<std::size_t> walk_members_with_inner(std::string_view text, std::size_t open, std::string_view inner,
                                                    std::vector<JsonMemberWithInner>& members) {
  std::size_t pos = skip_ws(text, open + 1);
  if (pos < text.size() && text[pos] == '}') return pos + 1;
  for (;;) {
    JsonMemberWithInner entry;
    if (auto read = read_member_key(text, pos, entry.member); !read) return std::unexpected(std::move(read).error());
    // An object value is walked member by member, which also finds its end.
    auto value_end = entry.member.value_start < text.size() && text[entry.member.value_start] == '{'
                         ? walk_object_for(text, entry.member.value_start, inner, entry.inner)
                         : scan_json_value(text, entry.member.value_start);
    if (!value_end) return std::unexpected(std::move(value_end).error());
    entry.member.value_end = *value_end;
    members.push_back(std::move(entry));
    pos = skip_ws(text, *value_end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_ws(text, pos + 1);
      // A trailing comma before the brace.
      if (pos < text.size() && text[pos] == '}') return pos + 1;
      continue;
    }
    if (pos < text.size() && text[pos] == '}') return pos + 1;
    return std::unexpected(std::string("invalid object delimiter"));
  }
}

// `members` made as the strict reader keeps them: the first place of a name,
// its last value. In place: the list of a large object's members is hundreds
// of kilobytes, which a copy would take in memory not touched before.
void keep_members_with_inner(std::vector<JsonMemberWithInner>& members) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size());
  // The index views the keys of the members kept, which stay where they are
  // once kept: only the places after them are written later.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (const auto at = index.find(members[i].member.key); at != index.end()) {
      JsonMemberWithInner& first = members[at->second];
      first.member.value_start = members[i].member.value_start;
      first.member.value_end = members[i].member.value_end;
      first.inner = members[i].inner;
      continue;
    }
    if (kept != i) members[kept] = std::move(members[i]);
    index.emplace(members[kept].member.key, kept);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace

JsonEditResult<std::vector<JsonMemberWithInner>> scan_json_members_kept_with_inner(std::string_view text,
                                                                                   JsonSpan object,
                                                                                   std::string_view inner) {
  std::vector<JsonMemberWithInner> members;
  auto end = walk_members_with_inner(text, object.open, inner, members);
  if (!end) return std::unexpected(std::move(end).error());
  if (*end != object.end) return std::unexpected(std::string("invalid object delimiter"));
  keep_members_with_inner(members);
  return members;
}

JsonEditResult<JsonObjectsWithMembers> find_json_objects_with_members(
    std::string_view text, std::span<const std::vector<std::string>> key_paths, std::string_view outer,
    std::string_view inner) {
  JsonObjectsWithMembers out;
  out.objects.resize(key_paths.size());
  auto root = checked_root_object(text);
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return out;
  // The root's members, as `scan_json_members` lists them; the value of a
  // member named `outer` that is an object is walked member by member
  // rather than skipped, which also finds its end.
  std::vector<JsonMember> members;
  std::vector<JsonMemberWithInner> outer_members;
  std::size_t outer_at = 0;  // the value the members walked last belong to
  const std::size_t close = (*root)->end - 1;
  std::size_t pos = skip_ws(text, (*root)->open + 1);
  while (pos < close) {
    JsonMember member;
    if (auto read = read_member_key(text, pos, member); !read) return std::unexpected(std::move(read).error());
    JsonEditResult<std::size_t> value_end;
    if (member.key == outer && member.value_start < text.size() && text[member.value_start] == '{') {
      outer_members.clear();
      value_end = walk_members_with_inner(text, member.value_start, inner, outer_members);
      outer_at = member.value_start;
    } else {
      value_end = scan_json_value(text, member.value_start);
    }
    if (!value_end) return std::unexpected(std::move(value_end).error());
    member.value_end = *value_end;
    members.push_back(std::move(member));
    pos = skip_ws(text, *value_end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_ws(text, pos + 1);
      if (pos < close) continue;
      if (pos == close) break;  // a trailing comma before the brace
      return std::unexpected(std::string("invalid object delimiter"));
    }
    if (pos == close && text[pos] == '}') break;
    return std::unexpected(std::string("invalid object delimiter"));
  }
  for (std::size_t i = 0; i < key_paths.size(); ++i) {
    const std::vector<std::string>& path = key_paths[i];
    if (path.empty()) {
      out.objects[i] = **root;
      continue;
    }
    const JsonMember* first = last_named(members, path.front());
    if (first == nullptr || text[first->value_start] != '{') continue;
    auto found = follow_key_path(text, JsonSpan{first->value_start, first->value_end}, std::span(path).subspan(1));
    if (!found) return std::unexpected(std::move(found).error());
    out.objects[i] = *found;
  }
  // Only the last member of the name counts, when its value is an object.
  if (const JsonMember* last = last_named(members, outer);
      last != nullptr && text[last->value_start] == '{' && last->value_start == outer_at) {
    out.outer = JsonSpan{last->value_start, last->value_end};
    keep_members_with_inner(outer_members);
    out.outer_members = std::move(outer_members);
  }
  return out;
}

ClientConfigResult<std::optional<json::Value>> read_json_object(std::string_view path, std::string_view text,
                                                                std::span<const std::string> key_path) {
  return read_json_object(path, text, key_path, false);
}

ClientConfigResult<std::optional<json::Value>> read_json_object(std::string_view path, std::string_view text,
                                                                std::span<const std::string> key_path,
                                                                bool text_checked) {
  if (!text_checked) {
    if (auto checked = json::validate(text, kClientJsonParseOptions); !checked)
      return std::unexpected(json_config_error(path, text, checked.error()));
  }
  auto span = find_json_object(text, key_path);
  if (!span) return std::unexpected(invalid_config_error(path, span.error()));
  if (!*span) return std::optional<json::Value>();
  auto value = json::parse(text.substr((*span)->open, (*span)->end - (*span)->open), kClientJsonParseOptions);
  if (!value) return std::unexpected(json_config_error(path, text, value.error()));
  return std::optional<json::Value>(std::move(*value));
}

JsonEditResult<std::string> render_json_object(std::span<const JsonMemberText> members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    auto literal = json_string_literal(members[i].name);
    if (!literal) return std::unexpected(std::move(literal).error());
    out += *literal;
    out.push_back(':');
    out += members[i].value;
  }
  out.push_back('}');
  return out;
}

JsonEditResult<std::string> json_string_literal(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  return json::quote(text);
}

std::string normalize_newlines(std::string_view text, std::string_view newline) {
  const bool crlf = newline == "\r\n";
  std::string out;
  out.reserve(text.size() + (crlf ? text.size() / 32 : 0));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c != '\n') {
      out.push_back(c);
      continue;
    }
    if (crlf) out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

ClientConfigError json_config_error(std::string_view path, std::string_view text, const json::ParseError& error) {
  if (text.starts_with("\xEF\xBB\xBF")) return invalid_config_error(path, "the file starts with a byte order mark");
  return invalid_config_error(path, error.to_string());
}

}  // namespace qm
