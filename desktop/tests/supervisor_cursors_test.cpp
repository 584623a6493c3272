// Room event cursors: the file read back with an independent parser, lenient
// loading, and following the active workspace.
#include <gtest/gtest.h>

#include "desktop/supervisor/room_cursors.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::supervisor {
namespace {

class RoomCursors : public testing::SandboxTest {};

TEST_F(RoomCursors, SavedFileIsSortedPrettyAndReloads) {
  // Nothing has been saved yet, so the cursors come back empty while the path is already set: it
  // follows from the state directory, not from a file being there.
  auto state = load_room_event_cursors(sandbox.state_dir());
  ASSERT_TRUE(state.cursor_path.has_value());
  EXPECT_TRUE(state.cursors.cursors.empty());
  ASSERT_TRUE(state.cursors.save(*state.cursor_path).has_value());
  EXPECT_EQ(cursors_file_text(state.cursors), "{\n  \"schema\": 1,\n  \"cursors\": {}\n}\n");
  // The rooms go in out of order and one is set twice. The later e3 replaces e1, and Room-A is
  // written first because an upper-case R (0x52) sorts before a lower-case r (0x72).
  state.cursors.set_cursor("room-b", "e1");
  state.cursors.set_cursor("Room-A", "e2");
  state.cursors.set_cursor("room-b", "e3");
  ASSERT_TRUE(state.cursors.save(*state.cursor_path).has_value());
  // The sandbox reads by a path relative to its root, so the root and the slash after it are cut
  // off.
  const std::string text = sandbox.read(state.cursor_path->substr(sandbox.root().size() + 1));
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"cursors\": {\n    \"Room-A\": \"e2\",\n    \"room-b\": \"e3\"\n  }\n}\n");
  EXPECT_EQ(load_room_event_cursors(sandbox.state_dir()).cursors, state.cursors);
}

TEST(RoomCursorsParse, LenientButWhole) {
  struct Case {
    const char* text;
    bool readable;
    std::size_t count;
  };
  // Unknown keys and a missing schema are accepted, but one bad field rejects the whole text.
  // 4294967296 is one more than an unsigned 32-bit number can hold.
  const std::vector<Case> cases{
      {"{}", true, 0},
      {R"({"cursors":{"r":"e"},"extra":[1],"schema":1})", true, 1},
      {R"({"schema":"1","cursors":{}})", false, 0},
      {R"({"schema":-1,"cursors":{}})", false, 0},
      {R"({"schema":4294967296})", false, 0},
      {R"({"cursors":{"r":7}})", false, 0},
      {R"({"schema":1,"schema":1})", false, 0},
      {R"({"schema":1} x)", false, 0},
  };
  for (const auto& c : cases) {
    auto record = parse_room_event_cursors(c.text);
    EXPECT_EQ(record.has_value(), c.readable) << c.text;
    if (record) {
      EXPECT_EQ(record->cursors.size(), c.count) << c.text;
    }
  }
  // The parser accepts a schema other than 1 and reports it; refusing it is left to loading, as
  // SchemaTwoFileIsIgnored checks.
  auto two = parse_room_event_cursors(R"({"schema":2,"cursors":{"r":"e"}})");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->schema, 2u);
}

TEST_F(RoomCursors, SchemaTwoFileIsIgnored) {
  auto first = load_room_event_cursors(sandbox.state_dir());
  // The first load serves only to learn where the file belongs.
  sandbox.write(first.cursor_path->substr(sandbox.root().size() + 1), R"({"schema":2,"cursors":{"r":"e"}})");
  EXPECT_TRUE(load_room_event_cursors(sandbox.state_dir()).cursors.cursors.empty());
}

TEST(RoomCursorsNoState, NoStateDirectoryGivesNoPath) {
  auto state = load_room_event_cursors(std::nullopt);
  EXPECT_FALSE(state.cursor_path.has_value());
  EXPECT_FALSE(state.follow_active_workspace());
}

}  // namespace
}  // namespace qm::tray::supervisor
