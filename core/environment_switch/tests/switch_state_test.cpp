/*
 * Follows the switch-state record through its life: begin_switch_state writes it as in progress,
 * and finish_switch_state rewrites it with an outcome, using the handle the first call returned.
 * The tests read the file itself, so its key order, compact form and mode are fixed here too.
 */
#include "core/environment_switch/switch_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

using SwitchState = qm::testing::SandboxTest;

TEST_F(SwitchState, InProgressThenOutcome) {
  const SwitchStateHandle handle = begin_switch_state("staging", "");
  const std::string first = sandbox.read("state/tray/environment-switch.json");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(first.find(' '), std::string::npos);  // compact
  // The ordered type keeps the keys as they stand in the file; the plain one sorts them, and the
  // order check below would then mean nothing.
  const auto record = nlohmann::ordered_json::parse(first);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "status", "target", "previous", "detail", "cli_pid", "started_at",
                                            "finished_at"}));
  EXPECT_EQ(record["status"], "in-progress");
  EXPECT_EQ(record["previous"], "");
  EXPECT_EQ(record["detail"], "");
  EXPECT_EQ(record["finished_at"], "");
  EXPECT_EQ(record["cli_pid"], ::getpid());
  EXPECT_EQ(record["started_at"], handle.started_at);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("state/tray/environment-switch.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  finish_switch_state(handle, "unconfirmed", "tray restart did not complete: could not relaunch the tray");
  auto done = nlohmann::json::parse(sandbox.read("state/tray/environment-switch.json"));
  EXPECT_EQ(done["status"], "unconfirmed");
  EXPECT_EQ(done["detail"], "tray restart did not complete: could not relaunch the tray");
  EXPECT_EQ(done["started_at"], handle.started_at);
  EXPECT_EQ(done["finished_at"].get<std::string>().size(), 20U);

  // A second finish with the same handle replaces the first outcome. The detail is dropped whole,
  // not just its URL.
  finish_switch_state(handle, "rolled-back", "could not reach https://example.test/mcp");
  done = nlohmann::json::parse(sandbox.read("state/tray/environment-switch.json"));
  EXPECT_EQ(done["detail"], "");  // a URL never reaches the record
}

TEST_F(SwitchState, UncreatableTrayDirectoryWritesNothing) {
  // A plain file at this path keeps the directory from being made; begin_switch_state must still
  // return and leave the file as it was.
  sandbox.write("state/tray", "a file where the directory should be");
  (void)begin_switch_state("staging", "production");
  EXPECT_EQ(sandbox.read("state/tray"), "a file where the directory should be");
}

}  // namespace
}  // namespace qm
