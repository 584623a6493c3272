// Strict minisign verification over libsodium's Ed25519 and BLAKE2b.
#include "core/release/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

namespace {

constexpr std::size_t kPublicKeyBytes = 42;
constexpr std::size_t kSignatureBlockBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard base64 with padding; the whole text must be consumed and
// must decode to exactly `expected` bytes.
std::optional<std::vector<unsigned char>> decode_base64_exact(std::string_view text, std::size_t expected) {
  std::vector<unsigned char> out(expected);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size() || len != expected) return std::nullopt;
  return out;
}

// The first four lines of `text`: split at LF, a CR before the LF dropped, a
// last line without LF counted.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size() && lines.size() < limit) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace

std::optional<PinnedSigningKey> make_pinned_key(std::string_view key_id, std::string_view public_key) {
  if (!json::is_valid_utf8(key_id) || !json::is_valid_utf8(public_key)) return std::nullopt;
  const std::string_view id = trim_unicode_whitespace(key_id);
  const std::string_view key = trim_unicode_whitespace(public_key);
  if (id.empty() || key.empty()) return std::nullopt;
  return PinnedSigningKey{std::string(id), std::string(key)};
}

bool verify_minisign_signature(std::string_view data, std::string_view signature_text, std::string_view public_key) {
  if (!sodium_ready()) return false;

  // The public key: "E", "d" or "D", the 8-byte key id, the Ed25519 key.
  if (!json::is_valid_utf8(public_key)) return false;
  const auto key = decode_base64_exact(trim_unicode_whitespace(public_key), kPublicKeyBytes);
  if (!key || (*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) return false;
  const unsigned char* key_id = key->data() + 2;
  const unsigned char* ed_key = key->data() + 10;

  // The signature file's four lines; the base64 lines are taken as they stand.
  if (!json::is_valid_utf8(signature_text)) return false;
  const auto lines = first_lines(signature_text, 4);
  if (lines.size() < 4) return false;
  const auto block = decode_base64_exact(lines[1], kSignatureBlockBytes);
  if (!block) return false;
  const auto global = decode_base64_exact(lines[3], kGlobalSignatureBytes);
  if (!global) return false;
  if (!lines[2].starts_with(kTrustedPrefix)) return false;
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  const unsigned char a0 = (*block)[0];
  const unsigned char a1 = (*block)[1];
  if (a0 != 'E' || (a1 != 'd' && a1 != 'D')) return false;

  // Only prehashed signatures, and only by this key.
  if (a1 != 'D') return false;
  if (std::memcmp(block->data() + 2, key_id, 8) != 0) return false;

  // The signature over the BLAKE2b-512 digest of the data.
  const unsigned char* signature = block->data() + 10;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  if (crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0) != 0)
    return false;
  if (crypto_sign_verify_detached(signature, digest.data(), digest.size(), ed_key) != 0) return false;

  // The global signature over the signature and the trusted comment.
  std::vector<unsigned char> message(signature, signature + 64);
  message.insert(message.end(), trusted_comment.begin(), trusted_comment.end());
  return crypto_sign_verify_detached(global->data(), message.data(), message.size(), ed_key) == 0;
}

}  // namespace qm
