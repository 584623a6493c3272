/*
 * Checks when a restarted program confirms the pending record left for it, and which release names
 * are accepted. A confirmation needs a pending record whose schema, version and build match the
 * running program; it then writes a completed record beside it and leaves the pending one alone.
 * The tests place raw text in a sandboxed state directory, call the handshake and compare the
 * files byte for byte.
 */
#include <gtest/gtest.h>

#include "desktop/common/identity.hpp"
#include "desktop/tray/setup.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using qm::testing::SandboxTest;

constexpr std::string_view kBuild = "0123456789abcdef0123456789abcdef01234567";

class RestartHandshake : public SandboxTest {
 protected:
  // The text is written as given, so a test can pass malformed JSON. The running program is always
  // 0.5.92 at kBuild here.
  bool confirm(const std::string& pending) {
    sandbox.write("state/application-updates/pending-restart.json", pending);
    return confirm_restart_handshake(sandbox.state_dir(), "0.5.92", std::string(kBuild));
  }
  // Reads as an empty string when no completed record was written, which the refusal tests rely
  // on.
  std::string completed() { return sandbox.read("state/application-updates/completed-restart.json"); }
};

TEST_F(RestartHandshake, AMatchingPendingRecordGetsTheCompletedRecordInItsExactBytes) {
  // Keys are out of order and spaced on purpose: the completed record must be built anew, compact
  // and with sorted keys, not copied from this text.
  const std::string pending =
      R"({"version": "0.5.92", "request_id": "req-7", "schema": 1, "build_sha": ")" + std::string(kBuild) + "\"}";
  ASSERT_TRUE(confirm(pending));
  EXPECT_EQ(completed(), R"({"build_sha":"0123456789abcdef0123456789abcdef01234567","request_id":"req-7",)"
                         R"("schema":1,"version":"0.5.92"})");
  // The pending record stays where it is.
  EXPECT_EQ(sandbox.read("state/application-updates/pending-restart.json"), pending);
}

TEST_F(RestartHandshake, AnyOtherPendingRecordWritesNothing) {
  const std::string build(kBuild);
  // The first seven records each break one rule: wrong schema, build or version, a numeric request
  // id, schema as text, schema as 1.0, and no request id. The last two are an array and text that
  // does not parse.
  for (const std::string& pending : std::vector<std::string>{
           R"({"schema":2,"request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":1,"request_id":"r","version":"0.5.92","build_sha":"ffffffffffffffffffffffffffffffffffffffff"})",
           R"({"schema":1,"request_id":"r","version":"0.5.93","build_sha":")" + build + "\"}",
           R"({"schema":1,"request_id":7,"version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":"1","request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":1.0,"request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":1,"version":"0.5.92","build_sha":")" + build + "\"}",
           std::string("[1]"),
           std::string("{not json"),
       }) {
    EXPECT_FALSE(confirm(pending)) << pending;
    // The sandbox is shared by the whole loop, so a file written for one record would also fail
    // the ones after it.
    EXPECT_EQ(completed(), "") << pending;
  }
}

TEST_F(RestartHandshake, AMissingPendingRecordWritesNothing) {
  EXPECT_FALSE(confirm_restart_handshake(sandbox.state_dir(), "0.5.92", std::string(kBuild)));
  EXPECT_EQ(completed(), "");
}

TEST(ReleaseName, AcceptsOnlyTheReleaseForm) {
  const std::string build(kBuild);
  EXPECT_TRUE(is_valid_release_name("quillmesh-tray@0.5.92+" + build));
  EXPECT_TRUE(is_valid_release_name("quillmesh-tray@1234.0.1+" + build));
  // In order: five digits in the first number where four pass, two numbers instead of three, a
  // build of 39 digits, one of 41, "-" in place of "+", another program name, and capitals in the
  // build.
  for (const std::string& name :
       std::vector<std::string>{"quillmesh-tray@12345.0.1+" + build, "quillmesh-tray@0.5+" + build,
                                "quillmesh-tray@0.5.92+" + build.substr(1), "quillmesh-tray@0.5.92+" + build + "0",
                                "quillmesh-tray@0.5.92-" + build, "quillmesh@0.5.92+" + build,
                                "quillmesh-tray@0.5.92+0123456789ABCDEF0123456789abcdef01234567"}) {
    EXPECT_FALSE(is_valid_release_name(name)) << name;
  }
  // The name this program builds for itself must pass its own check.
  EXPECT_TRUE(is_valid_release_name(release_name()));
}

}  // namespace
}  // namespace qm::tray
