// In-place editing of JSON text by byte ranges.
#include "core/clients/edit/json_editor.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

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

// Bytes that matter while skipping over the inside of an object or array.
constexpr std::array<bool, 256> kContainerBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\"{}[]")) t[c] = true;
  return t;
}();

JsonEditResult<std::size_t> skip_container(std::string_view text, std::size_t open) {
  std::string stack(1, text[open]);
  std::size_t pos = open + 1;
  const std::size_t n = text.size();
  while (pos < n) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!kContainerBytes[c]) {
      ++pos;
      continue;
    }
    switch (c) {
      case '"': {
        auto end = skip_string(text, pos);
        if (!end) return end;
        pos = *end;
        continue;
      }
      case '{':
      case '[':
        stack.push_back(static_cast<char>(c));
        break;
      default: {
        const char want = c == '}' ? '{' : '[';
        if (stack.back() != want) return std::unexpected(std::string("mismatched JSON delimiter"));
        stack.pop_back();
        if (stack.empty()) return pos + 1;
      }
    }
    ++pos;
  }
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
    if (pos >= text.size() || text[pos] != '"') return std::unexpected(std::string("object key is not a string"));
    JsonMember member;
    member.key_start = pos;
    auto key_end = skip_string(text, pos);
    if (!key_end) return std::unexpected(std::move(key_end).error());
    auto key = decode_key(text.substr(pos, *key_end - pos));
    if (!key) return std::unexpected(std::move(key).error());
    member.key = std::move(*key);
    pos = skip_ws(text, *key_end);
    if (pos >= text.size() || text[pos] != ':') return std::unexpected(std::string("object key has no value"));
    member.value_start = skip_ws(text, pos + 1);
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

ClientConfigError json_config_error(std::string_view path, const json::ParseError& error) {
  return invalid_config_error(path, error.to_string());
}

}  // namespace qm
