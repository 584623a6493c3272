#include "core/tray_install/application_update_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A file:// feed in the sandbox with real minisign signatures.
class ApplicationUpdateFeed : public ::testing::Test {
 protected:
  // The tool is built on the sandbox, so m_sandbox has to stay declared ahead of m_tool: members
  // are initialised in declaration order.
  ApplicationUpdateFeed() : m_tool(m_sandbox) {
    m_current = m_tool.generate("current");
    m_next = m_tool.generate("next");
    // Writing a placeholder file creates the directory around it, so feed and staging both exist
    // before the first verification.
    m_sandbox.write("feed/.keep", "");
    m_sandbox.write("staging/.keep", "");
  }

  // A manifest that passes verification when signed by the current key. It names its signer only
  // in signing_key_id; tests that need the list form add signing_key_ids themselves.
  Object manifest(std::uint64_t sequence = 5) const {
    // Size and hash agree with each other: "payload" has 7 bytes.
    const Object asset{{"platform", "linux"},
                       {"architecture", "x86_64"},
                       {"packaging_format", "appimage"},
                       {"asset_name", "Quillmesh-Tray-linux-x86_64.AppImage"},
                       {"size", 7},
                       {"sha256", sha256_hex("payload")}};
    return Object{{"schema", 1},
                  {"product", "quillmesh-desktop"},
                  {"sequence", sequence},
                  {"version", "1.5.0"},
                  {"build_sha", "0123456789abcdef0123456789abcdef01234567"},
                  {"channel", "stable"},
                  {"published_at", "2026-12-01T10:00:00Z"},
                  {"signing_key_id", m_current.key_id},
                  {"assets", Array{asset}}};
  }

  // Publishes `object` (pretty, as the feed serves it); `current` and `next`
  // sign it into .minisig and .minisig.next when given.
  std::string publish(const Object& object, const testing::MinisignTool::KeyPair* current,
                      const testing::MinisignTool::KeyPair* next = nullptr, bool legacy = false) {
    // The signatures cover these exact bytes, final newline included, so the same string is
    // written, signed and returned.
    const std::string bytes = json::write_pretty(Value(object)) + "\n";
    m_sandbox.write("feed/APPLICATION-UPDATE.json", bytes);
    // Old signatures go first; otherwise a publish without a key would leave the previous case's
    // signature in the feed.
    std::filesystem::remove(m_sandbox.path("feed/APPLICATION-UPDATE.json.minisig"));
    std::filesystem::remove(m_sandbox.path("feed/APPLICATION-UPDATE.json.minisig.next"));
    if (current)
      m_sandbox.write("feed/APPLICATION-UPDATE.json.minisig", m_tool.sign(*current, bytes, "release", legacy));
    if (next) m_sandbox.write("feed/APPLICATION-UPDATE.json.minisig.next", m_tool.sign(*next, bytes));
    return bytes;
  }

  // Reduces a generated pair to what a build would pin: the key id and the public half.
  PinnedSigningKey pin(const testing::MinisignTool::KeyPair& key) const { return {key.key_id, key.public_key}; }

  std::expected<ApplicationManifest, std::string> verify(const std::vector<PinnedSigningKey>& keys,
                                                         std::string_view channel = "stable") {
    // Staging is not emptied between calls, so a staged file may come from an earlier verification
    // in the same test.
    return verify_application_update_manifest("file://" + m_sandbox.path("feed"), m_sandbox.path("staging"), channel,
                                              keys);
  }

  bool staged(const std::string& name) const { return std::filesystem::exists(m_sandbox.path("staging/" + name)); }

  testing::Sandbox m_sandbox;
  testing::MinisignTool m_tool;
  testing::MinisignTool::KeyPair m_current;
  testing::MinisignTool::KeyPair m_next;
};

TEST_F(ApplicationUpdateFeed, AcceptsAPrehashedSignatureOfThePinnedKey) {
  publish(manifest(), &m_current);
  const auto verified = verify({pin(m_current)});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->sequence, 5U);
  // The manifest carried only signing_key_id, yet the result reports it as a list with one entry.
  EXPECT_EQ(verified->signing_key_ids, std::vector<std::string>{m_current.key_id});
  EXPECT_TRUE(staged("APPLICATION-UPDATE.json"));
  EXPECT_TRUE(staged("APPLICATION-UPDATE.json.minisig"));
}

TEST_F(ApplicationUpdateFeed, RefusesEveryTampering) {
  struct Case {
    const char* what;
    // Run inside the loop just before verification, because all cases share one feed and each has
    // to set up its own state there.
    std::function<void()> prepare;
    std::string expected;
  };
  // The ids in this message come from the manifest and from the pinned key, so the user can
  // compare them.
  const std::string not_pinned =
      "the release was signed by another key (key id 0000000000000001) than the release "
      "key this build trusts (key id " +
      m_current.key_id + "), so it was refused";
  const std::string invalid = "the application update manifest signature is invalid";
  const std::string unsigned_feed = "the application update manifest is not signed: file://" + m_sandbox.path("feed") +
                                    "/APPLICATION-UPDATE.json.minisig could not be downloaded";
  const Case cases[] = {
      {"legacy signature", [&] { publish(manifest(), &m_current, nullptr, true); }, invalid},
      {"signed by another key",
       [&] {
         // The manifest still names the current key, so the key id check passes and only the
         // signature itself can reveal the other signer.
         const std::string bytes = publish(manifest(), nullptr);
         m_sandbox.write("feed/APPLICATION-UPDATE.json.minisig", m_tool.sign(m_next, bytes));
       },
       invalid},
      {"manifest changed after signing",
       [&] {
         const std::string bytes = publish(manifest(), &m_current);
         // A trailing space leaves the JSON valid and its content unchanged; the signature still
         // has to fail, since it covers bytes and not meaning.
         m_sandbox.write("feed/APPLICATION-UPDATE.json", bytes + " ");
       },
       invalid},
      {"signing key id not listed",
       [&] {
         Object m = manifest();
         // The signature is made with the pinned key and is sound, but the manifest names a key
         // this build does not pin, and that alone is refused.
         m.set("signing_key_id", "0000000000000001");
         m.set("signing_key_ids", Array{"0000000000000001"});
         publish(m, &m_current);
       },
       not_pinned},
      // A missing signature is named as missing, not as a key this build lacks.
      {"no signature", [&] { publish(manifest(), nullptr); }, unsigned_feed},
      {"malformed without signature",
       [&] {
         Object m = manifest();
         // Upper-case hex digits make the build id malformed. The feed has no signature either, so
         // the expected text shows that the form is reported ahead of the missing signature.
         m.set("build_sha", "0123456789ABCDEF0123456789abcdef01234567");
         publish(m, nullptr);
       },
       "the application update manifest is malformed"},
      {"repeated key",
       [&] {
         const std::string bytes = json::write_pretty(Value(manifest()));
         // Cuts the closing brace and adds a second "schema" member with the same value. The
         // result is signed as it stands, so the repeated key is the only thing wrong with it.
         const std::string doubled = bytes.substr(0, bytes.rfind('}')) + ",\n  \"schema\": 1\n}\n";
         m_sandbox.write("feed/APPLICATION-UPDATE.json", doubled);
         m_sandbox.write("feed/APPLICATION-UPDATE.json.minisig", m_tool.sign(m_current, doubled));
       },
       "the application update manifest is malformed"},
      {"other channel",
       [&] {
         Object m = manifest();
         // Correctly signed and well formed: a manifest of another channel must not pass for the
         // requested one, stable.
         m.set("channel", "prerelease");
         publish(m, &m_current);
       },
       "the application update manifest uses the wrong channel"},
  };
  for (const auto& c : cases) {
    c.prepare();
    const auto verified = verify({pin(m_current)});
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), c.expected) << c.what;
  }
}

TEST_F(ApplicationUpdateFeed, ComparesTheSequenceWithTheChannelFloor) {
  publish(manifest(9), &m_current);
  // The floor is the highest sequence accepted so far, kept in one file per channel.
  m_sandbox.write("state/application-updates/sequence-stable", "9\n");
  EXPECT_TRUE(verify({pin(m_current)}));  // equal is accepted here

  publish(manifest(8), &m_current);
  EXPECT_EQ(verify({pin(m_current)}).error(), "application update sequence 8 is older than accepted sequence 9");

  // Another channel's floor does not count.
  m_sandbox.write("state/application-updates/sequence-stable", "1\n");
  // Sequence 8 is above the stable floor of 1 but below the prerelease floor of 100, so reading
  // the wrong file would refuse it.
  m_sandbox.write("state/application-updates/sequence-prerelease", "100\n");
  EXPECT_TRUE(verify({pin(m_current)}));

  const std::string floor = m_sandbox.path("state/application-updates/sequence-stable");
  // An unreadable floor is an error and does not count as zero, since that would let an older
  // manifest through.
  m_sandbox.write("state/application-updates/sequence-stable", "nine\n");
  EXPECT_EQ(verify({pin(m_current)}).error(),
            "the sequence floor is malformed: " + floor + "; repair or remove it before a signed update");
}

TEST_F(ApplicationUpdateFeed, UsesTheRotationSignatureOnlyWithTwoKeys) {
  // A manifest during key rotation: it lists both keys, but only the next key signs it, so the
  // feed holds .minisig.next and no .minisig.
  Object m = manifest();
  m.set("signing_key_id", m_next.key_id);
  m.set("signing_key_ids", Array{m_current.key_id, m_next.key_id});
  publish(m, nullptr, &m_next);

  // One key: the .next file is never requested, so its signature is missing.
  EXPECT_EQ(verify({pin(m_current)}).error(), "the application update manifest is not signed: file://" +
                                                  m_sandbox.path("feed") +
                                                  "/APPLICATION-UPDATE.json.minisig could not be downloaded");
  EXPECT_FALSE(staged("APPLICATION-UPDATE.json.minisig.next"));

  // With the next key pinned too, the rotation signature is fetched and is enough on its own,
  // although the current key signed nothing.
  const auto verified = verify({pin(m_current), pin(m_next)});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(staged("APPLICATION-UPDATE.json.minisig.next"));
}

TEST_F(ApplicationUpdateFeed, RefusesWithoutKeysOrManifest) {
  publish(manifest(), &m_current);
  EXPECT_EQ(verify({}).error(),
            "this build has no pinned application-update signing key; use a signed current installer");
  // Nothing was staged: without a pinned key the refusal comes before any download, even though
  // the feed is in order.
  EXPECT_FALSE(staged("APPLICATION-UPDATE.json"));

  std::filesystem::remove(m_sandbox.path("feed/APPLICATION-UPDATE.json"));
  EXPECT_EQ(verify({pin(m_current)}).error(), "download failed for application update manifest: file://" +
                                                  m_sandbox.path("feed") + "/APPLICATION-UPDATE.json");
}

TEST(ApplicationUpdateMessages, NameTheAssetAndTheFloorFile) {
  EXPECT_EQ(manifest_binding_error("a.deb", "linux", "x86_64", "deb"),
            "the signed application manifest does not bind a.deb to linux/x86_64/deb");
  EXPECT_EQ(read_update_asset_error("No such file"), "could not read the application update asset: No such file");
  // The floor path lies in the state directory, so the sandbox has to exist before the path is
  // asked for.
  testing::Sandbox sandbox;
  EXPECT_EQ(application_sequence_floor_path("prerelease"),
            sandbox.state_dir() + "/application-updates/sequence-prerelease");
}

}  // namespace
}  // namespace qm
