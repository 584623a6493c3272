/*
 * Pins down the rendered systemd service unit and launchd property list, the parsing of interval
 * text, and the choice and running of the control program. Rendered texts are compared literally
 * and then handed to real readers, systemd-analyze and libplist, which catch escaping that looks
 * right but reads back wrong. Bad input comes back as an empty optional, so callers must check
 * before using a text or a number.
 */
#include "core/updates/autoupdate_units.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(AutoupdateUnits, ServiceUnitText) {
  EXPECT_EQ(render_autoupdate_service_unit("/home/u/.local/bin/quillmesh").value(),
            "[Unit]\n"
            "Description=Quillmesh automatic updates\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=\"/home/u/.local/bin/quillmesh\" __autoupdate-run\n");
}

TEST(AutoupdateUnits, SystemdEscape) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A percent sign starts a specifier and a dollar a variable, so both are doubled; quotes and
  // backslashes get a backslash. The ampersand means nothing to systemd and stays. The last case
  // turns \" into \\\" between the outer quotes; the other order would escape the backslash just
  // added for the quote.
  const Case cases[] =
      {
          {"/a b/q", "\"/a b/q\""},     {"/p%h/q", "\"/p%%h/q\""}, {"/$HOME/q", "\"/$$HOME/q\""},
          {"/x\"y/q", "\"/x\\\"y/q\""}, {"/x\\y", "\"/x\\\\y\""},  {"/a&b", "\"/a&b\""},
          {"\\\"", "\"\\\\\\\"\""},  // the backslash is doubled before the quote is escaped
      };
  for (const auto& c : cases) EXPECT_EQ(systemd_escape(c.in), c.out) << c.in;
}

TEST(AutoupdateUnits, ControlCharactersAreRefused) {
  // A line break could add a directive to the unit. The same set, including tab and DEL, is
  // refused for the property list too, so a path is accepted or refused alike for both schedulers.
  for (const char* path : {"/a\nExecStartPre=/bin/evil", "/a\rb", "/a\tb", "/a\x7f"}) {
    EXPECT_FALSE(render_autoupdate_service_unit(path).has_value()) << path;
    EXPECT_FALSE(render_autoupdate_launchd_plist(path, 60).has_value()) << path;
  }
}

class AutoupdateFiles : public qm::testing::SandboxTest {};

TEST_F(AutoupdateFiles, RenderedUnitVerifiesWithSystemd) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // A real program at a path with a space, a specifier and a dollar: systemd
  // must find it. (systemd refuses quotes and backslashes in executable names
  // whatever the escaping, so those are checked as text above.)
  const std::string program = sandbox.write("odd dir %h $X/quillmesh", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  const std::string text = render_autoupdate_service_unit(program).value();
  // The percent sign is doubled but the dollar is not, unlike in systemd_escape: systemd expands
  // specifiers in the program path but no variables, so a doubled dollar would name a different
  // file.
  EXPECT_NE(text.find("ExecStart=\"" + sandbox.root() + "/odd dir %%h $X/quillmesh\" __autoupdate-run\n"),
            std::string::npos)
      << text;
  const std::string unit = sandbox.write("quillmesh-autoupdate.service", text);
  ProcessSpec spec;
  spec.program = "systemd-analyze";
  spec.args = {"verify", unit};
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success()) << r->out << r->err;
}

TEST_F(AutoupdateFiles, PropertyListReadsBackWithLibplist) {
  // The ampersand and angle brackets must become entities, while double quotes may stay as they
  // are in element text. The program is compared again after parsing, which shows that the
  // escaping is undone exactly.
  const std::string program = "/Users/u/bin/a&b<c>\"d\"/quillmesh";
  const std::string xml = render_autoupdate_launchd_plist(program, 1800).value();
  EXPECT_NE(xml.find("    <string>/Users/u/bin/a&amp;b&lt;c&gt;\"d\"/quillmesh</string>\n"), std::string::npos);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
  EXPECT_TRUE(xml.ends_with("  <key>RunAtLoad</key>\n  <false/>\n</dict>\n</plist>\n"));

  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  // Must stop the test here, since the lookups below need a parsed tree.
  ASSERT_NE(root, nullptr);
  char* label = nullptr;
  plist_get_string_val(plist_dict_get_item(root, "Label"), &label);
  EXPECT_STREQ(label, "com.quillmesh.autoupdate");
  // libplist hands out a copy of the string, which the caller frees; nodes fetched from the
  // dictionary belong to root and go with plist_free.
  free(label);
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  ASSERT_EQ(plist_array_get_size(args), 2u);
  char* first = nullptr;
  plist_get_string_val(plist_array_get_item(args, 0), &first);
  EXPECT_EQ(std::string(first), program);
  free(first);
  uint64_t interval = 0;
  plist_get_uint_val(plist_dict_get_item(root, "StartInterval"), &interval);
  EXPECT_EQ(interval, 1800u);
  // Starts as true, so a missing key or a failed read cannot pass for the expected false.
  uint8_t run_at_load = 1;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &run_at_load);
  EXPECT_EQ(run_at_load, 0);
  plist_free(root);
}

TEST(AutoupdateUnits, ParseInterval) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> minutes;
  };
  // The result is in minutes and zero is accepted; any lower limit is up to the caller. The large
  // values sit at the edge of 64 bits: 307445734561825860 hours times 60 is 18446744073709551600,
  // which still fits, and one hour more does not.
  const Case cases[] = {
      {"30m", 30},
      {"90m", 90},
      {"2h", 120},
      {"0m", 0},
      {"h", std::nullopt},
      {"m", std::nullopt},
      {"30", std::nullopt},
      {"30s", std::nullopt},
      {"+5m", std::nullopt},
      {"-5m", std::nullopt},
      {" 5m", std::nullopt},
      {"1.5h", std::nullopt},
      {"18446744073709551615m", 18446744073709551615ull},
      {"18446744073709551616m", std::nullopt},
      {"307445734561825861h", std::nullopt},  // hours overflow times 60
      {"307445734561825860h", 307445734561825860ull * 60},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_interval(c.text), c.minutes) << c.text;
}

class SchedulerControl : public qm::testing::SandboxTest {};

TEST_F(SchedulerControl, OverrideProgramRunsWithArguments) {
  sandbox.set_env("QM_SYSTEMCTL", std::string(QM_TEST_CHILD));
  EXPECT_EQ(scheduler_control_program(SchedulerKind::systemd), QM_TEST_CHILD);
  // The child program acts on its arguments, so these two calls show that they arrive and that a
  // nonzero exit status is reported as false.
  EXPECT_TRUE(run_scheduler_control(SchedulerKind::systemd, {"out:ignored", "exit:0"}));
  EXPECT_FALSE(run_scheduler_control(SchedulerKind::systemd, {"exit:4"}));
  // Not UTF-8: ignored, the default program answers.
  sandbox.set_env("QM_SYSTEMCTL", std::string("/bin/\xFF"));
  EXPECT_EQ(scheduler_control_program(SchedulerKind::systemd), "systemctl");
  // Empty: taken as it is, and it cannot start.
  sandbox.set_env("QM_LAUNCHCTL", std::string());
  EXPECT_EQ(scheduler_control_program(SchedulerKind::launchd), "");
  EXPECT_FALSE(run_scheduler_control(SchedulerKind::launchd, {"list"}));
  // Unset is not the same as empty: here the default name is used again.
  sandbox.set_env("QM_LAUNCHCTL", std::nullopt);
  EXPECT_EQ(scheduler_control_program(SchedulerKind::launchd), "launchctl");
}

TEST(SchedulerControlIds, CurrentUserId) { EXPECT_EQ(current_user_id(), std::to_string(::getuid())); }

}  // namespace
}  // namespace qm
