// `docs import` cut short, as a user meets it: a signal or a kill while the
// service holds the create's answer, a run whose answer is lost, a discovery
// that never answers. The built program runs against the service double,
// which makes one document per idempotency key and counts what it made; the
// next import of the same file must find the document the first one made.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/live_run.hpp"
#include "core/base/json.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"
#include "testing/service_double/import_tools.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::Fault;
using qm::testing::LiveRun;

const std::string kEllipsis = "\xE2\x80\xA6";

class E2eDocsImportSignals : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    tools.install(*service);
    for (const char* name : {"QM_QUIET", "QM_COMMAND_TEST_DEADLINE_MS", "QM_DRY_RUN"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }

  void TearDown() override {
    service.reset();
    ConnectedSandbox::TearDown();
  }

  testing::RunResult quillmesh(std::vector<std::string> words,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{QM_CLI_PROGRAM, "docs", "import"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::run({.argv = argv, .env = std::move(env), .stdin_data = std::string(), .cwd = std::nullopt});
  }

  // The service makes the document at once and holds its answer: the
  // create is at the service, its answer not yet with the command.
  void hold_the_create_answer() {
    service->set_fault("POST", "/mcp", Fault{.answer_delay = 120s, .body_contains = "quillmesh_create_document"});
  }

  // The idempotency keys of the create requests the service received, in order.
  std::vector<std::string> create_keys() {
    std::vector<std::string> keys;
    for (const testing::DoubleRequest& request : service->requests_to("POST", "/mcp")) {
      if (request.body.find("quillmesh_create_document") == std::string::npos) continue;
      const auto at = request.body.find("docs-import-");
      keys.push_back(at == std::string::npos ? std::string() : request.body.substr(at, 44));
    }
    return keys;
  }

  // The notes of creates whose answer did not come.
  std::vector<std::string> notes() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox.state_dir() + "/imports", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("pending-create-")) found.push_back(name);
    }
    return found;
  }

  // Imports `file` again with nothing in the way and checks that the
  // service answered with the document it had already made.
  void expect_the_same_document_again(const std::string& file, std::size_t documents) {
    service->clear_faults();
    const auto again = quillmesh({file, "--no-folder", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const auto record = json::parse(again.out);
    ASSERT_TRUE(record && record->is_object()) << again.out;
    EXPECT_EQ(record->find("reused")->as_bool(), true) << again.out;
    EXPECT_EQ(tools.created().size(), documents) << "no second document";
    const auto keys = create_keys();
    ASSERT_GE(keys.size(), 2U);
    EXPECT_EQ(keys.back(), keys.front()) << "the re-run sends the first run's key";
    EXPECT_TRUE(notes().empty()) << "the note goes once the service has answered";
  }

  testing::ImportTools tools;
};

std::string signal_name(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM"; }

// Ctrl-C, or the terminal closed, while the service holds the answer of a
// create it has carried out: the run says what the service may have done
// and ends 128 + the signal; the next import of the same file gets that
// document back instead of a second one.
TEST_F(E2eDocsImportSignals, ASignalDuringTheCreateIsToldAndTheNextImportFindsTheDocument) {
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    service->clear_log();
    const std::string title = "notes-" + signal_name(signal);
    const std::string file = sandbox.write("in/" + title + ".md", "# Notes\n\nWritten for " + title + ".\n");
    const std::size_t before = tools.created().size();
    hold_the_create_answer();
    LiveRun run({"docs", "import", file, "--no-folder"});
    ASSERT_TRUE(run.started());
    if (signal == SIGINT) {
      // While it waits, the request is named by what it does.
      EXPECT_TRUE(run.wait_for("still waiting for " + service->mcp_url() + " (creating \"" + title +
                                   "\"): up to 60 seconds" + kEllipsis + "\n",
                               true, 60s))
          << run.err();
    }
    ASSERT_TRUE(testing::wait_until([&] { return tools.created().size() == before + 1; }, 60s)) << run.err();
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    EXPECT_EQ(run.finish(60s), 128 + signal) << run.err();
    EXPECT_TRUE(run.err().ends_with("error: interrupted by " + signal_name(signal) +
                                    "; the service may have created \"" + title +
                                    "\" before the interruption; look for it in Quillmesh on the web before "
                                    "importing it again.\n"))
        << run.err();
    EXPECT_EQ(run.err().find("error: "), run.err().rfind("error: ")) << "one error line: " << run.err();
    EXPECT_EQ(notes().size(), 1U);
    expect_the_same_document_again(file, before + 1);
  }
}

// A kill runs no handler: the note of the create, written before the
// request went out, is what the next import finds.
TEST_F(E2eDocsImportSignals, AKilledImportLeavesTheNoteAndTheNextImportFindsTheDocument) {
  const std::string file = sandbox.write("in/killed.md", "# Killed\n");
  hold_the_create_answer();
  LiveRun run({"docs", "import", file, "--no-folder"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(testing::wait_until([&] { return tools.created().size() == 1; }, 60s)) << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.finish(60s), -1);
  ASSERT_EQ(notes().size(), 1U);
  expect_the_same_document_again(file, 1);
}

// A create whose answer is cut off twice (the first attempt and its one
// repeat under the same key): the first line says so in words, the second
// what the service may have done; the next import gets that document back.
// Another text is another document, with a key of its own.
TEST_F(E2eDocsImportSignals, ACreateWhoseAnswerIsLostIsFoundByTheNextImport) {
  const std::string file = sandbox.write("in/lost.md", "# Lost\n");
  service->set_fault("POST", "/mcp", Fault{.cut_body_after = 5, .body_contains = "quillmesh_create_document"});
  const auto cut = quillmesh({file, "--no-folder"});
  EXPECT_EQ(cut.exit_code, 1) << cut.err;
  EXPECT_TRUE(cut.err.ends_with(
      "error: the answer to the request creating \"lost\" never arrived.\n"
      "         the service may have created \"lost\" before its answer was cut; look for it in Quillmesh on "
      "the web before importing it again.\n"))
      << cut.err;
  EXPECT_EQ(cut.err.find("error: "), cut.err.rfind("error: ")) << cut.err;
  EXPECT_EQ(tools.created().size(), 1U);
  ASSERT_EQ(create_keys().size(), 2U);
  expect_the_same_document_again(file, 1);

  const std::string other = sandbox.write("in/other.md", "# Other\n");
  const auto fresh = quillmesh({other, "--no-folder", "--json"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("\"reused\":false"), std::string::npos) << fresh.out;
  EXPECT_EQ(tools.created().size(), 2U);
  EXPECT_NE(create_keys().back(), create_keys().front());
}

// A signal before anything that creates was sent (the folder lookup is
// still waiting) says so; no note is left, no document made.
TEST_F(E2eDocsImportSignals, ASignalBeforeTheCreateSaysNothingWasCreated) {
  tools.add_folder("f-1", "Notes");
  const std::string file = sandbox.write("in/early.md", "# Early\n");
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 120s, .body_contains = "quillmesh_list_folders"});
  LiveRun run({"docs", "import", file, "--folder", "Notes"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& request : service->requests_to("POST", "/mcp")) {
          if (request.body.find("quillmesh_list_folders") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.finish(60s), 143) << run.err();
  EXPECT_TRUE(run.err().ends_with(
      "error: interrupted by SIGTERM before \"early\" was sent to the service; nothing was created.\n"))
      << run.err();
  EXPECT_TRUE(tools.created().empty());
  EXPECT_TRUE(create_keys().empty());
  EXPECT_TRUE(notes().empty());
}

// A discovery that never answers, cut by the command's limit: no create was
// sent, so nothing is said to have been created, and the line says what to
// run. A folder import cut there names no registration either.
TEST_F(E2eDocsImportSignals, ACutDiscoveryCreatedNothing) {
  service->set_fault("POST", "/mcp", Fault{.delay = 120s, .body_contains = "server/discover"});
  const std::map<std::string, std::optional<std::string>> limit = {{"QM_COMMAND_TEST_DEADLINE_MS", "2000"}};
  const std::string file = sandbox.write("in/notes.md", "# Notes\n");
  const auto single = quillmesh({file, "--no-folder"}, limit);
  EXPECT_EQ(single.exit_code, 1) << single.err;
  EXPECT_NE(single.err.find("error: the service did not answer, so the request creating \"notes\" was never "
                            "sent; nothing was created. Run the same command again when the service answers.\n"),
            std::string::npos)
      << single.err;
  EXPECT_EQ(single.err.find("may have"), std::string::npos) << single.err;
  EXPECT_TRUE(create_keys().empty());

  sandbox.write("Tree/a.md", "# A\n");
  const auto folder = quillmesh({sandbox.path("Tree"), "--recursive"}, limit);
  EXPECT_EQ(folder.exit_code, 1) << folder.err;
  EXPECT_NE(folder.err.find("error: the service did not answer, so the request registering the import source "
                            "\"Local directory\" was never sent; nothing was created."),
            std::string::npos)
      << folder.err;
  EXPECT_EQ(folder.err.find("quillmesh_register_import_source"), std::string::npos) << folder.err;
  EXPECT_EQ(folder.err.find("may have"), std::string::npos) << folder.err;
  EXPECT_TRUE(tools.registrations().empty());
}

// A registration whose answer the limit cuts: the service has it, and the
// run says so, naming the call. An import before it leaves the protocol era
// known, so that the registration is the run's first request and the only
// one the short limit can cut.
TEST_F(E2eDocsImportSignals, ACutRegistrationIsToldAsOneTheServiceMayHaveDone) {
  ASSERT_EQ(quillmesh({sandbox.write("in/first.md", "# First\n"), "--no-folder"}).exit_code, 0);
  sandbox.write("Tree/a.md", "# A\n");
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 120s, .body_contains = "quillmesh_register_import_source"});
  const auto cut = quillmesh({sandbox.path("Tree"), "--recursive"}, {{"QM_COMMAND_TEST_DEADLINE_MS", "2000"}});
  EXPECT_EQ(cut.exit_code, 1) << cut.err;
  EXPECT_NE(cut.err.find("error: the answer to the request registering the import source \"Local directory\" "
                         "never arrived.\n"
                         "         the service had the request (quillmesh_register_import_source) and may have "
                         "done it before its answer was cut;"),
            std::string::npos)
      << cut.err;
  EXPECT_EQ(tools.registrations().size(), 1U);
}

// A signal while the service holds a folder import's registration: the
// line names the import source the service may have made.
TEST_F(E2eDocsImportSignals, ASignalDuringARegistrationNamesTheSource) {
  sandbox.write("Vault/.obsidian/app.json", "{}\n");
  sandbox.write("Vault/Inbox.md", "# Inbox\n");
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 120s, .body_contains = "quillmesh_register_import_source"});
  LiveRun run({"docs", "import", sandbox.path("Vault"), "--recursive"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(testing::wait_until([&] { return tools.registrations().size() == 1; }, 60s)) << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.finish(60s), 130) << run.err();
  EXPECT_TRUE(
      run.err().ends_with("error: interrupted by SIGINT; the service may have created the import source "
                          "\"Vault\" before the interruption; look for it in Quillmesh on the web before "
                          "importing it again.\n"))
      << run.err();
  EXPECT_TRUE(tools.plan_requests().empty());
}

}  // namespace
}  // namespace qm::cli
