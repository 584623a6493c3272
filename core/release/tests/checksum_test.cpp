/*
 * Checks the SHA-256 digest function, the parser for checksum lists and the size and digest check
 * on application assets. Known digests pin down sha256_hex first, and the later tests build on it
 * or on the digest of "abc". The parser gets hand-written texts and then the real output of
 * sha256sum, run in a sandbox, so that both its strictness and its fit with the tool are covered.
 */
#include "core/release/checksum.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(Sha256Hex, ReproducesStandardDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in one 64-byte block for the padding byte and the 8-byte length
  // (56 + 1 + 8 = 65), so a second block is needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1000000 is 15625 * 64, so the data ends on a block edge and the padding takes a block of its
  // own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(ParseSha256Sums, AcceptsTheUsualForms) {
  struct Case {
    std::string text;
    std::vector<ChecksumEntry> expected;
  };
  const Case cases[] = {
      {kDigest + "  a.deb\n", {{"a.deb", kDigest}}},
      {kDigest + " *a.deb", {{"a.deb", kDigest}}},
      {kDigest + " a.deb", {{"a.deb", kDigest}}},
      {kUpper + "  a.deb\n", {{"a.deb", kDigest}}},
      // CR LF endings, trailing blanks and blank lines between entries.
      {kDigest + "  a.deb   \r\n\r\n  \n" + kUpper + "  b c.rpm\t\r\n", {{"a.deb", kDigest}, {"b c.rpm", kDigest}}},
      // A name may itself begin with a blank or an asterisk after the marker.
      {kDigest + "   a", {{" a", kDigest}}},
      {kDigest + " **a", {{"*a", kDigest}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_sha256sums(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseSha256Sums, RefusesDoubtfulTexts) {
  // One bad line refuses the whole text, even after a good one. A repeated name is refused
  // although both digests agree once folded to lower case. The explicit length 9 keeps the bytes
  // from the NUL on, which a plain literal would drop.
  const std::string cases[] = {
      "",
      "\n  \n\r\n",
      kDigest.substr(1) + "  a.deb\n",
      kDigest + "0  a.deb\n",
      kDigest + "\ta.deb\n",
      "g" + kDigest.substr(1) + "  a.deb\n",
      kDigest + " \n",
      kDigest + " *\n",
      kDigest + "  \n",
      " " + kDigest + "  a.deb\n",
      kDigest + "  a.deb\n" + kUpper + "  a.deb\n",
      kDigest + "  a.deb\nnot a checksum line\n",
      kDigest + "  \xff\n",
      // Names that would leave the download directory or hide their bytes.
      kDigest + "  ../a.deb\n",
      kDigest + "  dir/../../a.deb\n",
      kDigest + "  /etc/a.deb\n",
      kDigest + "  ./a.deb\n",
      kDigest + "  a\\..\\b.deb\n",
      kDigest + "  dir//a.deb\n",
      kDigest + std::string("  a\0.deb\n", 9),
      kDigest + "  a\x1b[2J.deb\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_sha256sums(text).has_value()) << text;
}

class Sha256SumsTool : public qm::testing::SandboxTest {};

TEST_F(Sha256SumsTool, ParsesTheToolsTextAndBinaryOutput) {
  sandbox.write("Quillmesh-Tray-linux-x86_64.deb", "deb payload");
  sandbox.write("with space.AppImage", "appimage payload");
  for (const char* mode : {"-t", "-b"}) {
    // The names are given relative to the sandbox root, so the tool prints them without a
    // directory and they match the expected entries.
    ProcessSpec spec{.program = "sha256sum",
                     .args = {mode, "Quillmesh-Tray-linux-x86_64.deb", "with space.AppImage"},
                     .cwd = sandbox.root()};
    const auto result = run_process(spec);
    ASSERT_TRUE(result && result->success()) << mode;
    const auto parsed = parse_sha256sums(result->out);
    ASSERT_TRUE(parsed.has_value()) << result->out;
    const std::vector<ChecksumEntry> expected{{"Quillmesh-Tray-linux-x86_64.deb", sha256_hex("deb payload")},
                                              {"with space.AppImage", sha256_hex("appimage payload")}};
    EXPECT_EQ(*parsed, expected) << mode;
  }
}

TEST(VerifyApplicationAssetBytes, ChecksSizeThenExactDigest) {
  const ApplicationAsset asset{"linux", "x86_64", "deb", "a.deb", 3, kDigest};
  EXPECT_TRUE(verify_application_asset_bytes(asset, "abc"));
  EXPECT_FALSE(verify_application_asset_bytes(asset, "abcd"));
  // The size is still 3, so only the digest can refuse these bytes.
  EXPECT_FALSE(verify_application_asset_bytes(asset, "abd"));
  ApplicationAsset upper = asset;
  upper.sha256 = kUpper;
  // Unlike the parser, this check does not fold case: the entry must already hold the digest in
  // lower case.
  EXPECT_FALSE(verify_application_asset_bytes(upper, "abc"));
}

}  // namespace
}  // namespace qm
