// SHA-256 of configuration texts. The digests are libsodium's
// `crypto_hash_sha256` bit for bit; on processors with the SHA extensions the
// blocks are compressed with those instructions, since a long-used tool file
// can be ten megabytes and is hashed on every plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

namespace qm {

// A SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

// An incremental SHA-256: `update` any number of times, then `finish` once.
class Sha256 {
 public:
  Sha256();
  // Adds `bytes` to the message.
  void update(std::string_view bytes);
  // Adds raw bytes to the message.
  void update(const unsigned char* data, std::size_t size);
  // The digest of everything added; the hasher is spent afterwards.
  [[nodiscard]] Sha256Digest finish();

 private:
  // The portable path is libsodium's own hasher.
  bool m_cpu = false;
  crypto_hash_sha256_state m_portable{};
  std::array<std::uint32_t, 8> m_state{};
  std::array<unsigned char, 64> m_block{};
  std::size_t m_buffered = 0;
  std::uint64_t m_total = 0;
};

// The SHA-256 of `bytes`.
[[nodiscard]] Sha256Digest sha256_digest(std::string_view bytes);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_digest_hex(std::string_view bytes);

// Whether the blocks are compressed with the processor's SHA instructions.
[[nodiscard]] bool sha256_uses_cpu_instructions();

// For tests: compress with the portable code even where the SHA instructions
// exist (`portable` true), or go back to the default.
void force_portable_sha256_for_testing(bool portable);

}  // namespace qm
