// The canonical redaction rules: every text that is printed, logged or
// reported passes through `redact_text`, which removes bearer tokens, service
// and vendor tokens, secret assignments, URL credentials and fragments, and
// cookies. `display_safe_identity` shows identifiers that come from outside.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// The product's short token prefix: service tokens look like "qm_<chars>".
inline constexpr std::string_view kTokenPrefix = "qm";
// Prefix of the service's share tokens.
inline constexpr std::string_view kShareTokenPrefix = "qmshare_";
// Prefix of the service's invite tokens.
inline constexpr std::string_view kInviteTokenPrefix = "qminvite_";
// The service's further token kinds; each is followed by "_" and the token.
inline constexpr std::array<std::string_view, 3> kServiceTokenPrefixes = {"qma", "qmr", "qmh"};
// The conventional prefix of webhook signing secrets.
inline constexpr std::string_view kWebhookSecretPrefix = "whsec_";

// The placeholder shown instead of an identity that is not fit for display.
inline constexpr std::string_view kUntrustedIdentity = "<untrusted-identity>";

// One rule as written: a PCRE2 pattern and its replacement, in which `${N}`
// stands for the text of group N.
struct RedactionRule {
  std::string pattern;
  std::string replacement;
};

// The rules in the order they apply. Their compiled table is built once per
// process on first use (other threads wait for it) and read-only afterwards.
[[nodiscard]] const std::vector<RedactionRule>& redaction_rules();

// `text` with every rule applied in table order, each to the previous rule's
// output; a text that no rule matches comes back byte for byte.
[[nodiscard]] std::string redact_text(std::string_view text);

// `redact_text` of a text the caller gives up: its storage is reused, so a
// large text needs at most one more buffer of its size.
[[nodiscard]] std::string redact_owned_text(std::string text);

// The buffers that `redact_text_with` reuses from one text to the next, and
// whether its last text reached a match limit (the rest of that text was then
// replaced, as `redact_text` does).
struct RedactionBuffers {
  std::string current;
  std::string next;
  bool failed_closed = false;
};

// `redact_text(text)` without an allocation once `buffers` have grown to the
// size of the texts: a view of `text` itself when no rule changed it, else of
// `buffers.current`; valid until the next call with the same buffers.
[[nodiscard]] std::string_view redact_text_with(std::string_view text, RedactionBuffers& buffers);

// `value` with `redact_text` applied to every string in it (object keys stay).
[[nodiscard]] json::Value redact_json_value(const json::Value& value);

// The first 128 characters of `text`, each one outside ASCII letters, digits
// and " ._/@+-" replaced by "?".
[[nodiscard]] std::string sanitize_identity_chars(std::string_view text);

// `text` when it is fit for display (1 to 256 bytes, no URL, no "?",
// unchanged by redaction, no word that suggests a secret or content) after
// `sanitize_identity_chars`; "<untrusted-identity>" otherwise.
[[nodiscard]] std::string display_safe_identity(std::string_view text);

}  // namespace qm
