// Minisign signature verification: a pinned public key and the one strict
// check that a detached prehashed signature by it covers given bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A signing key that this build or its configuration trusts. `key_id` only
// matches manifests to keys; the key id that verification uses is the one
// inside the decoded `public_key`.
struct PinnedSigningKey {
  std::string key_id;      // as manifests name it in `signing_key_id`
  std::string public_key;  // minisign public key in its base64 text form
  friend bool operator==(const PinnedSigningKey&, const PinnedSigningKey&) = default;
};

// A key from the two texts, each trimmed of Unicode white space; nothing when
// either is empty after trimming (or is not UTF-8). Nothing else is checked.
[[nodiscard]] std::optional<PinnedSigningKey> make_pinned_key(std::string_view key_id, std::string_view public_key);

// True when `signature_text` is a valid prehashed minisign signature of exactly
// `data` by `public_key`, naming that key's id, with an authenticated trusted
// comment. Legacy signatures over the raw data, malformed texts and every
// other failure give false.
[[nodiscard]] bool verify_minisign_signature(std::string_view data, std::string_view signature_text,
                                             std::string_view public_key);

}  // namespace qm
