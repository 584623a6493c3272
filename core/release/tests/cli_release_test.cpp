/*
 * Exercises the command line release manifest, from signed bytes to a checked download. The
 * helpers build a valid manifest as a JSON object; a test edits it, turns it into text, signs that
 * text with a throwaway minisign key and hands the bytes, signature pairs and sequence floor to
 * verify_cli_manifest. The error kinds show the order of judgement: content first, then the
 * signature. The last test needs no manifest and checks asset names, lookup and the comparison of
 * downloaded bytes with an entry.
 */
#include "core/release/cli_release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/release/release_keys.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using json::Array;
using json::Object;
using json::Value;
using Kind = CliManifestError::Kind;

// Exactly 40 hex digits, with letters among them so that the upper-case variants below really
// differ from it.
const std::string kBuild = "0123456789abcdef0123456789abcdef01234567";
const std::string kPayload = "#!/bin/sh\necho quillmesh\n";

// Name, size and digest are derived from the arguments, so an entry agrees with itself and with
// its payload until a test edits it. The build sha must stay the same as the manifest's, or the
// manifest is malformed.
Object asset(const std::string& platform, const std::string& arch, const std::string& payload = kPayload) {
  const CliTarget target{platform, arch};
  return Object{{"name", cli_asset_name(target)},
                {"target", platform + "-" + arch},
                {"platform", platform},
                {"architecture", arch},
                {"build_sha", kBuild},
                {"size", payload.size()},
                {"sha256", sha256_hex(payload)}};
}

// The order of the keys matters: the array form of the manifest is made by walking this object and
// keeping just the values, so a moved key would change what each position means.
Object manifest(std::uint64_t sequence = 8) {
  return Object{{"schema", 1},
                {"product", "quillmesh"},
                {"version", "0.5.92"},
                {"tag", "cli-v0.5.92"},
                {"sequence", sequence},
                {"created_at", "2026-12-01T10:00:00Z"},
                {"build_sha", kBuild},
                {"signing_key_id", "CURRENT"},
                {"assets", Array{asset("linux", "x86_64"), asset("windows", "x86_64")}},
                {"missing_targets", Array{Object{{"target", "linux-aarch64"}, {"reason", "builder offline"}}}}};
}

// The signature covers these exact bytes, final newline included, so sign and verify the same
// string rather than writing the object twice.
std::string text(const Object& o) { return json::write_pretty(Value(o)) + "\n"; }

class CliManifestVerify : public qm::testing::SandboxTest {
 protected:
  // The tool must stay declared before the key pairs, because their initializers call it and
  // members are initialized in declaration order.
  qm::testing::MinisignTool tool{sandbox};
  qm::testing::MinisignTool::KeyPair current = tool.generate("current");
  qm::testing::MinisignTool::KeyPair next = tool.generate("next");

  PinnedSigningKey pinned(const qm::testing::MinisignTool::KeyPair& k, const std::string& id) {
    return PinnedSigningKey{id, k.public_key};
  }
  // Makes the ordinary case: one signature over exactly these bytes, paired with the key id that
  // manifest() names.
  std::vector<CliSignaturePair> pairs_for(const std::string& bytes) {
    return {{tool.sign(current, bytes), pinned(current, "CURRENT")}};
  }
};

TEST_F(CliManifestVerify, ASignedManifestVerifiesInObjectAndArrayForm) {
  const std::string bytes = text(manifest());
  const auto verified = verify_cli_manifest(bytes, pairs_for(bytes), 0);
  ASSERT_TRUE(verified.has_value()) << display_cli_manifest_error(verified.error());
  EXPECT_EQ(verified->version, "0.5.92");
  EXPECT_EQ(verified->sequence, 8u);
  ASSERT_EQ(verified->assets.size(), 2u);
  EXPECT_EQ(verified->assets[1].name, "quillmesh-windows-x86_64.exe");
  EXPECT_EQ(verified->missing_targets, (std::vector<CliMissingTarget>{{"linux-aarch64", "builder offline"}}));

  // The array form, values in declaration order, assets as arrays too.
  Array values;
  for (const auto& [key, value] : manifest()) {
    // Only assets is flattened further. The entries of missing_targets stay objects, so the text
    // also shows that an array on the outside may hold objects inside.
    if (key != "assets") {
      values.push_back(value);
      continue;
    }
    Array assets;
    for (const auto& a : value.as_array()) {
      Array fields;
      for (const auto& member : a.as_object()) fields.push_back(member.second);
      assets.push_back(fields);
    }
    values.push_back(assets);
  }
  // The array text has other bytes than the object text and therefore needs its own signature.
  const std::string array_bytes = json::write_compact(Value(values));
  const auto from_array = verify_cli_manifest(array_bytes, pairs_for(array_bytes), 0);
  ASSERT_TRUE(from_array.has_value()) << display_cli_manifest_error(from_array.error());
  EXPECT_EQ(*from_array, *verified);
}

TEST_F(CliManifestVerify, SequenceFloor) {
  struct Case {
    std::uint64_t sequence;
    std::uint64_t floor;
    bool accepted;
  };
  // The floor is inclusive: with floor 7, sequence 6 is refused while 7, the same manifest again,
  // and 8 pass. Floor 0 lets the lowest valid sequence, 1, through.
  for (const Case c : {Case{6, 7, false}, Case{7, 7, true}, Case{8, 7, true}, Case{1, 0, true}}) {
    const std::string bytes = text(manifest(c.sequence));
    const auto verified = verify_cli_manifest(bytes, pairs_for(bytes), c.floor);
    EXPECT_EQ(verified.has_value(), c.accepted) << c.sequence;
    if (!c.accepted) {
      // The numbers 6 and 7 are those of the single refused case; another refused case would need
      // its own values here.
      EXPECT_EQ(verified.error(), (CliManifestError{.kind = Kind::SequenceBelowFloor, .sequence = 6, .floor = 7}));
      EXPECT_EQ(display_cli_manifest_error(verified.error()),
                "refusing manifest sequence 6: lower than the highest accepted sequence 7");
    }
  }
}

TEST_F(CliManifestVerify, RotationAndSignatureFailures) {
  const std::string bytes = text(manifest());
  const std::string by_next = tool.sign(next, bytes);
  // Signed only by the next key: verifies whatever the current file holds.
  const auto rotated =
      verify_cli_manifest(bytes, {{"garbage", pinned(current, "CURRENT")}, {by_next, pinned(next, "NEXT")}}, 0);
  // The manifest still names CURRENT, yet the pair for NEXT is enough, and the garbage ahead of it
  // does not end the search. The id in the manifest therefore does not choose which key may
  // verify.
  EXPECT_TRUE(rotated.has_value());

  // The manifest names a pinned key, but no signature verifies.
  const auto bad = verify_cli_manifest(bytes, {{by_next, pinned(current, "CURRENT")}}, 0);
  // The signature itself is sound but is paired with the wrong public key. As CURRENT is both
  // pinned and named by the manifest, the plain signature error is reported instead of the
  // settings hint.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display_cli_manifest_error(bad.error()), "cli-manifest.json signature did not verify");

  // The manifest names no pinned key: the settings hint, even for a damaged signature.
  const auto unknown = verify_cli_manifest(bytes, {{"damaged", pinned(current, "OTHER")}}, 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, Kind::NoPinnedKeyVerifies);
  EXPECT_EQ(display_cli_manifest_error(unknown.error()),
            "no pinned key verifies the published signature. Open " + std::string(production_web_origin()) +
                "/?view=settings&section=install and install the current signed release from Settings > Install.");

  // Signed bytes are the downloaded bytes: one changed byte fails.
  std::string changed = bytes;
  // The last byte is the newline, and a space there is still valid JSON. The content passes as
  // before, so the failure can come only from the signature.
  changed.back() = ' ';
  EXPECT_EQ(verify_cli_manifest(changed, pairs_for(bytes), 0).error().kind, Kind::SignatureDidNotVerify);
}

// Every case carries a signature that cannot verify. SignatureDidNotVerify therefore means that
// the content was accepted, and any other kind means that the content was refused before the
// signature counted.
TEST_F(CliManifestVerify, ContentIsJudgedBeforeTheSignature) {
  using Edit = std::function<void(Object&)>;
  // The returned edit captures its arguments by copy, since it runs later, when the loop below
  // reaches its case.
  auto asset_edit = [](std::size_t i, const char* key, Value v) {
    return [=](Object& m) { m["assets"].as_array()[i].as_object().set(key, v); };
  };
  struct Case {
    const char* what;
    Edit edit;
    Kind kind;
  };
  // json::Number carries the literal text, so 1.0 is not reduced to 1, and 18446744073709551616,
  // which is 2^64 and one more than 64 bits can hold, reaches the parser intact.
  const Case cases[] = {
      {"valid", [](Object&) {}, Kind::SignatureDidNotVerify},
      {"upper-case build sha",
       [](Object& m) {
         std::string upper = kBuild;
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         m.set("build_sha", upper);
         // The assets must change along with the manifest: upper case is accepted, but an asset
         // whose build sha differs from the manifest's even in case alone is malformed.
         for (auto& a : m["assets"].as_array()) a.as_object().set("build_sha", upper);
       },
       Kind::SignatureDidNotVerify},
      {"upper-case sha256", asset_edit(0, "sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
       Kind::SignatureDidNotVerify},
      {"no missing targets", [](Object& m) { m.erase("missing_targets"); }, Kind::SignatureDidNotVerify},
      {"empty missing targets", [](Object& m) { m.set("missing_targets", Array{}); }, Kind::SignatureDidNotVerify},
      {"unknown key twice", [](Object& m) { m.set("extra", 1); }, Kind::SignatureDidNotVerify},
      {"schema 2", [](Object& m) { m.set("schema", 2); }, Kind::UnsupportedSchema},
      {"schema 2 without a tag",
       [](Object& m) {
         // With the tag gone as well, the result is Malformed and not UnsupportedSchema, so the
         // schema number is reported only for a manifest that is otherwise in shape.
         m.set("schema", 2);
         m.erase("tag");
       },
       Kind::Malformed},
      {"schema as text", [](Object& m) { m.set("schema", "1"); }, Kind::Malformed},
      {"schema 1.0", [](Object& m) { m.set("schema", json::Number{"1.0"}); }, Kind::Malformed},
      {"negative sequence", [](Object& m) { m.set("sequence", -1); }, Kind::Malformed},
      {"sequence beyond 64 bits", [](Object& m) { m.set("sequence", json::Number{"18446744073709551616"}); },
       Kind::Malformed},
      {"other product", [](Object& m) { m.set("product", "quillmesh-desktop"); }, Kind::Malformed},
      {"empty version", [](Object& m) { m.set("version", ""); }, Kind::Malformed},
      {"empty tag", [](Object& m) { m.set("tag", ""); }, Kind::Malformed},
      {"sequence 0", [](Object& m) { m.set("sequence", 0); }, Kind::Malformed},
      {"build sha of 39", [](Object& m) { m.set("build_sha", kBuild.substr(1)); }, Kind::Malformed},
      {"build sha of 41", [](Object& m) { m.set("build_sha", kBuild + "0"); }, Kind::Malformed},
      {"build sha with g", [](Object& m) { m.set("build_sha", "g" + kBuild.substr(1)); }, Kind::Malformed},
      {"no assets", [](Object& m) { m.set("assets", Array{}); }, Kind::Malformed},
      {"unknown target", [](Object& m) { m["assets"].as_array().push_back(asset("linux", "riscv64")); },
       Kind::Malformed},
      {"two linux-aarch64 assets",
       [](Object& m) {
         m.set("assets", Array{asset("linux", "aarch64"), asset("linux", "aarch64")});
       },
       Kind::Malformed},
      {"linux name with .exe", asset_edit(0, "name", "quillmesh-linux-x86_64.exe"), Kind::Malformed},
      {"windows name without .exe", asset_edit(1, "name", "quillmesh-windows-x86_64"), Kind::Malformed},
      {"asset build sha in other case", asset_edit(0, "build_sha", "0123456789ABCDEF0123456789abcdef01234567"),
       Kind::Malformed},
      {"asset size 0", asset_edit(0, "size", 0), Kind::Malformed},
      {"asset sha256 of 63", asset_edit(0, "sha256", sha256_hex("x").substr(1)), Kind::Malformed},
      {"asset without sha256", [](Object& m) { m["assets"].as_array()[0].as_object().erase("sha256"); },
       Kind::Malformed},
      {"missing target without reason",
       [](Object& m) {
         // The list may be absent or empty, as earlier cases show, but an entry in it needs its
         // reason.
         m.set("missing_targets", Array{Object{{"target", "x"}}});
       },
       Kind::Malformed},
      {"missing targets null", [](Object& m) { m.set("missing_targets", nullptr); }, Kind::Malformed},
  };
  // A signature by a pinned key of the manifest's id that does not cover the bytes.
  const std::vector<CliSignaturePair> unrelated{{tool.sign(current, "other"), pinned(current, "CURRENT")}};
  for (const auto& c : cases) {
    // A fresh manifest for each case keeps one edit from leaking into the next.
    Object m = manifest();
    c.edit(m);
    std::string bytes = text(m);
    // Setting a key on the object a second time would not give two members, so the duplicate is
    // spliced into the text. A repeated unknown key is tolerated; the doubled version below is
    // not.
    if (std::string(c.what) == "unknown key twice") bytes.insert(bytes.find("\"extra\""), "\"extra\": 2,\n  ");
    const auto result = verify_cli_manifest(bytes, unrelated, 0);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    if (c.kind == Kind::UnsupportedSchema) {
      EXPECT_EQ(display_cli_manifest_error(result.error()),
                "cli-manifest.json declares unsupported schema 2 (this build supports 1)");
    }
  }

  const std::string good = text(manifest());
  // Dropping the opening brace of the good text and putting a new one with a version member in
  // front leaves valid JSON syntax with version given twice.
  const std::string doubled = std::string("{\"version\": \"0.5.93\",") + good.substr(1);
  const std::string trailing = good + "{}";
  for (const auto& bytes : {doubled, trailing, std::string("not json")}) {
    // Each text is signed correctly, so the refusal is about its form and not about the signature.
    const auto result = verify_cli_manifest(bytes, pairs_for(bytes), 0);
    ASSERT_FALSE(result.has_value()) << bytes;
    EXPECT_EQ(display_cli_manifest_error(result.error()), "cli-manifest.json is malformed");
  }
}

TEST(CliAsset, NameLookupAndDownloadCheck) {
  const CliTarget linux_x86{"linux", "x86_64"};
  const CliTarget linux_arm{"linux", "aarch64"};
  EXPECT_EQ(cli_asset_name(linux_x86), "quillmesh-linux-x86_64");
  EXPECT_EQ(cli_asset_name({"windows", "x86_64"}), "quillmesh-windows-x86_64.exe");

  const CliAsset good{"quillmesh-linux-x86_64", "linux-x86_64",      "linux", "x86_64", kBuild,
                      kPayload.size(),          sha256_hex(kPayload)};
  CliAsset misnamed = good;
  misnamed.name = "quillmesh-linux-x86_64.exe";
  // The misnamed entry comes first and has the right platform and architecture, so a lookup that
  // ignored the name would return it.
  EXPECT_EQ(find_cli_asset_for_target({misnamed, good}, linux_x86), good);
  EXPECT_FALSE(find_cli_asset_for_target({misnamed, good}, linux_arm).has_value());

  EXPECT_TRUE(verify_cli_asset_download(good, linux_x86, kPayload).has_value());
  // The bytes are the right ones, but the entry is for another target than the one asked for, and
  // that alone refuses it.
  EXPECT_EQ(verify_cli_asset_download(good, linux_arm, kPayload).error().kind, CliAssetMismatch::Kind::WrongAsset);
  // The error carries the expected size, then the actual one: 25 and 24 here. The digest differs
  // too, but the size is what gets reported.
  EXPECT_EQ(verify_cli_asset_download(good, linux_x86, kPayload.substr(1)).error(),
            (CliAssetMismatch{CliAssetMismatch::Kind::SizeMismatch, kPayload.size(), kPayload.size() - 1}));
  std::string flipped = kPayload;
  // Changing a byte in place keeps the length, so the size check passes and the digest has to
  // catch it.
  flipped[0] = '?';
  EXPECT_EQ(verify_cli_asset_download(good, linux_x86, flipped).error().kind, CliAssetMismatch::Kind::DigestMismatch);

  // An upper-case digest entry, which the manifest rules accept, matches the download.
  CliAsset upper = good;
  // Here the digest is compared without regard to case, whereas verify_application_asset_bytes
  // refuses an upper-case entry.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_cli_asset_download(upper, linux_x86, kPayload).has_value());
}

}  // namespace
}  // namespace qm
