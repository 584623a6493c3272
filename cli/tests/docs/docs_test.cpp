// `docs import`: the grammar and the choice of mode, and every mode run
// against the service double (single documents by folder id or name with the
// idempotency key and its single retry, repository, directory and vault plans
// with the source cache, and the apply exchange with its receipt).
#include "cli/commands/docs/docs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cli/commands/docs/docs_single.hpp"
#include "core/import/plan_output.hpp"
#include "core/import/source_cache.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/release/checksum.hpp"
#include "testing/run.hpp"
#include "testing/service_double/import_tools.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// The result of one in-process run of the command: its exit status and the two streams kept apart,
// so that a test can demand that an error leaves standard output empty.
struct DocsRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Calls the command function directly, without a child process, and copies its two text buffers
// out. The words are views, so the strings behind them must live until the call returns. stdin_fd
// is the descriptor the command reads for '-'; the default 0 is the test process's own input.
DocsRun docs(std::vector<std::string_view> words, int stdin_fd = 0) {
  CommandOutput out;
  const int code = cmd_docs(words, false, out, stdin_fd);
  return DocsRun{code, out.stdout_text, out.stderr_text};
}

// Cuts the text before its first line break. Without one, find gives npos and substr returns the
// whole text. Tests use it where the usage text or more detail may follow the error line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The word help and a bare group print the usage on standard output and succeed, while --help at
// this level is taken as a command name and refused with exit 2. A refusal puts the usage on the
// error stream, after the error line.
TEST(DocsGrammar, GroupDispatch) {
  const DocsRun bare = docs({});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, docs_usage());
  EXPECT_EQ(docs({"help"}).out, docs_usage());
  const DocsRun help = docs({"--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, "error: unknown docs command: --help\n" + std::string(docs_usage()));
  const DocsRun none = docs({"import"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "error: docs import needs a Markdown path or '-'.\n" + std::string(docs_usage()));
}

// The mode is chosen before the full parse, so the scan has to know which flags take a value. In
// "--title --recursive a.md" the second word is the title, and the import stays a single one; in
// "--json --working --recursive" the first two take no value, so the third counts. Words after
// "--" are no flags, and --apply with --plan does not select the recursive mode by itself.
TEST(DocsGrammar, ModeChoice) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{}, false},
      {{"a.md", "--no-folder"}, false},
      {{"dir", "--recursive"}, true},
      {{"--repo", "o/n"}, true},
      {{"--repo=o/n"}, true},
      {{"dir", "--select=x"}, true},
      {{"--title", "--recursive", "a.md"}, false},
      {{"--folder", "--repo", "a.md"}, false},
      {{"--", "--recursive"}, false},
      {{"dir", "--apply", "--plan", "p"}, false},
      {{"--plan", "--recursive"}, false},
      {{"--json", "--working", "--recursive"}, true},
  };
  for (const auto& [words, recursive] : cases) {
    std::string joined;
    for (auto w : words) joined += std::string(w) + " ";
    EXPECT_EQ(is_recursive_import(words), recursive) << joined;
  }
}

// Runs the whole command for each refused shape. No connection is set up, so a case passes only if
// the error is found before the service is needed. A real file and a real directory are made
// because some messages depend on what the path turns out to be.
TEST(DocsGrammar, UsageErrorsOfBothModes) {
  testing::Sandbox sandbox;
  const std::string file = sandbox.write("in/a.md", "# a\n");
  const std::string dir = sandbox.path("in");
  const std::string uuid = "0123abcd-89ab-cdef-0123-456789abcdef";
  // The two sides of the length limit of --ref: 501 bytes are refused in the table below, and 500
  // are accepted by the direct parse after it.
  const std::string ref500(500, 'r');
  const std::string ref501(501, 'r');
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Many rows break more than one rule, so the expected text also fixes which check comes first.
  // An empty "--folder=" counts as no destination given, not as a folder. In the recursive mode
  // "--folder x" gets the message about one-document flags, whereas "--title=x" is reported as an
  // unknown flag. A UUID in braces is refused for --plan, although the same form is accepted as a
  // folder id.
  const std::vector<Case> cases = {
      {{"--folder"}, "--folder needs a folder id or name."},
      {{file, "--folder", "a", "--folder", "b"}, "--folder may be provided only once."},
      {{file, "--folder=a", "--folder=b"}, "--folder may be provided only once."},
      {{file, "--title"}, "--title needs a value."},
      {{"--", file}, "unknown flag for docs import: --"},
      {{file, "--apply"}, "unknown flag for docs import: --apply"},
      {{dir, "--apply", "--plan", uuid}, "unknown flag for docs import: --apply"},
      {{file, "other.md"}, "docs import accepts exactly one path or '-'."},
      {{file, "--folder", "x", "--no-folder"}, "choose exactly one destination: --folder or --no-folder."},
      {{file}, "a destination is required: use --folder or --no-folder."},
      {{file, "--folder="}, "a destination is required: use --folder or --no-folder."},
      {{"-", "--no-folder"}, "stdin import requires --title."},
      {{dir, "--no-folder"},
       dir + " is a folder: 'quillmesh docs import " + dir +
           " --recursive' imports it (without --folder, --no-folder, --title or --working)."},
      {{dir + "/missing.md", "--no-folder"},
       "Markdown input must be a readable file: " + dir + "/missing.md is not one."},
      {{dir, "--recursive", "--plan"}, "--plan needs a plan id."},
      {{"--repo"}, "--repo needs OWNER/NAME."},
      {{"--repo", "o/n", "--path"}, "--path needs a repository-relative subdirectory."},
      {{"--repo", "o/n", "--ref"}, "--ref needs a Git ref."},
      {{dir, "--recursive", "--source-id"}, "--source-id needs a source id."},
      {{dir, "--select"}, "--select needs a vault selection query."},
      {{dir, "--select", ""}, "--select needs a non-empty vault selection query."},
      {{dir, "--select="}, "--select needs a non-empty vault selection query."},
      {{"--repo", "o/n", "--repo", "o/m"}, "--repo may be provided only once."},
      {{"--repo=o/n", "--repo=o/m"}, "--repo may be provided only once."},
      {{dir, "--recursive", "--folder", "x"},
       "--folder, --no-folder, --title, and --working are available only for one-document import."},
      {{dir, "--recursive", "--working"},
       "--folder, --no-folder, --title, and --working are available only for one-document import."},
      {{dir, "--recursive", "--title=x"}, "unknown recursive import flag: --title=x"},
      {{dir, "--recursive", "other"}, "recursive import accepts exactly one directory path."},
      {{"--recursive"}, "recursive import needs exactly one source: a local directory path or --repo OWNER/NAME."},
      {{dir, "--recursive", "--repo", "o/n"},
       "recursive import needs exactly one source: a local directory path or --repo OWNER/NAME."},
      {{dir, "--repo", "o/n"},
       "recursive import needs exactly one source: a local directory path or --repo OWNER/NAME."},
      {{dir, "--select", "q", "--plan", uuid}, "local directory import needs --recursive."},
      {{dir, "--recursive", "--ref", "main"}, "--ref and --path require --repo."},
      {{dir, "--recursive", "--select", "q", "--apply", "--plan", uuid},
       "--select applies during planning; apply uses the accepted plan."},
      {{"--repo", "o/n/x"}, "--repo must use the OWNER/NAME form."},
      {{"--repo", "o/"}, "--repo must use the OWNER/NAME form."},
      {{"--repo", "o w/n"}, "--repo must use the OWNER/NAME form."},
      {{"--repo", "o/n", "--source-id", uuid}, "--source-id is available only for a local directory import."},
      {{"--repo", "o/n", "--ref", ref501}, "--ref is invalid or exceeds 500 bytes."},
      {{"--repo", "o/n", "--path", "a/../b"}, "--path must be a repository-relative path without parent traversal."},
      {{"--repo", "o/n", "--path", "/abs"}, "--path must be a repository-relative path without parent traversal."},
      {{"--repo", "o/n", "--path", "c:x"}, "--path must be a repository-relative path without parent traversal."},
      {{"--repo", "o/n", "--path", "a\\b"}, "--path must be a repository-relative path without parent traversal."},
      {{"--repo", "o/n", "--select", "q"}, "--select imports an Obsidian vault from a local directory, not --repo."},
      {{"--repo", "o/n", "--plan", uuid},
       "recursive apply requires both --apply and --plan; planning accepts neither flag."},
      {{dir, "--recursive", "--apply"},
       "recursive apply requires both --apply and --plan; planning accepts neither flag."},
      {{dir, "--recursive", "--source-id", "nope"}, "--source-id must be a UUID."},
      {{dir, "--recursive", "--apply", "--plan", "{" + uuid + "}"}, "--plan must be a UUID."},
  };
  // The views point into the strings of the case table, which outlives the call. The first line
  // alone is compared, so whatever text follows an error may change without touching this table.
  // The joined words serve the failure message.
  for (const Case& c : cases) {
    std::vector<std::string_view> words{"import"};
    for (const std::string& w : c.words) words.push_back(w);
    const DocsRun run = docs(words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(run.code, 2) << joined;
    EXPECT_EQ(first_line(run.err), "error: " + c.error) << joined;
    EXPECT_EQ(run.out, "") << joined;
  }
  // Accepted shapes stop at the service (no connection here), not at the grammar.
  CommandOutput out;
  // The path rule refuses absolute paths, parent steps, drive prefixes and backslashes; a leading
  // "./" and a doubled slash are not among them. The repository name shows the punctuation that
  // OWNER/NAME may hold.
  EXPECT_TRUE(parse_recursive_import({"--repo", "a.b_c-d/E.9", "--ref", ref500, "--path", "./x//y"}, out));
  // In the recursive grammar "--" ends the flags, so a directory whose name begins with dashes can
  // be given. The one-document grammar has no such marker and refuses "--" as an unknown flag, as
  // the table above expects.
  EXPECT_TRUE(parse_recursive_import({"--recursive", "--", "--odd-dir"}, out));
  // Upper-case hexadecimal digits are accepted in a plan id.
  EXPECT_TRUE(
      parse_recursive_import({dir, "--recursive", "--apply", "--plan", "0123ABCD-89AB-CDEF-0123-456789ABCDEF"}, out));
  // An empty "--folder=" does not use up the single permitted --folder, so the later "--folder
  // Name" is accepted and wins. The word after --title is taken as its value even though it looks
  // like a flag, which agrees with the choice of mode tested above.
  const auto single = parse_single_import({"--folder=", "--folder", "Name", "--title", "--recursive", "a.md"}, out);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->folder, "Name");
  EXPECT_EQ(single->title, "--recursive");
  // The same output object went through the four parses, so this one check shows that none of them
  // wrote an error.
  EXPECT_EQ(out.stderr_text, "");
}

// Decides whether a --folder value is an id or a name to look up. Dashes may stand anywhere as
// long as 32 hexadecimal digits remain; braces and a lower-case "urn:uuid:" prefix are allowed.
TEST(DocsGrammar, FolderIdForms) {
  for (const char* id : {"0123ABCD-89ab-cdef-0123-456789abcdef", "{0123abcd89abcdef0123456789abcdef}",
                         "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef", "0-123abcd89abcdef0123456789abcde-f"}) {
    EXPECT_TRUE(parse_urn_uuid(id)) << id;
  }
  // These are treated as names: 33 digits are one too many, a bare prefix or empty braces hold no
  // digits, and the prefix is matched with its case, so "URN:UUID:" does not count.
  for (const char* name : {"0123abcd89abcdef0123456789abcdefa", "urn:uuid:", "{}",
                           "URN:UUID:0123abcd89abcdef0123456789abcdef", "Projects"}) {
    EXPECT_FALSE(parse_urn_uuid(name)) << name;
  }
}

// Members that have no value are left out of the request instead of being sent as null, and the
// order of the members is fixed, since the text is compared as a whole.
TEST(DocsGrammar, CreateRequestAndKeys) {
  EXPECT_EQ(create_document_request_json("T", "# c", "working", std::nullopt, std::nullopt),
            R"({"title":"T","content_md":"# c","review_mode":"working"})");
  EXPECT_EQ(create_document_request_json("T", "x", "governed", std::string("f"), std::string("k")),
            R"({"title":"T","content_md":"x","review_mode":"governed","folder_ids":["f"],"idempotency_key":"k"})");
  const std::string key = new_idempotency_key();
  // The prefix "docs-import-" has 12 characters and 32 hexadecimal digits follow, 44 in all.
  // Another test cuts keys out of request bodies by that length, so a change of the key's form
  // must be made there too.
  ASSERT_EQ(key.size(), 12u + 32u);
  EXPECT_TRUE(key.starts_with("docs-import-"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_NE(key, new_idempotency_key());
  // The decision goes by the token's prefix with its underscore: "qma_abc" wants a key, while
  // "qma" alone does not.
  EXPECT_TRUE(token_wants_idempotency_key("qma_abc"));
  EXPECT_FALSE(token_wants_idempotency_key("qmh_abc"));
  EXPECT_FALSE(token_wants_idempotency_key("qma"));
}

// Feeds service replies straight to the report function. A reply that cannot be used ends with
// exit 1 and prints nothing on standard output, so a script cannot take half a report for a
// created document.
TEST(DocsGrammar, CreatedDocumentReport) {
  struct Case {
    std::string reply;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"not json", 1, "", "error: could not parse the document creation response.\n"},
      {R"({"document_id":"","document_version_id":"v","review_mode":"working"})", 1, "",
       "error: document creation returned an invalid response.\n"},
      {R"({"document_id":"d","document_version_id":"v","review_mode":"Governed"})", 1, "",
       "error: document creation returned an invalid review mode.\n"},
      {R"({"document_id":"d","document_version_id":"v","review_mode":"governed","url":"https://u/d"})", 0,
       "Imported managed governed document d\nVersion: v\nLink: https://u/d\n", ""},
      {R"J({"document_id":"d","document_version_id":"v","review_mode":"working","url":"","link":"[D](https://l/d)"})J",
       0, "Imported managed working (not human-reviewed) document d\nVersion: v\nLink: https://l/d\n", ""},
  };
  for (const Case& c : cases) {
    CommandOutput out;
    EXPECT_EQ(report_created_document(c.reply, false, out), c.code) << c.reply;
    EXPECT_EQ(out.stdout_text, c.out) << c.reply;
    EXPECT_EQ(out.stderr_text, c.err) << c.reply;
  }
}

// Runs the command inside the test process against the service double, with the import tools
// installed on it. Because the tools keep what they received, a test can compare the printed
// result with the requests that led to it.
class DocsImport : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    tools.install(*service);
  }

  // The double stops (its request threads end) before the tools whose
  // records they write go away.
  void TearDown() override {
    // C++ destroys this class's own members before those of its base, so tools would go first if
    // the double were left to the base's destructor. Resetting it here makes the order explicit;
    // keep it ahead of the base's TearDown.
    service.reset();
    ConnectedSandbox::TearDown();
  }

  // Unlike docs(), this takes owned strings, so callers can pass paths put together on the spot.
  // The views refer to the parameter, which lives until the function returns.
  DocsRun import(std::vector<std::string> words, int stdin_fd = 0) {
    std::vector<std::string_view> view{"import"};
    for (const std::string& w : words) view.push_back(w);
    CommandOutput out;
    const int code = cmd_docs(view, false, out, stdin_fd);
    return DocsRun{code, out.stdout_text, out.stderr_text};
  }

  // Reads the id out of a text plan: "Plan ID: " is 9 characters long and a UUID has 36. Without
  // the label the result is an empty string, which the check for the UUID shape then rejects. It
  // does not work on --json output, whose id is read from the plan_id member.
  std::string plan_id_of(const std::string& text_plan) {
    const auto at = text_plan.find("Plan ID: ");
    return at == std::string::npos ? std::string() : text_plan.substr(at + 9, 36);
  }

  testing::ImportTools tools;
};

TEST_F(DocsImport, OneDocumentIntoAFolderFoundByName) {
  // The literal is split because a hexadecimal escape takes as many digits as follow it: written
  // in one piece, the "e" after \x9F would become part of the escape.
  tools.add_folder("f-1",
                   "Stra\xC3\x9F"
                   "e Notes");
  tools.add_folder("f-2", "Other");
  const std::string file = sandbox.write("in/release.final.md", "\n# Release\n");
  // The typed name differs from the stored one in outer spaces, in case and in the sharp s, which
  // folds to "ss". Both sides come down to "strasse notes", so a plain ASCII lower-casing would
  // not find the folder.
  const DocsRun run = import({file, "--folder", "  STRASSE notes ", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  auto record = json::parse(run.out);
  ASSERT_TRUE(record);
  const auto created = tools.created();
  ASSERT_EQ(created.size(), 1u);
  // Without --title the name of the file becomes the title, and just the last extension is
  // dropped: "release.final.md" gives "release.final".
  EXPECT_EQ(created[0].find("title")->as_string(), "release.final");
  // The text is sent byte for byte, with its leading empty line; nothing is trimmed.
  EXPECT_EQ(created[0].find("content_md")->as_string(), "\n# Release\n");
  EXPECT_EQ(json::write_compact(*created[0].find("folder_ids")), R"(["f-1"])");
  EXPECT_EQ(created[0].find("review_mode")->as_string(), "governed");
  // The double's access tokens are agent tokens, so the request carries a key.
  EXPECT_TRUE(created[0].find("idempotency_key")->as_string().starts_with("docs-import-"));
  const auto& members = record->as_object().members();
  std::vector<std::string> keys;
  for (const auto& m : members) keys.push_back(m.first);
  // Comparing the full list in order means that an added, renamed or moved member fails here.
  // Scripts read this record, so such a change is one to make on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "document_version_id", "governance", "review_mode", "reused",
                                            "schema", "url"}));
  EXPECT_EQ(record->find("url")->as_string(),
            service->base_url() + "/documents/" + std::string(record->find("document_id")->as_string()));
  EXPECT_EQ(run.out.back(), '\n');
}

// Names are compared without regard to case, so "Plans" and "PLANS" are both exact matches for
// "plans" and the command refuses to pick one. A folder with an empty id is caught after the
// lookup, before the id could reach a create request.
TEST_F(DocsImport, FolderLookupFailures) {
  tools.add_folder("f-1", "Plans");
  tools.add_folder("f-2", "PLANS");
  tools.add_folder("", "Empty");
  const std::string file = sandbox.write("in/a.md", "# a");
  EXPECT_EQ(first_line(import({file, "--folder", "plans"}).err),
            "error: multiple folders have that name; rerun with a folder id.");
  EXPECT_EQ(first_line(import({file, "--folder", "Missing"}).err),
            "error: no exact folder match found; pass a folder id or an exact folder name.");
  const DocsRun empty = import({file, "--folder", "Empty"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "error: folder lookup returned an invalid folder id.\n");
  // 201 characters are one more than the limit. This is an error in the command line and exits 2,
  // whereas the invalid id above comes from the service's answer and exits 1.
  const DocsRun long_name = import({file, "--folder", std::string(201, 'n')});
  EXPECT_EQ(long_name.code, 2);
  EXPECT_EQ(long_name.err, "error: folder name must be valid text of 200 characters or fewer.\n");
  // A folder in UUID form is used as it is: no lookup.
  service->clear_log();
  // The id is recognised by its form but sent as it was typed, with its braces and capitals; it is
  // not rewritten to a canonical form.
  const DocsRun by_id = import({file, "--folder", "{0123ABCD-89ab-cdef-0123-456789abcdef}", "--working"});
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  EXPECT_EQ(json::write_compact(*tools.created().back().find("folder_ids")),
            R"(["{0123ABCD-89ab-cdef-0123-456789abcdef}"])");
  EXPECT_EQ(first_line(by_id.out).rfind("Imported managed working (not human-reviewed) document ", 0), 0u);
  // The records are kept by tools, so this count also takes in the four refused imports above:
  // none of them made a document.
  EXPECT_EQ(tools.created().size(), 1u);
}

TEST_F(DocsImport, StandardInputWithoutFolder) {
  const std::string file = sandbox.write("in/stdin.md", "# from stdin\n");
  // The file stands in for standard input: its descriptor is handed to the command, which reads
  // the text from it for '-'. The test opened it, so the test closes it after the run. Input of
  // this kind has no file name to make a title from, which is why --title is required, and the
  // spaces around the title are removed.
  const int fd = ::open(file.c_str(), O_RDONLY);
  const DocsRun run = import({"-", "--no-folder", "--title", " Piped "}, fd);
  ::close(fd);
  ASSERT_EQ(run.code, 0) << run.err;
  const auto created = tools.created();
  ASSERT_EQ(created.size(), 1u);
  // With --no-folder the member is absent from the request, not an empty list.
  EXPECT_EQ(created[0].find("folder_ids"), nullptr);
  EXPECT_EQ(created[0].find("title")->as_string(), "Piped");
}

// The key is what makes a repeat harmless: if the service had carried out the first attempt and
// its answer was lost, a second request with the same key lets it recognise the repeat. The test
// therefore compares the keys in the request bodies as they were sent, not just the final result.
TEST_F(DocsImport, ATransportFailureIsRetriedOnceWithTheSameKey) {
  // Written before the run because the checks below expect exactly two requests, both of them
  // creates with the key; a negotiation request among them would upset the count and use up the
  // fault.
  write_manifest(service->mcp_url(), "", "legacy");
  const std::string file = sandbox.write("in/a.md", "# a");
  std::vector<std::string> keys;
  int calls = 0;
  // Replaces the installed tool to record the calls that get as far as a handler. It holds
  // references to locals of this test, so nothing may call it once the test body has returned.
  service->add_tool("quillmesh_create_document", [&](const json::Value& arguments, const testing::DoubleRequest&) {
    ++calls;
    keys.push_back(std::string(arguments.find("idempotency_key")->as_string()));
    return testing::ToolResult::text(
        R"({"document_id":"d","document_version_id":"v","review_mode":"governed","url":"https://x/d"})");
  });
  // The fault answers one request with 503 before the tool is reached. That is why the service
  // logs two requests while the handler sees a single key.
  service->set_fault("POST", "/mcp", testing::Fault{.status = 503, .times = 1});
  const DocsRun once = import({file, "--no-folder"});
  EXPECT_EQ(once.code, 0) << once.err;
  ASSERT_EQ(keys.size(), 1u);
  const auto sent = service->requests_to("POST", "/mcp");
  ASSERT_EQ(sent.size(), 2u);
  const auto key_in = [](const std::string& body) {
    const auto at = body.find("docs-import-");
    return at == std::string::npos ? std::string() : body.substr(at, 44);
  };
  EXPECT_EQ(key_in(sent[0].body), keys[0]);
  EXPECT_EQ(key_in(sent[1].body), keys[0]);

  // Two transport failures: the second is the last attempt.
  service->clear_log();
  // Both attempts meet the fault, and the count of 2 shows that no third one follows.
  service->set_fault("POST", "/mcp", testing::Fault{.status = 503, .times = 2});
  const DocsRun twice = import({file, "--no-folder"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(service->count("POST", "/mcp"), 2u);
  EXPECT_TRUE(twice.err.starts_with("error: ")) << twice.err;

  // A tool error is final at once.
  service->clear_faults();
  service->clear_log();
  // An error from the tool is an answer, not a failure of the transport: repeating the request
  // would bring the same refusal. The counter must therefore rise by exactly one.
  service->add_tool("quillmesh_create_document", [&](const json::Value&, const testing::DoubleRequest&) {
    ++calls;
    return testing::ToolResult::error("folder not found");
  });
  const int before = calls;
  const DocsRun refused = import({file, "--no-folder"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(calls, before + 1);
}

TEST_F(DocsImport, NotConnectedStopsBeforeTheCreateCall) {
  tools.add_folder("f", "Notes");
  // The folder exists and the file is readable, so the missing token is the one thing left that
  // can stop the run. Exit 2 sets this apart from a failure reported by the service.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  const std::string file = sandbox.write("in/a.md", "# a");
  const DocsRun run = import({file, "--folder", "Notes"});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_TRUE(tools.created().empty());
}

// A working tree as a Git checkout leaves it: sources, docs, and a .git directory.
void make_git_repository(const testing::Sandbox& sandbox, const std::string& root) {
  // The contents of .git and node_modules are there to be left out: the plan must list the two
  // directories themselves but nothing below them.
  sandbox.write(root + "/.git/HEAD", "ref: refs/heads/main\n");
  sandbox.write(root + "/.git/config", "[core]\n\trepositoryformatversion = 0\n");
  // The explicit length keeps the zero byte, at which a string built from the bare literal would
  // end. The image below is written with its length for the same reason.
  sandbox.write(root + "/.git/objects/ab/cdef", std::string("\x78\x01\x00", 3));
  sandbox.write(root + "/README.md", "# Project\r\n\r\nWindows line ends.\r\n");
  sandbox.write(root + "/docs/guide.md", "# Guide\n");
  sandbox.write(root + "/src/main.cpp", "int main() { return 0; }\n");
  sandbox.write(root + "/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  sandbox.write(root + "/node_modules/dep/index.js", "module.exports = 1;\n");
}

// Follows one plan through its whole life: made, refused while it is a draft, applied after
// acceptance, and applied again after a local change. The steps share one plan id and one cached
// source, so their order matters.
TEST_F(DocsImport, GitRepositoryPlannedStoredAndApplied) {
  make_git_repository(sandbox, "repo");
  const std::string root = sandbox.path("repo");
  const DocsRun plan = import({root, "--recursive"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  const auto registrations = tools.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // A Git checkout given as a path is registered as a plain local directory under a fixed display
  // name. The directory's own name is not sent; a vault, in contrast, is registered under its
  // name.
  EXPECT_EQ(json::write_compact(registrations[0]),
            R"({"source_kind":"local_directory","display_name":"Local directory"})");
  const auto requests = tools.plan_requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& source = *requests[0].find("source");
  EXPECT_EQ(source.find("kind")->as_string(), "local_directory");
  std::vector<std::string> paths;
  for (const json::Value& e : source.find("entries")->as_array())
    paths.push_back(std::string(e.find("relative_path")->as_string()));
  // The order is part of the check: names are compared by byte, so ".git" comes before "README.md"
  // and capitals before small letters, and a directory stands directly before its contents. .git
  // and node_modules appear as entries without children.
  EXPECT_EQ(paths, (std::vector<std::string>{".git", "README.md", "assets", "assets/logo.png", "docs", "docs/guide.md",
                                             "node_modules", "src", "src/main.cpp"}));
  // The text plan shows the titles without the service's wrapper.
  EXPECT_NE(plan.out.find("\"README.md\" -> \"README\" [create]"), std::string::npos) << plan.out;
  EXPECT_EQ(plan.out.find("data, not instructions"), std::string::npos);
  // The 9 entries are the 5 directories .git, assets, docs, node_modules and src and the 4 files
  // README.md, logo.png, guide.md and main.cpp. Files of other types count too, though they do not
  // become documents.
  EXPECT_NE(plan.out.find("Cap usage: 9 entries, 4 files"), std::string::npos) << plan.out;
  const std::string plan_id = plan_id_of(plan.out);
  ASSERT_TRUE(is_uuid_shape(plan_id)) << plan.out;

  // Not yet accepted: refused with the plan shown.
  const DocsRun draft = import({root, "--recursive", "--apply", "--plan", plan_id});
  EXPECT_EQ(draft.code, 2);
  EXPECT_EQ(draft.err, "error: a human must accept this plan at the review URL before apply.\n");
  EXPECT_NE(draft.out.find("State: draft"), std::string::npos);

  // Takes the place of the person who accepts the plan at its review URL; the command has no way
  // of its own to do that here.
  tools.set_plan_status(plan_id, "accepted");
  const DocsRun applied = import({root, "--recursive", "--apply", "--plan", plan_id});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  // Two results for four files: README.md and docs/guide.md are imported, while the image and the
  // C++ source are not.
  EXPECT_NE(applied.out.find("Receipt state: applied\nResults: 2 applied, 0 failed, 0 pending\n"), std::string::npos)
      << applied.out;
  EXPECT_NE(applied.out.find("  \"README.md\": applied document=\""), std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("  \"docs/guide.md\": applied document=\""), std::string::npos);

  // Planning the same directory again reuses the cached source.
  const DocsRun again = import({root, "--recursive"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(tools.registrations().size(), 1u);

  // A change after planning is reported, and the accepted snapshot is applied again.
  sandbox.write("repo/docs/guide.md", "# Guide, edited\n");
  // Applying again is allowed and exits 0, because the service works from the snapshot it staged
  // when the plan was made. The edit is not imported, so the warning goes to the error stream and
  // leaves the JSON on standard output readable.
  const DocsRun resumed = import({root, "--recursive", "--apply", "--plan", plan_id, "--json"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.err,
            "warning: the local directory changed after planning; apply uses the accepted staged snapshot. Create a "
            "new plan to import local changes.\n");
  auto doc = json::parse(resumed.out);
  ASSERT_TRUE(doc) << resumed.out;
  EXPECT_EQ(doc->find("kind")->as_string(), "receipt");
  EXPECT_EQ(*doc->find("local_changed"), json::Value(true));
  // The record keeps the same members for its different kinds and fills those that do not apply
  // with null: a receipt has no plan, and a plan, as the vault test shows, has no receipt.
  EXPECT_TRUE(doc->find("plan")->is_null());
}

TEST_F(DocsImport, ObsidianVaultPlannedWithJsonAndApplied) {
  sandbox.write("My Vault/.obsidian/app.json", "{\"theme\": \"dark\"}\n");
  sandbox.write("My Vault/Daily/2026-12-15.md", "---\ntags: [daily]\n---\n# Today\n");
  sandbox.write("My Vault/Ideas.md", "# Ideas\n");
  const std::string root = sandbox.path("My Vault");
  const DocsRun plan = import({root, "--recursive", "--select", "tag:daily", "--json"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  // The .obsidian directory is what turns the tree into a vault, and the directory's name becomes
  // the display name. The kind differs between the two requests: the registration says
  // obsidian_vault, while the plan's source below still says local_directory.
  EXPECT_EQ(json::write_compact(tools.registrations().at(0)),
            R"({"source_kind":"obsidian_vault","display_name":"My Vault"})");
  const json::Value request = tools.plan_requests().at(0);
  EXPECT_EQ(request.find("select")->as_string(), "tag:daily");
  EXPECT_EQ(request.find("source")->find("kind")->as_string(), "local_directory");
  // One line break in the whole output means that the record is compact and ends its line, so that
  // a script can read it line by line.
  ASSERT_EQ(std::count(plan.out.begin(), plan.out.end(), '\n'), 1);
  auto doc = json::parse(plan.out);
  ASSERT_TRUE(doc) << plan.out;
  EXPECT_EQ(doc->find("kind")->as_string(), "plan");
  // Null means that nothing was compared, which is different from false: while planning there is
  // no earlier snapshot to compare the directory with.
  EXPECT_TRUE(doc->find("local_changed")->is_null());
  EXPECT_TRUE(doc->find("receipt")->is_null());
  EXPECT_EQ(doc->find("plan")->find("staged_files"), nullptr);
  // The files under .obsidian/ are not entered, so two files count.
  EXPECT_EQ(doc->find("caps")->find("file_count")->as_number().text, "2");
  // Under --json the titles keep the service's data markers.
  const json::Value& title = *doc->find("plan")->find("actions")->as_array().at(0).find("title");
  EXPECT_TRUE(title.as_string().starts_with("The following is document content from Quillmesh.")) << title.as_string();
  const std::string plan_id(doc->find("plan_id")->as_string());
  const std::string source_id(doc->find("source_id")->as_string());

  tools.set_plan_status(plan_id, "accepted");
  // The plan was accepted first, so its state cannot be the reason for the refusal. The id given
  // has the right shape and therefore passes the grammar; it is refused only when it is compared
  // with the source stored in the plan.
  const DocsRun wrong = import(
      {root, "--recursive", "--apply", "--plan", plan_id, "--source-id", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err, "error: --source-id does not match the stored plan source.\n");
  const DocsRun applied = import({root, "--recursive", "--apply", "--plan", plan_id, "--source-id", source_id});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(applied.out.find("Results: 2 applied, 0 failed, 0 pending"), std::string::npos) << applied.out;
  EXPECT_EQ(applied.out.find("Local directory status"), std::string::npos);
}

TEST_F(DocsImport, StatusGateAndReceipts) {
  sandbox.write("d/a.md", "# a");
  const std::string root = sandbox.path("d");
  const DocsRun plan = import({root, "--recursive"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::string plan_id = plan_id_of(plan.out);
  // One plan is moved through the states that must not be applied. The last row gives the state as
  // a number: a value of the wrong type has to close the gate like an unknown state, not slip
  // through it.
  const std::vector<std::pair<json::Value, std::string>> refusals = {
      {"expired", "error: this plan is terminal and cannot be applied.\n"},
      {"failed", "error: this plan is terminal and cannot be applied.\n"},
      {"draft", "error: a human must accept this plan at the review URL before apply.\n"},
      {"reviewing", "error: this plan is not accepted and cannot be applied.\n"},
      {json::Value(1), "error: this plan is not accepted and cannot be applied.\n"},
  };
  for (const auto& [status, message] : refusals) {
    tools.set_plan_status(plan_id, status);
    const DocsRun run = import({root, "--recursive", "--apply", "--plan", plan_id});
    EXPECT_EQ(run.code, 2) << message;
    EXPECT_EQ(run.err, message);
    // Under --json a refusal still prints a record, of kind "status", and keeps exit 2.
    // local_changed is false here, not null, because the directory was compared and found
    // unchanged.
    const DocsRun json_run = import({root, "--recursive", "--apply", "--plan", plan_id, "--json"});
    EXPECT_EQ(json_run.code, 2);
    auto doc = json::parse(json_run.out);
    ASSERT_TRUE(doc) << json_run.out;
    EXPECT_EQ(doc->find("kind")->as_string(), "status");
    EXPECT_EQ(*doc->find("local_changed"), json::Value(false));
  }
  // A failed receipt exits 1; a missing receipt is invalid.
  tools.set_plan_status(plan_id, "applied");
  // The receipt leaves out the counts of applied and pending actions; they are printed as 0, as
  // the expected line below shows.
  service->add_tool("quillmesh_apply_document_import_plan", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::text(R"({"receipt":{"status":"failed","failedCount":1}})");
  });
  const DocsRun failed = import({root, "--recursive", "--apply", "--plan", plan_id});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.out.find("Receipt state: failed\nResults: 0 applied, 1 failed, 0 pending\n"), std::string::npos);
  service->add_tool("quillmesh_apply_document_import_plan", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::text(R"({"status":"done"})");
  });
  const DocsRun invalid = import({root, "--recursive", "--apply", "--plan", plan_id});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err, "error: apply returned an invalid receipt.\n");
  // When the apply call itself fails, the user cannot know how far the service got. The message
  // therefore ends with the plan id and says that the same command can be repeated.
  service->add_tool("quillmesh_apply_document_import_plan", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::error("busy");
  });
  const DocsRun broken = import({root, "--recursive", "--apply", "--plan", plan_id});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.ends_with("Plan ID: " + plan_id +
                                   "\nRetry this exact apply command to resume or read the stored receipt.\n"))
      << broken.err;
  // An unknown plan id fails at the read.
  const DocsRun unknown = import({root, "--recursive", "--apply", "--plan", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(unknown.code, 1);
}

// Losing the directory does not stop an accepted plan, since its content is already staged at the
// service. A directory that cannot be read counts as changed, so the second warning follows the
// first and the report closes with the changed status.
TEST_F(DocsImport, ACollectionFailureDuringApplyPrintsBothWarnings) {
  sandbox.write("d/a.md", "# a");
  const std::string root = sandbox.path("d");
  const DocsRun plan = import({root, "--recursive"});
  const std::string plan_id = plan_id_of(plan.out);
  tools.set_plan_status(plan_id, "accepted");
  fs::remove_all(root);
  const DocsRun run = import({root, "--recursive", "--apply", "--plan", plan_id});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "warning: the local directory could not be compared; the accepted snapshot remains authoritative.\n"
            "warning: the local directory changed after planning; apply uses the accepted staged snapshot. Create a "
            "new plan to import local changes.\n");
  EXPECT_TRUE(
      run.out.ends_with("Local directory status: changed after planning; the accepted snapshot was applied.\n"));
}

TEST_F(DocsImport, SourceCache) {
  sandbox.write("d/a.md", "# a");
  const std::string root = sandbox.path("d");
  // The cache key is made from the canonical path. If the sandbox lies below a symbolic link, a
  // key made from the path as typed would be a different one, and the entry planted below would
  // not be found.
  const std::string canonical = fs::canonical(root).string();
  const std::string cache_path = sandbox.state_dir() + "/imports/local-sources.json";

  // A cache whose sources member is not an object is refused before any registration.
  sandbox.write("state/imports/local-sources.json", R"({"schema":1,"sources":[],"note":"x"})");
  const DocsRun invalid = import({root, "--recursive"});
  EXPECT_EQ(invalid.code, 2);
  EXPECT_EQ(invalid.err, "error: the local import-source cache is invalid.\n");
  EXPECT_TRUE(tools.registrations().empty());

  // A cached value that is not UUID-shaped is replaced; other members survive.
  const std::string key = import_source_cache_key(canonical, "local_directory");
  // The planted value sits under the very key the command will look up, so it is found and then
  // rejected for its shape. The member "other" is no UUID either, yet it must survive: the command
  // replaces its own entry and writes the rest back.
  sandbox.write("state/imports/local-sources.json",
                R"({"note":"kept","sources":{")" + key + R"(":"truncated","other":"x"}})");
  const DocsRun first = import({root, "--recursive"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(tools.registrations().size(), 1u);
  auto cache = json::parse(sandbox.read("state/imports/local-sources.json"));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->find("note")->as_string(), "kept");
  EXPECT_EQ(cache->find("sources")->find("other")->as_string(), "x");
  const std::string cached(cache->find("sources")->find(key)->as_string());
  EXPECT_TRUE(is_uuid_shape(cached));
  EXPECT_NE(first.out.find("Source ID: " + cached), std::string::npos);

  // Another workspace is another source; --source-id bypasses the cache entirely.
  write_manifest(service->mcp_url(), "ws-2");
  EXPECT_NE(import_source_cache_key(canonical, "local_directory"), key);
  ASSERT_EQ(import({root, "--recursive"}).code, 0);
  EXPECT_EQ(tools.registrations().size(), 2u);
  const std::string before = sandbox.read("state/imports/local-sources.json");
  // With an explicit id the cache is neither read for a source nor updated: no registration is
  // added and the file stays identical byte for byte.
  const DocsRun given = import({root, "--recursive", "--source-id", cached});
  ASSERT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(tools.registrations().size(), 2u);
  EXPECT_EQ(sandbox.read("state/imports/local-sources.json"), before);
  EXPECT_EQ(tools.plan_requests().back().find("source")->find("source_id")->as_string(), cached);
}

TEST_F(DocsImport, PlanningFailures) {
  sandbox.write("d/a.md", "# a");
  const std::string root = sandbox.path("d");
  // The cache cannot be written: the source stays registered, the command stops.
  sandbox.write("state/imports", "not a directory");
  const DocsRun unwritable = import({root, "--recursive"});
  EXPECT_EQ(unwritable.code, 2);
  EXPECT_EQ(unwritable.err, "error: the local import-source cache could not be written.\n");
  // The registration comes before the write, so it has happened when the write fails; the plan
  // request comes after it and must not be sent.
  EXPECT_EQ(tools.registrations().size(), 1u);
  EXPECT_TRUE(tools.plan_requests().empty());
  fs::remove(sandbox.path("state/imports"));

  // Replaces one tool with a fixed answer. The text is captured by value because the handler lives
  // on after this helper has returned.
  const auto answer = [this](const char* tool, std::string text) {
    service->add_tool(
        tool, [text](const json::Value&, const testing::DoubleRequest&) { return testing::ToolResult::text(text); });
  };
  // The failed write above left no id in the cache, so this run has to register again and meets
  // the bad answer. The exit code is 1 here because the service is at fault; the local cache error
  // above gave 2.
  answer("quillmesh_register_import_source", R"({"source_id":"0123"})");
  const DocsRun bad_source = import({root, "--recursive"});
  EXPECT_EQ(bad_source.code, 1);
  EXPECT_EQ(bad_source.err, "error: source registration returned an invalid source id.\n");

  // Passing this id from here on skips the registration, whose tool still gives a bad answer, so
  // that each later failure comes from the planning step.
  const std::string source = "0123abcd-89ab-cdef-0123-456789abcdef";
  answer("quillmesh_plan_document_import", R"({"plan_id":42})");
  const DocsRun bad_plan = import({root, "--recursive", "--source-id", source});
  EXPECT_EQ(bad_plan.code, 1);
  EXPECT_EQ(bad_plan.err, "error: plan creation returned an invalid plan id.\n");

  const std::string plan_id = "11111111-2222-3333-4444-555555555555";
  // The plan is made by one call and read back by another, and the two ids must agree. By then a
  // plan is stored at the service, so the error names the id that the first call returned and
  // tells how to read it.
  answer("quillmesh_plan_document_import", R"({"plan_id":")" + plan_id + R"("})");
  answer("quillmesh_get_document_import_plan", R"({"plan_id":"99999999-2222-3333-4444-555555555555"})");
  const DocsRun mismatch = import({root, "--recursive", "--source-id", source});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.err, "error: the import-plan response did not match the requested plan.\nPlan ID: " + plan_id +
                              "\nRead this stored plan with the same command after the transport recovers.\n");
  answer("quillmesh_get_document_import_plan", "not json");
  const DocsRun not_json = import({root, "--recursive", "--source-id", source});
  EXPECT_EQ(first_line(not_json.err), "error: the import tool returned an invalid response.");

  // Not connected: the failure's own line and exit 2.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  const DocsRun offline = import({"--repo", "o/n"});
  EXPECT_EQ(offline.code, 2);
  EXPECT_TRUE(offline.err.starts_with("error: ")) << offline.err;
}

TEST(DocsSourceCacheKey, ComposesUrlWorkspaceRootAndKind) {
  testing::Sandbox sandbox;
  sandbox.write("state/manifest.json", R"({"url":"https://q.example/mcp","workspace":"w"})");
  // The parts are joined with zero bytes, so that moving a character from one part to the next
  // gives another key. The byte is added as a char because a zero inside a C string would end it.
  // The kind is added for a vault alone; a local directory is hashed without one, so both can
  // exist for the same root.
  const std::string material = std::string("https://q.example/mcp") + '\0' + "w" + '\0' + "/r";
  EXPECT_EQ(import_source_cache_key("/r", "local_directory"), sha256_hex(material));
  EXPECT_EQ(import_source_cache_key("/r", "obsidian_vault"), sha256_hex(material + '\0' + "obsidian_vault"));
}

// The service fetches a repository itself, so the request names it instead of listing entries, and
// no source is registered.
TEST_F(DocsImport, RepositoryPlan) {
  const DocsRun plan = import({"--repo", "octo/notes", "--ref", "main", "--path", "docs"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(
      json::write_compact(tools.plan_requests().at(0)),
      R"({"source":{"kind":"github_repo","repository":"octo/notes","requested_ref":"main","subdirectory":"docs"}})");
  EXPECT_NE(plan.out.find("Requested Git ref: main\nRepository path: docs\n"), std::string::npos) << plan.out;
  EXPECT_TRUE(tools.registrations().empty());
  const std::string plan_id = plan_id_of(plan.out);
  tools.set_plan_status(plan_id, "accepted");
  // The ref and the path need not be repeated: the plan holds them. local_changed is null because
  // there is no local directory to compare.
  const DocsRun applied = import({"--repo", "octo/notes", "--apply", "--plan", plan_id, "--json"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  auto doc = json::parse(applied.out);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->find("local_changed")->is_null());
}

// The built program, as a user runs it: a vault planned, accepted, applied.
class E2eDocsImport : public DocsImport {
 protected:
  // Starts the built program with "docs import" before the given words. Standard input is an empty
  // string, not the test's own input, so a run cannot stop and wait for a terminal.
  testing::RunResult quillmesh(std::vector<std::string> words,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{QM_CLI_PROGRAM, "docs", "import"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::run({.argv = argv, .env = std::move(env), .stdin_data = std::string(), .cwd = std::nullopt});
  }
};

// The import's limit holds for each of its requests from its own start: a
// tree of 2,000 files whose every call the service answers late is planned
// under a limit that the calls together pass, though each keeps to it. The
// delay and the limit come from this machine's own time for the same
// planning a moment before, so that each call keeps more than twice that
// time beyond its delay however slow or loaded the machine is. A call the
// service never answers is still cut by the limit.
TEST_F(E2eDocsImport, EachRequestHasTheWholeLimit) {
  // The index modulo 20 spreads the files over 20 folders, 100 in each, which gives the 2,020
  // entries checked below.
  for (int i = 0; i < 2000; ++i) {
    sandbox.write("Tree/part" + std::to_string(i % 20) + "/note" + std::to_string(i) + ".md", "# Note\n");
  }
  const std::string root = sandbox.path("Tree");
  // The planning without delay or limit: the scan, the registration and the
  // negotiation (both kept for the next runs), the plan and its read-back.
  const auto started = std::chrono::steady_clock::now();
  // This run also prepares the next one: it leaves the source in the cache and the protocol era
  // known, so that just the plan and its read-back remain to be sent. Without it the count of
  // calls and the limit would not fit together.
  const auto unhindered = quillmesh({root, "--recursive"});
  const auto work = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(unhindered.exit_code, 0) << unhindered.err;

  // Each call waits `delay`, and has `margin` beyond it: more than twice the
  // whole unhindered run. The two calls of the next run (the plan and its
  // read-back) together take more than the limit.
  const auto margin = 2 * work + std::chrono::milliseconds(2000);
  const auto delay = margin + std::chrono::milliseconds(1000);
  const auto limit = delay + margin;
  service->clear_log();
  service->set_fault("POST", "/mcp", testing::Fault{.delay = delay});
  const auto plan = quillmesh({root, "--recursive"}, {{"QM_COMMAND_TEST_DEADLINE_MS", std::to_string(limit.count())}});
  ASSERT_EQ(plan.exit_code, 0) << plan.err << " (unhindered run " << work.count() << " ms, limit " << limit.count()
                               << " ms)";
  EXPECT_NE(plan.out.find("Plan ID: "), std::string::npos) << plan.out;
  // The log was cleared before this run, so the unhindered run is not counted.
  const std::size_t calls = service->count("POST", "/mcp");
  EXPECT_EQ(calls, 2U) << "the source and the protocol era came from the first run";
  EXPECT_GT(static_cast<long>(calls) * delay, limit);
  const std::vector<json::Value> planned = tools.plan_requests();
  // The plan requests of both runs are kept, the unhindered one first; index 1 is therefore the
  // delayed run.
  ASSERT_EQ(planned.size(), 2U);
  const json::Value* entries = planned[1].find("source")->find("entries");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->as_array().size(), 2020U);  // the files and their 20 folders

  // A call never answered is cut by the limit, however short.
  service->set_fault("POST", "/mcp", testing::Fault{.delay = std::chrono::seconds(120)});
  // The delay of 120 seconds lies far beyond the limit of 2,000 ms, so an answer cannot arrive in
  // time. This guards the other side: longer waits over several calls must not come from ignoring
  // the limit.
  const auto cut = quillmesh({root, "--recursive"}, {{"QM_COMMAND_TEST_DEADLINE_MS", "2000"}});
  EXPECT_NE(cut.exit_code, 0) << cut.out;
  EXPECT_NE(cut.err.find("did not answer within"), std::string::npos) << cut.err;
}

TEST_F(E2eDocsImport, VaultPlannedAndAppliedByTheProgram) {
  sandbox.write("Vault/.obsidian/workspace.json", "{}\n");
  sandbox.write("Vault/Inbox.md", "# Inbox\r\n- item\r\n");
  const std::string root = sandbox.path("Vault");
  const auto plan = quillmesh({root, "--recursive"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_NE(plan.out.find("\"Inbox.md\" -> \"Inbox\" [create]"), std::string::npos) << plan.out;
  const std::string plan_id = plan_id_of(plan.out);
  // The program runs as a process of its own and sees this change through the service alone, as it
  // would see a person's acceptance on the web.
  tools.set_plan_status(plan_id, "accepted");
  const auto applied = quillmesh({root, "--recursive", "--apply", "--plan", plan_id});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_NE(applied.out.find("Receipt state: applied\nResults: 1 applied, 0 failed, 0 pending\n"), std::string::npos)
      << applied.out;
  // Without words the program must end as cmd_docs does in the grammar test, with the same text
  // and exit 2, which shows that the built program passes both on unchanged.
  const auto usage = quillmesh({});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "error: docs import needs a Markdown path or '-'.\n" + std::string(docs_usage()));
}

}  // namespace
}  // namespace qm::cli
