/*
 * Checks how the machine's label is taken from a program or a variable and reduced to permitted
 * characters. The first test passes candidates straight to machine_label_from. The fixture tests
 * mostly script a fake process runner, set HOSTNAME in the sandbox and compare what local_hostname
 * returns. The last one installs no fake, so it checks only properties that hold for whatever name
 * the host has.
 */
#include "core/state/local_hostname.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_process_runner.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Characters that are not allowed are dropped, not replaced: both UTF-8 bytes of the é vanish,
// which leaves hllo. A candidate with nothing left, such as !!!, ends as the same "unknown" as an
// absent or empty one.
TEST(MachineLabel, KeepsOnlyAllowedCharactersUpToTheCap) {
  struct Case {
    std::optional<std::string> candidate;
    std::string label;
  };
  const Case cases[] = {
      {std::string("dev-box.local_1"), "dev-box.local_1"},
      {std::string("my host"), "myhost"},
      {std::string("!!!"), "unknown"},
      {std::string("h\xc3\xa9llo"), "hllo"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, '-') + "!b", std::string(64, '-')},
      {std::nullopt, "unknown"},
      {std::string(), "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(machine_label_from(c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt), c.label);
  }
}

class LocalHostname : public qm::testing::SandboxTest {
 protected:
  qm::testing::FakeProcessRunner fake;

  void answer(int code, std::string out, bool timed_out = false) {
    // The lambda runs after answer has returned, so it copies the arguments; references to them
    // would dangle.
    fake.on_run = [=](const ProcessSpec&) {
      ProcessResult r;
      // A timeout overrides the given code and looks like a killed process: code 0 with timed_out
      // true is reported as -1 and signal 9, with the output still filled in.
      r.exit_code = timed_out ? -1 : code;
      r.term_signal = timed_out ? 9 : 0;
      r.timed_out = timed_out;
      r.out = out;
      return std::optional<ProcessResult>(r);
    };
  }
};

TEST_F(LocalHostname, RunsHostnameShortWithADeadline) {
  const ScopedProcessRunner scope(fake);
  answer(0, "  build-07 \n");
  sandbox.set_env("HOSTNAME", std::string("fromvar"));
  EXPECT_EQ(local_hostname(), "build-07");
  // Stops the test here if there was no run, because the next line indexes the first one.
  ASSERT_EQ(fake.runs().size(), 1u);
  const ProcessSpec spec = fake.runs()[0];
  EXPECT_EQ(spec.program, "hostname");
  EXPECT_EQ(spec.args, std::vector<std::string>{"-s"});
  ASSERT_TRUE(spec.timeout.has_value());
  EXPECT_EQ(*spec.timeout, kHostnameTimeout);
}

// Output counts only after a zero exit within the deadline: "box" is ignored both with code 1 and
// after a timeout. Blank output such as " \n" also counts as nothing, and the variable goes
// through the same character filter, so "var host" becomes varhost.
TEST_F(LocalHostname, FallsBackToTheVariableOnlyWhenTheProgramGivesNothing) {
  struct Case {
    int code;
    std::string out;
    bool timed_out;
    std::optional<std::string> var;
    std::string label;
  };
  const Case cases[] = {
      {1, "box\n", false, std::string("var-host"), "var-host"},
      {0, " \n", false, std::string("var host"), "varhost"},
      {0, "box", true, std::string("var-host"), "var-host"},
      {1, "", false, std::nullopt, "unknown"},
      {1, "", false, std::string(""), "unknown"},
      // Punctuation-only output is a candidate; the variable is not consulted.
      {0, "***\n", false, std::string("var-host"), "unknown"},
  };
  for (const Case& c : cases) {
    const ScopedProcessRunner scope(fake);
    answer(c.code, c.out, c.timed_out);
    sandbox.set_env("HOSTNAME", c.var);
    EXPECT_EQ(local_hostname(), c.label) << c.out;
  }
}

TEST_F(LocalHostname, ProgramThatCannotStartUsesTheVariable) {
  const ScopedProcessRunner scope(fake);
  // An empty optional means there is no result at all, which differs from a result with a failing
  // exit code.
  fake.on_run = [](const ProcessSpec&) { return std::optional<ProcessResult>(); };
  sandbox.set_env("HOSTNAME", std::string("h1"));
  EXPECT_EQ(local_hostname(), "h1");
}

TEST_F(LocalHostname, RealProgramGivesAnAllowedLabel) {
  const std::string label = local_hostname();
  ASSERT_FALSE(label.empty());
  EXPECT_LE(label.size(), kMachineLabelMaxChars);
  // Filtering a finished label again must change nothing; this holds for the "unknown" fallback
  // too.
  EXPECT_EQ(machine_label_from(label), label);
}

}  // namespace
}  // namespace qm
