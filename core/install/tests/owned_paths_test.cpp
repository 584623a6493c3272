// Which previous installation the uninstall of a previous owner may remove.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "core/install/owned_paths.hpp"
#include "core/install/owner_migration.hpp"
#include "core/install/tests/install_fixture.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

class OwnedPathsTest : public InstallMachine {
 protected:
  json::Object ledger_for(const InstallationRecord& pkg) {
    json::Object ledger;
    ledger.push_back("schema", json::Value(1));
    ledger.push_back("active_owner", std::string(install_owner_text(pkg.owner)));
    ledger.push_back("active_executable_path", pkg.executable_path);
    ledger.push_back("previous_owner", std::string("standalone"));
    ledger.push_back("executable_path", standalone_exe());
    ledger.push_back("install_root", standalone_root());
    ledger.push_back("path_entry", link_path());
    ledger.push_back("recorded_at", std::string("2026-01-02T03:04:05Z"));
    return ledger;
  }
  static void set(json::Object& o, std::string_view key, json::Value v) {
    if (auto* slot = o.find(key)) {
      *slot = std::move(v);
    } else {
      o.push_back(std::string(key), std::move(v));
    }
  }
};

TEST_F(OwnedPathsTest, LedgerAndRecordMismatches) {
  make_standalone();
  const auto pkg = package_record();
  struct Case {
    const char* name;
    std::function<void(json::Object&, InstallationRecord&)> change;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"matching ledger", [](json::Object&, InstallationRecord&) {}, true},
      {"record is now linux-rpm", [](json::Object&, InstallationRecord& r) { r.owner = InstallOwner::LinuxRpm; },
       false},
      {"active executable moved", [](json::Object&, InstallationRecord& r) { r.executable_path += "-new"; }, false},
      {"previous owner is not user-local",
       [](json::Object& l, InstallationRecord&) { set(l, "previous_owner", std::string("macos-app")); }, false},
      {"install root is not a text",
       [](json::Object& l, InstallationRecord&) { set(l, "install_root", json::Value(3)); }, false},
      {"path entry names another path",
       [this](json::Object& l, InstallationRecord&) { set(l, "path_entry", sandbox.home() + "/bin/quillmesh"); },
       false},
      {"path entry that is not a text is ignored",
       [](json::Object& l, InstallationRecord&) { set(l, "path_entry", json::Value(true)); }, true},
      {"root elsewhere", [this](json::Object& l, InstallationRecord&) { set(l, "install_root", sandbox.path("x")); },
       false},
      {"appimage previous outside the tray root",
       [](json::Object& l, InstallationRecord&) { set(l, "previous_owner", std::string("linux-appimage")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ledger = ledger_for(pkg);
    auto active = pkg;
    c.change(ledger, active);
    ASSERT_TRUE(write_json_atomic(migration_ledger_path(), ledger));
    const auto owned = owned_installation_paths(active);
    ASSERT_EQ(owned.has_value(), c.owned);
    if (owned) {
      EXPECT_EQ(owned->executable_path, standalone_exe());
      EXPECT_EQ(owned->install_root, standalone_root());
      EXPECT_EQ(owned->owner, InstallOwner::Standalone);
    }
  }
}

TEST_F(OwnedPathsTest, EdgeCases) {
  make_standalone();
  const auto pkg = package_record();
  auto ledger = ledger_for(pkg);
  // A ledger without path_entry: owned, no path entry.
  json::Object without;
  for (const auto& [key, value] : ledger) {
    if (key != "path_entry") without.push_back(key, value);
  }
  ASSERT_TRUE(write_json_atomic(migration_ledger_path(), without));
  ASSERT_TRUE(owned_installation_paths(pkg));
  EXPECT_FALSE(owned_installation_paths(pkg)->path_entry);

  // An install root written through a link to the expected root is owned.
  ASSERT_EQ(::symlink(standalone_root().c_str(), sandbox.path("cli-alias").c_str()), 0);
  auto aliased = ledger;
  set(aliased, "install_root", sandbox.path("cli-alias"));
  ASSERT_TRUE(write_json_atomic(migration_ledger_path(), aliased));
  ASSERT_TRUE(owned_installation_paths(pkg));
  EXPECT_EQ(owned_installation_paths(pkg)->install_root, sandbox.path("cli-alias"));

  // Other active owners never read the ledger; a deleted executable is not owned.
  EXPECT_FALSE(owned_installation_paths(appimage_record()));
  ASSERT_EQ(::unlink(standalone_exe().c_str()), 0);
  EXPECT_FALSE(owned_installation_paths(pkg));

  // A malformed ledger owns nothing.
  sandbox.write("state/migration.json", "[1, 2]");
  EXPECT_FALSE(owned_installation_paths(pkg));
}

}  // namespace
}  // namespace qm
