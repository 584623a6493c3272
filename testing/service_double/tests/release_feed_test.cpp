// Signed release feeds checked with the real minisign and sha256sum, and
// served by the double.
#include "testing/service_double/release_feed.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/release/cli_release.hpp"
#include "core/release/minisign.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

// minisign -V of `file` with `signature` (paths) and the public key text.
RunResult minisign_verify(const std::string& file, const std::string& signature, const std::string& public_key,
                          bool legacy = false) {
  // The paths and the key are separate argv entries, and `-P` takes the key as text, so no public
  // key file has to be written first.
  RunSpec spec;
  spec.argv = {"/usr/bin/minisign", "-V", "-P", public_key, "-m", file, "-x", signature};
  if (legacy) spec.argv.push_back("-l");
  return run(spec);
}

class ReleaseFeedTest : public SandboxTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so both pairs are fresh every time. The
  // tests use `key` as the current signer and `next` as the key being rotated in.
  MinisignKeyPair key = MinisignKeyPair::generate();
  MinisignKeyPair next = MinisignKeyPair::generate();
};

TEST_F(ReleaseFeedTest, CliManifestVerifiesWithMinisign) {
  CliReleaseSpec spec;
  spec.sequence = 7;
  // Passing `&next` adds a second signature over the same manifest, stored as
  // `manifest.json.minisig.next`. The `.minisig` file stays signed by `key`.
  const ReleaseFiles files = build_cli_release(spec, key, &next);
  const std::string dir = sandbox.path("feed");
  ASSERT_TRUE(write_release_files(dir, files).has_value());

  const auto ok = minisign_verify(dir + "/manifest.json", dir + "/manifest.json.minisig", key.public_key_text());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Trusted comment: timestamp:"), std::string::npos) << ok.out;
  // The tab and `hashed` end the trusted comment of a prehashed signature, which signs a digest of
  // the file instead of its raw bytes.
  EXPECT_NE(ok.out.find("file:manifest.json\thashed"), std::string::npos) << ok.out;
  const auto rotated =
      minisign_verify(dir + "/manifest.json", dir + "/manifest.json.minisig.next", next.public_key_text());
  EXPECT_EQ(rotated.exit_code, 0) << rotated.err;

  // Another key is refused, and minisign names both key ids the way this double prints them.
  const auto other = minisign_verify(dir + "/manifest.json", dir + "/manifest.json.minisig", next.public_key_text());
  EXPECT_NE(other.exit_code, 0);
  // (minisign leaves out leading zeros.)
  const std::string id = key.key_id_hex().substr(key.key_id_hex().find_first_not_of('0'));
  // The leading "is " and the newline make the whole id match, not just part of a longer one. Both
  // streams are joined so the check doesn't depend on which one carries the message.
  EXPECT_NE((other.out + other.err).find("is " + id + "\n"), std::string::npos) << other.out << other.err;

  // One changed byte of the data, or of the trusted comment, fails.
  sandbox.write("feed/manifest.json", files.at("manifest.json") + " ");
  EXPECT_NE(minisign_verify(dir + "/manifest.json", dir + "/manifest.json.minisig", key.public_key_text()).exit_code,
            0);
  // The original bytes go back first, so that the next failure can only come from the altered
  // trusted comment.
  sandbox.write("feed/manifest.json", files.at("manifest.json"));
  std::string forged = files.at("manifest.json.minisig");
  // Ten characters replace ten, so the layout stays intact and just one letter of the signed
  // comment changes.
  forged.replace(forged.find("timestamp:"), 10, "timestamq:");
  sandbox.write("feed/forged.minisig", forged);
  EXPECT_NE(minisign_verify(dir + "/manifest.json", dir + "/forged.minisig", key.public_key_text()).exit_code, 0);

  const auto manifest = json::parse(files.at("manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->find("signing_key_id")->as_string(), key.key_id_hex());
  EXPECT_EQ(manifest->find("sequence")->to_u64(), 7u);
  const auto& asset = manifest->find("assets")->as_array().at(0);
  EXPECT_EQ(asset.find("name")->as_string(), "quillmesh-linux-x86_64");
  EXPECT_EQ(asset.find("size")->to_u64(), spec.assets[0].content.size());
  // sha256sum prints 64 hex digits before the file name, hence the `substr(0, 64)` below.
  const auto sum = run(RunSpec{.argv = {"/usr/bin/sha256sum", dir + "/download/v0.6.0/quillmesh-linux-x86_64"}});
  EXPECT_EQ(sum.out.substr(0, 64), asset.find("sha256")->as_string());
  // A minisign public key is 2 algorithm bytes, 8 key id bytes and 32 key bytes. Those 42 bytes
  // make 56 base64 characters without padding.
  EXPECT_EQ(key.public_key_text().size(), 56u);
  EXPECT_TRUE(key.public_key_file().starts_with("untrusted comment: minisign public key " + key.key_id_hex() + "\n"));
}

TEST_F(ReleaseFeedTest, CoreVerifierAcceptsTheFeeds) {
  CliReleaseSpec spec;
  spec.sequence = 3;
  const ReleaseFiles files = build_cli_release(spec, key, &next);
  const auto current = make_pinned_key(key.key_id_hex(), key.public_key_text());
  const auto rotated = make_pinned_key(next.key_id_hex(), next.public_key_text());
  ASSERT_TRUE(current && rotated);
  // The last argument is a lower bound on the sequence: 3 passes against 2 here and is refused
  // against 4 below.
  const auto verified = verify_cli_manifest(files.at("manifest.json"),
                                            {CliSignaturePair{files.at("manifest.json.minisig"), *current}}, 2);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->sequence, 3u);
  // Signed only by the next key: the rotation pair verifies it.
  const auto by_next = verify_cli_manifest(
      files.at("manifest.json"),
      {CliSignaturePair{"garbage", *current}, CliSignaturePair{files.at("manifest.json.minisig.next"), *rotated}}, 0);
  EXPECT_TRUE(by_next.has_value());
  // This is the signature accepted above, so the refusal comes from the sequence and not from the
  // key.
  EXPECT_FALSE(
      verify_cli_manifest(files.at("manifest.json"), {CliSignaturePair{files.at("manifest.json.minisig"), *current}}, 4)
          .has_value());

  const ReleaseFiles app = build_application_release(ApplicationReleaseSpec{}, key);
  EXPECT_TRUE(verify_minisign_signature(app.at("APPLICATION-UPDATE.json"), app.at("APPLICATION-UPDATE.json.minisig"),
                                        key.public_key_text()));
  // The core verifier refuses the legacy form even from the right key, while the minisign program
  // accepts such a signature in the next test.
  EXPECT_FALSE(verify_minisign_signature("payload", key.sign_legacy("payload", "c"), key.public_key_text()));
}

TEST_F(ReleaseFeedTest, LegacySignatureIsTheLegacyForm) {
  sandbox.write("data", "payload");
  sandbox.write("data.minisig", key.sign_legacy("payload", "legacy"));
  const std::string data = sandbox.path("data");
  EXPECT_EQ(minisign_verify(data, data + ".minisig", key.public_key_text(), true).exit_code, 0);
  const auto decoded = key.sign_legacy("payload", "legacy");
  EXPECT_NE(decoded, key.sign("payload", "legacy"));
}

TEST_F(ReleaseFeedTest, ApplicationReleaseAndServedFeeds) {
  ApplicationReleaseSpec spec;
  // This adds to the asset the default spec already holds, which is why the manifest lists two
  // below.
  spec.assets.push_back(ApplicationAssetSpec{"linux", "x86_64", "deb", "quillmesh_1.4.0_amd64.deb", "deb bytes"});
  const ReleaseFiles files = build_application_release(spec, key);
  const std::string dir = sandbox.path("tray");
  ASSERT_TRUE(write_release_files(dir, files).has_value());
  const auto ok = minisign_verify(dir + "/APPLICATION-UPDATE.json", dir + "/APPLICATION-UPDATE.json.minisig",
                                  key.public_key_text());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // No next key was passed to the builder, so there is no rotation signature, and the manifest
  // leaves out `signing_key_ids` too.
  EXPECT_FALSE(files.contains("APPLICATION-UPDATE.json.minisig.next"));
  // The names in SHA256SUMS are resolved against the working directory, so the command has to run
  // inside `dir`. One missing or differing file makes the exit code nonzero.
  const auto sums = run(RunSpec{.argv = {"/usr/bin/sha256sum", "-c", "SHA256SUMS"}, .cwd = dir});
  EXPECT_EQ(sums.exit_code, 0) << sums.out << sums.err;
  const auto manifest = json::parse(files.at("APPLICATION-UPDATE.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->find("product")->as_string(), "quillmesh-desktop");
  EXPECT_EQ(manifest->find("assets")->as_array().size(), 2u);
  EXPECT_FALSE(manifest->as_object().contains("signing_key_ids"));

  // Map keys become paths below `dir`, and a key that climbs out with `..` makes the write fail.
  EXPECT_FALSE(write_release_files(dir, ReleaseFiles{{"../escape", "x"}}).has_value());

  auto started = ServiceDouble::start();
  ASSERT_TRUE(started.has_value());
  // The first `*` unwraps the result and the second follows the owning pointer. `started` must
  // outlive `service`, because it keeps the double alive.
  auto& service = **started;
  // Each map key is appended to this prefix to form the URL path, so the prefix needs its trailing
  // slash.
  service.publish_files("/tray/releases/download/v1.4.0/", files);
  const auto fetched = curl({service.base_url() + "/tray/releases/download/v1.4.0/APPLICATION-UPDATE.json"});
  EXPECT_EQ(fetched.status, 200);
  // The body must match byte for byte, or the published signature would no longer verify for a
  // client.
  EXPECT_EQ(fetched.body, files.at("APPLICATION-UPDATE.json"));
  EXPECT_EQ(curl({service.base_url() + "/tray/releases/download/v1.4.0/missing"}).status, 404);
}

}  // namespace
}  // namespace qm::testing::sd_test
