/*
 * Checks the SHA-256 code against libsodium and against fixed digests. Each test runs twice, once
 * with the default compression and once with the portable one forced, and covers both the one-call
 * function and the incremental hasher.
 */
#include "core/clients/edit/text_digest.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

Sha256Digest sodium_digest(std::string_view bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and a
// failing size can be reproduced.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Both compressions, the processor's (where it exists) and the portable one.
class Sha256Paths : public ::testing::TestWithParam<bool> {
 protected:
  // The choice is made through a free function and outlasts the test object, so TearDown has to
  // set it back or later tests in the process would keep the portable path.
  void SetUp() override { force_portable_sha256_for_testing(GetParam()); }
  void TearDown() override { force_portable_sha256_for_testing(false); }
};

// The lengths around the padding's edges (55, 56, 63, 64 bytes in the last
// block) and several blocks, fed whole and in uneven pieces that straddle
// the block buffer.
TEST_P(Sha256Paths, MatchesLibsodiumAtEveryPaddingEdge) {
  // Padding adds one byte and an eight-byte length. 55 bytes therefore fill one 64-byte block
  // exactly and 56 need a second; 119 and 120 are the same edge one block later.
  const std::vector<std::size_t> sizes = {0,   1,   3,   55,  56,  57,  63,   64,   65,    119,
                                          120, 127, 128, 129, 191, 192, 1000, 4096, 65537, 1 << 20};
  const std::vector<std::size_t> pieces = {1, 7, 63, 64, 65, 1000};
  for (const std::size_t size : sizes) {
    const std::string text = random_bytes(size, static_cast<unsigned>(size) + 1);
    const Sha256Digest expected = sodium_digest(text);
    EXPECT_EQ(sha256_digest(text), expected) << "whole, size " << size;
    for (const std::size_t piece : pieces) {
      Sha256 hasher;
      // substr shortens the last piece: 65 bytes in pieces of 64 give 64 and 1. For size 0 the
      // loop does not run, which tests finish without an update.
      for (std::size_t at = 0; at < text.size(); at += piece) {
        hasher.update(std::string_view(text).substr(at, piece));
      }
      EXPECT_EQ(hasher.finish(), expected) << "size " << size << " in pieces of " << piece;
    }
  }
}

// These digests do not depend on libsodium, so an error shared with the reference would still
// show.
TEST_P(Sha256Paths, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  static constexpr char kHex[] = "0123456789abcdef";
  for (const Case& c : cases) {
    const Sha256Digest digest = sha256_digest(c.input);
    std::string hex;
    // The hex is built here, high half first (0xba gives "b", then "a"), so that sha256_digest is
    // checked apart from sha256_digest_hex.
    for (unsigned char b : digest) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 0xF]);
    }
    EXPECT_EQ(hex, c.hex) << c.input.size() << " bytes";
    EXPECT_EQ(sha256_digest_hex(c.input), c.hex) << c.input.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Digest, Sha256Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("Portable") : std::string("Default");
                         });

}  // namespace
}  // namespace qm
