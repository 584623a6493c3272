#include "core/release/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/release/tests/minisign_tool.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

std::vector<unsigned char> b64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::string b64_encode(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

using qm::testing::line_of;
using qm::testing::replace_line;

class Minisign : public qm::testing::SandboxTest {
 protected:
  qm::testing::MinisignTool tool{sandbox};
  qm::testing::MinisignTool::KeyPair generate(const std::string& name) { return tool.generate(name); }
  std::string sign(const qm::testing::MinisignTool::KeyPair& key, const std::string& data, const std::string& comment,
                   bool legacy = false) {
    return tool.sign(key, data, comment, legacy);
  }
  bool minisign_accepts(const std::string& data, const std::string& sig, const std::string& pub) {
    return tool.accepts(data, sig, pub);
  }
};

const std::string kData = "{\"schema\":1,\"product\":\"quillmesh\"}\n";

TEST_F(Minisign, PrehashedSignatureVerifiesInItsTextForms) {
  const auto key = generate("release");
  const std::string sig = sign(key, kData, "timestamp:1 file:cli-manifest.json");
  ASSERT_TRUE(minisign_accepts(kData, sig, key.public_key));
  EXPECT_TRUE(verify_minisign_signature(kData, sig, key.public_key));
  EXPECT_TRUE(verify_minisign_signature(kData, sig, "  " + key.public_key + "\n"));
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign_signature(kData, crlf, key.public_key));
  // Without a final line feed, and with any later lines.
  EXPECT_TRUE(verify_minisign_signature(kData, sig.substr(0, sig.size() - 1), key.public_key));
  EXPECT_FALSE(verify_minisign_signature(kData, sig + "not UTF-8 \xff\n", key.public_key));
  EXPECT_TRUE(verify_minisign_signature(kData, sig + "anything at all\nmore\n", key.public_key));
}

TEST_F(Minisign, RefusesWhatDoesNotProveTheData) {
  const auto key = generate("release");
  const auto other = generate("other");
  const std::string sig = sign(key, kData, "release 1.2.3");
  const std::string legacy = sign(key, kData, "release 1.2.3", /*legacy=*/true);
  ASSERT_TRUE(minisign_accepts(kData, legacy, key.public_key));

  // The signature block with another key id and the same signature bytes.
  auto block = b64_decode(line_of(sig, 1));
  block[2] ^= 0x01;
  const std::string other_id = replace_line(sig, 1, b64_encode(block));
  // The other Ed25519 key presented under this key's id.
  auto other_bytes = b64_decode(other.public_key);
  const auto key_bytes = b64_decode(key.public_key);
  std::copy(key_bytes.begin() + 2, key_bytes.begin() + 10, other_bytes.begin() + 2);
  const std::string same_id_other_key = b64_encode(other_bytes);
  const std::string changed_comment = replace_line(sig, 2, "trusted comment: release 1.2.4");

  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    std::string public_key;
  };
  const Case cases[] = {
      {"legacy signature", kData, legacy, key.public_key},
      {"wrong key", kData, sig, other.public_key},
      {"key id mismatch", kData, other_id, key.public_key},
      {"changed trusted comment", kData, changed_comment, key.public_key},
      {"changed data", kData + " ", sig, key.public_key},
      {"empty signature", kData, "", key.public_key},
      {"three lines", kData, line_of(sig, 0) + "\n" + line_of(sig, 1) + "\n" + line_of(sig, 2) + "\n", key.public_key},
      {"another key under the same key id", kData, sig, same_id_other_key},
      {"no space after the colon", kData, replace_line(sig, 2, "trusted comment:release 1.2.3"), key.public_key},
      {"short trusted line", kData, replace_line(sig, 2, "trusted comment:"), key.public_key},
      {"trailing space on line 2", kData, replace_line(sig, 1, line_of(sig, 1) + " "), key.public_key},
      {"trailing tab on line 4", kData, replace_line(sig, 3, line_of(sig, 3) + "\t"), key.public_key},
      {"malformed key", kData, sig, key.public_key.substr(1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_minisign_signature(c.data, c.signature, c.public_key)) << c.what;
}

TEST_F(Minisign, EmptyTrustedCommentCoversTheSignatureAlone) {
  // minisign fills an empty comment with its default, so this signature is
  // built here from a fresh Ed25519 key pair in the same format.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::vector<unsigned char> key_id{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<unsigned char> public_key{'E', 'd'};
  public_key.insert(public_key.end(), key_id.begin(), key_id.end());
  public_key.insert(public_key.end(), pk, pk + sizeof pk);

  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(kData.data()), kData.size(), nullptr,
                     0);
  std::vector<unsigned char> block{'E', 'D'};
  block.insert(block.end(), key_id.begin(), key_id.end());
  unsigned char signature[64];
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
  block.insert(block.end(), signature, signature + 64);
  std::vector<unsigned char> global(64);
  crypto_sign_detached(global.data(), nullptr, signature, sizeof signature, sk);

  const std::string text =
      "untrusted comment: x\n" + b64_encode(block) + "\ntrusted comment: \n" + b64_encode(global) + "\n";
  const std::string pub = b64_encode(public_key);
  ASSERT_TRUE(minisign_accepts(kData, text, pub));
  EXPECT_TRUE(verify_minisign_signature(kData, text, pub));
  EXPECT_FALSE(verify_minisign_signature(kData, replace_line(text, 2, "trusted comment: x"), pub));
}

TEST(MakePinnedKey, TrimsAndRequiresBothTexts) {
  const auto key = make_pinned_key(" ABCDEF0123456789\n", "\tRWSkey \u2003");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key_id, "ABCDEF0123456789");
  EXPECT_EQ(key->public_key, "RWSkey");
  EXPECT_FALSE(make_pinned_key("", "RWSkey").has_value());
  EXPECT_FALSE(make_pinned_key("ABCD", " \n").has_value());
}

}  // namespace
}  // namespace qm
