/*
 * Exercises the journal helpers against real files in a sandbox: reading lines back, appending to
 * and replacing a path list, arming a transaction, and taking fault hooks from the environment.
 * Because the tests go through the file system, they can compare exact bytes and modes as well as
 * the failures that a missing directory causes.
 */
#include "core/tray_install/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class TrayJournal : public qm::testing::SandboxTest {};

TEST_F(TrayJournal, LinesDropCarriageReturnsAndMatchWholeLines) {
  const std::string file = sandbox.write("j/list", "a\r\nb\n/x/long-path\n");
  EXPECT_EQ(read_journal_lines(file), (std::vector<std::string>{"a", "b", "/x/long-path"}));
  EXPECT_TRUE(journal_lists_path(file, "/x/long-path"));
  // A proper prefix of a listed path must not count as listed.
  EXPECT_FALSE(journal_lists_path(file, "/x/long"));
  EXPECT_TRUE(read_journal_lines(sandbox.path("j/missing")).empty());
  EXPECT_TRUE(read_journal_lines(sandbox.write("j/empty", "")).empty());
  // A lone 0xE9 byte is not valid UTF-8; the whole list then reads as empty, just like a missing
  // file.
  EXPECT_TRUE(read_journal_lines(sandbox.write("j/latin1", "caf\xe9\n")).empty());
}

TEST_F(TrayJournal, AppendAndWriteList) {
  const std::string file = sandbox.path("j/w");
  std::filesystem::create_directories(sandbox.path("j"));
  ASSERT_TRUE(append_journal_line(file, "/one"));
  ASSERT_TRUE(append_journal_line(file, "/two"));
  EXPECT_EQ(sandbox.read("j/w"), "/one\n/two\n");
  // Replaces the content, where append_journal_line extends it, so both earlier lines are gone.
  ASSERT_TRUE(write_path_list(file, {"/three"}));
  EXPECT_EQ(sandbox.read("j/w"), "/three\n");
  // The parent directory is not created on demand, which is why j is made first above.
  EXPECT_FALSE(append_journal_line(sandbox.path("nope/w"), "/x"));
}

TEST_F(TrayJournal, ArmWritesMarkerAndCopiesKeepModes) {
  const std::string dir = sandbox.path("journal");
  std::filesystem::create_directories(dir + "/backup");
  const std::string original = sandbox.write("orig", "bytes");
  ::chmod(original.c_str(), 0755);
  ASSERT_TRUE(copy_file_to_journal(original, dir + "/backup/1"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/backup/1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(arm_tray_transaction(dir).has_value());
  EXPECT_EQ(sandbox.read("journal/transaction-armed"), "armed\n");
  EXPECT_FALSE(arm_tray_transaction(sandbox.path("missing-journal")).has_value());
}

TEST_F(TrayJournal, HooksFromEnvironmentIgnoreEmptyValues) {
  sandbox.set_env("QM_TRAY_TEST_FAIL_COMMIT_STEP", std::string(""));
  sandbox.set_env("QM_TRAY_TEST_FAIL_RECORD_STEP", std::string("uninstall helper"));
  const TrayFaultHooks hooks = tray_fault_hooks_from_env();
  EXPECT_FALSE(hooks.fail_commit_step);
  EXPECT_TRUE(hook_is(hooks.fail_record_step, "uninstall helper"));
  // The step name is compared in full: a hyphen in place of the space is another step.
  EXPECT_FALSE(hook_is(hooks.fail_record_step, "uninstall-helper"));
}

}  // namespace
}  // namespace qm
