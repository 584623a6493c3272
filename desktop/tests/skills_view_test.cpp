// The skills view: the strict reading of the skills list, the status a job
// result gives, the window snapshot's exact text, the notification decision
// and the runtime report ledger.
#include "desktop/supervisor/skills_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

// An origin with no path, the form the refresh accepts.
constexpr const char* kBase = "https://app.quillmesh.test";

// Builds one client object as JSON text. The values are pasted in unescaped, and extra members go
// before the closing brace, so they must begin with a comma.
std::string client(const std::string& state, bool installed, bool update, const std::string& more = "") {
  return R"({"state":")" + state + R"(","installed":)" + (installed ? "true" : "false") + R"(,"update_available":)" +
         (update ? "true" : "false") + more + "}";
}

// Builds one skill entry with the claude and codex clients and no grok. The extra text sits before
// "clients" and must end with a comma; passing an empty string leaves the version out.
std::string entry(const std::string& slug, const std::string& claude, const std::string& codex,
                  const std::string& more = R"("version":"1.0.0",)") {
  return R"({"slug":")" + slug + R"(","name":"N",)" + more + R"("clients":{"claude":)" + claude + R"(,"codex":)" +
         codex + "}}";
}

// Wraps entries, already joined with commas, into a schema 1 document. An empty string gives an
// empty list.
std::string document(const std::string& skills, const std::string& base = kBase) {
  return R"({"schema":1,"api_base":")" + base + R"(","workspace":"team-a","skills":[)" + skills + "]}";
}

// Takes the exit code first for short calls, while JobExited holds it last.
JobExited exited(int code, std::string out, std::string err = "") {
  return JobExited{std::move(out), std::move(err), code};
}

// A client that counts neither as an update nor as an install target, so a test can vary the other
// client alone.
const std::string kNone = client("", false, false);

TEST(SkillsDocumentRead, AcceptsAndRefuses) {
  // The name is printed on failure, as all cases share one check.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // The cases separate a missing member from a null one. A client's state may be missing but not
  // null, "installed" may be neither, and grok may be left out but not null, while a null
  // tool_detected is accepted. Schema must be a non-negative integer, yet any limit on its value
  // is left to the refresh: 2 reads here. Line feeds after the document are allowed, but a second
  // value or other text is not.
  const std::vector<Case> cases{
      {"empty list", document(""), true},
      {"trailing line feeds", document("") + "\n\n", true},
      {"second value", document("") + "{}", false},
      {"line of text", document("") + "\ndone", false},
      {"schema 1.0", R"({"schema":1.0,"api_base":"x","workspace":"","skills":[]})", false},
      {"schema -1", R"({"schema":-1,"api_base":"x","workspace":"","skills":[]})", false},
      {"schema quoted", R"({"schema":"1","api_base":"x","workspace":"","skills":[]})", false},
      {"schema 2 reads", R"({"schema":2,"api_base":"x","workspace":"","skills":[]})", true},
      {"no workspace", R"({"schema":1,"api_base":"x","skills":[]})", false},
      {"grok missing", document(entry("a", kNone, kNone)), true},
      {"grok null",
       document(R"({"slug":"a","name":"N","clients":{"claude":)" + kNone + R"(,"codex":)" + kNone +
                R"(,"grok":null}})"),
       false},
      {"state missing", document(entry("a", R"({"installed":false,"update_available":false})", kNone)), true},
      {"state null", document(entry("a", R"({"state":null,"installed":false,"update_available":false})", kNone)),
       false},
      {"installed null", document(entry("a", R"({"state":"","installed":null,"update_available":false})", kNone)),
       false},
      {"installed missing", document(entry("a", R"({"state":"","update_available":false})", kNone)), false},
      {"tool_detected null", document(entry("a", client("x", true, true, R"(,"tool_detected":null)"), kNone)), true},
      {"repeated slug",
       document(R"({"slug":"a","slug":"b","name":"N","clients":{"claude":)" + kNone + R"(,"codex":)" + kNone + "}}"),
       false},
      {"positional entry", document(R"(["a","N",null,"1.0",null,[)" + kNone + "," + kNone + "]]"), true},
      {"positional client", document(entry("a", R"(["x",null,true,false])", kNone)), true},
      {"positional missing required", document(entry("a", R"(["x",null,true])", kNone)), false},
      {"positional surplus", document(R"(["a","N",null,"1.0",null,[)" + kNone + "," + kNone + "],1]"), false},
      {"opencode and others ignored",
       document(R"({"slug":"a","name":"N","clients":{"claude":)" + kNone + R"(,"codex":)" + kNone +
                R"(,"opencode":{"weird":[1]}}})"),
       true},
  };
  // Asks only whether the text can be read; what was read is checked below.
  for (const auto& c : cases) EXPECT_EQ(read_skills_document(c.text).has_value(), c.readable) << c.name;
  // A client may also be an array in member order: state, registry_state, installed,
  // update_available. So ["x",null,true,false] gives state "x", installed and no update. The
  // optional members after these may be left off.
  const auto positional = read_skills_document(document(entry("a", R"(["x",null,true,false])", kNone)));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->skills[0].clients.claude.state, "x");
  EXPECT_TRUE(positional->skills[0].clients.claude.installed);
  // A client left out of the document reads as a default one, not as an error.
  EXPECT_EQ(positional->skills[0].clients.grok, NativeSkillClient{});
}

TEST(SkillsRefresh, JobResultsGiveTheirStatus) {
  // The tag is the main status and the kind refines it; in these cases the kind is non-zero only
  // under tag 2.
  struct Case {
    const char* name;
    CliJobOutput output;
    std::uint8_t tag;
    std::uint8_t kind;
  };
  // Well formed as JSON, so only the capital letter in its slug can make the refresh refuse it.
  const std::string upper = entry("Bad", kNone, kNone);
  // Output from exit code 0 gives 4 when it cannot be used and 5 when it is valid but offers
  // nothing to do. Checks here are stricter than the reader's: schema 2 is refused, the base may
  // have no path but /mcp, and one bad slug rejects the whole list. With a non-zero exit, the
  // error text decides first: "could not reach" is recognised in capitals and gives kind 6, and a
  // revoked session gives 4. Without text, exit 2 gives tag 2 and exit 1 gives tag 3, as does a
  // signal, which has no code.
  const std::vector<Case> cases{
      {"canceled", JobCanceled{}, 0, 0},
      {"missing", JobCliNotFound{}, 1, 0},
      {"spawn failed", JobSpawnFailed{}, 3, 0},
      {"timed out", JobDeadlineExceeded{}, 3, 0},
      {"empty output", exited(0, ""), 4, 0},
      {"trailing text", exited(0, document("") + " x"), 4, 0},
      {"cut output", exited(0, document("").substr(0, 30) + "\n[output truncated]"), 4, 0},
      {"schema 2", exited(0, R"({"schema":2,"api_base":"https://a.test","workspace":"","skills":[]})"), 4, 0},
      {"base with a path", exited(0, document("", "https://app.quillmesh.test/api")), 4, 0},
      {"base with mcp", exited(0, document("", "https://app.quillmesh.test/mcp")), 5, 0},
      {"slug of 65 bytes",
       exited(0, document(entry("a", kNone, kNone) + "," + entry(std::string(65, 'a'), kNone, kNone))), 4, 0},
      {"upper-case slug", exited(0, document(upper)), 4, 0},
      {"slug starting with a hyphen", exited(0, document(entry("-a", kNone, kNone))), 4, 0},
      {"slug ending with a hyphen", exited(0, document(entry("a-", kNone, kNone))), 5, 0},
      {"empty name",
       exited(0, document(R"({"slug":"a","name":"","clients":{"claude":)" + kNone + R"(,"codex":)" + kNone + "}}")), 4,
       0},
      {"no entries", exited(0, document("")), 5, 0},
      {"shouted offline", exited(1, "", "error: COULD NOT REACH the service"), 2, 6},
      {"exit 2 empty", exited(2, ""), 2, 0},
      {"exit 1 empty", exited(1, ""), 3, 0},
      {"signal", JobExited{"", "killed", std::nullopt}, 3, 0},
      {"revoked", exited(1, "", "error: session revoked"), 2, 4},
  };
  for (const auto& c : cases) {
    const SkillsStatus status = refresh_skills_list(c.output);
    EXPECT_EQ(status.tag, c.tag) << c.name;
    EXPECT_EQ(status.kind, c.kind) << c.name;
  }
}

TEST(SkillsRefresh, CountsUpdatesAndInstallTargets) {
  // States what the claude client alone should add; codex is the neutral client throughout.
  struct Case {
    const char* name;
    std::string claude;
    std::uint64_t updates;
    bool target;
  };
  // The two counts treat an unknown tool differently. An update counts unless the tool is known to
  // be missing, so detection left out still gives 1. An install target needs tool_detected to be
  // true, so the same gap gives none. Both need a non-empty state, and a client already installing
  // or disabled is no target.
  const std::vector<Case> cases{
      {"update, detection unknown", client("installed", true, true), 1, false},
      {"update, tool not detected", client("installed", true, true, R"(,"tool_detected":false)"), 0, false},
      {"update with an empty state", client("", true, true), 0, false},
      {"installable", client("available", false, false, R"(,"tool_detected":true)"), 0, true},
      {"installing", client("installing", false, false, R"(,"tool_detected":true)"), 0, false},
      {"disabled", client("disabled", false, false, R"(,"tool_detected":true)"), 0, false},
      {"no state", client("", false, false, R"(,"tool_detected":true)"), 0, false},
      {"detection unknown", client("available", false, false), 0, false},
  };
  for (const auto& c : cases) {
    const auto status = refresh_skills_list(exited(0, document(entry("a", c.claude, kNone))));
    ASSERT_TRUE(status.document) << c.name;
    EXPECT_EQ(status.document->update_count, c.updates) << c.name;
    EXPECT_EQ(status.document->install_targets.size(), c.target ? 1u : 0u) << c.name;
    // Either an update or an install target is enough for tag 6. The "installable" case has 0
    // updates and one target and still gives 6.
    EXPECT_EQ(status.tag, c.updates > 0 || c.target ? 6 : 5) << c.name;
  }
  // Without a version the target's version is "?"; only the codex client qualifies.
  const auto status = refresh_skills_list(
      exited(0, document(entry("b", kNone, client("available", false, false, R"(,"tool_detected":true)"), ""))));
  ASSERT_TRUE(status.document);
  ASSERT_EQ(status.document->install_targets.size(), 1u);
  // A target holds the slug, the name, the clients that qualify and the version, so claude, which
  // has no state, is missing from the list.
  EXPECT_EQ(status.document->install_targets[0], (SkillInstallTarget{"b", "N", {"codex"}, "?"}));
}

// Builds and serialises the snapshot in one step. If serialising fails, the failure is recorded
// and an empty string returned, so the caller's comparison still runs and fails too.
std::string snapshot_text(const SkillsStatus& status, std::uint64_t at = 0, bool checking = false,
                          std::uint64_t in_flight = 0) {
  auto text = serialize_skills_snapshot(build_skills_snapshot(status, at, checking, in_flight));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(SkillsSnapshotText, ExactDocuments) {
  // A default status is written as polling with checking true, although the caller passed false.
  EXPECT_EQ(snapshot_text(SkillsStatus{}),
            R"({"phase":{"kind":"polling"},"last_successful_check_at":0,"checking":true,"in_flight_update_count":0})");
  EXPECT_EQ(snapshot_text(SkillsStatus{1, 0, std::nullopt, false}, 5, false, 2),
            R"({"phase":{"kind":"disconnected","reason":"CLI not installed","cause":"cli-missing"},)"
            R"("last_successful_check_at":5,"checking":false,"in_flight_update_count":2})");
  // The cut is in bytes: the dash takes three in UTF-8, so 88 ends right after the "cause" key.
  // The kind picks the reason text.
  EXPECT_EQ(snapshot_text(SkillsStatus{2, 3, std::nullopt, false}).substr(0, 88),
            R"({"phase":{"kind":"disconnected","reason":"Session expired — refresh available","cause")");
  EXPECT_EQ(snapshot_text(SkillsStatus{4, 0, std::nullopt, false}, 0, true),
            R"({"phase":{"kind":"error","message":"The CLI returned an unreadable Skills response."},)"
            R"("last_successful_check_at":0,"checking":true,"in_flight_update_count":0})");
  // An empty list is still a success and is written as a ready phase with empty arrays, not as an
  // error.
  const auto empty = refresh_skills_list(exited(0, document("")));
  EXPECT_EQ(snapshot_text(empty, 7),
            R"({"phase":{"kind":"ready","snapshot":{"schema":1,"api_base":"https://app.quillmesh.test",)"
            R"("workspace":"team-a","update_count":0,"install_targets":[],"skills":[]}},)"
            R"("last_successful_check_at":7,"checking":false,"in_flight_update_count":0})");
  // An entry without source, version and hash, and a client with no optional members.
  const auto bare = refresh_skills_list(exited(0, document(entry("a", kNone, kNone, ""))));
  // A missing version or hash is written as null, while a missing source is left out. In a client,
  // the absent optional members are left out too, but pending_intent is written as false.
  const std::string text = snapshot_text(bare);
  EXPECT_NE(text.find(R"("skills":[{"slug":"a","name":"N","version":null,"content_hash":null,"clients":{)"
                      R"("claude":{"state":"","installed":false,"update_available":false,"pending_intent":false},)"),
            std::string::npos)
      << text;
  // Kinds 5 and 6 with one document write the same text.
  SkillsStatus five = bare;
  // The two copies differ in the tag alone, so the text must come from the document.
  SkillsStatus six = bare;
  five.tag = 5;
  six.tag = 6;
  EXPECT_EQ(snapshot_text(five), snapshot_text(six));
}

TEST(SkillsSnapshotText, FullClientRecordReadsBackAsWritten) {
  // Holds a quote, a non-ASCII letter and a control character, the three kinds of text that
  // escaping has to treat differently.
  const std::string full = client(
      "installed", true, true,
      R"(,"registry_state":"current","pending_intent":true,"local_origin":"user \"copy\"","reconciliation_required":false,)"
      R"("failure_reason":"é\u0001","pinned":{"version":"1","content_hash":"h","root":"/r","installed_at":"t"},"tool_detected":true)");
  const auto status = refresh_skills_list(exited(0, document(entry("a", full, kNone, R"("source":"registry",)"))));
  ASSERT_TRUE(status.document);
  const std::string text = snapshot_text(status);
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << text;
  // Goes down to the first skill's claude object; the parse was checked above, but each step
  // relies on its member being present.
  const auto& claude =
      parsed->find("phase")->find("snapshot")->find("skills")->as_array()[0].find("clients")->find("claude");
  ASSERT_NE(claude, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : claude->as_object()) keys.push_back(key);
  // The order is compared too. The input has registry_state after update_available, yet it comes
  // out second, so the writer uses its own fixed order and not the input's.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "registry_state", "installed", "update_available",
                                            "pending_intent", "local_origin", "reconciliation_required",
                                            "failure_reason", "pinned", "tool_detected"}));
  EXPECT_EQ(claude->find("local_origin")->as_string(), "user \"copy\"");
  // The control character comes back as one byte, so its escape was written once and not doubled.
  EXPECT_EQ(claude->find("failure_reason")->as_string(), "é\x01");
  // In the text itself the control character is escaped.
  EXPECT_NE(text.find("\"é\\u0001\""), std::string::npos);  // non-ASCII stays UTF-8
}

// Runs entries through the whole refresh, so tags, counts and targets are worked out by the real
// code and not set by hand.
SkillsStatus updates_of(const std::string& skills) { return refresh_skills_list(exited(0, document(skills))); }

TEST(SkillsNotifications, UpdateSetsNotifyOncePerDay) {
  const std::string update = client("installed", true, true);
  const auto a = updates_of(entry("a", update, update) + "," + entry("b", update, kNone, ""));
  // The same set in another order, to show that the order of entries does not make it a new set.
  const auto a_reordered = updates_of(entry("b", update, kNone, "") + "," + entry("a", update, update));
  ASSERT_EQ(a.tag, 6);
  std::vector<std::string> keys = skill_update_keys(*a.document);
  // A key is slug, client and version, with "?" for a missing version. One skill gives a key for
  // each client with an update, so two skills give three keys here.
  EXPECT_EQ(keys, (std::vector<std::string>{"a:claude@1.0.0", "a:codex@1.0.0", "b:claude@?"}));

  // The one state carries what was last announced through every step below, so the calls depend on
  // their order.
  SkillsNotificationState state;
  const std::uint64_t t0 = 1'000'000;
  auto first = decide_skills_notification(state, a, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->category, SkillsNotificationCategory::skills_updates);
  // Three counts the keys, not the two skills.
  EXPECT_EQ(first->text.title, "3 skill update or install options available");
  EXPECT_EQ(first->text.body, "Open Quillmesh to review and apply them.");
  // One second short of a day, 86,400 seconds, the unchanged set stays quiet.
  EXPECT_FALSE(decide_skills_notification(state, a_reordered, t0 + 86'399));
  // At exactly a day it is announced again, and the day starts anew from this time.
  EXPECT_TRUE(decide_skills_notification(state, a, t0 + 86'400));
  // A new version changes the key at once.
  const auto newer =
      updates_of(entry("a", update, update, R"("version":"1.1.0",)") + "," + entry("b", update, kNone, ""));
  // Only one second after the last notice, so the changed version alone lets it through.
  EXPECT_TRUE(decide_skills_notification(state, newer, t0 + 86'401));
  // Up to date empties the state, so the same set notifies again at once.
  EXPECT_FALSE(decide_skills_notification(state, updates_of(""), t0 + 86'402));
  // The set was announced three seconds... earlier in this test, and only the emptied state lets
  // it through again.
  EXPECT_TRUE(decide_skills_notification(state, newer, t0 + 86'403));
  // A clock set back suppresses until it passes the stored time by a day.
  EXPECT_FALSE(decide_skills_notification(state, newer, t0));
}

// Every status but an update set is what the window shows, so none of them
// notifies: not the check that finds everything up to date, not a failure
// the window that asked for the check draws itself.
TEST(SkillsNotifications, NoStatusButAnUpdateSetNotifies) {
  // Shared by all the statuses, so none of them may notify after another either.
  SkillsNotificationState state;
  const auto install_only =
      updates_of(entry("a", client("available", false, false, R"(,"tool_detected":true)"), kNone));
  // Has the same tag as an update set, so a decision made on the tag alone would notify wrongly.
  ASSERT_EQ(install_only.tag, 6);
  const std::vector<SkillsStatus> statuses{install_only,
                                           SkillsStatus{},
                                           SkillsStatus{1, 0, {}, false},
                                           SkillsStatus{2, 1, {}, false},
                                           SkillsStatus{2, 6, {}, false},
                                           SkillsStatus{3, 0, {}, false},
                                           updates_of("")};
  // The index is printed to show which status failed.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_FALSE(decide_skills_notification(state, statuses[i], 10)) << i;
  }
  // The texts an update set is announced with.
  EXPECT_EQ(
      skills_notification_text(install_only, [](std::uint64_t n) { return "formatted " + std::to_string(n); })->title,
      "formatted 1");
  // The built-in title is singular for one, where three gave the plural above. The text can be
  // asked for even when the decision is not to notify.
  EXPECT_EQ(skills_notification_text(install_only)->title, "1 skill update or install option available");
}

TEST(RuntimeReportQueue, DedupeWindowAndRetry) {
  const std::string update = client("installed", true, true);
  // Copies the document out of the temporary status, so it stays valid for the whole test.
  const SkillsDocument a = *updates_of(entry("a", update, kNone)).document;
  // The same skill with its update gone, so the two documents differ in a single client flag.
  const SkillsDocument b = *updates_of(entry("a", client("installed", true, false), kNone)).document;
  // The steps below mean nothing unless the two differ.
  ASSERT_NE(a, b);
  RuntimeReportLedger ledger;
  const auto t0 = Clock::now();
  // Saying yes also marks the document as pending, which is why the same call straight after is
  // refused. Each yes must be followed by a settle call to clear that.
  EXPECT_TRUE(should_queue_runtime_report(ledger, a, t0));
  EXPECT_FALSE(should_queue_runtime_report(ledger, a, t0));  // pending
  // The flag says the report was sent, so this document and time become the last sent.
  settle_runtime_report(ledger, a, true, t0);
  EXPECT_FALSE(ledger.pending);
  // One second short of the 300 second window for an unchanged document.
  EXPECT_FALSE(should_queue_runtime_report(ledger, a, t0 + 299s));
  EXPECT_FALSE(should_queue_runtime_report(ledger, a, t0 - 1s));  // a clock reading earlier is too soon
  // One client state differs: queued at once.
  EXPECT_TRUE(should_queue_runtime_report(ledger, b, t0 + 1s));
  settle_runtime_report(ledger, b, true, t0 + 1s);
  // Only one sent document is remembered.
  EXPECT_TRUE(should_queue_runtime_report(ledger, a, t0 + 2s));
  // A failed report leaves it queueable again.
  settle_runtime_report(ledger, a, false, t0 + 2s);
  // The failed report of the first document did not replace the record, which still names the last
  // one truly sent.
  EXPECT_EQ(ledger.last_sent, b);
  // Being refused by the window needs an equal last document, and that is the other one, so the
  // retry goes through at once.
  EXPECT_TRUE(should_queue_runtime_report(ledger, a, t0 + 3s));
  settle_runtime_report(ledger, a, true, t0 + 3s);
  // Sent at 3 seconds and asked again at 303, exactly 300 later, which is where the window ends.
  EXPECT_TRUE(should_queue_runtime_report(ledger, a, t0 + 303s));
  // A sent document without a recorded time is queued.
  RuntimeReportLedger untimed{a, std::nullopt, std::nullopt};
  // Without a time there is no window to measure, so the equal document is not held back.
  EXPECT_TRUE(should_queue_runtime_report(untimed, a, t0));
}

}  // namespace
}  // namespace qm::tray::supervisor
