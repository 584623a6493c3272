// A sandbox connected to the service double: a connection manifest for the
// double's MCP URL whose credential is a token variable holding a live grant.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

class ConnectedSandbox : public SandboxTest {
 protected:
  void SetUp() override {
    auto started = ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    token = service->issue_session().access_token;
    sandbox.set_env("QM_TEST_BEARER", token);
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", std::nullopt);
    write_manifest(service->mcp_url(), "");
    service->add_tool("echo", [](const json::Value& arguments, const DoubleRequest&) {
      return ToolResult::text(json::write_compact(arguments));
    });
  }

  // The double stops (its request threads end) before anything a derived
  // fixture attached to it goes away.
  void TearDown() override {
    service.reset();
    SandboxTest::TearDown();
  }

  void write_manifest(const std::string& url, const std::string& workspace, const std::string& mode = "") {
    json::Object manifest{{"url", url}, {"auth", "token-env:QM_TEST_BEARER"}};
    if (!workspace.empty()) manifest.push_back("workspace", workspace);
    if (!mode.empty()) manifest.push_back("protocol_mode", mode);
    sandbox.write("state/manifest.json", json::write_compact(manifest));
  }

  std::unique_ptr<ServiceDouble> service;
  std::string token;
};

}  // namespace qm::testing
