// The local inventory: file classification at the size and character limits,
// skipped directories, duplicates through NFC and case folding, symbolic links
// recorded and never followed, the caps, changes during the read, the entry
// order and the revision digest checked against Python.
#include "core/import/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/base/fs/atomic_file.hpp"
#include "core/release/checksum.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Kind = ImportRootError::Kind;

// The directory to scan is "tree" inside the sandbox. Whatever a test puts elsewhere in the
// sandbox lies outside the scanned root, which the link test uses for its targets.
class Inventory : public testing::SandboxTest {
 protected:
  std::string tree(std::string_view relative = "") const { return sandbox.path("tree") + std::string(relative); }
  // Takes a path without a leading slash, as dir() does, while tree() appends its argument
  // unchanged and so needs the slash.
  void put(std::string_view relative, std::string_view content) const {
    sandbox.write("tree/" + std::string(relative), content);
  }
  // An empty argument makes the root itself, for tests that then fill it with plain streams.
  void dir(std::string_view relative) const { fs::create_directories(tree("/" + std::string(relative))); }

  // The pointer refers into the given inventory and holds only while that inventory lives
  // unchanged. Null means that the path has no entry.
  const InventoryEntry* find(const ImportInventory& inventory, std::string_view path) const {
    for (const InventoryEntry& entry : inventory.entries) {
      if (entry.relative_path == path) return &entry;
    }
    return nullptr;
  }

  // Tests whose root is not tree() call collect_import_files directly instead.
  std::expected<ImportInventory, ImportRootError> collect(const InventoryHooks& hooks = {}) const {
    return collect_import_files(tree(), hooks);
  }
};

// Reduces the decode result to one word: "text" when ok is true, otherwise the recorded reason.
// The entry must carry a decode result, so a symbolic link, which has none, cannot be passed.
std::string reason_of(const InventoryEntry& entry) {
  const json::Value* ok = entry.decoded_utf8->find("ok");
  if (ok->as_bool()) return "text";
  return std::string(entry.decoded_utf8->find("reason")->as_string());
}

// Hashing and decoding have separate limits. A file of exactly kMaxHashedFileBytes is hashed
// although its text is refused, and one byte more leaves the hash empty. Text is accepted up to
// 1,000,000 characters.
TEST_F(Inventory, ClassifiesEachFileAtItsLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
    bool hashed;
  };
  const std::string latin1 = "caf\xE9 cr\xE8me";
  // charsnul.md has 1,000,001 characters yet is reported as binary, so a control character
  // outranks the character limit. The same Latin-1 bytes give invalid_utf8 for notes.TXT but
  // binary for data.bin and for .txt, so the reason for undecodable bytes depends on the file
  // name; a name made of nothing but the suffix does not count as a text file.
  const std::vector<Case> cases = {
      {"exact.md", std::string(kMaxHashedFileBytes, 'a'), "too_large", true},  // > 1,000,000 characters
      {"over.md", std::string(kMaxHashedFileBytes + 1, 'a'), "too_large", false},
      {"chars.md", std::string(1'000'000, 'a'), "text", true},
      {"chars1.md", std::string(1'000'001, 'a'), "too_large", true},
      {"charsnul.md", std::string(1'000'000, 'a') + std::string(1, '\0'), "binary", true},
      {"notes.TXT", latin1, "invalid_utf8", true},
      {"data.bin", latin1, "binary", true},
      {".txt", latin1, "binary", true},
      {"empty.md", "", "text", true},
      {"ctrl.md", "a\x1b[0m", "binary", true},
      {"c1.md", "a\xC2\x9F", "binary", true},
      {"ff.md", "a\fb\r\n", "text", true},
  };
  for (const Case& c : cases) put(c.name, c.bytes);
  auto inventory = collect();
  ASSERT_TRUE(inventory) << inventory.error().message();
  for (const Case& c : cases) {
    const InventoryEntry* entry = find(*inventory, c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->entry_type, "regular_file");
    // The length is recorded even for over.md, which gets no hash.
    EXPECT_EQ(entry->byte_length, c.bytes.size()) << c.name;
    EXPECT_EQ(reason_of(*entry), c.reason) << c.name;
    EXPECT_EQ(entry->raw_content_hash.has_value(), c.hashed) << c.name;
    if (c.hashed) {
      EXPECT_EQ(*entry->raw_content_hash, sha256_hex(c.bytes)) << c.name;
    }
  }
  // An empty file is usable text with empty content, which differs from having no decode result.
  const InventoryEntry* empty = find(*inventory, "empty.md");
  EXPECT_EQ(empty->decoded_utf8->find("content")->as_string(), "");
  // Only usable text counts against the decoded-text cap.
  EXPECT_EQ(inventory->caps.total_decoded_text_bytes, 1'000'000u + 5u);
  // Refused files count as files too, over.md included.
  EXPECT_EQ(inventory->caps.file_count, cases.size());
}

TEST_F(Inventory, SkippedDirectoriesAreRecordedButNotEntered) {
  put("node_modules/pkg/index.js", "x");
  put("src/.git/HEAD", "ref");
  put("src/deep/target/out.o", "x");
  put("Build/keep.md", "# kept");
  put("notes.md", "# n");
  auto inventory = collect();
  ASSERT_TRUE(inventory) << inventory.error().message();
  // The skipped directories show up as entries, while index.js, HEAD and out.o inside them do not.
  // Depth makes no difference: target is recognised two levels below src.
  std::vector<std::string> paths;
  for (const InventoryEntry& entry : inventory->entries) paths.push_back(entry.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Build", "Build/keep.md", "node_modules", "notes.md", "src", "src/.git",
                                             "src/deep", "src/deep/target"}));
  EXPECT_EQ(find(*inventory, "node_modules")->entry_type, "directory");
  // Root, Build, node_modules, src, src/.git, src/deep, src/deep/target, then the two files.
  EXPECT_EQ(inventory->fingerprints.size(), 9u);
  // The root comes first and under its canonical path. Comparing with fs::canonical keeps the test
  // valid when the sandbox path itself runs through a link.
  EXPECT_EQ(inventory->fingerprints.front().path, fs::canonical(tree()).string());
}

TEST_F(Inventory, SymbolicLinksAreRecordedAndNeverFollowed) {
  // The target lies beside the scanned tree, so it could enter the inventory only through a link.
  sandbox.write("outside/secret.md", "# secret");
  dir("vault");
  fs::create_directory_symlink(sandbox.path("outside"), tree("/vault/linked"));
  fs::create_symlink(sandbox.path("outside/secret.md"), tree("/vault/file-link.md"));
  auto inventory = collect();
  ASSERT_TRUE(inventory) << inventory.error().message();
  // The entries are vault and the two links. Following "linked" would add secret.md as a fourth.
  ASSERT_EQ(inventory->entries.size(), 3u);
  for (const char* path : {"vault/linked", "vault/file-link.md"}) {
    const InventoryEntry* entry = find(*inventory, path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->entry_type, "symlink");
    // A hash or decoded text here would mean that the target had been read through the link.
    EXPECT_FALSE(entry->raw_content_hash);
    EXPECT_FALSE(entry->decoded_utf8);
  }
  // A link to a directory is not accepted as the root itself.
  fs::create_directory_symlink(tree(), sandbox.path("root-link"));
  auto through_link = collect_import_files(sandbox.path("root-link"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, Kind::not_a_directory);
}

TEST_F(Inventory, RootChecks) {
  dir("vault/.obsidian/plugins");
  // The capital O matters: the name is compared with its exact case, so this directory is accepted
  // as a root further down.
  dir("other/.Obsidian");
  // The root is refused both when it is .obsidian and when it lies anywhere below it, as plugins
  // does.
  EXPECT_EQ(collect_import_files(tree("/vault/.obsidian")).error().kind, Kind::obsidian_config_directory);
  EXPECT_EQ(collect_import_files(tree("/vault/.obsidian/plugins")).error().kind, Kind::obsidian_config_directory);
  // Containing .obsidian is no obstacle; what counts is the path of the root itself.
  EXPECT_TRUE(collect_import_files(tree("/vault")));
  EXPECT_TRUE(collect_import_files(tree("/other/.Obsidian")));
  // "." and ".." inside the path are resolved to the canonical root.
  auto dotted = collect_import_files(tree("/vault/../other/."));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->root, fs::canonical(tree("/other")).string());
  put("file.md", "x");
  // A plain file and a missing path share one kind of error, so a caller cannot tell them apart by
  // kind.
  EXPECT_EQ(collect_import_files(tree("/file.md")).error().kind, Kind::not_a_directory);
  EXPECT_EQ(collect_import_files(tree("/missing")).error().kind, Kind::not_a_directory);
}

TEST_F(Inventory, DuplicatePathsThroughNormalisationAndCase) {
  // Each pair has different bytes but one match key. Both files must exist side by side, so the
  // test needs a file system that keeps such names apart. The sharp s literal is split because the
  // following e is a hex digit and would extend the \x9F escape.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Readme.md", "README.md"},
      {"caf\xC3\xA9.md", "cafe\xCC\x81.md"},  // composed and decomposed
      {"stra\xC3\x9F"
       "e.md",
       "STRASSE.md"},
      {"\xE1\xBA\x9E.md", "ss.md"},  // capital sharp s
      {"dir/\xC7\x84.md", "dir/\xC7\x86.md"},
  };
  for (const auto& [a, b] : pairs) {
    // Leftovers of the previous pair would collide by themselves and hide a pair that is not
    // detected.
    fs::remove_all(tree());
    put(a, "1");
    put(b, "2");
    auto inventory = collect();
    ASSERT_FALSE(inventory) << a << " / " << b;
    EXPECT_EQ(inventory.error().kind, Kind::duplicate_path) << a;
    EXPECT_EQ(inventory.error().message(),
              "the directory contains duplicate paths after Unicode and case normalization.");
  }
}

TEST_F(Inventory, InvalidNamesFailTheWholeScan) {
  // A backslash and a byte that is not valid UTF-8 are both legal in a Linux file name, so the
  // scan has to refuse them itself.
  for (const std::string& name : {std::string("back\\slash.md"), std::string("bad\xFF.md")}) {
    fs::remove_all(tree());
    put("ok.md", "x");
    // The bad name sits one level down beside a valid file at the top, and the scan still yields
    // an error instead of a partial inventory.
    put("sub/" + name, "x");
    auto inventory = collect();
    ASSERT_FALSE(inventory) << name;
    EXPECT_EQ(inventory.error().kind, Kind::invalid_path);
  }
}

TEST_F(Inventory, DirectoryDepthCap) {
  std::string deep;
  // Joins 32 components as d/d/.../d; the slash is left out before the first so that the path
  // stays relative.
  for (int i = 0; i < 32; ++i) deep += (deep.empty() ? "" : "/") + std::string("d");
  dir(deep);
  EXPECT_TRUE(collect()) << "32 levels below the root are scanned";
  // This adds level 33, the first one past the cap.
  dir(deep + "/d");
  auto too_deep = collect();
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(),
            "the directory exceeds the directory depth cap; reduce the selected content and retry.");
  // Inside a skipped directory nothing counts.
  fs::remove_all(tree());
  // The deepest directory is 35 levels below the root, but the walk stops at node_modules on level
  // 1.
  dir("node_modules/" + deep + "/d/d");
  EXPECT_TRUE(collect());
}

TEST_F(Inventory, FileAndEntryCountCaps) {
  // An output stream does not create missing directories, so the root must exist before the loop.
  dir("");
  // The temporary stream creates an empty file and closes it at the end of the statement, so no
  // descriptors pile up over 10,000 rounds.
  for (int i = 0; i < 10'000; ++i) std::ofstream(tree("/f" + std::to_string(i)));
  auto at_cap = collect();
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->caps.file_count, 10'000u);
  // File 10,001 crosses the cap, and the error names which cap it was.
  std::ofstream(tree("/f10000"));
  auto over = collect();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().cap, "file count");

  // Back to 10,000 files, so that the file cap stays quiet and the directories alone drive the
  // entry count.
  fs::remove(tree("/f10000"));
  for (int i = 0; i < 10'000; ++i) fs::create_directory(tree("/d" + std::to_string(i)));
  auto entries_at_cap = collect();
  ASSERT_TRUE(entries_at_cap);
  // 10,000 files and 10,000 directories make 20,000, which shows that the root is not counted as
  // an entry.
  EXPECT_EQ(entries_at_cap->caps.entry_count, 20'000u);
  // A directory is used for entry 20,001 because another file would break the file cap as well.
  fs::create_directory(tree("/last"));
  auto entries_over = collect();
  ASSERT_FALSE(entries_over);
  EXPECT_EQ(entries_over.error().cap, "entry count");
}

TEST_F(Inventory, PathLengthCountsUtf16Units) {
  // Eight components of 63 four-byte characters are 8 * 126 + 7 = 1,015 units.
  std::string emoji;
  // Each character takes 4 bytes in UTF-8 and 2 units in UTF-16. 63 of them make 252 bytes, which
  // still fits the usual limit of 255 bytes for one file name.
  for (int i = 0; i < 63; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string prefix;
  for (int i = 0; i < 8; ++i) prefix += (prefix.empty() ? "" : "/") + emoji;
  // The slash and eight letters add 9 to 1,015. The same path is 2,032 bytes but only 520
  // characters, so counting either of those would place the limit elsewhere.
  put(prefix + "/" + std::string(8, 'x'), "x");  // 1,024 units
  auto inventory = collect();
  ASSERT_TRUE(inventory) << inventory.error().message();
  fs::remove_all(tree());
  // One more letter gives 1,025 units.
  put(prefix + "/" + std::string(9, 'x'), "x");
  auto over = collect();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().cap, "path length");
}

// Whatever happens to a file between its read and the end of the scan must surface as an error,
// since the recorded hash would no longer describe the file on disk.
TEST_F(Inventory, AFileChangedDuringItsReadFailsTheScan) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
      {"appended", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"replaced", [](const std::string& path) { ASSERT_TRUE(write_file_atomic(path, "other")); }},
      {"removed", [](const std::string& path) { fs::remove(path); }},
      {"made a link",
       [this](const std::string& path) {
         // The old file has to go first, because create_symlink fails on an existing path. The
         // link points to a name this test never creates.
         fs::remove(path);
         fs::create_symlink(sandbox.path("elsewhere"), path);
       }},
  };
  for (const auto& [name, change] : changes) {
    fs::remove_all(tree());
    put("a.md", "# a");
    put("b.md", "# b");
    // The hook runs inside collect(), so capturing the loop's change by reference is fine: it
    // outlives the call.
    const InventoryHooks hooks{.after_file_read = [&](const std::string& path) {
      // Only b.md is touched, so a.md is an ordinary file in the same scan.
      if (path.ends_with("/b.md")) change(path);
    }};
    auto inventory = collect(hooks);
    ASSERT_FALSE(inventory) << name;
    EXPECT_EQ(inventory.error().kind, Kind::changed_during_collection) << name;
  }
}

TEST_F(Inventory, EntriesSortByBytesAndFingerprintsKeepWalkOrder) {
  put("b", "1");
  put("a/c", "2");
  put("Z", "3");
  auto inventory = collect();
  ASSERT_TRUE(inventory);
  std::vector<std::string> paths;
  for (const InventoryEntry& entry : inventory->entries) paths.push_back(entry.relative_path);
  // Capital Z is byte 0x5A and sorts before a, 0x61. A directory precedes its content because its
  // path is a prefix.
  EXPECT_EQ(paths, (std::vector<std::string>{"Z", "a", "a/c", "b"}));
  EXPECT_TRUE(fingerprints_unchanged(inventory->fingerprints));
  // Fingerprints can be checked again long after the scan; one byte appended to a nested file is
  // enough to make them differ.
  std::ofstream(tree("/a/c"), std::ios::app) << "x";
  EXPECT_FALSE(fingerprints_unchanged(inventory->fingerprints));
}

// The revision text and digest computed by Python's unicodedata, json and hashlib.
constexpr const char* kPythonRevision = R"PY(
import hashlib, json, sys, unicodedata
def key(text):
    out = []
    for ch in unicodedata.normalize("NFC", text):
        if ch in "\u00df\u1e9e":
            out.append("ss")
        elif "A" <= ch <= "Z":
            out.append(ch.lower())
        elif ord(ch) >= 0xC0:
            out.append(ch.lower())
        else:
            out.append(ch)
    return "".join(out)
entries = json.load(sys.stdin)
rows = []
for e in entries:
    ok = e.get("ok")
    status = "text" if ok is True else "non_text" if ok is False else None
    rows.append({"relative_path": key(e["path"]), "entry_type": e["type"], "byte_length": e["len"],
                 "raw_content_hash": e.get("hash"), "decode_status": status})
text = json.dumps(rows, ensure_ascii=False, separators=(",", ":"))
sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest())
)PY";

// Feeds the same entries to inventory_revision and to the Python script, which does its own
// folding and JSON writing, and compares the digests. The entries are built by hand, so they can
// hold values that a scan would refuse, such as a backslash in a path.
TEST(InventoryRevision, MatchesAnIndependentImplementation) {
  std::vector<InventoryEntry> entries;
  const auto add = [&](std::string path, std::string type, std::uint64_t len, std::optional<std::string> hash,
                       std::optional<json::Object> decoded) {
    entries.push_back(InventoryEntry{std::move(path), std::move(type), len, std::move(hash), std::move(decoded)});
  };
  add("Docs", "directory", 0, std::nullopt, std::nullopt);
  add("Docs/Stra\xC3\x9F"
      "e.md",
      "regular_file", 12, std::string(64, 'a'), json::Object{{"ok", true}, {"content", "x"}});
  // Mixes a decomposed e with acute, capital sharp s, a digraph letter and U+0130, whose lower
  // case in Python is two code points, i and U+0307.
  add("Docs/cafe\xCC\x81 \xE1\xBA\x9E \xC7\x84 \xC4\xB0.md", "regular_file", 3, std::string(64, 'b'),
      json::Object{{"ok", false}, {"reason", "binary"}});
  // Covers JSON escaping and the largest 64-bit length, which would lose digits if it passed
  // through a double.
  add("quote\"back\\slash\ttab\x01\x7F.txt", "regular_file", 18446744073709551615ull, std::nullopt,
      json::Object{{"ok", false}, {"reason", "too_large"}});
  add("link", "symlink", 0, std::nullopt, std::nullopt);
  // An ok that is not a boolean gives a null decode status, as does the empty object in the next
  // entry.
  add("odd", "regular_file", 1, std::string(64, 'c'), json::Object{{"ok", "yes"}});
  add("\xF0\x9F\x98\x80 \xC3\x80\xC3\x89", "special", 0, std::nullopt, json::Object{});

  json::Array input;
  for (const InventoryEntry& e : entries) {
    // The path is sent unfolded so that Python has to derive the key itself.
    json::Object row{{"path", e.relative_path}, {"type", e.entry_type}, {"len", e.byte_length}};
    // An absent hash is left out of the row; the script reads it as None and writes null.
    if (e.raw_content_hash) row.push_back("hash", *e.raw_content_hash);
    if (e.decoded_utf8) {
      if (const json::Value* ok = e.decoded_utf8->find("ok")) row.push_back("ok", *ok);
    }
    input.emplace_back(std::move(row));
  }
  const auto result = testing::run({.argv = {"/usr/bin/python3", "-c", kPythonRevision},
                                    .env = {},
                                    .stdin_data = json::write_compact(input),
                                    .cwd = std::nullopt});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The script writes the digest without a line end, so its output is compared whole.
  EXPECT_EQ(inventory_revision(entries), result.out);
  EXPECT_EQ(inventory_revision({}), sha256_hex("[]"));
  // A rename by case only keeps the revision; a content change does not.
  auto renamed = entries;
  // Both spellings fold to docs/strasse.md, since sharp s becomes ss.
  renamed[1].relative_path = "DOCS/STRASSE.MD";
  EXPECT_EQ(inventory_revision(renamed), inventory_revision(entries));
  renamed[1].raw_content_hash = std::string(64, 'f');
  EXPECT_NE(inventory_revision(renamed), inventory_revision(entries));
}

TEST(PathMatchKey, FoldsAfterNormalising) {
  // The e and the combining acute are composed first, giving the single letter U+00E9.
  EXPECT_EQ(path_match_key("Cafe\xCC\x81"), "caf\xC3\xA9");
  EXPECT_EQ(path_match_key("STRA\xE1\xBA\x9E"
                           "E"),
            "strasse");
  // U+01C4 becomes U+01C6, still one letter.
  EXPECT_EQ(path_match_key("\xC7\x84"), "\xC7\x86");
  // The micro sign would become Greek mu under full Unicode case folding, so this pins the
  // narrower rule.
  EXPECT_EQ(path_match_key("\xC2\xB5"), "\xC2\xB5");  // below U+00C0 stays
}

}  // namespace
}  // namespace qm
