// The lookup order of the owner record, its write-or-withdraw, and the
// registration lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/install/owner_record_access.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

class OwnerRecordAccessTest : public InstallMachine {};

// Each step adds one record and reads again, so the results show the precedence rather than a
// single lookup.
TEST_F(OwnerRecordAccessTest, SystemRecordWinsAndBlocks) {
  make_standalone();
  const auto user = standalone_record();
  const auto system = package_record();

  // The outer result says the lookup worked and the inner optional says whether a record exists;
  // no record anywhere is a success with an empty inside.
  auto none = read_installation_record(sandbox.state_dir());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  store(user_record_path(), user);
  auto only_user = read_installation_record(sandbox.state_dir());
  ASSERT_TRUE(only_user && *only_user);
  EXPECT_EQ((*only_user)->owner, InstallOwner::Standalone);

  store(system_record_path(), system);
  auto both = read_installation_record(sandbox.state_dir());
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->owner, InstallOwner::LinuxDeb);

  // The valid user record is still on disk here, so a failed lookup shows that an unreadable
  // system record is not skipped in favour of it.
  sandbox.write("sys/installation.json", "{\"schema\": 7}");
  EXPECT_FALSE(read_installation_record(sandbox.state_dir()));
}

TEST_F(OwnerRecordAccessTest, CommitWritesAndWithdraws) {
  make_standalone();
  ASSERT_TRUE(commit_installation_record(user_record_path(), standalone_record()));
  struct stat st {};
  ASSERT_EQ(::stat(user_record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_TRUE(commit_installation_record(user_record_path(), std::nullopt));
  // Withdrawing a record that is already gone must also succeed, so a repeated withdrawal is
  // harmless.
  EXPECT_TRUE(commit_installation_record(user_record_path(), std::nullopt));
  EXPECT_NE(::stat(user_record_path().c_str(), &st), 0);
}

TEST_F(OwnerRecordAccessTest, RegisterLockCreatesItsDirectoryAndExcludes) {
  const std::string dir = sandbox.path("new/root");
  {
    auto lock = acquire_register_lock(dir);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(register_lock_free(dir));
  }
  // The lock object went out of scope with the block above, which is what releases the lock.
  EXPECT_TRUE(register_lock_free(dir));
}

}  // namespace
}  // namespace qm
