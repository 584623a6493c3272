/*
 * Takes a relay installation through its life in a sandbox directory: provision, record owed
 * revocations, disable, repair, remove. The tests start from one valid provisioning response, then
 * change a field, an adapter file, the state or the configuration and check the exact refusal
 * text. What ties the steps together is the footprint on disk: the configuration holds a hash for
 * each client's adapter file, and disabling refuses an adapter that was edited. After a refusal
 * the files are read again to show what they still hold.
 */
#include "core/telemetry/relay_maintenance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/release/checksum.hpp"
#include "core/telemetry/relay_adapters.hpp"
#include "core/telemetry/relay_pending.hpp"
#include "core/telemetry/relay_provisioning.hpp"
#include "core/telemetry/relay_queue.hpp"
#include "core/telemetry/relay_status.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"

namespace qm {
namespace {

using testing::RelayDirTest;

// A response that provisioning accepts as it stands. The refusal cases copy it and spoil or add
// one field, so a refusal can be put down to that field alone.
json::Object response() {
  return json::Object{
      {"schemaVersion", "quillmesh.relay.v1"},
      {"token", "qmi_abcdefghijklmnopqrstuvwxyz012345"},
      {"workspaceId", "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e"},
      {"deviceIdentityHash", "abcdef0123456789abcdef0123456789"},
      {"ingestUrl", "https://svc.example.com/api/telemetry/v1/ingest"},
      {"expiresAt", "2099-01-01T00:00:00Z"},
      {"clients", json::Array{"claude", "codex"}},
      {"credentialId", "rc_1"},
  };
}

// Wraps the response in the envelope that provisioning takes. The default nonce is 64 characters
// long; the three-character one in the refusal cases is turned down as malformed.
json::Value input(json::Object r, std::string nonce = std::string(64, 'a')) {
  return json::Value(json::Object{{"response", std::move(r)}, {"nonce", std::move(nonce)}});
}

TEST_F(RelayDirTest, ProvisioningWritesConfigurationAdaptersAndState) {
  ASSERT_TRUE(provision_telemetry_relay(config_path(), input(response())));
  auto config = load_relay_config(config_path());
  ASSERT_TRUE(config) << config.error();
  // The response sets neither a queue limit nor a port, so both values come from provisioning
  // itself.
  EXPECT_EQ(config->find("maxQueueEvents")->to_u64(), 1000U);
  EXPECT_TRUE(config->find("listenPort")->to_u64());
  for (const std::string_view client : {"claude", "codex"}) {
    const std::string path = *relay_client_adapter_path(dir(), client);
    const std::string bytes = *read_file(path);
    // The hash covers the exact bytes of the adapter file, so a one-character edit is enough to
    // break the match with the configuration.
    EXPECT_EQ(sha256_hex(bytes), config->find("clientHashes")->find(client)->as_string());
    EXPECT_NE(bytes.find("\"relayUrl\":\"http://127.0.0.1:" + json::write_compact(*config->find("listenPort")) +
                         "/v1/logs\""),
              std::string::npos);
  }
  EXPECT_TRUE(is_private_owned_file(join_path(dir(), "state.json")));
  EXPECT_TRUE(verify_relay_footprint(config_path()));
}

TEST_F(RelayDirTest, ProvisioningRefusals) {
  struct Case {
    std::string name;
    json::Value in;
    std::string error;
  };
  const auto with = [](std::string key, json::Value v) {
    json::Object r = response();
    r.set(std::move(key), std::move(v));
    return r;
  };
  // The texts tell kinds of fault apart. A number as ingestUrl makes the response incomplete
  // because it is no string, while a plain http address on a remote host is a proper string and
  // fails in local validation instead.
  const std::vector<Case> cases = {
      {"not an object", json::Value(json::Array{}), "relay provisioning response is malformed"},
      {"short nonce", input(response(), "abc"), "relay provisioning response is malformed"},
      {"schema", input(with("schemaVersion", "v2")), "relay provisioning response is incompatible"},
      {"token", input(with("token", "qmi_short")), "relay provisioning response is incompatible"},
      {"workspace", input(with("workspaceId", "w")), "relay provisioning workspace is invalid"},
      {"identity", input(with("deviceIdentityHash", "x")), "relay provisioning identity is invalid"},
      {"ingest", input(with("ingestUrl", 5)), "relay provisioning response is incomplete"},
      {"expiry", input(with("expiresAt", "soon")), "relay provisioning expiry is invalid"},
      {"group word", input(with("clients", json::Array{"all"})), "relay provisioning client is invalid"},
      {"client type", input(with("clients", json::Array{"claude", 3})), "relay provisioning client is invalid"},
      {"port zero", input(with("listenPort", 0)), "relay provisioning response failed local validation"},
      {"remote http", input(with("ingestUrl", "http://svc.example.com/ingest")),
       "relay provisioning response failed local validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = provision_telemetry_relay(config_path(), c.in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // lstat looks at the path itself, so even a dangling link left behind would count as something
    // written.
    struct stat st {};
    EXPECT_NE(::lstat(config_path().c_str(), &st), 0) << "nothing may be written";
  }
  // An existing configuration that is a link to a private file is never replaced.
  ASSERT_TRUE(write_relay_json_atomic(sandbox.path("elsewhere.json"), json::Value(testing::valid_relay_config())));
  ASSERT_EQ(::symlink(sandbox.path("elsewhere.json").c_str(), config_path().c_str()), 0);
  EXPECT_EQ(provision_telemetry_relay(config_path(), input(response())).error(),
            "refusing to replace a relay config without ownership proof");
  // Unlinking takes away the link and leaves its target. The next file is a regular private one
  // with a foreign owner tag, so it is refused as unmanaged and not for want of ownership proof.
  ASSERT_EQ(::unlink(config_path().c_str()), 0);
  ASSERT_TRUE(write_file_atomic(config_path(), R"({"owner":"someone"})", {.mode = 0600}));
  EXPECT_EQ(provision_telemetry_relay(config_path(), input(response())).error(),
            "refusing to replace an unmanaged relay config");
  EXPECT_EQ(sandbox.read("state/telemetry/config.json"), R"({"owner":"someone"})");
}

TEST_F(RelayDirTest, PendingListKeepsTheLastSixteenOnce) {
  write_config(testing::valid_relay_config());
  EXPECT_EQ(record_pending_relay_revocation(config_path(), "has space").error(), "invalid pending relay credential id");
  // Seventeen ids, id0 to id16, go into a list that holds sixteen, so the oldest, id0, falls out.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(record_pending_relay_revocation(config_path(), "id" + std::to_string(i)));
  // Recording id16 again must leave the list as it is; a second copy would push out id1 and make
  // id2 the front.
  ASSERT_TRUE(record_pending_relay_revocation(config_path(), "id16"));
  const json::Array ids = load_relay_config(config_path())->find("pendingRevokeCredentialIds")->as_array();
  ASSERT_EQ(ids.size(), 16U);
  EXPECT_EQ(ids.front().as_string(), "id1");
  EXPECT_EQ(ids.back().as_string(), "id16");
  ASSERT_TRUE(clear_pending_relay_revocations(config_path()));
  EXPECT_TRUE(load_relay_config(config_path())->find("pendingRevokeCredentialIds")->as_array().empty());
  EXPECT_TRUE(clear_pending_relay_revocations(sandbox.path("none/config.json")));
}

TEST_F(RelayDirTest, DisableAndRepairProveAdaptersFirst) {
  ASSERT_TRUE(provision_telemetry_relay(config_path(), input(response())));
  const std::string claude = *relay_client_adapter_path(dir(), "claude");
  const std::string original = *read_file(claude);
  // Hand-edited value with the tags intact: disable refuses, repair rewrites.
  std::string edited = original;
  // The 15 is the length of the text being replaced, quotes and colon included. The result is
  // still well-formed JSON with its tags, so a check of ownership alone would not notice the edit.
  edited.replace(edited.find("\"mode\":\"status\""), 15, "\"mode\":\"other\"");
  ASSERT_TRUE(write_file_atomic(claude, edited, {.mode = 0600}));
  EXPECT_EQ(disable_telemetry_relay(config_path()).error(), "refusing to rewrite changed claude relay configuration");
  EXPECT_TRUE(load_relay_config(config_path())->find("enabled")->as_bool());
  ASSERT_TRUE(repair_telemetry_relay(config_path()));
  ASSERT_TRUE(disable_telemetry_relay(config_path()));
  EXPECT_FALSE(load_relay_config(config_path())->find("enabled")->as_bool());
  EXPECT_NE(read_file(claude)->find("\"enabled\":false"), std::string::npos);
  // Disabling rewrote the adapter as well, so this also shows that the stored hashes were renewed
  // along with it.
  EXPECT_TRUE(verify_relay_footprint(config_path()));
  // A foreign adapter makes repair fail and leaves the configuration.
  const std::string before = *read_file(config_path());
  ASSERT_TRUE(write_file_atomic(claude, R"({"owner":"x"})", {.mode = 0600}));
  EXPECT_EQ(repair_telemetry_relay(config_path()).error(),
            "refusing to overwrite an unmanaged claude relay configuration");
  EXPECT_EQ(*read_file(config_path()), before);
}

TEST_F(RelayDirTest, RemovalRefusesAChangedFootprintAndKeepsEveryOwedCredential) {
  json::Object r = response();
  ASSERT_TRUE(provision_telemetry_relay(config_path(), input(r)));
  // No state yet beyond provisioning's; a missing state refuses.
  ASSERT_EQ(::unlink(join_path(dir(), "state.json").c_str()), 0);
  EXPECT_EQ(remove_relay_files(config_path(), std::nullopt).error(), "relay state is changed or unmanaged");
  ASSERT_TRUE(write_relay_state(dir(), default_relay_state()));
  ASSERT_TRUE(record_pending_relay_revocation(config_path(), "rc_old"));
  ASSERT_TRUE(append_relay_queue_item(dir(), *load_relay_config(config_path()), usage_payload()));
  // A file the relay did not put there. It has to outlive the removal, and it does not stop the
  // removal either.
  ASSERT_TRUE(write_file_atomic(join_path(dir(), "queue/notes.txt"), "mine"));
  EXPECT_EQ(remove_relay_files(config_path(), std::string("bad id")).error(), "invalid pending relay credential id");
  EXPECT_TRUE(load_relay_config(config_path())) << "nothing deleted before the id check";
  auto removed = remove_relay_files(config_path(), std::string("rc_1"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->removed);
  EXPECT_TRUE(removed->revocation_pending);
  auto pending = read_relay_json_file(join_path(dir(), "pending-revocation.json"));
  ASSERT_TRUE(pending);
  // The id already owed in the configuration comes first, then the one handed to this removal.
  EXPECT_EQ(json::write_compact(*pending->find("credentialIds")), R"(["rc_old","rc_1"])");
  EXPECT_EQ(sandbox.read("state/telemetry/queue/notes.txt"), "mine");
  // The configuration is gone by now; the status gets its answer from the pending-revocation file
  // that the removal left.
  const json::Object status = telemetry_relay_status(config_path());
  EXPECT_EQ(status.find("configHealth")->as_string(), "removed_pending_revoke");
  EXPECT_TRUE(remove_relay_files(config_path(), std::nullopt)->removed) << "a second removal has nothing to do";
  // The second call must not sweep away the record of owed credentials, since the configuration
  // that also listed them is gone.
  EXPECT_TRUE(is_private_owned_file(join_path(dir(), "pending-revocation.json")));
}

}  // namespace
}  // namespace qm
