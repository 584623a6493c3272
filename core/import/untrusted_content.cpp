// Unwrapping of the service's untrusted-content markers.
#include "core/import/untrusted_content.hpp"

namespace qm {
namespace {

// Recognises text that is one whole wrapped string, returns what lies between its markers, and
// applies this to the string values of a JSON tree. The opening line supplies the tag and nonce,
// and the exact closing marker is built from them, so text is unwrapped only when both ends agree.
// Text of another shape is left as it was.
constexpr std::string_view kOpenPrefix = "<quillmesh:";
constexpr std::string_view kCloseStart = "\n</quillmesh:";
constexpr std::string_view kNonceOpener = " nonce=\"";
constexpr std::string_view kLineEnd = "\">";

}  // namespace

std::optional<std::string> unwrapped_content(std::string_view text) {
  if (!text.starts_with(kUntrustedNotice)) return std::nullopt;
  const std::string_view rest = text.substr(kUntrustedNotice.size());
  const auto newline = rest.find('\n');
  if (newline == std::string_view::npos || newline == 0) return std::nullopt;
  const std::string_view line = rest.substr(0, newline);
  if (!line.starts_with(kOpenPrefix)) return std::nullopt;
  const std::string_view after_prefix = line.substr(kOpenPrefix.size());
  const auto space = after_prefix.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view tag = after_prefix.substr(0, space);
  const std::string_view attributes = after_prefix.substr(space + 1);
  // The search text starts with a space, and the space after the tag is already cut off, so the
  // nonce is found only behind another attribute, as in id="1" nonce="ab">.
  const auto opener = attributes.find(kNonceOpener);
  if (opener == std::string_view::npos) return std::nullopt;
  const std::string_view after_opener = attributes.substr(opener + kNonceOpener.size());
  if (after_opener.size() < 2 || !line.ends_with(kLineEnd)) return std::nullopt;
  const std::string_view nonce = after_opener.substr(0, after_opener.size() - 2);
  const std::string_view body = rest.substr(newline + 1);
  std::string closing;
  closing.reserve(kCloseStart.size() + tag.size() + kNonceOpener.size() + nonce.size() + kLineEnd.size());
  closing.append(kCloseStart).append(tag).append(kNonceOpener).append(nonce).append(kLineEnd);
  if (!body.ends_with(closing)) return std::nullopt;
  return std::string(body.substr(0, body.size() - closing.size()));
}

void unwrap_untrusted_content(json::Value& value) {
  if (const auto text = value.if_string()) {
    // The content is a string of its own, so the value can be overwritten here. The result is not
    // examined again: one call removes one layer of wrapping.
    if (auto content = unwrapped_content(*text)) value = json::Value(std::move(*content));
  } else if (json::Array* array = value.if_array()) {
    for (json::Value& item : *array) unwrap_untrusted_content(item);
  } else if (json::Object* object = value.if_object()) {
    for (auto& member : *object) unwrap_untrusted_content(member.second);
  }
}

}  // namespace qm
