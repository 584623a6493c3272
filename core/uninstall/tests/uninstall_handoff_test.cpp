/*
 * Checks the record that carries an uninstall over to its finalizer, from writing it to accepting
 * it. The fixture fills in one valid handoff, and the tests change copies or single fields of it
 * so that each refusal can be traced to its cause. Text goes through serialize_handoff and
 * parse_handoff, which judge its form; validate_handoff_content and the two part checks then judge
 * the values. The handoff path and the transaction lock are checked against real files, so those
 * tests depend on TMPDIR pointing into the sandbox. Error texts are compared word for word, which
 * makes their wording part of what callers can rely on.
 */
#include "core/uninstall/uninstall_handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "core/base/fs/atomic_file.hpp"
#include "testing/sandbox.hpp"

namespace qm::uninstall_handoff {
namespace {

class HandoffTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    tmp = sandbox.path("tmp");
    // The rules for the handoff path and the lock path are measured against the temporary
    // directory, so it is redirected before any path is built from it.
    sandbox.set_env("TMPDIR", tmp);
    dir = tmp + "/quillmesh-uninstall-x";
    // The mode of a new directory depends on the umask, so it is set to 0700 right after this; a
    // handoff directory open to others is refused.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string state = sandbox.path("home/.quillmesh");
    h.transaction_id = std::string(64, 'a');
    h.plan_digest = std::string(64, 'b');
    h.owner = InstallOwner::Standalone;
    // Install root, CLI path and state root belong together: a standalone owner must have its root
    // at cli under the state root and its program at bin/quillmesh below that. Changing one alone
    // breaks a layout rule.
    h.install_root = state + "/cli";
    h.current_cli = state + "/cli/bin/quillmesh";
    h.state_root = state;
    // Directly in the temporary directory, with the quillmesh-uninstall- prefix and the .lock
    // ending; the content check refuses a lock in a subdirectory or one without the ending.
    h.transaction_lock = tmp + "/quillmesh-uninstall-" + h.transaction_id + ".lock";
    h.expected_tray_pid = 4242;
    h.tray_executable = sandbox.path("opt/quillmesh-tray/quillmesh-tray");
    h.native_paths = {sandbox.path("home/.config/com.quillmesh.tray")};
    h.cli_cleanup_complete = true;
  }
  // The ASSERT returns only from this helper, so after a failed write the calling test goes on
  // with the failure recorded.
  void put(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
    AtomicWriteOptions options;
    options.mode = mode;
    ASSERT_TRUE(write_file_atomic(path, bytes, options).has_value());
  }
  std::string tmp;
  std::string dir;
  FinalizerHandoff h;
};

TEST_F(HandoffTest, WrittenHandoffReadsBackWithAnIndependentParserAndOurs) {
  h.previous_cli = {{InstallOwner::LinuxAppimage, "/opt/old/quillmesh-tray/quillmesh", "/opt/old/quillmesh-tray"}};
  const auto text = serialize_handoff(h);
  ASSERT_TRUE(text.has_value());
  // An ordered object keeps the keys as they stand in the text. The plain json type would sort
  // them, and neither the key list nor the comparison with dump() below would then show the
  // written order.
  const auto oracle = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : oracle.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "transaction_id", "plan_digest", "owner", "install_root", "current_cli",
                                      "previous_cli", "registered_uninstaller", "homebrew", "appimage", "state_root",
                                      "transaction_lock", "expected_tray_pid", "tray_executable", "native_paths",
                                      "cli_cleanup_complete", "accepted_cli_remnants"}));
  // An unset target is written as null, not left out, so all 17 keys are present in the output.
  EXPECT_TRUE(oracle["homebrew"].is_null());
  EXPECT_EQ(oracle["previous_cli"][0]["owner"], "linux-appimage");
  const auto back = parse_handoff(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->previous_cli.at(0).install_root, "/opt/old/quillmesh-tray");
  EXPECT_EQ(back->expected_tray_pid, 4242u);
  EXPECT_TRUE(validate_handoff_content(*back).has_value());
  // One compact object: no line break, no indentation.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_EQ(*text, oracle.dump());
  // Bytes that are not UTF-8 make writing fail. Replacing them would give the finalizer a
  // different path from the one recorded.
  h.install_root = std::string("/bad\xff");
  const auto refused = serialize_handoff(h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST_F(HandoffTest, ParseRulesAcceptTheDocumentedFormsAndRefuseTheRest) {
  const std::string base = *serialize_handoff(h);
  // Replaces the first match only. If the text is not found, the check fails and replace throws
  // std::out_of_range, so a renamed key cannot leave a case silently testing the unedited base.
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Leaves out previous_cli, registered_uninstaller, homebrew, appimage, native_paths and
  // accepted_cli_remnants. The plain json type also sorts its keys, so this text shows that the
  // parser does not depend on the written order.
  const std::string minimal = nlohmann::json{
      {"schema", 2},
      {"transaction_id", h.transaction_id},
      {"plan_digest", h.plan_digest},
      {"owner", "standalone"},
      {"install_root", h.install_root},
      {"current_cli", h.current_cli},
      {"state_root", h.state_root},
      {"transaction_lock", h.transaction_lock},
      {"expected_tray_pid", 7},
      {"tray_executable", h.tray_executable},
      {"cli_cleanup_complete",
       true}}.dump();
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Optional does not mean nullable: native_paths may be missing, but null is refused. That edit
  // moves the old array to an unknown key, so the text stays well-formed and null is the only
  // cause. Numbers must be plain integers, so 2.0 and 2e0 fail although they equal 2, and
  // 4294967296 is one more than a 32-bit pid can hold.
  const std::vector<Case> cases{
      {"unknown key", edit("\"schema\":2", "\"extra\":{\"x\":[1]}, \"schema\":2"), true},
      {"optional keys left out", minimal, true},
      {"owner object form", edit("\"owner\":\"standalone\"", "\"owner\":{\"standalone\":null}"), true},
      {"positional array",
       nlohmann::json::array({2, h.transaction_id, h.plan_digest, "standalone", h.install_root, h.current_cli,
                              nlohmann::json::array(), nullptr, nullptr, nullptr, h.state_root, h.transaction_lock, 9,
                              h.tray_executable})
           .dump(),
       false},
      {"schema twice", edit("\"schema\":2", "\"schema\":2, \"schema\":2"), false},
      {"schema fraction", edit("\"schema\":2", "\"schema\":2.0"), false},
      {"schema exponent", edit("\"schema\":2", "\"schema\":2e0"), false},
      {"schema quoted", edit("\"schema\":2", "\"schema\":\"2\""), false},
      {"native_paths null", edit("\"native_paths\":[", "\"native_paths\":null, \"x\":["), false},
      {"owner word unknown", edit("\"owner\":\"standalone\"", "\"owner\":\"windows\""), false},
      {"owner object with value", edit("\"owner\":\"standalone\"", "\"owner\":{\"standalone\":1}"), false},
      {"pid above u32", edit("\"expected_tray_pid\":4242", "\"expected_tray_pid\":4294967296"), false},
      {"pid negative", edit("\"expected_tray_pid\":4242", "\"expected_tray_pid\":-1"), false},
      {"no tray_executable", edit("\"tray_executable\"", "\"tray_program\""), false},
      {"trailing text", base + " x", false},
      {"trailing white space", base + " \t\r\n", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_handoff(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!parsed) {
      // Broken syntax, a missing key and a wrong type all give this one message, so a caller
      // cannot tell them apart by it.
      EXPECT_EQ(parsed.error(), "the uninstall handoff is not valid JSON") << c.name;
    }
  }
  // The positional form: entries with a default may be left off its end,
  // but not required ones; all 17 parse.
  auto full = nlohmann::json::array({2, h.transaction_id, h.plan_digest, "standalone", h.install_root, h.current_cli,
                                     nlohmann::json::array(), nullptr, nullptr, nullptr, h.state_root,
                                     h.transaction_lock, 9, h.tray_executable, nlohmann::json::array(), true});
  // This array has 16 values and stops after cli_cleanup_complete, so only accepted_cli_remnants
  // is left to its default. The refused 14-value array above ends at tray_executable and so lacks
  // cli_cleanup_complete, which is required.
  EXPECT_TRUE(parse_handoff(full.dump()).has_value());
}

// The lock's positional form lists schema, transaction_id and pid; the object
// form is read by name whatever its key order.
TEST_F(HandoffTest, TransactionLockFormsReadTheirFieldsInTheirOrder) {
  const std::string id(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The struct is filled as schema, pid, id, but the positional form puts the id before the pid.
  // Reading an array in the struct's order would accept [2,42,id] and refuse the right one.
  const std::vector<Case> cases{
      {"object", R"({"schema":2,"pid":42,"transaction_id":")" + id + R"("})", true},
      {"object, other order", R"({"transaction_id":")" + id + R"(","pid":42,"schema":2})", true},
      {"positional", R"([2,")" + id + R"(",42])", true},
      {"positional, pid before id", R"([2,42,")" + id + R"("])", false},
      {"written form", serialize_transaction_lock(TransactionLock{2, 42, id}), true},
  };
  for (const auto& c : cases) {
    // ASSERT is needed here because the fields are read through the result below; a refused form
    // has none and moves on to the next case.
    const auto lock = parse_transaction_lock(c.text);
    ASSERT_EQ(lock.has_value(), c.ok) << c.name;
    if (!lock) continue;
    EXPECT_EQ(lock->schema, 2u) << c.name;
    EXPECT_EQ(lock->pid, 42u) << c.name;
    EXPECT_EQ(lock->transaction_id, id) << c.name;
  }
}

// Where an edit would break several rules, the expected message shows which rule speaks first, so
// moving a check can fail a case even if the same handoffs are still refused.
TEST_F(HandoffTest, ContentRulesGiveTheirMessagesInOrder) {
  using Edit = std::function<void(FinalizerHandoff&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string message;  // empty: passes
  };
  // Upper-case digits are valid, while "g" is the first letter past the hex range. The changed id
  // no longer matches the one in the lock's name and still passes: whether the lock belongs to the
  // handoff is decided from its contents in read_transaction_lock.
  const std::string upper(64, 'F');
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"upper-case id", [&](auto& x) { x.transaction_id = upper; }, ""},
      {"63-digit id", [](auto& x) { x.transaction_id = std::string(63, 'a'); },
       "the finalizer handoff identity is invalid"},
      {"letter after f", [](auto& x) { x.plan_digest = std::string(63, 'a') + "g"; },
       "the finalizer handoff identity is invalid"},
      {"schema 3", [](auto& x) { x.schema = 3; }, "the finalizer handoff identity is invalid"},
      {"pid 0", [](auto& x) { x.expected_tray_pid = 0; }, "the finalizer handoff identity is invalid"},
      {"cleanup incomplete, nothing accepted", [](auto& x) { x.cli_cleanup_complete = false; },
       "the finalizer handoff identity is invalid"},
      {"cleanup incomplete, one accepted",
       [](auto& x) {
         x.cli_cleanup_complete = false;
         // An unfinished cleanup passes only when at least one remnant has been accepted; the case
         // before has the same flag with an empty list and fails.
         x.accepted_cli_remnants = {"left"};
       },
       ""},
      {"dot-dot install root", [](auto& x) { x.install_root = "/home/u/../.quillmesh/cli"; },
       "unsafe uninstall path: /home/u/../.quillmesh/cli"},
      {"dot in the middle", [](auto& x) { x.current_cli = x.install_root + "/./bin/quillmesh"; }, ""},
      {"root alone", [](auto& x) { x.tray_executable = "/"; }, "unsafe uninstall path: /"},
      {"relative state root", [](auto& x) { x.state_root = "home/.quillmesh"; },
       "unsafe uninstall path: home/.quillmesh"},
      {"lock in a subdirectory", [&](auto& x) { x.transaction_lock = tmp + "/sub/quillmesh-uninstall-a.lock"; },
       "the uninstall transaction lock path is invalid"},
      {"lock without .lock", [&](auto& x) { x.transaction_lock = tmp + "/quillmesh-uninstall-a"; },
       "the uninstall transaction lock path is invalid"},
      {"cli outside root", [](auto& x) { x.current_cli = "/usr/bin/quillmesh"; },
       "the current CLI is outside its recorded owner root"},
      {"deb with homebrew",
       [](auto& x) {
         x.owner = InstallOwner::LinuxDeb;
         // The install root is still the standalone one, so this program lies outside it. The
         // message is about the metadata all the same, and in the next case about the CLI path, so
         // a package owner is not stopped by the root rule first.
         x.current_cli = "/usr/bin/quillmesh";
         x.homebrew = HomebrewTarget{"/opt/homebrew/bin/brew", "/opt/homebrew", "/opt/homebrew/bin/quillmesh",
                                     "halvorn-labs/tap", "quillmesh"};
       },
       "the uninstall handoff contains metadata for a different owner"},
      {"deb cli name",
       [](auto& x) {
         x.owner = InstallOwner::LinuxDeb;
         x.current_cli = "/usr/bin/qm";
       },
       "the package owner CLI path is invalid"},
      {"standalone elsewhere",
       [](auto& x) {
         // Root and program move together, so the program is still inside its root and the layout
         // rule is the one that answers.
         x.install_root = "/opt/cli";
         x.current_cli = "/opt/cli/bin/quillmesh";
       },
       "the standalone owner layout is invalid"},
      {"standalone root with trailing slash", [](auto& x) { x.install_root += "/"; }, ""},
      {"appimage layout without appimage",
       [](auto& x) {
         // The tray executable from the fixture lies outside this root and no AppImage is
         // recorded, so nothing ties the tray to the owner. The next case differs only in putting
         // the tray program inside the root, and passes.
         x.owner = InstallOwner::LinuxAppimage;
         x.install_root = "/home/u/.local/opt/quillmesh-tray";
         x.current_cli = "/home/u/.local/opt/quillmesh-tray/quillmesh";
       },
       "the AppImage owner layout is invalid"},
      {"managed native tray in the owner root without appimage",
       [](auto& x) {
         x.owner = InstallOwner::LinuxAppimage;
         x.install_root = "/home/u/.local/opt/quillmesh-tray";
         x.current_cli = "/home/u/.local/opt/quillmesh-tray/quillmesh";
         x.tray_executable = "/home/u/.local/opt/quillmesh-tray/quillmesh-tray";
       },
       ""},
      {"appimage name",
       [](auto& x) {
         x.owner = InstallOwner::LinuxAppimage;
         x.install_root = "/home/u/.local/opt/quillmesh-tray";
         x.current_cli = "/home/u/.local/opt/quillmesh-tray/quillmesh";
         // With an AppImage recorded, its file name is checked too, so a correct install root does
         // not make up for a foreign name.
         x.appimage = "/home/u/Apps/Other.AppImage";
       },
       "the AppImage owner path is invalid"},
      {"previous standalone overlaps",
       [](auto& x) {
         // Names the active root and program again as a previous installation; removing it would
         // hit the same files twice.
         x.previous_cli = {{InstallOwner::Standalone, x.current_cli, x.install_root}};
       },
       "a previous CLI target overlaps the active installation"},
      {"previous deb not removable",
       [](auto& x) {
         x.previous_cli = {{InstallOwner::LinuxDeb, "/usr/bin/quillmesh", "/usr"}};
       },
       "the previous CLI owner is not removable by the finalizer"},
      {"previous appimage layout",
       [](auto& x) {
         // The program name is right but the folder is not quillmesh-tray, unlike
         // /opt/old/quillmesh-tray in the round-trip test, which passes.
         x.previous_cli = {{InstallOwner::LinuxAppimage, "/opt/qm/quillmesh", "/opt/qm"}};
       },
       "the previous AppImage owner layout is invalid"},
      {"native path not owned", [](auto& x) { x.native_paths = {"/home/u/Documents"}; },
       "native path is not owned by com.quillmesh.tray: /home/u/Documents"},
      {"native crash report",
       [](auto& x) { x.native_paths = {"/home/u/Library/Logs/DiagnosticReports/quillmesh-1.ips"}; }, ""},
      {"tray executable elsewhere", [](auto& x) { x.tray_executable = "/usr/bin/evil"; },
       "the tray executable is not the recorded tray program"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no edit carries over into the next.
    FinalizerHandoff x = h;
    c.edit(x);
    const auto result = validate_handoff_content(x);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.message) << c.name;
    }
  }
}

// The command-line program checks its part before its cleanup, when the
// tray has added nothing yet; the tray checks its own part before it asks
// for the cleanup.
TEST_F(HandoffTest, EachSideChecksItsOwnPart) {
  FinalizerHandoff cli_only = h;
  // Pid 0, no tray program and no native paths are what the handoff holds before the tray's part
  // is filled in. The full check refuses the same values, so it cannot stand in for the CLI check
  // at that stage.
  cli_only.expected_tray_pid = 0;
  cli_only.tray_executable.clear();
  cli_only.native_paths.clear();
  cli_only.owner = InstallOwner::LinuxAppimage;
  cli_only.install_root = "/home/u/.local/opt/quillmesh-tray";
  cli_only.current_cli = "/home/u/.local/opt/quillmesh-tray/quillmesh";
  EXPECT_TRUE(validate_handoff_cli_part(cli_only).has_value());
  EXPECT_FALSE(validate_handoff_content(cli_only).has_value());

  FinalizerHandoff bad_layout = cli_only;
  // This program is also outside the install root, but for an AppImage owner the layout message is
  // the one given.
  bad_layout.current_cli = "/home/u/.local/bin/quillmesh";
  EXPECT_EQ(validate_handoff_cli_part(bad_layout).error(), "the AppImage owner layout is invalid");
  FinalizerHandoff bad_lock = cli_only;
  bad_lock.transaction_lock = "/home/u/lock";
  EXPECT_EQ(validate_handoff_cli_part(bad_lock).error(), "the uninstall transaction lock path is invalid");

  // Ids, owner and CLI paths keep their defaults here, so the tray check must not look at them.
  FinalizerHandoff tray_only;
  tray_only.expected_tray_pid = 42;
  tray_only.tray_executable = "/home/u/.local/opt/quillmesh-tray/quillmesh-tray";
  tray_only.native_paths = {"/home/u/.local/share/quillmesh-tray", "/home/u/.cache/quillmesh-tray"};
  EXPECT_TRUE(validate_handoff_tray_part(tray_only).has_value());
  tray_only.native_paths.push_back("/home/u/.ssh");
  EXPECT_EQ(validate_handoff_tray_part(tray_only).error(),
            "native path is not owned by com.quillmesh.tray: /home/u/.ssh");
  // Takes the refused path out again, so the next refusal can come only from the pid.
  tray_only.native_paths.pop_back();
  tray_only.expected_tray_pid = 0;
  EXPECT_EQ(validate_handoff_tray_part(tray_only).error(), "the finalizer handoff identity is invalid");
}

TEST_F(HandoffTest, HomebrewIdentityIsExact) {
  HomebrewTarget brew{"/opt/homebrew/bin/brew", "/opt/homebrew", "/opt/homebrew/bin/quillmesh", "halvorn-labs/tap",
                      "quillmesh"};
  EXPECT_TRUE(check_homebrew_identity(brew).has_value());
  brew.cask = "quillmesh-beta";
  EXPECT_EQ(check_homebrew_identity(brew).error(), "the Homebrew owner identity is invalid");
  // The cask is restored before the program is changed. The second refusal then comes from a brew
  // program that does not fit the /opt/homebrew prefix, not from the cask.
  brew.cask = "quillmesh";
  brew.brew_executable = "/usr/local/bin/brew";
  EXPECT_EQ(check_homebrew_identity(brew).error(), "the Homebrew owner identity is invalid");
}

TEST_F(HandoffTest, HandoffPathMustBeAPrivateRegularFileOfThisUser) {
  put(dir + "/handoff.json", "{}");
  // The private directory may lie several levels below the temporary directory; it need not be a
  // direct child.
  const std::string deep = tmp + "/a/b/quillmesh-uninstall-y";
  std::filesystem::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  put(deep + "/handoff.json", "{}");
  // Directory and file have the right names but are outside TMPDIR, so names alone do not make a
  // handoff acceptable.
  std::filesystem::create_directories(sandbox.path("elsewhere/quillmesh-uninstall-z"));
  put(sandbox.path("elsewhere/quillmesh-uninstall-z/handoff.json"), "{}");
  const std::string linked = tmp + "/quillmesh-uninstall-link";
  std::filesystem::create_directories(linked);
  ::chmod(linked.c_str(), 0700);
  // The link points at a handoff that is accepted under its own path, and its directory is
  // private, so being a link is the only reason left to refuse it.
  std::filesystem::create_symlink(dir + "/handoff.json", linked + "/handoff.json");
  const std::string open_dir = tmp + "/quillmesh-uninstall-open";
  std::filesystem::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  // The file itself has mode 0600 from put, so only the mode of its directory can be at fault.
  put(open_dir + "/handoff.json", "{}");
  struct Case {
    std::string path;
    std::string message;
  };
  // The name is judged before the place: "/handoff.json" is absolute and well named and fails for
  // its location, while the .bak file is in the right directory and fails for its name.
  const std::vector<Case> cases{
      {dir + "/handoff.json", ""},
      {deep + "/handoff.json", ""},
      {"quillmesh-uninstall-x/handoff.json", "the finalizer handoff path is not an owned absolute handoff file"},
      {dir + "/handoff.json.bak", "the finalizer handoff path is not an owned absolute handoff file"},
      {"/handoff.json", "the finalizer handoff is outside its private temporary directory"},
      {sandbox.path("elsewhere/quillmesh-uninstall-z/handoff.json"),
       "the finalizer handoff is outside its private temporary directory"},
      {tmp + "/quillmesh-uninstall-none/handoff.json",
       "could not inspect the uninstall handoff: No such file or directory (os error 2)"},
      {linked + "/handoff.json", "the finalizer handoff is not a regular file"},
      {open_dir + "/handoff.json", "the finalizer handoff directory is not private to this user"},
  };
  for (const auto& c : cases) {
    const auto result = validate_handoff_path(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.path << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), c.message) << c.path;
    }
  }
}

TEST_F(HandoffTest, LockMustMatchTheHandoffAndNotBeALink) {
  const auto lock_text = [&](std::uint32_t pid, const std::string& id) {
    return serialize_transaction_lock({.schema = 2, .pid = pid, .transaction_id = id});
  };
  // Pins the written text exactly, key order and spacing included.
  EXPECT_EQ(lock_text(7, "ab"), R"({"schema":2,"pid":7,"transaction_id":"ab"})");
  EXPECT_EQ(read_transaction_lock(h).error(),
            "could not inspect the uninstall transaction lock: No such file or directory (os error 2)");
  put(h.transaction_lock, lock_text(4242, h.transaction_id));
  EXPECT_TRUE(read_transaction_lock(h).has_value());
  // The pid has to be the one in the handoff, 4242; one off is refused although the lock is well
  // formed.
  put(h.transaction_lock, lock_text(4243, h.transaction_id));
  EXPECT_EQ(read_transaction_lock(h).error(), "the uninstall transaction lock does not match the native handoff");
  // The id is compared as text. Upper-case digits pass the content check, but here they do not
  // match the lower-case id of the handoff.
  put(h.transaction_lock, lock_text(4242, std::string(64, 'A')));
  EXPECT_EQ(read_transaction_lock(h).error(), "the uninstall transaction lock does not match the native handoff");
  // A missing field is reported as an invalid lock, not as a mismatch, because the text fails to
  // parse before anything is compared.
  put(h.transaction_lock, R"({"schema":2,"pid":4242})");
  EXPECT_EQ(read_transaction_lock(h).error(), "the uninstall transaction lock is invalid");
  put(tmp + "/real.lock", lock_text(4242, h.transaction_id));
  // create_symlink fails on a name that exists, so the old lock goes first. The link's target
  // holds matching contents, which leaves the link itself as the only reason for the refusal.
  std::filesystem::remove(h.transaction_lock);
  std::filesystem::create_symlink(tmp + "/real.lock", h.transaction_lock);
  EXPECT_EQ(read_transaction_lock(h).error(), "the uninstall transaction lock is not a regular file");
}

}  // namespace
}  // namespace qm::uninstall_handoff
