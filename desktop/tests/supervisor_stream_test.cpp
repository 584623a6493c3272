// The event stream's frame reader and frame effects, and its restart back-off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "desktop/supervisor/event_stream.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

// A reader over a pipe fed by a writer thread with `bytes`.
struct FedReader {
  // The bytes are written on a thread of their own because a pipe holds a bounded amount: a long
  // frame written here could block before any test code reads. Closing the write end afterwards
  // gives the reader its end of stream, which is what finishes a last frame without a newline.
  explicit FedReader(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader.emplace(UniqueFd(fds[0]));
    writer = std::thread([fd = fds[1], data = std::move(bytes)] {
      (void)write_all_to_fd(fd, data);
      ::close(fd);
    });
  }
  // The reader goes first, so that a writer still blocked on a full pipe is released; joining
  // before that could wait forever. The join itself must come before the thread member is
  // destroyed.
  ~FedReader() {
    reader.reset();
    writer.join();
  }
  std::optional<FrameReader> reader;
  std::thread writer;
};

TEST(SupervisorFrames, ReadFrameLimitsAndEncoding) {
  const std::size_t limit = kEventFrameLimit;
  {
    SCOPED_TRACE("a frame of exactly the limit, newline included, then a last frame without one");
    // The newline counts towards the limit: limit - 1 letters and the newline make exactly limit
    // bytes, the count expected back.
    FedReader fed(std::string(limit - 1, 'x') + "\n{\"a\":1}");
    std::string frame;
    auto first = read_frame(*fed.reader, frame, limit);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, limit);
    frame.clear();
    auto last = read_frame(*fed.reader, frame, limit);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(frame, "{\"a\":1}");
    frame.clear();
    // End of stream is a success of 0 bytes, not an error; 99 stands in for an error so the two
    // cannot be confused.
    EXPECT_EQ(read_frame(*fed.reader, frame, limit).value_or(99), 0u);
  }
  {
    SCOPED_TRACE("one byte over the limit");
    // The limit is already used up by the letters, so the newline would be byte limit + 1.
    FedReader fed(std::string(limit, 'x') + "\n");
    std::string frame;
    auto over = read_frame(*fed.reader, frame, limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "child frame exceeded limit");
    EXPECT_TRUE(frame.empty());
  }
  {
    SCOPED_TRACE("invalid UTF-8");
    // 0xC3 opens a two-byte character, but 0x28 is a plain bracket and no continuation byte.
    FedReader fed("{\"type\":\"\xC3\x28\"}\n");
    std::string frame;
    auto bad = read_frame(*fed.reader, frame, limit);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().error, EINVAL);
    EXPECT_TRUE(frame.empty());
  }
}

TEST(SupervisorFrames, FrameEffects) {
  // Effect 1 is room activity, 2 connected, 3 a lost or failed connection, and 0 no effect, which
  // also covers malformed frames.
  const std::vector<std::pair<std::string, int>> cases{
      {R"({"type":"room_activity","room_id":"r"})", 1},
      {R"({"type":"status","status":"connected"})"
       "\n",
       2},
      {R"({"type":"status","status":"disconnected"})", 3},
      {R"({"type":"status","status":"connect_failed"})", 3},
      {R"({"type":"status","status":"reconnecting"})", 0},
      {R"({"type":"status","status":1})", 0},
      {R"({"type":"status"})", 0},
      {R"({"type":7})", 0},
      {R"([{"type":"room_activity"}])", 0},
      {"not json", 0},
  };
  for (const auto& [frame, effect] : cases) EXPECT_EQ(classify_event_frame(frame), effect) << frame;
}

TEST(SupervisorFrames, RestartBackoffDoublesToSixty) {
  auto channel = std::make_shared<CommandChannel>();
  CommandSender commands(channel);
  EventStream stream;
  // Starts as true so that the check for false below proves the run cleared it.
  std::atomic<bool> connected{true};
  std::vector<std::chrono::milliseconds> waits;
  EventStreamOptions options;
  // Delays are recorded instead of slept through. The sixth call returns false, which ends the
  // restart loop.
  options.wait = [&](std::chrono::milliseconds delay, const std::atomic<bool>&) {
    waits.push_back(delay);
    return waits.size() < 6;
  };
  // No child reports "connected": whether the program is missing or ends at
  // once, every run is a failed one.
  run_event_stream_child(commands, stream, connected, options);
  EXPECT_FALSE(connected.load());
  // Each delay doubles from 5s until 40s would give 80s, which is held at 60s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));

  EventStream stopped;
  // With stop set beforehand, the run returns without asking for a single wait.
  stopped.stop = true;
  waits.clear();
  run_event_stream_child(commands, stopped, connected, options);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace qm::tray::supervisor
