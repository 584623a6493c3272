/*
 * Formats a counted message from a built-in Fluent text. The formatter cuts the message body out
 * of the resource, then either fills its placeables directly or, for a select expression, walks
 * the variants and picks one by the number. Nothing here throws on bad text: a step that meets
 * something it cannot read returns nothing, and that empty result travels up to the caller, which
 * needs wording of its own for that case.
 */
#include "finalizer/messages.hpp"

#include <vector>

namespace qm::finalizer {
namespace {

// The indentation matters: message_body ends a message at the first line that starts with neither
// a space nor a newline, so an unindented variant or closing brace would cut the body short.
constexpr std::string_view kResource =
    "owned-remnants =\n"
    "    { $count ->\n"
    "        [one] uninstall verification found { $count } owned remnant\n"
    "       *[other] uninstall verification found { $count } owned remnants\n"
    "    }\n";

// Strips spaces, newlines and tabs from both ends and returns a view into the same text, so the
// result lives only as long as its source.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The en-US cardinal category of a whole number.
std::string_view plural_category(std::uint64_t n) { return n == 1 ? "one" : "other"; }

// Replaces each `{ $name }` of `pattern`; nothing for an unknown variable.
std::optional<std::string> substitute(std::string_view pattern, const std::map<std::string, std::uint64_t>& args) {
  std::string out;
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    if (open == std::string_view::npos) {
      out += pattern;
      break;
    }
    out += pattern.substr(0, open);
    const auto close = pattern.find('}', open);
    // An opening brace that is never closed fails the whole pattern instead of being printed as
    // text.
    if (close == std::string_view::npos) return std::nullopt;
    const auto inner = trim(pattern.substr(open + 1, close - open - 1));
    // At least a dollar sign and one character are needed, so "{ $ }" and "{ count }" are both
    // refused.
    if (inner.size() < 2 || inner.front() != '$') return std::nullopt;
    const auto found = args.find(std::string(inner.substr(1)));
    if (found == args.end()) return std::nullopt;
    out += std::to_string(found->second);
    pattern.remove_prefix(close + 1);
  }
  return out;
}

// The body of message `id`: the lines after "id =" up to the next
// unindented line.
std::optional<std::string> message_body(std::string_view resource, std::string_view id) {
  std::size_t pos = 0;
  while (pos < resource.size()) {
    // The last line may lack a newline: find then gives npos, and the minimum turns it into the
    // end of the text.
    const auto end = std::min(resource.find('\n', pos), resource.size());
    const auto line = resource.substr(pos, end - pos);
    const auto eq = line.find('=');
    // Only an unindented line can open a message, so an equals sign inside an indented pattern is
    // not taken for a new id.
    if (!line.empty() && line.front() != ' ' && line.front() != '#' && eq != std::string_view::npos &&
        trim(line.substr(0, eq)) == id) {
      std::string body(line.substr(eq + 1));
      pos = end + 1;
      // A newline here is a blank line, which stays part of the body instead of ending it.
      while (pos < resource.size() && (resource[pos] == ' ' || resource[pos] == '\n')) {
        const auto next = std::min(resource.find('\n', pos), resource.size());
        body += '\n';
        body += resource.substr(pos, next - pos);
        pos = next + 1;
      }
      return body;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view finalizer_ftl_resource() { return kResource; }

std::optional<std::string> format_ftl_message(std::string_view resource, std::string_view id,
                                              const std::map<std::string, std::uint64_t>& args) {
  const auto body_text = message_body(resource, id);
  if (!body_text) return std::nullopt;
  const std::string_view body = trim(*body_text);
  if (body.empty()) return std::nullopt;
  // Only a body that starts with a brace and holds an arrow is a select; a plain message may
  // therefore begin with a placeable.
  const auto arrow = body.find("->");
  if (body.front() != '{' || arrow == std::string_view::npos) return substitute(body, args);
  // A select expression: `{ $var -> [key] pattern ... *[key] pattern }`.
  const auto selector = trim(body.substr(1, arrow - 1));
  if (selector.size() < 2 || selector.front() != '$' || body.back() != '}') return std::nullopt;
  const auto value = args.find(std::string(selector.substr(1)));
  if (value == args.end()) return std::nullopt;
  const std::string number = std::to_string(value->second);
  const std::string_view category = plural_category(value->second);
  // Skips the two arrow characters and drops the closing brace. For "{ $n -> [one] x }" the arrow
  // is at 5 and the size is 17, so 9 characters from 7 remain: " [one] x ".
  std::string_view variants = body.substr(arrow + 2, body.size() - arrow - 3);
  std::optional<std::string> chosen;
  std::optional<std::string> fallback;
  while (!(variants = trim(variants)).empty()) {
    const bool is_default = variants.front() == '*';
    if (is_default) variants.remove_prefix(1);
    if (variants.empty() || variants.front() != '[') return std::nullopt;
    const auto key_end = variants.find(']');
    if (key_end == std::string_view::npos) return std::nullopt;
    const auto key = trim(variants.substr(1, key_end - 1));
    variants.remove_prefix(key_end + 1);
    // The pattern runs to the next line that starts a variant.
    std::size_t end = 0;
    for (;;) {
      end = variants.find('\n', end);
      if (end == std::string_view::npos) {
        end = variants.size();
        break;
      }
      const auto rest = trim(variants.substr(end));
      // Trimming first lets the next variant be indented or follow blank lines. A continuation
      // line that itself begins with "[" or "*" would end the pattern.
      if (rest.empty() || rest.front() == '[' || rest.front() == '*') break;
      ++end;
    }
    auto text = substitute(trim(variants.substr(0, end)), args);
    // Each variant is filled in, not just the matching one, so an unknown variable in an unused
    // variant also fails the message.
    if (!text) return std::nullopt;
    // The first match wins, by exact number or by category. A count of 1 matches [1] or [one]; a
    // count of 3 has the category "other" and takes *[other].
    if (!chosen && (key == number || key == category)) chosen = *text;
    if (is_default) fallback = *text;
    variants.remove_prefix(end);
  }
  // With no match and no starred variant, the fallback is empty and the caller gets nothing.
  if (chosen) return chosen;
  return fallback;
}

}  // namespace qm::finalizer
