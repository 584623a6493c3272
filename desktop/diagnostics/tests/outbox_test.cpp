/*
 * Covers the life of a diagnostic event on disk: its JSON form, the strict reader, the validity
 * rules and the outbox directory that holds one file per event. The plain tests work on strings
 * and structs built from one valid sample, while the fixture tests place files directly in a
 * sandboxed outbox and then run store, prune, purge or list over them. A fixed clock makes the age
 * limits exact. Zero-padded ids make name order equal number order, which the tests of count and
 * size limits rely on to know which file is dropped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/process/process.hpp"
#include "desktop/diagnostics/event.hpp"
#include "testing/sandbox.hpp"

namespace qm::diagnostics {
namespace {

constexpr std::int64_t kNow = 1800000000;
const WallClock kClock = [] { return kNow; };
const std::string kRelease = "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567";

// Valid as built under `kClock`, with each optional field set, so a test can change one thing and
// attribute the result to it. `ChildExitFailed` with exit code -1 is also what the text
// replacements in the reader test look for.
Event sample_event(std::string id = "0123456789abcdef0123456789abcdef") {
  Event event;
  event.event_id = std::move(id);
  event.occurred_at = static_cast<std::uint64_t>(kNow) - 10;
  event.release = kRelease;
  event.component = DiagnosticComponent::Cli;
  event.code = DiagnosticCode::ChildExitFailed;
  event.operation = DiagnosticOperation::Write;
  event.exit_code = -1;
  event.source_file = DiagnosticSourceFile::Supervisor;
  event.source_line = 118;
  return event;
}

// The buffer holds 32 digits and the terminator. Padding makes names sort by number, and the
// digits are hexadecimal: 1000 becomes 3e8 after 29 zeros.
std::string hex_id(unsigned n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

TEST(DiagnosticEventRecord, WritesCompactJsonInFieldOrder) {
  EXPECT_EQ(serialize_event(sample_event()),
            R"({"schema_version":1,"event_id":"0123456789abcdef0123456789abcdef","occurred_at":1799999990,)"
            R"("release":"quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567","platform":"linux",)"
            R"("arch":"x86_64","component":"cli","code":"child_exit_failed","operation":"write","exit_code":-1,)"
            R"("source_file":"supervisor","source_line":118})");
  // Unset optionals are left out of the text altogether, not written as null, which makes
  // `operation` the last key.
  Event bare = sample_event();
  bare.exit_code.reset();
  bare.source_file.reset();
  bare.source_line.reset();
  const std::string text = serialize_event(bare);
  EXPECT_EQ(text.find("exit_code"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("operation":"write"})"));
  auto back = parse_event(serialize_event(sample_event()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_event());
}

TEST(DiagnosticEventRecord, ReaderIsStrict) {
  const std::string good = serialize_event(sample_event());
  // The record without its closing brace, so a case can append one more key and close the object
  // again.
  const std::string head = good.substr(0, good.size() - 1);
  struct Case {
    std::string text;
    bool valid;
  };
  // White space around the object is allowed, but unknown keys, repeated keys and trailing text
  // are not. The last three rows swap the first field for another spelling of the number; 1.0 and
  // 1e0 are refused although they equal 1.
  const Case cases[] = {
      {" \n" + good + "\t ", true},
      {head + R"(,"extra":1})", false},
      {head + R"(,"code":"child_timeout"})", false},
      {good + "x", false},
      {good + "{}", false},
      {"[" + good + "]", false},
      {R"({"schema_version":1.0)" + good.substr(good.find(',')), false},
      {R"({"schema_version":256)" + good.substr(good.find(',')), false},
      {R"({"schema_version":1e0)" + good.substr(good.find(',')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.text).has_value(), c.valid) << c.text;

  std::string null_exit = good;
  // Relies on the exit code being the first "-1" in the text. The reader takes null as an unset
  // value although the writer does not produce it.
  null_exit.replace(null_exit.find("-1"), 2, "null");
  auto read = parse_event(null_exit);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->exit_code.has_value());

  std::string upper = good;
  upper.replace(upper.find("\"cli\""), 5, "\"CLI\"");
  EXPECT_FALSE(parse_event(upper).has_value());

  std::string missing = good;
  // The comma goes with the field, so what remains is well-formed JSON and fails just for the
  // missing key.
  missing.erase(missing.find(R"("arch":"x86_64",)"), std::string(R"("arch":"x86_64",)").size());
  EXPECT_FALSE(parse_event(missing).has_value());

  std::string big_exit = good;
  // 2147483648 is one more than a 32-bit signed integer can hold; it is refused, not wrapped or
  // clamped.
  big_exit.replace(big_exit.find("-1"), 2, "2147483648");
  EXPECT_FALSE(parse_event(big_exit).has_value());
}

TEST(DiagnosticEventRecord, ReleaseNames) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string name;
    bool valid;
  };
  // The version needs exactly three numeric parts, with 9999 accepted and 10000 refused, then a
  // plus sign and exactly 40 lower-case hex digits.
  const Case cases[] = {
      {"quillmesh-tray@0.5.92+" + commit, true},
      {"quillmesh-tray@9999.0.1+" + commit, true},
      {"quillmesh-tray@0.5+" + commit, false},
      {"quillmesh-tray@0.5.92.1+" + commit, false},
      {"quillmesh-tray@0.5.10000+" + commit, false},
      {"quillmesh-tray@0..92+" + commit, false},
      {"quillmesh-tray@0.a.92+" + commit, false},
      {"quillmesh-tray@0.5.92+" + commit.substr(1), false},
      {"quillmesh-tray@0.5.92+" + commit + "8", false},
      {"quillmesh-tray@0.5.92+0123456789ABCDEF0123456789abcdef01234567", false},
      {"quillmesh-tray@0.5.92" + commit, false},
      {"other-tray@0.5.92+" + commit, false},
      {"quillmesh-tray@1.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_release_name(c.name), c.valid) << c.name;
}

TEST(DiagnosticEventRecord, ValidityBounds) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the edits are lambdas that capture nothing.
    void (*edit)(Event&);
    bool valid;
  };
  // Both time limits are inclusive: 300 seconds ahead and 604800 seconds old still pass, one
  // second more does not. Source file and line must be set together or not at all, and the line
  // runs from 1 to 1000000.
  const Case cases[] = {
      {"as built", [](Event&) {}, true},
      {"exactly 300 s ahead", [](Event& e) { e.occurred_at = kNow + 300; }, true},
      {"301 s ahead", [](Event& e) { e.occurred_at = kNow + 301; }, false},
      {"exactly seven days old", [](Event& e) { e.occurred_at = kNow - 604800; }, true},
      {"a second older", [](Event& e) { e.occurred_at = kNow - 604801; }, false},
      {"before the earliest date", [](Event& e) { e.occurred_at = 1699999999; }, false},
      {"schema 2", [](Event& e) { e.schema_version = 2; }, false},
      {"upper-case id", [](Event& e) { e.event_id = "0123456789ABCDEF0123456789abcdef"; }, false},
      {"short id", [](Event& e) { e.event_id = "0123"; }, false},
      {"line 1000000", [](Event& e) { e.source_line = 1000000; }, true},
      {"line 1000001", [](Event& e) { e.source_line = 1000001; }, false},
      {"line 0", [](Event& e) { e.source_line = 0; }, false},
      {"line without file", [](Event& e) { e.source_file.reset(); }, false},
      {"file without line", [](Event& e) { e.source_line.reset(); }, false},
      {"neither", [](Event& e) { e.source_file.reset(), e.source_line.reset(); }, true},
      {"bad release", [](Event& e) { e.release = "quillmesh-tray@0.5+x"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh sample per row keeps one edit from leaking into the next.
    Event event = sample_event();
    c.edit(event);
    EXPECT_EQ(is_valid_diagnostic_event(event, kClock), c.valid) << c.what;
  }
  // A clock before 1970 accepts nothing.
  EXPECT_FALSE(is_valid_diagnostic_event(sample_event(), [] { return std::int64_t{-5}; }));
}

class DiagnosticOutbox : public testing::SandboxTest {
 protected:
  void SetUp() override {
    outbox = sandbox.path("data/diagnostics-v1");
    std::filesystem::create_directories(outbox);
  }
  std::string file(const std::string& id) const { return outbox + "/" + id + ".json"; }
  // Writes straight to the outbox, past the checks of a store, so tests can plant damaged or stale
  // records. The temporary stream closes at the end of the statement, which puts the text on file
  // before the next call reads it, and an existing file is overwritten.
  void put(const std::string& id, const std::string& text) const { std::ofstream(file(id)) << text; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string outbox;
};

TEST_F(DiagnosticOutbox, StoresWithPrivateModeAndReadsBack) {
  store_diagnostic_event(outbox, sample_event(), kClock);
  const auto listed = list_diagnostic_outbox(outbox);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0], file(sample_event().event_id));
  struct stat st {};
  ASSERT_EQ(::stat(listed[0].c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(slurp(listed[0]), serialize_event(sample_event()));
  auto read = read_diagnostic_event(listed[0], kClock);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, sample_event());
  // No temporary is left in the outbox.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(outbox)) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST_F(DiagnosticOutbox, AnExistingFileIsNeverReplaced) {
  put(sample_event().event_id, "keep me");
  store_diagnostic_event(outbox, sample_event(), kClock);
  // The prune removed the damaged file first, so the store went ahead.
  EXPECT_EQ(slurp(file(sample_event().event_id)), serialize_event(sample_event()));

  // Same id, different exit code: the file in place is now a valid record, so the prune keeps it
  // and the store gives way. The first event's text must survive.
  Event other = sample_event();
  other.exit_code = 7;
  store_diagnostic_event(outbox, other, kClock);
  EXPECT_EQ(slurp(file(sample_event().event_id)), serialize_event(sample_event()));

  // A symbolic link at the name blocks the store and stays.
  const std::string linked = hex_id(99);
  // The link dangles. A store that followed it would create `elsewhere`, which the last check
  // would notice.
  std::filesystem::create_symlink(sandbox.path("elsewhere"), file(linked));
  store_diagnostic_event(outbox, sample_event(linked), kClock);
  EXPECT_TRUE(std::filesystem::is_symlink(file(linked)));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("elsewhere")));
}

TEST_F(DiagnosticOutbox, PruneRemovesWhatCannotBeRead) {
  const std::string good = serialize_event(sample_event(hex_id(1)));
  const std::string head = good.substr(0, good.size() - 1);
  put(hex_id(1), good);
  put(hex_id(2), head + R"(,"extra":1})");
  put(hex_id(3), head + R"(,"code":"panic"})");
  put(hex_id(4), good + " trailing");
  // The content is valid on its own; the record is removed because it carries id 1 under the name
  // of id 5.
  put(hex_id(5), good);  // stem differs from its event id
  Event stale = sample_event(hex_id(6));
  // One second past the age limit here, and one second past the 300 allowed ahead for the next
  // record.
  stale.occurred_at = kNow - 604801;
  put(hex_id(6), serialize_event(stale));
  Event ahead = sample_event(hex_id(7));
  ahead.occurred_at = kNow + 301;
  put(hex_id(7), serialize_event(ahead));
  // Not members: never listed, pruned or purged.
  const std::string upper = outbox + "/0123456789ABCDEF0123456789ABCDEF.json";
  const std::string temp = outbox + "/" + hex_id(8) + ".tmp";
  const std::string marker = outbox + "/session-active";
  std::ofstream(upper) << "x";
  std::ofstream(temp) << "x";
  std::ofstream(marker) << "x";
  // The name fits a record and the target is a valid one, yet a link is neither listed nor
  // removed, by prune or by purge.
  std::filesystem::create_symlink(file(hex_id(1)), file(hex_id(9)));

  prune_diagnostic_outbox(outbox, kClock);
  EXPECT_EQ(list_diagnostic_outbox(outbox), std::vector<std::string>{file(hex_id(1))});
  EXPECT_TRUE(std::filesystem::exists(upper));
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::is_symlink(file(hex_id(9))));

  purge_diagnostic_outbox(outbox);
  EXPECT_TRUE(list_diagnostic_outbox(outbox).empty());
  EXPECT_TRUE(std::filesystem::exists(upper));
  EXPECT_TRUE(std::filesystem::is_symlink(file(hex_id(9))));

  // Stale temporaries of the 32-hex form go at session start; others stay.
  remove_outbox_temporaries(outbox);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(DiagnosticOutbox, AStoreCutShortLeavesNoTemporaryPastTheNextSessionStart) {
  // The writer of one temporary is gone; the other's (this process) still runs.
  const std::optional<pid_t> started = start_process(ProcessSpec{.program = "true"});
  ASSERT_TRUE(started);
  const pid_t gone = *started;
  // Reaping matters: until it is waited for, an ended child remains a zombie and its pid still
  // exists.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = outbox + "/." + hex_id(3) + ".json.qm.tmp." + std::to_string(gone) + ".0";
  // The temporary's name carries its writer's pid, which is how a leftover is told from a write in
  // progress. The parent's pid stands for a running writer that is not this process.
  const std::string live = outbox + "/." + hex_id(4) + ".json.qm.tmp." + std::to_string(::getppid()) + ".0";
  std::ofstream(dead) << "{";
  std::ofstream(live) << "{";
  remove_outbox_temporaries(outbox);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
}

TEST_F(DiagnosticOutbox, FileCountLimit) {
  // One file more than the limit of 1000. Their events share one timestamp, so age cannot decide
  // which goes.
  for (unsigned i = 1; i <= 1001; ++i) put(hex_id(i), serialize_event(sample_event(hex_id(i))));
  prune_diagnostic_outbox(outbox, kClock);
  auto listed = list_diagnostic_outbox(outbox);
  ASSERT_EQ(listed.size(), 1000U);
  EXPECT_EQ(listed.back(), file(hex_id(1000)));  // the last by name went

  // A full outbox turns the new event away instead of evicting an older one; removing a single
  // file below is enough to let the same event in.
  store_diagnostic_event(outbox, sample_event(hex_id(5000)), kClock);
  EXPECT_FALSE(std::filesystem::exists(file(hex_id(5000))));
  EXPECT_EQ(list_diagnostic_outbox(outbox).size(), 1000U);

  ASSERT_EQ(::unlink(file(hex_id(1)).c_str()), 0);
  store_diagnostic_event(outbox, sample_event(hex_id(5000)), kClock);
  EXPECT_TRUE(std::filesystem::exists(file(hex_id(5000))));
}

TEST_F(DiagnosticOutbox, TotalBudgetOfTwentyMebibytes) {
  // Valid events padded with whitespace to 64 KiB each (the reader allows it).
  const auto padded = [](const std::string& id, std::size_t size) {
    std::string text = serialize_event(sample_event(id));
    // `size` must be at least the length of the serialized event, or the unsigned subtraction
    // wraps. The smallest size used here is 400.
    text.append(size - text.size(), ' ');
    return text;
  };
  // 320 files of 65536 bytes make 20971520 bytes, so the budget is met exactly and nothing may be
  // pruned: the limit is inclusive.
  for (unsigned i = 1; i <= 320; ++i) put(hex_id(i), padded(hex_id(i), 65536));
  prune_diagnostic_outbox(outbox, kClock);
  EXPECT_EQ(list_diagnostic_outbox(outbox).size(), 320U);  // exactly 20 MiB
  // Full: a new event does not fit.
  store_diagnostic_event(outbox, sample_event(hex_id(9000)), kClock);
  EXPECT_FALSE(std::filesystem::exists(file(hex_id(9000))));
  // A small file ahead by name pushes the 320th large one over the budget;
  // a small one after it still fits.
  put(hex_id(321), padded(hex_id(321), 400));
  put(hex_id(0), padded(hex_id(0), 400));
  prune_diagnostic_outbox(outbox, kClock);
  auto listed = list_diagnostic_outbox(outbox);
  // In name order, the 400 bytes of file 0 and 319 large files make 20906384. File 320 would bring
  // that to 20971920, 400 over the budget, so it goes; the walk continues and file 321 still fits.
  // That leaves 1 + 319 + 1 files.
  EXPECT_EQ(listed.size(), 321U);
  EXPECT_EQ(listed.front(), file(hex_id(0)));
  EXPECT_FALSE(std::filesystem::exists(file(hex_id(320))));
  EXPECT_TRUE(std::filesystem::exists(file(hex_id(321))));
  // A file over 64 KiB is never a record.
  put(hex_id(1), padded(hex_id(1), 65537));
  EXPECT_FALSE(read_diagnostic_event(file(hex_id(1)), kClock).has_value());
}

TEST_F(DiagnosticOutbox, LinkedOutboxIsUnusable) {
  const std::string real = sandbox.path("data/real");
  std::filesystem::create_directories(real);
  const std::string linked = sandbox.path("data/linked");
  std::filesystem::create_directory_symlink(real, linked);
  EXPECT_FALSE(is_usable_outbox_dir(linked));
  store_diagnostic_event(linked, sample_event(), kClock);
  // Looks in the real directory, where a write through the link would have landed.
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_FALSE(is_usable_outbox_dir("/"));
  EXPECT_TRUE(is_usable_outbox_dir(outbox));
}

TEST_F(DiagnosticOutbox, CappedReadErrors) {
  put(hex_id(1), "12345");
  EXPECT_EQ(read_regular_file_capped(file(hex_id(1)), 5).value(), "12345");
  // A file longer than the cap is an error, not a shortened result; a length equal to the cap
  // still reads.
  EXPECT_EQ(read_regular_file_capped(file(hex_id(1)), 4).error().code, EINVAL);
  EXPECT_TRUE(read_regular_file_capped(file(hex_id(2)), 5).error().is_not_found());
  EXPECT_TRUE(read_regular_file_capped(sandbox.path("nowhere/x"), 5).error().is_not_found());
  std::filesystem::create_symlink(file(hex_id(1)), file(hex_id(3)));
  // The link points to a readable file of fitting size, so being a link is what makes it fail.
  EXPECT_EQ(read_regular_file_capped(file(hex_id(3)), 5).error().code, EINVAL);
  put(hex_id(4), "x");
  // A path below a regular file is reported as EACCES, apart from the not-found result that a
  // missing file or directory gives.
  EXPECT_EQ(read_regular_file_capped(file(hex_id(4)) + "/below", 5).error().code, EACCES);

  EXPECT_TRUE(write_new_file_synced(outbox + "/new", "abc").has_value());
  // The second write must fail and leave the first content whole, since the function creates files
  // and does not replace them.
  EXPECT_FALSE(write_new_file_synced(outbox + "/new", "def").has_value());
  EXPECT_EQ(slurp(outbox + "/new"), "abc");
}

TEST(DiagnosticEventIds, AreVersionFourHex) {
  const std::string a = random_event_id();
  const std::string b = random_event_id();
  EXPECT_TRUE(is_lower_hex_id(a));
  EXPECT_NE(a, b);
  // In a version 4 UUID written without dashes, index 12 is the version digit and index 16 holds
  // the variant, whose two fixed bits leave 8, 9, a or b.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
}

}  // namespace
}  // namespace qm::diagnostics
