// The doctor command: its options, its sections on a sandboxed state
// directory, the exit code and the `--report` block.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/commands/doctor/doctor.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using testing::SandboxTest;

// Fixture for the doctor's checks. A test plants files in the sandbox, hands an empty DoctorReport
// to one check and compares the text and failure count it collects. OptionErrors and the last two
// tests go through run_doctor instead, which yields the exit code and both output streams.
class Doctor : public SandboxTest {
 protected:
  // `relative` under the state directory.
  std::string write_state(const std::string& relative, std::string_view content) {
    // Sandbox::write takes a path relative to the sandbox root, while state_dir() includes the
    // root, so the root and the slash after it are cut off: root /r with state directory /r/state
    // gives "state". The state directory must therefore lie under the root.
    const auto state = sandbox.state_dir().substr(sandbox.root().size() + 1);
    return sandbox.write(state + "/" + relative, content);
  }
};

// A bad option gives exit code 2 and leaves standard output empty, so no section may be printed
// before the options have been parsed.
TEST_F(Doctor, OptionErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"--install-clients"}, "error: --install-clients needs a value\n"},
      {{"--report", "--install-clients"}, "error: --install-clients needs a value\n"},
      {{"--foo"}, "error: unknown flag for doctor: --foo\n"},
      {{"--json"}, "error: unknown flag for doctor: --json\n"},
      {{"--install-clients", "claude,vim"}, "error: unknown client 'vim' (use claude,codex,...)\n"},
  };
  for (const auto& c : cases) {
    const auto out = run_doctor(c.args, true);
    EXPECT_EQ(out.exit_code, 2) << c.stderr_text;
    EXPECT_EQ(out.stdout_text, "");
    // Both sides are cut where the expected text has "(use". For the unknown client that compares
    // the first 28 characters and leaves the list of clients free to grow. The other rows lack the
    // marker, so find gives npos and substr keeps the whole message.
    EXPECT_EQ(out.stderr_text.substr(0, c.stderr_text.find("(use")),
              c.stderr_text.substr(0, c.stderr_text.find("(use")));
  }
}

// The status is judged in steps. Text that is not JSON fails, and no consent with no unit is plain
// "disabled" without a failure. Consent and unit must then agree: a unit without consent, consent
// without a unit, or an empty interval is a mismatch. An inactive unit is reported when those
// agree.
TEST_F(Doctor, AutomaticUpdateDecisions) {
  struct Case {
    std::string status;
    std::string first_line;
    std::uint32_t failures;
  };
  const Case cases[] = {
      {"not json", "  FAIL automatic-update status failed", 1},
      {R"({"skills":false,"toolkit":false,"unit_present":"no"})",
       "  automatic updates disabled (opt in with: quillmesh skills sync --auto on or quillmesh update auto on)", 0},
      {R"({})", "  automatic updates disabled (opt in", 0},
      {R"({"skills":false,"unit_present":"yes"})", "  FAIL automatic-update consent and scheduler entry do not agree",
       1},
      {R"({"skills":true,"unit_present":"yes","unit_active":"active","interval":""})",
       "  FAIL automatic-update consent and scheduler entry do not agree", 1},
      {R"({"toolkit":true,"unit_present":"no","interval":"30m"})",
       "  FAIL automatic-update consent and scheduler entry do not agree", 1},
      {R"({"skills":true,"unit_present":"yes","unit_active":"inactive","interval":"30m"})",
       "  FAIL automatic-update scheduler is not active", 1},
      {R"({"skills":"yes","toolkit":true,"unit_present":"yes","unit_active":"active","interval":"6h"})",
       "  ok   automatic updates enabled (every 6h)\n  no scheduled update run recorded yet (first tick pending)", 0},
  };
  for (const auto& c : cases) {
    DoctorReport report;
    doctor_automatic_update_checks(report, c.status, 1'000'000);
    // A prefix is compared because some rows give just the start of the text, such as "(opt in".
    // The last row spans two lines: with no run record on disk, the enabled line is followed by
    // the note about the first tick, and that note is no failure.
    EXPECT_TRUE(report.text.starts_with(c.first_line)) << c.status << "\n" << report.text;
    EXPECT_EQ(report.failures, c.failures) << c.status;
  }
}

TEST_F(Doctor, LastRunRecordFollowsTheEnabledLine) {
  // The finish time is a string here, 1000 below the 1'000'000 passed to the check, and the run is
  // reported as ok. The "T" in the expected line comes from last_run_at in the status, not from
  // this file.
  write_state("autoupdate-last-run", R"({"finished_at_epoch":"999000"})");
  DoctorReport report;
  doctor_automatic_update_checks(
      report, R"({"skills":true,"unit_present":"yes","unit_active":"active","interval":"30m","last_run_at":"T"})",
      1'000'000);
  EXPECT_EQ(report.text, "  ok   automatic updates enabled (every 30m)\n  ok   last scheduled update run: T ()\n");
}

// A record's file name is the skill, a dot, the client and ".provenance". Health is judged from
// the root and file list inside the record, so the tree built here and the records can disagree on
// purpose.
TEST_F(Doctor, SkillInstalls) {
  const std::string root = sandbox.path("home/.claude/skills/alpha");
  sandbox.write("home/.claude/skills/alpha/SKILL.md", "a");
  sandbox.write("home/.claude/skills/alpha/ref.md", "r");
  // This creates a directory named SKILL.md. The expected "missing SKILL.md" shows that a path
  // which merely exists is not enough; it has to be a file.
  std::filesystem::create_directories(sandbox.path("home/.codex/skills/beta/SKILL.md"));
  write_state("skills/alpha.claude.provenance",
              R"({"version":"1.2","root":")" + root + R"(","files":"SKILL.md;ref.md;","content_hash":"h1"})");
  // zeta borrows alpha's root and is still healthy, since the record's own root is used and not
  // one built from the skill's name. Having no version, it is shown as "@unknown".
  write_state("skills/zeta.claude.provenance", R"({"root":")" + root + R"(","files":"SKILL.md"})");
  write_state("skills/beta.codex.provenance",
              R"({"version":"3","root":")" + sandbox.path("home/.codex/skills/beta") + R"(","files":"SKILL.md"})");
  write_state("skills/gamma.grok.provenance", R"({"version":"1"})");

  DoctorReport report;
  // Codex listed first: claude's lines still come first; grok is not selected.
  // alpha's list ends in ";", an empty piece, which the one intact rule counts
  // as missing.
  doctor_skill_checks(report, {"codex", "claude"}, true);
  EXPECT_EQ(report.text,
            "  FAIL claude skill 'alpha' is broken (its recorded file list is not whole)\n"
            "     -> re-run: quillmesh skills install alpha --clients claude\n"
            "  ok   claude skill 'zeta'@unknown healthy (registry: unknown)\n"
            "  FAIL codex skill 'beta' is broken (missing SKILL.md)\n"
            "     -> re-run: quillmesh skills install beta --clients codex\n");
  // Two broken skills count as two failures; the "->" remedy lines add nothing to the count.
  EXPECT_EQ(report.failures, 2U);

  // A name that is not UTF-8 is shown with U+FFFD for its bad byte, and its
  // record is still the one read; the suffix alone names no skill.
  DoctorReport odd;
  // Byte E9 opens a three-byte UTF-8 sequence, but a dot follows, so the name is invalid. The
  // check must open the file by its raw name and use the replaced form for display alone; opening
  // the displayed name would find no record.
  write_state("skills/caf\xe9.opencode.provenance", R"({"version":"2","root":")" + root + R"(","files":"SKILL.md"})");
  write_state("skills/.opencode.provenance", R"({"version":"9","root":")" + root + R"(","files":"SKILL.md"})");
  doctor_skill_checks(odd, {"opencode"}, true);
  EXPECT_EQ(odd.text, "  ok   opencode skill 'caf\xEF\xBF\xBD'@2 healthy (registry: unknown)\n");

  DoctorReport none;
  doctor_skill_checks(none, {"hermes"}, true);
  EXPECT_EQ(none.text, "  no hub-installed skills (install with: quillmesh skills install <slug>)\n");
  // An empty selection means no clients, not all of them: the records written above are still
  // there, yet the text is the same as for a client without records.
  DoctorReport unselected;
  doctor_skill_checks(unselected, {}, true);
  EXPECT_EQ(unselected.text, none.text);
}

// A snapshot is reported when a ".tx." directory holds a regular file named PRESERVED; an empty
// one is enough. Another file name, or a directory called PRESERVED, gives no line. The line is a
// warning, so the failure count stays 0.
TEST_F(Doctor, RecoverySnapshots) {
  write_state(".tx.abc/PRESERVED", "");
  write_state(".tx.def/other", "");
  std::filesystem::create_directories(sandbox.state_dir() + "/.tx.ghi/PRESERVED");
  // A name that is not UTF-8 is passed over.
  write_state(".tx.\xff/PRESERVED", "");
  DoctorReport report;
  doctor_recovery_snapshots(report, sandbox.state_dir());
  EXPECT_EQ(report.text, "  warn recovery snapshot preserved at " + sandbox.state_dir() + "/.tx.abc\n");
  EXPECT_EQ(report.failures, 0U);
}

TEST_F(Doctor, StateDirectoryWithoutDivergence) {
  DoctorReport report;
  doctor_state_dir_checks(report);
  EXPECT_EQ(report.text, "  " + sandbox.state_dir() +
                             " (source: environment)\n  ok   no other state directory enables a wake runtime\n");
  EXPECT_EQ(report.failures, 0U);
}

// The default directory under the home enables two runtimes which the sandbox's state directory
// does not. They are listed together in one line and count as one failure, not one per runtime.
TEST_F(Doctor, StateDirectoryThatAnotherOneOutgrows) {
  sandbox.write("home/.quillmesh/runtimes.json", R"({"schema":1,"runtimes":[
    {"runtime_label":"claude-code","launch_command_template":"claude -p","working_directory":null,"enabled":true},
    {"runtime_label":"codex","launch_command_template":"codex exec","working_directory":null,"enabled":true}]})");
  DoctorReport report;
  doctor_state_dir_checks(report);
  const std::string fail = "  FAIL another state directory " + sandbox.home() +
                           "/.quillmesh (the platform default without QM_STATE_DIR) enables runtime 'claude-code', "
                           "'codex', which the state directory above does not\n     -> ";
  EXPECT_NE(report.text.find(fail), std::string::npos) << report.text;
  // The closing ok line must be left out when a divergence was found, or the section would
  // contradict itself.
  EXPECT_EQ(report.text.find("  ok   "), std::string::npos) << report.text;
  EXPECT_EQ(report.failures, 1U);
}

// A missing installation record is no problem and prints nothing, while one that cannot be parsed
// fails with a remedy. The middle of that message is left unchecked, so the wording of the parse
// error may change.
TEST_F(Doctor, VersionAgainstOwnerRecord) {
  DoctorReport none;
  doctor_version_check(none);
  EXPECT_EQ(none.text, "");
  write_state("installation.json", "{ not json");
  DoctorReport broken;
  doctor_version_check(broken);
  EXPECT_TRUE(broken.text.starts_with("  FAIL could not read installation record: ")) << broken.text;
  EXPECT_TRUE(broken.text.ends_with("     -> run: quillmesh update\n")) << broken.text;
}

TEST_F(Doctor, ExitCodeFollowsFailLinesAndReportAlwaysSucceeds) {
  // A broken skill install is one failed check.
  write_state("skills/beta.codex.provenance", R"({"root":"/nonexistent","files":"SKILL.md"})");
  const auto failed = run_doctor({"--install-clients", "codex"}, true);
  EXPECT_EQ(failed.exit_code, 1) << failed.stdout_text;
  EXPECT_TRUE(failed.stdout_text.starts_with("Quillmesh devkit doctor\n")) << failed.stdout_text;
  EXPECT_NE(failed.stdout_text.find("check(s) failed — see remediation above.\n"), std::string::npos);
  EXPECT_EQ(failed.stderr_text, "");

  // Warnings alone (the desktop update status) leave the exit code 0.
  const auto clean = run_doctor({"--install-clients="}, true);
  EXPECT_NE(clean.stdout_text.find("  warn "), std::string::npos);
  EXPECT_TRUE(clean.stdout_text.ends_with("\ndoctor: all checks passed.\n")) << clean.stdout_text;
  EXPECT_EQ(clean.exit_code, 0) << clean.stdout_text;

  // The same selection gave exit code 1 above; with --report the failures appear in the block and
  // the code is 0.
  const auto block = run_doctor({"--install-clients", "codex", "--report"}, true);
  EXPECT_EQ(block.exit_code, 0);
  EXPECT_TRUE(block.stdout_text.starts_with("===== Quillmesh bridge doctor report =====\ngenerated:      "));
  EXPECT_NE(block.stdout_text.find("(no manifest — run 'quillmesh login')\n"), std::string::npos);
  EXPECT_NE(block.stdout_text.find("----- diagnostics -----\nQuillmesh devkit doctor\n"), std::string::npos);
  EXPECT_TRUE(block.stdout_text.ends_with("===== end report (safe to paste — secrets redacted) =====\n"));
  const auto status_at = block.stdout_text.find("----- status -----\n");
  ASSERT_NE(status_at, std::string::npos);
  // 19 is the length of the "----- status -----" heading with its newline, so the text starts at
  // the JSON. Changing the heading means changing this number.
  const auto status_text = block.stdout_text.substr(status_at + 19);
  const auto json_end = status_text.find("\n=====");
  // The parse throws on malformed text, which fails the test. A missing end marker is caught too:
  // npos + 1 wraps to 0, and parsing the resulting empty string throws.
  EXPECT_TRUE(nlohmann::json::parse(status_text.substr(0, json_end + 1)).is_object());
}

// The secret is planted in a skill's file name, which the failure line for a broken skill prints,
// and in the manifest's workspace. Redaction thus has to cover text taken from file names as well
// as from file contents, in the plain output and in the report block.
TEST_F(Doctor, SecretsAreRedactedInBothModes) {
  const std::string secret = "qm_pat_0123456789abcdef0123456789abcdef";
  write_state("skills/" + secret + ".codex.provenance", R"({"root":"/nonexistent","files":"SKILL.md"})");
  write_state("manifest.json", R"({"url":"","workspace":"Bearer )" + secret + R"("})");
  for (const auto& args : {std::vector<std::string_view>{"--install-clients", "codex"},
                           std::vector<std::string_view>{"--install-clients", "codex", "--report"}}) {
    const auto out = run_doctor(args, true);
    EXPECT_EQ(out.stdout_text.find(secret), std::string::npos) << out.stdout_text;
  }
}

}  // namespace
}  // namespace qm::cli
