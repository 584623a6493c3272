/*
 * Parses a small Fluent-style message resource into trees of nodes and formats them with named
 * arguments. Text goes through a single-pass recursive parser, where a pattern calls for its
 * placeables and a select expression calls back for the pattern of each variant. The finished
 * trees are shared as const and kept by identifier, and formatting walks them without changing
 * them. The process-wide bundle is built on the first lookup, and a failed lookup yields no text,
 * so the caller can use its own wording.
 */
#include "desktop/presentation/messages.hpp"

#include <fmt/format.h>

namespace qm::tray {

// One element of a pattern: literal text, a variable, a literal value, or a
// select expression over a variable with its variants.
struct MessageBundle::Node {
  // The kind decides which of the fields below carry data: variable and select keep the variable
  // name in value, and only select fills variants.
  enum class Kind { text, variable, literal, select };
  struct Variant {
    std::string key;
    bool is_default = false;
    std::vector<Node> pattern;
  };
  Kind kind = Kind::text;
  std::string value;  // the text, the variable name or the literal
  std::vector<Variant> variants;
  // Filled only in the root node of a message, which keeps the default kind and an empty value.
  // Formatting starts from this list and never passes the root itself to element().
  std::vector<Node> pattern;  // a message's value: its elements
};

namespace {

using Node = MessageBundle::Node;

// Recursive descent over one text with a single cursor, m_pos, that only moves forward. Each
// method starts at the cursor and leaves it behind what it consumed. The parser holds only a view,
// so the text must outlive it, while the nodes it builds own their strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  std::expected<void, std::string> resource(std::vector<std::pair<std::string, std::shared_ptr<const Node>>>& out) {
    while (true) {
      // This stops at the start of a line, not at its first letter, so a message identifier has to
      // stand in the first column. An indented line here fails as a missing identifier.
      skip_blank_lines();
      if (at_end()) return {};
      auto id = identifier();
      if (!id) return fail("expected a message identifier");
      skip_inline_blank();
      if (!eat('=')) return fail("expected \"=\" after " + *id);
      skip_inline_blank();
      auto value = std::make_shared<Node>();
      if (auto parsed = pattern(value->pattern, false); !parsed) return std::unexpected(parsed.error());
      trim_trailing_blanks(value->pattern);
      // A bare "id =" without a continuation line ends here as an error. Variants have no such
      // check and may be empty.
      if (value->pattern.empty()) return fail("message " + *id + " has no value");
      out.emplace_back(std::move(*id), std::move(value));
    }
  }

 private:
  [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    // The zero character stands for the end of the text, so callers may peek without a bounds
    // check; eat() and the loops also ask at_end(), because the text could hold a real zero.
    return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
  }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++m_pos;
    return true;
  }
  void skip_inline_blank() {
    while (!at_end() && peek() == ' ') ++m_pos;
  }
  // Blanks, line ends included.
  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\n')) ++m_pos;
  }
  void skip_blank_lines() {
    while (!at_end()) {
      // Looks ahead with a copy, so that the indentation of a line with content stays unread. A
      // last line of blanks without a line end moves the cursor to the end of the text.
      std::size_t at = m_pos;
      while (at < m_text.size() && m_text[at] == ' ') ++at;
      if (at < m_text.size() && m_text[at] != '\n') return;
      m_pos = at < m_text.size() ? at + 1 : at;
    }
  }
  std::unexpected<std::string> fail(const std::string& what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) line += m_text[i] == '\n' ? 1 : 0;
    return std::unexpected(fmt::format("line {}: {}", line, what));
  }

  std::optional<std::string> identifier() {
    const auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_rest = [&](char c) { return is_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
    if (!is_start(peek())) return std::nullopt;
    const std::size_t start = m_pos;
    while (!at_end() && is_rest(peek())) ++m_pos;
    return std::string(m_text.substr(start, m_pos - start));
  }

  // After a line end inside a pattern: whether the next line continues it
  // (it is indented and does not start a variant, an attribute or the end of
  // a select). Blank lines in between belong to the continuation only then.
  [[nodiscard]] std::optional<std::size_t> continuation_start() const {
    // Works on a copy of the cursor: the caller decides whether to jump to the returned position,
    // which is the first character after the indentation.
    std::size_t at = m_pos;
    while (true) {
      std::size_t indent = at;
      while (indent < m_text.size() && m_text[indent] == ' ') ++indent;
      if (indent >= m_text.size()) return std::nullopt;
      if (m_text[indent] == '\n') {
        at = indent + 1;
        continue;
      }
      // Text in the first column begins the next message and never continues this one.
      if (indent == at) return std::nullopt;
      const char first = m_text[indent];
      if (first == '[' || first == '*' || first == '}' || first == '.') return std::nullopt;
      return indent;
    }
  }

  // Neighbouring pieces of text are merged into one node. Trimming relies on this, since it looks
  // at the last node only.
  void add_text(std::vector<Node>& out, std::string_view text) {
    if (text.empty()) return;
    if (!out.empty() && out.back().kind == Node::Kind::text) {
      out.back().value += text;
    } else {
      out.push_back(Node{Node::Kind::text, std::string(text), {}, {}});
    }
  }

  // Pattern elements up to the end of the pattern: a line that does not
  // continue it, or (inside a variant) the line end before the next variant.
  std::expected<void, std::string> pattern(std::vector<Node>& out, bool in_variant) {
    // A value that starts on the next line.
    if (peek() == '\n') {
      // With no continuation the pattern stays empty and this still succeeds; resource() then
      // rejects the message, while a variant accepts it.
      ++m_pos;
      auto next = continuation_start();
      if (!next) return {};
      m_pos = *next;
    }
    while (!at_end()) {
      const char c = peek();
      if (c == '{') {
        ++m_pos;
        if (auto placed = placeable(out); !placed) return placed;
        continue;
      }
      if (c == '}') {
        // The brace is left unread, because the loop in placeable() needs it to see the end of the
        // select expression.
        if (in_variant) return {};
        return fail("unbalanced \"}\"");
      }
      if (c == '\n') {
        ++m_pos;
        auto next = continuation_start();
        // The cursor now stands at the start of the next line, where resource() looks for an
        // identifier and placeable() skips the indentation to reach the next variant.
        if (!next) return {};
        // Blanks before the line end go and exactly one line end is put back, however many blank
        // lines lie between: "one", two blanks, an empty line and an indented "two" give
        // "one\ntwo".
        trim_trailing_blanks(out);
        if (!out.empty()) add_text(out, "\n");
        m_pos = *next;
        continue;
      }
      const std::size_t start = m_pos;
      while (!at_end() && peek() != '{' && peek() != '}' && peek() != '\n') ++m_pos;
      add_text(out, m_text.substr(start, m_pos - start));
    }
    return {};
  }

  // Called with the opening brace already consumed; consumes up to and including the matching
  // closing one. Nothing is appended to out unless the whole expression is valid.
  std::expected<void, std::string> placeable(std::vector<Node>& out) {
    skip_blank();
    Node expression;
    if (eat('$')) {
      auto name = identifier();
      if (!name) return fail("expected a variable name");
      expression = Node{Node::Kind::variable, std::move(*name), {}, {}};
    } else if (peek() == '"') {
      ++m_pos;
      // A backslash stops the scan and so fails as unterminated: escapes are not part of the
      // supported form.
      const std::size_t start = m_pos;
      while (!at_end() && peek() != '"' && peek() != '\n' && peek() != '\\') ++m_pos;
      if (!eat('"')) return fail("unterminated string literal");
      // The cursor is already past the closing quote, hence the 1 taken off: for "ab" in quotes
      // with start at 1 the cursor is at 4, and the length is 2.
      expression = Node{Node::Kind::literal, std::string(m_text.substr(start, m_pos - 1 - start)), {}, {}};
    } else if ((peek() >= '0' && peek() <= '9') || peek() == '-') {
      const std::size_t start = m_pos;
      ++m_pos;
      while (!at_end() && ((peek() >= '0' && peek() <= '9') || peek() == '.')) ++m_pos;
      // The number is kept as written and never converted, so 1.50 is printed as 1.50.
      expression = Node{Node::Kind::literal, std::string(m_text.substr(start, m_pos - start)), {}, {}};
    } else {
      return fail("unsupported expression");
    }
    skip_blank();
    if (eat('}')) {
      out.push_back(std::move(expression));
      return {};
    }
    if (!(eat('-') && eat('>'))) return fail("expected \"}\" or \"->\"");
    if (expression.kind != Node::Kind::variable) return fail("a selector must be a variable");
    Node select{Node::Kind::select, expression.value, {}, {}};
    skip_blank();
    while (!eat('}')) {
      Node::Variant variant;
      variant.is_default = eat('*');
      if (!eat('[')) return fail("expected a variant");
      skip_inline_blank();
      // A key ends at a blank, so "[ one ]" gives the key "one", while "[one two]" fails because a
      // word follows where the bracket should close.
      const std::size_t start = m_pos;
      while (!at_end() && peek() != ']' && peek() != ' ' && peek() != '\n') ++m_pos;
      variant.key = std::string(m_text.substr(start, m_pos - start));
      skip_inline_blank();
      if (variant.key.empty() || !eat(']')) return fail("malformed variant key");
      skip_inline_blank();
      if (auto parsed = pattern(variant.pattern, true); !parsed) return parsed;
      trim_trailing_blanks(variant.pattern);
      select.variants.push_back(std::move(variant));
      // Moves over line ends and indentation to the next variant or the closing brace; only then
      // can the end of the text be told from another variant.
      skip_blank();
      if (at_end()) return fail("unterminated select expression");
    }
    std::size_t defaults = 0;
    for (const auto& variant : select.variants) defaults += variant.is_default ? 1 : 0;
    if (defaults != 1) return fail("a select expression needs exactly one default variant");
    out.push_back(std::move(select));
    return {};
  }

  // Touches a text node only. Blanks written as a literal, such as {" "}, have another kind and
  // survive at the end of a value.
  static void trim_trailing_blanks(std::vector<Node>& out) {
    if (out.empty() || out.back().kind != Node::Kind::text) return;
    auto& text = out.back().value;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (text.empty()) out.pop_back();
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The English cardinal category: "one" for the integer 1 only.
std::string_view plural_category(std::int64_t number) { return number == 1 ? "one" : "other"; }

// Walks the nodes for one format call. The failed flag is never reset, so a single missing
// argument anywhere on the chosen path spoils the whole result; it holds the arguments by
// reference and must not outlive them.
struct Formatter {
  const MessageArgs& args;
  bool failed = false;

  void pattern(const std::vector<Node>& nodes, std::string& out) {
    for (const auto& node : nodes) element(node, out);
  }

  void element(const Node& node, std::string& out) {
    switch (node.kind) {
      case Node::Kind::text:
      case Node::Kind::literal:
        out += node.value;
        return;
      case Node::Kind::variable: {
        const auto found = args.find(node.value);
        if (found == args.end()) {
          failed = true;
          // The walk goes on with a visible placeholder, but format() drops the text once failed
          // is set.
          out += "{$" + node.value + "}";
          return;
        }
        if (const auto* number = std::get_if<std::int64_t>(&found->second)) {
          out += std::to_string(*number);
        } else {
          out += std::get<std::string>(found->second);
        }
        return;
      }
      case Node::Kind::select:
        // The chosen variant is itself a pattern, so nested selects are resolved by the same
        // recursion. Variables in variants that were not chosen are not looked up and cannot fail
        // the message.
        pattern(choose(node).pattern, out);
        return;
    }
  }

  // Returns a reference into the tree, valid as long as the bundle keeps the message. The first
  // variant is only a starting value, since the parser guarantees a default.
  const Node::Variant& choose(const Node& select) {
    const Node::Variant* fallback = &select.variants.front();
    for (const auto& variant : select.variants) {
      if (variant.is_default) fallback = &variant;
    }
    const auto found = args.find(select.value);
    if (found == args.end()) {
      // A missing selector counts as an error even though the default variant could be shown.
      failed = true;
      return *fallback;
    }
    for (const auto& variant : select.variants) {
      if (const auto* number = std::get_if<std::int64_t>(&found->second)) {
        // The first match in the written order wins, whether by exact number or by category. For
        // 1, "[one]" placed before "[1]" is taken; for 5, a variant "[other]" matches by category,
        // and without one the default is used.
        if (variant.key == std::to_string(*number) || variant.key == plural_category(*number)) return variant;
      } else if (variant.key == std::get<std::string>(found->second)) {
        return variant;
      }
    }
    return *fallback;
  }
};

}  // namespace

std::expected<MessageBundle, std::string> MessageBundle::parse(std::string_view resource) {
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> entries;
  Parser parser(resource);
  if (auto parsed = parser.resource(entries); !parsed) return std::unexpected(parsed.error());
  MessageBundle bundle;
  for (auto& [id, node] : entries) {
    // emplace() leaves an existing entry alone and reports it, so a duplicate is an error instead
    // of a silent replacement. The order list grows only after success and therefore holds the
    // same identifiers as the map.
    if (!bundle.m_messages.emplace(id, node).second) {
      return std::unexpected("message " + id + " is defined twice");
    }
    bundle.m_order.push_back(id);
  }
  return bundle;
}

std::optional<std::string> MessageBundle::format(std::string_view id, const MessageArgs& args) const {
  const auto found = m_messages.find(id);
  if (found == m_messages.end()) return std::nullopt;
  Formatter formatter{args};
  std::string out;
  formatter.pattern(found->second->pattern, out);
  if (formatter.failed) return std::nullopt;
  return out;
}

// The static is initialised once, even when several threads make the first call together. A failed
// parse is remembered as well: it is not tried again, and every later call returns nothing.
std::optional<std::string> localize_message(std::string_view id, const MessageArgs& args) {
  // Built on the first lookup; a resource that does not parse leaves no bundle.
  static const std::optional<MessageBundle> bundle = []() -> std::optional<MessageBundle> {
    auto parsed = MessageBundle::parse(message_resource());
    if (!parsed) return std::nullopt;
    return std::optional<MessageBundle>(std::in_place, std::move(*parsed));
  }();
  if (!bundle) return std::nullopt;
  return bundle->format(id, args);
}

std::string format_needs_you(std::uint64_t count) {
  // The cast picks the number alternative of MessageArg, which lets plural categories match. The
  // fallback follows the same English rule: 1 gives "1 item needs you", 3 gives "3 items need
  // you".
  if (auto text = localize_message("needs-you", {{"count", static_cast<std::int64_t>(count)}})) return *text;
  return count == 1 ? std::string("1 item needs you") : std::to_string(count) + " items need you";
}

}  // namespace qm::tray
