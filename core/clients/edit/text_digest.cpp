// SHA-256 with the x86 SHA extensions where the processor has them, else
// libsodium's hasher.
#include "core/clients/edit/text_digest.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qm {
namespace {

// Read when a hasher is constructed, not while it runs. Relaxed order is enough because no other
// data is published through the flag.
std::atomic<bool> g_force_portable{false};

#if defined(__x86_64__)

// Consumed four at a time, one group for each pass of the inner loop, so the order is part of the
// algorithm.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Leaf 1 reports SSSE3 and SSE4.1 in ecx, and leaf 7 reports the SHA extensions in ebx. All three
// are required because the compression code also uses byte shuffles, aligns and blends from the
// older sets.
bool cpu_has_sha() {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1U << 9)) != 0;
  const bool sse41 = (c & (1U << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1U << 29)) != 0;
}

// Compresses `blocks` 64-byte blocks of `data` into `state` (a, b, ..., h).
__attribute__((target("sha,sse4.1,ssse3"))) void compress_with_sha_instructions(std::uint32_t* state,
                                                                                const unsigned char* data,
                                                                                std::size_t blocks) {
  // Message words are big-endian, so the bytes of each 32-bit lane are reversed on loading: 01 02
  // 03 04 becomes 0x01020304.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the working variables as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (std::size_t n = 0; n < blocks; ++n, data += 64) {
    // The state from before the block is kept because SHA-256 adds it back after the 64 rounds.
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[16];
    // Each pass does four rounds, so 16 passes make 64. The first four take their words from the
    // block and the rest derive them from earlier groups.
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
      } else {
        // For g = 4 this makes words 16 to 19: msg1 supplies words 0 to 3 plus the sigma of words
        // 1 to 4, and the align picks words 9 to 12. msg2 then adds the sigma of the words two
        // places back.
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(w[g - 4], w[g - 3]), _mm_alignr_epi8(w[g - 1], w[g - 2], 4));
        w[g] = _mm_sha256msg2_epu32(partial, w[g - 1]);
      }
      __m128i msg = _mm_add_epi32(w[g], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
      // One instruction does two rounds with the low two lanes of msg. Its result is the new ABEF
      // while the old ABEF becomes CDGH, so the second call swaps the roles back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the lane order used for the rounds, so that memory again holds a to d and then e to h.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// The processor is queried once, but the override is read on every call, so it can be switched
// during a run.
bool use_sha_instructions() {
  static const bool available = cpu_has_sha();
  return available && !g_force_portable.load(std::memory_order_relaxed);
}

#else

void compress_with_sha_instructions(std::uint32_t*, const unsigned char*, std::size_t) {}
bool use_sha_instructions() { return false; }

#endif

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// The path is fixed here for the life of the object. The two paths keep their progress in
// different members, so a later change of the override must not affect a hasher already started.
Sha256::Sha256() : m_cpu(use_sha_instructions()) {
  if (m_cpu) {
    m_state = kInitialState;
  } else {
    crypto_hash_sha256_init(&m_portable);
  }
}

void Sha256::update(std::string_view bytes) {
  update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Sha256::update(const unsigned char* data, std::size_t size) {
  if (!m_cpu) {
    crypto_hash_sha256_update(&m_portable, data, size);
    return;
  }
  // An empty view may carry a null pointer, which no copy may be given.
  if (size == 0) return;
  m_total += size;
  // A partly filled block must be completed first to keep the byte order. With 60 bytes held and
  // 100 arriving, 4 complete the block, 64 are compressed directly and 32 are held.
  if (m_buffered > 0) {
    const std::size_t take = std::min(size, m_block.size() - m_buffered);
    std::memcpy(m_block.data() + m_buffered, data, take);
    m_buffered += take;
    data += take;
    size -= take;
    if (m_buffered < m_block.size()) return;
    compress_with_sha_instructions(m_state.data(), m_block.data(), 1);
    m_buffered = 0;
  }
  // Whole blocks are read straight from the caller's memory without a copy; the unaligned loads
  // accept any address.
  if (const std::size_t blocks = size / 64; blocks > 0) {
    compress_with_sha_instructions(m_state.data(), data, blocks);
    data += blocks * 64;
    size -= blocks * 64;
  }
  // The buffer is empty at this point and fewer than 64 bytes remain, so m_buffered stays below 64
  // between calls.
  if (size > 0) {
    std::memcpy(m_block.data(), data, size);
    m_buffered = size;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (!m_cpu) {
    crypto_hash_sha256_final(&m_portable, out.data());
    return out;
  }
  const std::uint64_t bits = m_total * 8;
  // The padding: one 1 bit, zeros up to 56 bytes of a block, the length.
  m_block[m_buffered++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes held, the marker makes 56 and one
  // block is enough; with 56 it makes 57, so this block is zero-filled and the length goes into
  // another.
  if (m_buffered > 56) {
    std::memset(m_block.data() + m_buffered, 0, m_block.size() - m_buffered);
    compress_with_sha_instructions(m_state.data(), m_block.data(), 1);
    m_buffered = 0;
  }
  std::memset(m_block.data() + m_buffered, 0, 56 - m_buffered);
  // The bit count is stored big-endian: a 3-byte message has 24 bits, so the last byte is 0x18 and
  // the seven before it are zero.
  for (int i = 0; i < 8; ++i) m_block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compress_with_sha_instructions(m_state.data(), m_block.data(), 1);
  for (std::size_t i = 0; i < m_state.size(); ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<unsigned char>(m_state[i] >> (24 - 8 * j));
  }
  m_buffered = 0;
  return out;
}

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

bool sha256_uses_cpu_instructions() { return use_sha_instructions(); }

// Affects hashers constructed after the call.
void force_portable_sha256_for_testing(bool portable) { g_force_portable.store(portable, std::memory_order_relaxed); }

std::string sha256_digest_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char byte : sha256_digest(bytes)) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace qm
