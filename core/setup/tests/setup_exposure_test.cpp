/*
 * Checks which installation record setup works with once a planned owner migration is taken into
 * account. Without a record there is none, and without a migration the record comes back
 * unchanged. When a system package replaces a user copy, the package's record gains that copy as
 * its previous installation.
 */
#include "core/setup/setup_exposure.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(EffectiveOwnerRecord, SystemPackageMigrationRecordsTheUserCopyAsPrevious) {
  OwnerMigrationPlan none;
  EXPECT_EQ(effective_owner_record(std::nullopt, none), std::nullopt);

  InstallationRecord package;
  package.owner = InstallOwner::LinuxDeb;
  package.executable_path = "/usr/bin/quillmesh";
  package.install_root = "/usr/lib/quillmesh";
  auto same = effective_owner_record(package, none);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same_installation_record(*same, package));

  OwnerMigrationPlan migration;
  migration.action =
      ReplaceBySystemPackage{.layout = ManagedToolkitLayout{.executable = "/h/.local/share/q/bin/quillmesh",
                                                            .install_root = "/h/.local/share/q",
                                                            .command_link = std::string("/h/.local/bin/quillmesh"),
                                                            .owner = InstallOwner::Standalone},
                             .package_owner = package,
                             .user_owner = std::nullopt};
  // The package stays the owner and keeps its own executable path. Only the previous installation
  // is filled, from the layout being replaced: its command link /h/.local/bin/quillmesh becomes
  // the path entry, while executable and root are taken over as they stand.
  auto adjusted = effective_owner_record(package, migration);
  ASSERT_TRUE(adjusted.has_value());
  ASSERT_TRUE(adjusted->previous_installation.has_value());
  EXPECT_EQ(*adjusted->previous_installation,
            (PreviousInstallation{.owner = InstallOwner::Standalone,
                                  .executable_path = "/h/.local/share/q/bin/quillmesh",
                                  .install_root = "/h/.local/share/q",
                                  .path_entry = "/h/.local/bin/quillmesh"}));
  EXPECT_EQ(adjusted->executable_path, "/usr/bin/quillmesh");
}

}  // namespace
}  // namespace qm
