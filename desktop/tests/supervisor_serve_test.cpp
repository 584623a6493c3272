// The serve channel client against a scripted serve child.
#include <gtest/gtest.h>

#include "desktop/supervisor/serve_client.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

// Answers by command word: a plain reply, a foreign id before its own, a
// reply without an exit code, a line that is not JSON.
constexpr const char* kScript = R"SH(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":"\([0-9]*\)".*/\1/')
  cmd=$(printf '%s' "$line" | sed 's/.*"cmd":"\([^"]*\)".*/\1/')
  case "$cmd" in
    version) printf '{"schema":1,"id":"%s","exit_code":0,"stdout":"v1","ok":true}\n' "$id";;
    inbox) printf '{"schema":1,"id":"999","exit_code":0}\n{"schema":2,"id":"%s","exit_code":0}\n{"schema":1,"id":"%s","exit_code":3,"stdout":"mine"}\n' "$id" "$id";;
    tray-status) printf '{"schema":1,"id":"%s","exit_code":-1}\n' "$id";;
    env-status) printf '{"schema":1,"id":"%s"}\n' "$id";;
    rooms-status) echo 'not json';;
    room-events) printf '{"schema":1,"id":"%s","exit_code":0,"stdout":"served events"}\n' "$id";;
  esac
done
)SH";

PreparedCommand scripted() {
  PreparedCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", kScript};
  return command;
}

CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

// How long a request waits for the scripted child's answer: every answer
// comes at once, or the request ends at once, so the limit only bounds a
// slow machine's start of the child.
constexpr auto kAnswerLimit = 60s;

TEST(SupervisorServe, RequestLines) {
  EXPECT_EQ(serve_request_line(0, "inbox", true, std::nullopt, std::nullopt),
            "{\"schema\":1,\"id\":\"0\",\"cmd\":\"inbox\",\"attended\":true}\n");
  EXPECT_EQ(serve_request_line(12, "room-events", false, std::string("r1"), std::string("e9")),
            "{\"schema\":1,\"id\":\"12\",\"cmd\":\"room-events\",\"attended\":false,\"room_id\":\"r1\","
            "\"after_event_id\":\"e9\"}\n");
}

TEST(SupervisorServe, ResponseFrames) {
  auto ok = parse_response_frame(R"({"schema":1,"id":"4","exit_code":0})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->reply, (ServeReply{0, "", ""}));
  EXPECT_FALSE(parse_response_frame(R"({"schema":1,"id":"4"})").has_value());
  EXPECT_FALSE(parse_response_frame(R"({"schema":1,"id":"4","exit_code":0,"exit_code":1})").has_value());
  EXPECT_FALSE(parse_response_frame(R"({"schema":1,"id":4,"exit_code":0})").has_value());
  EXPECT_FALSE(parse_response_frame(R"({"schema":1,"id":"4","exit_code":2147483648})").has_value());
}

TEST(SupervisorServe, ExchangesIdsForeignRepliesAndBackoff) {
  ServeClient client(scripted());
  auto cancel = no_cancel();
  EXPECT_EQ(client.request("version", false, std::nullopt, std::nullopt, kAnswerLimit, cancel),
            (ServeReply{0, "v1", ""}));
  EXPECT_TRUE(client.has_child());
  // Replies for another id or schema are passed over until its own arrives.
  EXPECT_EQ(client.request("inbox", true, std::nullopt, std::nullopt, kAnswerLimit, cancel),
            (ServeReply{3, "mine", ""}));
  EXPECT_EQ(client.request("tray-status", true, std::nullopt, std::nullopt, kAnswerLimit, cancel),
            (ServeReply{-1, "", ""}));
  // A reply without an exit code ends the child and opens the back-off window.
  EXPECT_EQ(client.request("env-status", true, std::nullopt, std::nullopt, kAnswerLimit, cancel), std::nullopt);
  EXPECT_FALSE(client.has_child());
  EXPECT_EQ(client.backoff(), 10s);
  // Inside the window: no reply at once and no child.
  EXPECT_EQ(client.request("version", true, std::nullopt, std::nullopt, kAnswerLimit, cancel), std::nullopt);
  EXPECT_FALSE(client.has_child());
}

TEST(SupervisorServe, NonJsonLineAndCancelEndTheChild) {
  ServeClient client(scripted());
  auto cancel = no_cancel();
  EXPECT_EQ(client.request("rooms-status", false, std::nullopt, std::nullopt, kAnswerLimit, cancel), std::nullopt);
  EXPECT_FALSE(client.has_child());
  EXPECT_EQ(client.backoff(), 10s);

  ServeClient quiet(scripted());
  cancel->store(true);
  EXPECT_EQ(quiet.request("version", false, std::nullopt, std::nullopt, kAnswerLimit, cancel), std::nullopt);
  EXPECT_FALSE(quiet.has_child());
  EXPECT_EQ(quiet.backoff(), 5s);
}

TEST(SupervisorServe, ReadsTheChannelDoesNotCoverGoStraightToAChild) {
  ServeClient client(scripted());
  auto out = serve_or_cli_read(client, RendererReadKind::DoctorReport, false, 2s, no_cancel());
  EXPECT_FALSE(client.has_child());
  EXPECT_FALSE(std::holds_alternative<JobCanceled>(out));
  EXPECT_EQ(serve_or_cli_read(client, RendererReadKind::Version, false, kAnswerLimit, no_cancel()),
            CliJobOutput(JobExited{"v1", "", 0}));
}

// The wake watcher's room-event reads take the serve channel the supervisor
// set; once it is gone they take the child runner, which refuses this room
// name (with a space) before starting anything.
TEST(SupervisorServe, RoomEventReadsTakeTheChannelTheSupervisorSet) {
  auto client = std::make_shared<ServeClient>(scripted());
  set_room_events_channel(client);
  EXPECT_EQ(run_room_events("room-1", "event-1", kAnswerLimit, no_cancel()),
            CliJobOutput(JobExited{"served events", "", 0}));
  EXPECT_TRUE(client->has_child());
  client->stop();
  client.reset();
  EXPECT_EQ(run_room_events("room 1", "event-1", kAnswerLimit, no_cancel()), CliJobOutput(JobCanceled{}));
  set_room_events_channel({});
}

}  // namespace
}  // namespace qm::tray::supervisor
