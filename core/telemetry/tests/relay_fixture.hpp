// A relay directory in a sandbox with a valid configuration, for the relay tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"
#include "testing/sandbox.hpp"

namespace qm::testing {

// A configuration that the descriptor check accepts.
inline json::Object valid_relay_config(std::uint16_t port = 41234,
                                       std::string ingest_url = "http://127.0.0.1:9/api/telemetry/v1/ingest") {
  return json::Object{
      {"owner", "quillmesh-local-relay"},
      {"schemaVersion", "quillmesh.relay.v1"},
      {"consent", true},
      {"enabled", true},
      {"workspaceId", "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e"},
      {"deviceIdentityHash", "abcdef0123456789abcdef0123456789"},
      {"credentialId", "rc_current"},
      {"expiresAt", "2099-01-01T00:00:00Z"},
      {"ingestCredential", "qmi_abcdefghijklmnopqrstuvwxyz012345"},
      {"ingestUrl", std::move(ingest_url)},
      {"nonce", "n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-00"},
      {"listenHost", "127.0.0.1"},
      {"listenPort", static_cast<unsigned>(port)},
      {"clients", json::Array{"claude", "codex"}},
      {"maxQueueEvents", 1000},
      {"pendingRevokeCredentialIds", json::Array{}},
      {"createdAt", "2025-06-01T12:00:00Z"},
      {"updatedAt", "2025-06-01T12:00:00Z"},
  };
}

// How many descriptors this process has open.
inline std::size_t open_descriptor_count() {
  std::error_code ec;
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd", ec);
  return ec ? 0
            : static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// How many events the relay's state counts as dropped for `reason`; 0 when
// none are counted or the state cannot be read.
inline std::uint64_t dropped_event_count(const std::string& dir, std::string_view reason) {
  auto state = load_relay_state(dir);
  const json::Value* counts = state ? state->find("droppedEventCounts") : nullptr;
  const json::Value* n = counts ? counts->find(reason) : nullptr;
  return n ? n->to_u64().value_or(0) : 0;
}

class RelayDirTest : public SandboxTest {
 protected:
  std::string dir() const { return sandbox.path("state/telemetry"); }
  std::string config_path() const { return join_path(dir(), "config.json"); }
  void write_config(const json::Object& config) const {
    ASSERT_TRUE(write_relay_json_atomic(config_path(), json::Value(config)));
  }
  // A usage payload as the extractor returns it.
  static json::Object usage_payload() {
    return json::Object{{"events", json::Array{json::Object{{"model", "m"}, {"inputTokens", 1}}}}};
  }
};

}  // namespace qm::testing
