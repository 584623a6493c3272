/*
 * Writes one manifest after another into the sandbox and checks which origin
 * `manifest_server_origin()` derives from its `url`, or that it yields none.
 */
#include "cli/manifest_origin.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

class ManifestOrigin : public qm::testing::SandboxTest {};

TEST_F(ManifestOrigin, FromTheManifestUrl) {
  // Has to run before the loop, whose first write creates the manifest.
  EXPECT_EQ(manifest_server_origin(), std::nullopt);  // no manifest
  struct Case {
    const char* manifest;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {R"({"url":"https://q.example:8443/mcp"})", "https://q.example:8443"},
      {R"({"url":"https://q.example/"})", "https://q.example"},
      {R"({"url":"https://q.example/api"})", std::nullopt},
      {R"({"url":5})", std::nullopt},
      {R"({"workspace":"w"})", std::nullopt},
      {R"({"url":"http://q.example/mcp"})", std::nullopt},  // plain http only for loopback
      {R"({"url":"http://127.0.0.1:9/mcp"})", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    sandbox.write("state/manifest.json", c.manifest);
    EXPECT_EQ(manifest_server_origin(), c.origin) << c.manifest;
  }
}

}  // namespace
}  // namespace qm::cli
