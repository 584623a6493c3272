/*
 * Checks the line-based key=value file that holds the state of the current room. Reading keeps
 * each line in order and also builds a map of values; setting a value changes both, and writing
 * stores the lines again. The tests follow that cycle for repeated keys, new and existing files,
 * dry runs and refused writes. The last one covers which characters a value may contain and the
 * form of the timestamp.
 */
#include "core/agents/room_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class RoomStateFile : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("ws/rooms/current.state"); }
};

TEST_F(RoomStateFile, ReadKeepsLinesAndTakesFirstValues) {
  // Mixes both kinds of line ending, a repeated key, lines without an equals sign and a last line
  // without a newline. Carriage returns are removed, the first room_id wins, and a line is split
  // at its first equals sign, so x has the value y=z.
  sandbox.write("ws/rooms/current.state", "schema=1\r\nroom_id=a\r\nnote\nroom_id=b\nempty=\nx=y=z\ntail");
  const RoomState state = read_room_state(path());
  EXPECT_TRUE(state.loaded);
  EXPECT_EQ(state.lines,
            (std::vector<std::string>{"schema=1", "room_id=a", "note", "room_id=b", "empty=", "x=y=z", "tail"}));
  EXPECT_EQ(state.value("room_id"), "a");
  EXPECT_EQ(state.value("x"), "y=z");
  EXPECT_TRUE(state.values.contains("empty"));
  EXPECT_FALSE(state.values.contains("tail"));

  EXPECT_FALSE(read_room_state(sandbox.path("missing")).loaded);
  // The byte FF never occurs in UTF-8. Such a file is reported as not loaded, just like a missing
  // one.
  sandbox.write("bad.state", "room_id=\xff\n");
  EXPECT_FALSE(read_room_state(sandbox.path("bad.state")).loaded);
}

TEST_F(RoomStateFile, SetReplacesEveryLineAppendsAndRemoves) {
  sandbox.write("ws/rooms/current.state", "schema=1\nroom_id=a\nnote\nroom_id=b\ncursor=5\n");
  RoomState state = read_room_state(path());
  // Both room_id lines change, so no old value remains in the file. A new key goes to the end, and
  // an empty value removes the line and its map entry.
  set_room_state_value(state, "room_id", "c");
  set_room_state_value(state, "participant_id", "p");
  set_room_state_value(state, "cursor", "");
  EXPECT_EQ(state.lines, (std::vector<std::string>{"schema=1", "room_id=c", "note", "room_id=c", "participant_id=p"}));
  EXPECT_EQ(state.value("room_id"), "c");
  EXPECT_FALSE(state.values.contains("cursor"));
  EXPECT_TRUE(state.active());

  auto shown = write_room_state(path(), state, {"room_id"}, false, false);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(*shown, "");
  EXPECT_EQ(sandbox.read("ws/rooms/current.state"), "schema=1\nroom_id=c\nnote\nroom_id=c\nparticipant_id=p\n");
}

TEST_F(RoomStateFile, SchemaLineOnlyForANewFile) {
  // No file exists yet, so the state is not loaded, and that is when the write puts the schema
  // line first.
  RoomState fresh = read_room_state(path());
  set_room_state_value(fresh, "room_id", "r");
  ASSERT_TRUE(write_room_state(path(), fresh, {}, false, false));
  EXPECT_EQ(sandbox.read("ws/rooms/current.state"), "schema=1\nroom_id=r\n");
  // The directory made for the file gives access to its owner alone. The mask limits the
  // comparison to the ordinary permission bits.
  EXPECT_EQ(std::filesystem::status(sandbox.path("ws/rooms")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // An existing file without a schema line does not get one, though its carriage return is dropped
  // on rewriting.
  sandbox.write("ws/rooms/current.state", "room_id=r\r\n");
  RoomState old = read_room_state(path());
  set_room_state_value(old, "cursor", "9");
  ASSERT_TRUE(write_room_state(path(), old, {}, false, false));
  EXPECT_EQ(sandbox.read("ws/rooms/current.state"), "room_id=r\ncursor=9\n");
}

TEST_F(RoomStateFile, DryRunTouchesNothing) {
  RoomState state;
  set_room_state_value(state, "room_id", "r");
  auto shown = write_room_state(path(), state, {"room_id", "read_at"}, true, false);
  ASSERT_TRUE(shown);
  // The messages come from the list of names passed in, not from the state: read_at was never set
  // and is still listed.
  EXPECT_EQ(*shown, "  [dry-run] would set room state room_id\n  [dry-run] would set room state read_at\n");
  auto quiet = write_room_state(path(), state, {"room_id"}, true, true);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  // Not even the parent directories may be created by a dry run.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("ws")));
}

TEST_F(RoomStateFile, FailedWriteKeepsThePreviousFile) {
  sandbox.write("ws/rooms/current.state", "room_id=old\n");
  std::filesystem::create_directories(sandbox.path("ws/rooms/current.state.d"));
  RoomState state = read_room_state(path());
  set_room_state_value(state, "room_id", "new");
  // A directory in the way of the state file refuses the write.
  const std::string blocked = sandbox.path("ws/rooms/current.state.d");
  EXPECT_FALSE(write_room_state(blocked, state, {}, false, false));
  EXPECT_EQ(sandbox.read("ws/rooms/current.state"), "room_id=old\n");
  // Looks for leftovers: a refused write must not leave a temporary file beside the state file.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("ws/rooms"))) {
    EXPECT_TRUE(entry.path().filename() == "current.state" || entry.path().filename() == "current.state.d")
        << entry.path();
  }
}

TEST(RoomStateValues, SafeValuesAndTimestamp) {
  struct Case {
    std::string text;
    bool safe;
  };
  // Control characters are refused, also those beyond ASCII: C2 85 encodes the control U+0085,
  // while C2 A0 is a no-break space and passes. The row with a zero byte needs the explicit
  // length, since a string built from the bare literal would end after the a.
  const Case cases[] = {
      {"", true},
      {"room-1", true},
      {"caf\xc3\xa9 ok", true},
      {"a=b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\rb", false},
      {"a\tb", false},
      {"\x7f", false},
      {"\xc2\x85", false},
      {"\xc2\xa0", true},
      {std::string("a\0b", 3), false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_room_state_value(c.text), c.safe) << c.text;
  EXPECT_TRUE(std::regex_match(format_utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace qm
