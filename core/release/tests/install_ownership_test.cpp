#include "core/release/install_ownership.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Kind = InstallOwnershipError::Kind;

InstallationRecord base_record() {
  InstallationRecord r;
  r.owner = InstallOwner::Standalone;
  r.channel = "stable";
  r.version = "0.5.92";
  r.build_sha = "0123456789abcdef0123456789abcdef01234567";
  r.executable_path = "/opt/quillmesh/bin/quillmesh";
  r.install_root = "/opt/quillmesh";
  return r;
}

HomebrewInstallation homebrew(const std::string& prefix = "/opt/homebrew") {
  return {prefix, prefix + "/bin/brew", prefix + "/bin/quillmesh", "halvorn-labs/tap", "quillmesh"};
}

struct Outcome {
  std::optional<Kind> kind;  // nothing: valid
  InstallOwner owner = InstallOwner::Standalone;
};

Outcome validate(const InstallationRecord& r) {
  const auto result = validate_installation_record(r);
  if (result) return {};
  return {result.error().kind, result.error().owner};
}

class InstallOwnership : public qm::testing::SandboxTest {};

TEST_F(InstallOwnership, ValidationRulesApplyInOrder) {
  using Edit = std::function<void(InstallationRecord&)>;
  const std::string root = sandbox.root();
  fs::create_directories(root + "/apps/current/bin");
  fs::create_directory_symlink(root + "/apps", root + "/link");
  struct Case {
    const char* what;
    Edit edit;
    std::optional<Kind> kind;
    InstallOwner owner = InstallOwner::Standalone;
  };
  auto owner_is = [](InstallOwner o) { return [o](InstallationRecord& r) { r.owner = o; }; };
  auto previous = [](InstallOwner o, std::string exe, std::string dir) {
    return [=](InstallationRecord& r) { r.previous_installation = PreviousInstallation{o, exe, dir, std::nullopt}; };
  };
  using M = OwnerUpdateMechanism;
  using O = InstallOwner;
  const Case cases[] = {
      {"valid", [](InstallationRecord&) {}, std::nullopt},
      {"schema 0", [](InstallationRecord& r) { r.schema = 0; }, Kind::Corrupt},
      {"schema 2", [](InstallationRecord& r) { r.schema = 2; }, Kind::UnsupportedSchema},
      {"linux-deb with a mode, before later rules",
       [](InstallationRecord& r) {
         r.owner = O::LinuxDeb;
         r.mode = InstallMode::Cli;
         r.path_profiles = {"relative/.zshrc"};
         r.channel.clear();
       },
       Kind::UnexpectedWindowsMode, O::LinuxDeb},
      {"windows-nsis without mode", owner_is(O::WindowsNsis), Kind::WindowsNsisWithoutMode},
      {"windows-nsis in desktop mode",
       [](InstallationRecord& r) {
         r.owner = O::WindowsNsis;
         r.mode = InstallMode::Desktop;
       },
       std::nullopt},
      {"four profiles",
       [](InstallationRecord& r) {
         r.path_profiles = {"/h/a/.zshrc", "/h/b/.bashrc", "/h/c/.zshrc", "/h/.bashrc"};
       },
       std::nullopt},
      {"five profiles",
       [](InstallationRecord& r) {
         r.path_profiles = {"/a/.bashrc", "/b/.bashrc", "/c/.bashrc", "/d/.bashrc", "/e/.bashrc"};
       },
       Kind::Corrupt},
      {"relative profile", [](InstallationRecord& r) { r.path_profiles = {"home/u/.zshrc"}; }, Kind::Corrupt},
      {"other file name", [](InstallationRecord& r) { r.path_profiles = {"/home/u/.profile"}; }, Kind::Corrupt},
      {"profile with ..", [](InstallationRecord& r) { r.path_profiles = {"/home/u/../v/.zshrc"}; }, Kind::Corrupt},
      {"same profile twice",
       [](InstallationRecord& r) {
         r.path_profiles = {"/home/u/.zshrc", "/home//u/./.zshrc"};
       },
       Kind::Corrupt},
      {"standalone with a mechanism", [](InstallationRecord& r) { r.update_mechanism = M::CliTrayTransaction; },
       Kind::UnexpectedUpdateMechanism, O::Standalone},
      {"macos-app without mechanism", owner_is(O::MacosApp), Kind::MissingUpdateMechanism, O::MacosApp},
      {"macos-app with homebrew-cask",
       [](InstallationRecord& r) {
         r.owner = O::MacosApp;
         r.update_mechanism = M::HomebrewCask;
       },
       Kind::UnexpectedUpdateMechanism, O::MacosApp},
      {"macos-app with its updater",
       [](InstallationRecord& r) {
         r.owner = O::MacosApp;
         r.update_mechanism = M::AppOwnedUpdater;
       },
       std::nullopt},
      {"homebrew with the tray transaction",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::CliTrayTransaction;
         r.homebrew = homebrew();
       },
       std::nullopt},
      {"homebrew with the app updater",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::AppOwnedUpdater;
         r.homebrew = homebrew();
       },
       Kind::UnexpectedUpdateMechanism, O::MacosHomebrew},
      {"homebrew without metadata",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::AppOwnedUpdater;
       },
       Kind::MissingHomebrewMetadata},
      {"homebrew metadata without mechanism",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.homebrew = homebrew();
       },
       Kind::MissingUpdateMechanism, O::MacosHomebrew},
      {"homebrew metadata on a deb install",
       [](InstallationRecord& r) {
         r.owner = O::LinuxDeb;
         r.homebrew = homebrew();
       },
       Kind::UnexpectedHomebrewMetadata, O::LinuxDeb},
      {"prefix with a trailing slash",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::HomebrewCask;
         r.homebrew = homebrew();
         r.homebrew->prefix += "/";
       },
       Kind::Corrupt},
      {"prefix with a doubled slash",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::HomebrewCask;
         r.homebrew = homebrew("/opt//homebrew");
       },
       Kind::Corrupt},
      {"tap in other case",
       [](InstallationRecord& r) {
         r.owner = O::MacosHomebrew;
         r.update_mechanism = M::HomebrewCask;
         r.homebrew = homebrew();
         r.homebrew->tap = "Halvorn-labs/tap";
       },
       Kind::Corrupt},
      {"empty channel", [](InstallationRecord& r) { r.channel.clear(); }, Kind::Corrupt},
      {"empty install root", [](InstallationRecord& r) { r.install_root.clear(); }, Kind::Corrupt},
      {"previous appimage elsewhere", previous(O::LinuxAppimage, "/home/u/Apps/q.AppImage", "/home/u/Apps"),
       std::nullopt},
      {"previous macos-app", previous(O::MacosApp, "/Applications/Q.app/q", "/Applications/Q.app"), Kind::Corrupt},
      {"previous of the same owner", previous(O::Standalone, "/old/bin/quillmesh", "/old"), Kind::Corrupt},
      {"previous root is the parent", previous(O::LinuxAppimage, "/srv/q.AppImage", "/"), Kind::Corrupt},
      {"previous root inside the current root", previous(O::LinuxAppimage, "/x/q", "/opt/quillmesh/old"),
       Kind::Corrupt},
      {"previous root reached through a link",
       [root](InstallationRecord& r) {
         r.executable_path = root + "/apps/current/bin/quillmesh";
         r.install_root = root + "/apps/current";
         r.previous_installation = PreviousInstallation{O::LinuxAppimage, "/elsewhere/q.AppImage", root + "/link"};
       },
       Kind::Corrupt},
      {"bearer token in the channel", [](InstallationRecord& r) { r.channel = "Bearer abcdefghijklmnop1234"; },
       Kind::SecretShapedData},
      {"path that is not UTF-8", [](InstallationRecord& r) { r.install_root = "/opt/\xff"; }, Kind::Corrupt},
  };
  for (const auto& c : cases) {
    InstallationRecord r = base_record();
    c.edit(r);
    const Outcome got = validate(r);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    if (c.kind && got.kind == c.kind) {
      EXPECT_EQ(got.owner, c.owner) << c.what;
    }
  }

  InstallationRecord schema2 = base_record();
  schema2.schema = 2;
  EXPECT_EQ(display_install_ownership_error(validate_installation_record(schema2).error()),
            "the installation owner record uses schema 2, but this toolkit supports schema 1. Use the toolkit that "
            "wrote the record or reinstall Quillmesh");
  InstallationRecord deb = base_record();
  deb.owner = InstallOwner::LinuxDeb;
  deb.mode = InstallMode::Cli;
  EXPECT_EQ(display_install_ownership_error(validate_installation_record(deb).error()),
            "the linux-deb installation owner must not have a Windows mode. Reinstall Quillmesh with the intended "
            "owner");
}

TEST_F(InstallOwnership, LoadingRefusesWhatIsNotAValidRecord) {
  const std::string path = sandbox.path("state/installation.json");
  EXPECT_EQ(load_installation_record(sandbox.path("missing/installation.json")).value(), std::nullopt);

  const std::string good = *installation_record_file_text(base_record());
  auto with = [&](const std::string& key_and_value) { return "{" + key_and_value + "," + good.substr(1); };
  struct Case {
    const char* what;
    std::string content;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"the file form", good, std::nullopt},
      {"empty file", "", Kind::Corrupt},
      {"a list", "[]", Kind::Corrupt},
      {"schema as text", R"({"schema":"1","owner":"standalone"})", Kind::Corrupt},
      {"schema 1.0", R"({"schema":1.0,"owner":"standalone"})", Kind::Corrupt},
      {"no schema", R"({"owner":"standalone"})", Kind::Corrupt},
      {"schema 3 before the owner", R"({"owner":"nobody","schema":3})", Kind::UnsupportedSchema},
      {"owner in other case", R"({"schema":1,"owner":"Standalone"})", Kind::UnknownOwner},
      {"owner not a string", R"({"schema":1,"owner":6})", Kind::Corrupt},
      {"token under an unknown key", with(R"("note":"Authorization: Bearer abcdefghijklmnop1234")"),
       Kind::SecretShapedData},
      {"unknown keys", with(R"("note":"hello","extra":[1,2])"), std::nullopt},
      {"unknown mode", with(R"("mode":"tablet")"), Kind::Corrupt},
      {"null mode counts as absent", with(R"("mode":null)"), std::nullopt},
      {"null profile list", with(R"("path_profiles":null)"), Kind::Corrupt},
      {"missing build", R"({"schema":1,"owner":"standalone","channel":"stable","version":"1"})", Kind::Corrupt},
  };
  for (const auto& c : cases) {
    sandbox.write("state/installation.json", c.content);
    const auto loaded = load_installation_record(path);
    if (!c.kind) {
      ASSERT_TRUE(loaded.has_value()) << c.what << ": " << display_install_ownership_error(loaded.error());
      EXPECT_TRUE(loaded->has_value()) << c.what;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_EQ(loaded.error().kind, *c.kind) << c.what;
    }
  }

  sandbox.write("state/installation.json", R"({"owner":"nobody","schema":3})");
  EXPECT_EQ(load_installation_record(path).error().found_schema, 3u);
  sandbox.write("state/installation.json", R"({"schema":1,"owner":"Standalone"})");
  EXPECT_EQ(display_install_ownership_error(load_installation_record(path).error()),
            "the installation owner record names unknown owner 'Standalone'. Reinstall Quillmesh with a supported "
            "owner");

  // A repeated key counts with its last value.
  sandbox.write("state/installation.json", with(R"("version":"0.0.1")"));
  EXPECT_EQ((*load_installation_record(path))->version, "0.5.92");
}

TEST_F(InstallOwnership, StoreWritesTheFileFormDurablyAndDropsUnknownKeys) {
  const std::string path = sandbox.path("state/sub/installation.json");
  InstallationRecord r = base_record();
  r.path_profiles = {"/home/u/.zshrc"};
  ASSERT_TRUE(store_installation_record(path, r, 0700, 0600, false).has_value());
  EXPECT_EQ(sandbox.read("state/sub/installation.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"owner\": \"standalone\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"version\": \"0.5.92\",\n"
            "  \"build_sha\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"executable_path\": \"/opt/quillmesh/bin/quillmesh\",\n"
            "  \"install_root\": \"/opt/quillmesh\",\n"
            "  \"last_successful_update\": null,\n"
            "  \"path_profiles\": [\n"
            "    \"/home/u/.zshrc\"\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sandbox.path("state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The set-mode flag applies the directory mode to an existing directory.
  ASSERT_TRUE(store_installation_record(path, r, 0755, 0644, true).has_value());
  ASSERT_EQ(::stat(sandbox.path("state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Unknown keys load and disappear on the next store.
  const std::string text = sandbox.read("state/sub/installation.json");
  sandbox.write("state/sub/installation.json", "{\"extra\": true," + text.substr(1));
  auto loaded = load_installation_record(path);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE(store_installation_record(path, **loaded, 0700, 0600, false).has_value());
  EXPECT_EQ(sandbox.read("state/sub/installation.json"), text);

  // An invalid record is refused and the old file stays.
  InstallationRecord bad = r;
  bad.update_mechanism = OwnerUpdateMechanism::HomebrewCask;
  EXPECT_EQ(store_installation_record(path, bad, 0700, 0600, false).error().kind, Kind::UnexpectedUpdateMechanism);
  EXPECT_EQ(sandbox.read("state/sub/installation.json"), text);

  // Nothing but the record is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sandbox.path("state/sub"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(InstallOwnership, LeftoverTemporaryNamesNeverFailAWrite) {
  const std::string path = sandbox.path("state/installation.json");
  ASSERT_TRUE(store_installation_record(path, base_record(), 0700, 0600, false).has_value());
  // Temporaries of a writer that is gone go with the next write.
  const std::string gone = std::to_string(qm::testing::dead_pid());
  for (int i = 0; i < 5; ++i) sandbox.write("state/.installation.json.qm.tmp." + gone + "." + std::to_string(i), "x");

  // Names a process is about to use, taken by a writer that had its pid
  // before: the write moves on to a free name and leaves them alone.
  const qm::testing::RunResult child = qm::testing::run(qm::testing::RunSpec{
      .argv = qm::testing::child_test_argv("InstallOwnershipChild.WriteBesideTakenNames"),
      .env = {{"QM_TEST_INSTALL_STATE_DIR", sandbox.path("state")}},
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_EQ((*load_installation_record(path))->version, "0.6.0");
  EXPECT_EQ(qm::testing::temporaries_in(sandbox.path("state")).size(), 40u);  // the child's, its pid is gone now
  ASSERT_TRUE(store_installation_record(path, base_record(), 0700, 0600, false).has_value());
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("state")).empty());
}

// The child side of the test above. It learns the next temporary name it
// would use from the message of a write that a file-size limit makes fail,
// takes the next 40 names, and then stores a record. Skipped unless started
// by that test.
TEST(InstallOwnershipChild, WriteBesideTakenNames) {
  const char* state = std::getenv("QM_TEST_INSTALL_STATE_DIR");
  if (state == nullptr) GTEST_SKIP() << "started only by LeftoverTemporaryNamesNeverFailAWrite";
  const std::string dir = state;
  const std::string path = dir + "/installation.json";
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto failed = write_file_atomic(dir + "/probe", "probe");
  limit.rlim_cur = saved;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_FALSE(failed.has_value());
  const std::string marker = ".qm.tmp." + std::to_string(::getpid()) + ".";
  const std::size_t at = failed.error().message.find(marker);
  ASSERT_NE(at, std::string::npos) << failed.error().message;
  const unsigned long used = std::stoul(failed.error().message.substr(at + marker.size()));
  for (unsigned long n = used + 1; n <= used + 40; ++n) {
    ASSERT_TRUE(write_file_atomic(dir + "/.installation.json" + marker + std::to_string(n), "x"));
  }
  InstallationRecord next = base_record();
  next.version = "0.6.0";
  ASSERT_TRUE(store_installation_record(path, next, 0700, 0600, false));
  EXPECT_EQ((*load_installation_record(path))->version, "0.6.0");
  EXPECT_EQ(qm::testing::temporaries_in(dir).size(), 40u);
}

TEST_F(InstallOwnership, ConditionalReplacement) {
  const std::string path = sandbox.path("state/installation.json");
  InstallationRecord first = base_record();
  InstallationRecord second = base_record();
  second.version = "0.6.0";

  EXPECT_EQ(replace_installation_record_if_unchanged(path, std::nullopt, first).value(), true);
  EXPECT_EQ(replace_installation_record_if_unchanged(path, std::nullopt, second).value(), false);
  EXPECT_EQ((*load_installation_record(path))->version, "0.5.92");

  InstallationRecord differs = first;
  differs.last_successful_update = "2026-12-01T00:00:00Z";
  EXPECT_EQ(replace_installation_record_if_unchanged(path, differs, second).value(), false);
  InstallationRecord same_paths = first;
  same_paths.install_root = "/opt//quillmesh/";
  EXPECT_EQ(replace_installation_record_if_unchanged(path, same_paths, second).value(), true);
  EXPECT_EQ((*load_installation_record(path))->version, "0.6.0");

  fs::remove(path);
  EXPECT_EQ(replace_installation_record_if_unchanged(path, second, first).value(), false);
  EXPECT_FALSE(fs::exists(path));
}

// Stores records from a separate process while the parent holds the lock.
TEST(InstallOwnershipChild, StoreRecords) {
  const char* path = std::getenv("QM_TEST_INSTALL_STORE_PATH");
  const char* version = std::getenv("QM_TEST_INSTALL_STORE_VERSION");
  if (path == nullptr || version == nullptr) GTEST_SKIP() << "runs only as the child of the concurrency test";
  for (int i = 0; i < 5; ++i) {
    InstallationRecord r = base_record();
    r.version = std::string(version) + "." + std::to_string(i);
    ASSERT_TRUE(store_installation_record(path, r, 0700, 0600, false).has_value());
  }
}

TEST_F(InstallOwnership, ConcurrentWritersWaitForTheDirectoryLock) {
  const std::string path = sandbox.path("state/installation.json");
  ASSERT_TRUE(store_installation_record(path, base_record(), 0700, 0600, false).has_value());
  auto start = [&](const std::string& version) {
    return qm::testing::RunSpec{
        .argv = qm::testing::child_test_argv("InstallOwnershipChild.StoreRecords"),
        .env = {{"QM_TEST_INSTALL_STORE_PATH", path}, {"QM_TEST_INSTALL_STORE_VERSION", version}},
    };
  };

  qm::testing::RunResult a;
  qm::testing::RunResult b;
  {
    auto lock = lock_installation_dir(path);
    ASSERT_TRUE(lock.has_value());
    std::thread ta([&] { a = qm::testing::run(start("1")); });
    std::thread tb([&] { b = qm::testing::run(start("2")); });
    // While the lock is held, neither writer gets through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ((*load_installation_record(path))->version, "0.5.92");
    lock->release();
    ta.join();
    tb.join();
  }
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  const auto last = load_installation_record(path);
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->version == "1.4" || (*last)->version == "2.4") << (*last)->version;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sandbox.path("state"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(InstallOwnership, ImplicitStandaloneRecord) {
  const std::string state = sandbox.state_dir();
  fs::create_directories(state + "/cli/bin");
  const std::string program = QM_TEST_CHILD;
  fs::create_symlink(program, state + "/cli/bin/quillmesh");
  const auto record = infer_standalone_installation(state, program, "");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->owner, InstallOwner::Standalone);
  EXPECT_EQ(record->channel, "stable");
  EXPECT_EQ(record->build_sha, "unknown");
  EXPECT_EQ(record->executable_path, fs::canonical(program).string());
  EXPECT_EQ(record->install_root, fs::canonical(state + "/cli").string());
  EXPECT_FALSE(record->last_successful_update || record->update_mechanism || record->previous_installation);

  fs::remove(state + "/cli/bin/quillmesh");
  fs::copy_file(program, state + "/cli/bin/quillmesh");
  EXPECT_FALSE(infer_standalone_installation(state, program, "abc").has_value());
  EXPECT_EQ(infer_standalone_installation(state, state + "/cli/bin/quillmesh", "abc")->build_sha, "abc");
  EXPECT_FALSE(infer_standalone_installation(sandbox.path("nowhere"), program, "abc").has_value());
}

TEST_F(InstallOwnership, SystemStateDirectory) {
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", std::nullopt);
  EXPECT_EQ(system_installation_state_dir(), "/var/lib/quillmesh");
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", "");
  EXPECT_EQ(system_installation_state_dir(), "/var/lib/quillmesh");
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system"));
  EXPECT_EQ(system_installation_state_dir(), sandbox.path("system"));
}

TEST(InstallOwnerTexts, ParsingTrayPathsAndHandOffFields) {
  EXPECT_EQ(parse_install_owner("linux-appimage").value(), InstallOwner::LinuxAppimage);
  EXPECT_EQ(parse_install_owner(" standalone").error().owner_text, " standalone");

  EXPECT_TRUE(is_tray_executable_path("/usr/bin/quillmesh-tray"));
  EXPECT_FALSE(is_tray_executable_path("quillmesh-tray"));
  EXPECT_FALSE(is_tray_executable_path("/opt/quillmesh-tray.AppImage"));
  EXPECT_FALSE(is_tray_executable_path("/opt/quillmesh-tray/"));

  json::Object handoff{{"schema", 1}};
  ASSERT_TRUE(serialize_owner_field(handoff, InstallOwner::MacosHomebrew).has_value());
  ASSERT_TRUE(serialize_homebrew_field(handoff, homebrew()).has_value());
  ASSERT_TRUE(serialize_previous_cli_field(
                  handoff, {PreviousInstallation{InstallOwner::Standalone, "/o/bin/q", "/o", std::string("/p")}})
                  .has_value());
  EXPECT_EQ(
      json::write_compact(json::Value(handoff)),
      R"({"schema":1,"owner":"macos-homebrew","homebrew":{"brew_executable":"/opt/homebrew/bin/brew",)"
      R"("prefix":"/opt/homebrew","binary_link":"/opt/homebrew/bin/quillmesh","tap":"halvorn-labs/tap",)"
      R"("cask":"quillmesh"},"previous_cli":[{"owner":"standalone","executable":"/o/bin/q","install_root":"/o"}]})");
  json::Object bad;
  EXPECT_FALSE(serialize_previous_cli_field(bad, {PreviousInstallation{InstallOwner::Standalone, "/\xff", "/o", {}}}));
}

}  // namespace
}  // namespace qm
