/*
 * Writes an uninstall journal into a sandboxed state directory, reads it back, and then feeds the
 * reader texts it must turn down. A journal can be read only between the begin and end calls.
 */
#include "core/uninstall/uninstall_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class UninstallJournalTest : public qm::testing::SandboxTest {};

TEST_F(UninstallJournalTest, ItNamesItsWriterAndReadsBackAsWritten) {
  const std::string state = sandbox.path("state");
  EXPECT_FALSE(read_uninstall_journal(state).has_value());
  const auto begun = begin_uninstall_journal(state, true, false);
  ASSERT_TRUE(begun.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(begun->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto read = read_uninstall_journal(state);
  ASSERT_TRUE(read.has_value());
  // The writer is this very process, which is still running, so it must not count as gone.
  EXPECT_EQ(read->writer, this_process_identity());
  EXPECT_FALSE(process_gone(read->writer));
  EXPECT_TRUE(read->purge);
  EXPECT_FALSE(read->tray_step);
  end_uninstall_journal(*read);
  EXPECT_FALSE(read_uninstall_journal(state).has_value());
}

TEST_F(UninstallJournalTest, WhatIsNoJournalIsNotTakenForOne) {
  const std::string state = sandbox.path("state");
  // In turn: cut-off JSON, an array, another schema number, pid zero and a pid given as a string.
  // Each reads as no journal, just like a missing file.
  for (const char* text :
       {"{", "[]", R"({"schema": 2, "pid": 12})", R"({"schema": 1, "pid": 0})", R"({"schema": 1, "pid": "12"})"}) {
    sandbox.write("state/.uninstall-journal.json", text);
    EXPECT_FALSE(read_uninstall_journal(state).has_value()) << text;
  }
  // A start time that does not read leaves the pid to decide.
  sandbox.write("state/.uninstall-journal.json", R"({"schema": 1, "pid": 12, "start_ticks": "x", "tray_step": true})");
  const auto read = read_uninstall_journal(state);
  ASSERT_TRUE(read.has_value());
  // The unreadable start time becomes 0.
  EXPECT_EQ(read->writer, (ProcessIdentity{12, 0}));
  EXPECT_TRUE(read->tray_step);
}

}  // namespace
}  // namespace qm
