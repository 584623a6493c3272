/*
 * Checks how the line builders pick a prefix and a stream, how captured lines are kept, and how an
 * error becomes JSON. Capture is state held per thread: lines count between a begin and the take
 * that ends it.
 */
#include "cli/output.hpp"
#include "cli/commands/common/json_output.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::cli {
namespace {

TEST(CommandOutputLines, BuildersUseTheirPrefixAndStream) {
  CommandOutput out;
  push_ok_line(out, "done");
  push_warn_line(out, "careful");
  push_error_line(out, "broken");
  push_detail_line(out.stdout_text, "detail");
  push_line(out.stdout_text, "plain");
  EXPECT_EQ(out.stdout_text, "  ok   done\n  detail\nplain\n");
  EXPECT_EQ(out.stderr_text, "  warn careful\nerror: broken\n");
}

TEST(CommandOutputCapture, CapturesOnlyWhileActiveAndPerThread) {
  EXPECT_TRUE(take_output_capture().empty());
  capture_output_line("dropped");
  begin_output_capture();
  capture_output_line("one");
  begin_output_capture();  // a second start drops the earlier lines
  capture_output_line("two");
  // Joined before the take, so the line has certainly been offered; its absence shows that this
  // thread's capture does not cover other threads.
  std::thread([] { capture_output_line("other thread"); }).join();
  EXPECT_EQ(take_output_capture(), std::vector<std::string>{"two"});
  capture_output_line("after");
  EXPECT_TRUE(take_output_capture().empty());
}

TEST(JsonErrorOutput, WrapsTrimmedMessageWithSameCode) {
  // The trailing newline is there to be trimmed: the expected JSON string ends at `--room`.
  const CommandOutput error = usage_error("error: unknown flag for rooms list: --room\n");
  const CommandOutput json = json_error_output(error);
  EXPECT_EQ(json.stdout_text,
            "{\n  \"error\": \"error: unknown flag for rooms list: --room\",\n  \"exit_code\": 2\n}\n");
  EXPECT_EQ(json.stderr_text, "");
  EXPECT_EQ(json.exit_code, 2);
}

}  // namespace
}  // namespace qm::cli
