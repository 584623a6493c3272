/*
 * Tests the way from a native package to an accepted payload. Packages are built with dpkg-deb or,
 * where that tool would refuse the contents, by a small Python script, and then go through
 * extract_native_tray_payload. The checks of listings and of the staged tree are also called
 * directly, on literal listing text or on a directory written to disk. Bad listings have to fail
 * before anything is unpacked, while a wrong shape is found in the tree itself. Most refusals are
 * compared with their full message, so rewording one breaks these tests.
 */
#include "core/tray_install/payload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/tray_install/layout.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Writes an ar-format .deb whose data.tar holds exactly the given members, so
// that hostile entries (climbing or absolute names, links, duplicates) can be
// made; dpkg-deb --build would refuse to produce them.
constexpr const char* kCraftDeb = R"PY(
import io, json, sys, tarfile, time
spec = json.load(open(sys.argv[1]))
def tar_bytes(members, gz):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz' if gz else 'w', format=tarfile.GNU_FORMAT) as t:
        for m in members:
            info = tarfile.TarInfo(m['name'])
            info.mtime = int(time.time())
            info.mode = int(m.get('mode', '644'), 8)
            data = m.get('data', '').encode()
            kind = m.get('type', 'file')
            if kind == 'dir':
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == 'symlink':
                info.type = tarfile.SYMTYPE
                info.linkname = m['link']
                t.addfile(info)
            elif kind == 'hardlink':
                info.type = tarfile.LNKTYPE
                info.linkname = m['link']
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
control = [{'name': './control', 'data': 'Package: quill-mesh-tray\nVersion: 1.0\nArchitecture: amd64\nMaintainer: t <t@example.invalid>\nDescription: t\n'}]
parts = [('debian-binary', b'2.0\n'), ('control.tar.gz', tar_bytes(control, True)), ('data.tar', tar_bytes(spec, False))]
out = open(sys.argv[2], 'wb')
out.write(b'!<arch>\n')
for name, data in parts:
    out.write(('%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (name, 0, 0, 0, '100644', len(data))).encode())
    out.write(data)
    if len(data) % 2:
        out.write(b'\n')
)PY";

struct PayloadFile {
  std::string data;
  // Applied with chmod after the file is written, so the umask has no influence on it.
  mode_t mode;
};

class TrayPayload : public qm::testing::SandboxTest {
 protected:
  // A package tree with the standard valid payload; tests add or remove files.
  void SetUp() override {
    // A valid payload: the tray, the command line program, one desktop entry and three icons that
    // share one file name. The blank in the desktop entry's name also sends a path with a space
    // through the listing parser. Tests edit this map before they build, so a refusal can be put
    // down to the edit.
    files = {
        {"usr/bin/quillmesh-tray", {"#!/bin/sh\n", 0755}},
        {"usr/bin/quillmesh", {"#!/bin/sh\n", 0755}},
        {"usr/share/applications/Quillmesh Tray.desktop", {"[Desktop Entry]\n", 0644}},
        {"usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png", {"a", 0644}},
        {"usr/share/icons/hicolor/128x128/apps/quillmesh-tray.png", {"b", 0644}},
        {"usr/share/icons/hicolor/256x256/apps/quillmesh-tray.png", {"c", 0644}},
    };
  }

  // Builds the package with dpkg-deb --build; its path.
  std::string build_deb() {
    // The counter is raised once here and reused below, so the tree, the package and their files
    // carry the same number, and nothing from an earlier build is left in the tree.
    const std::string tree = sandbox.path("tree-" + std::to_string(++builds));
    sandbox.write("tree-" + std::to_string(builds) + "/DEBIAN/control",
                  "Package: quill-mesh-tray\nVersion: 1.0\nArchitecture: amd64\nMaintainer: t <t@example.invalid>\n"
                  "Description: test\n");
    for (const auto& [path, file] : files) {
      sandbox.write("tree-" + std::to_string(builds) + "/" + path, file.data);
      ::chmod((tree + "/" + path).c_str(), file.mode);
    }
    // Creates directories that hold no file; the loop above only makes the parents of files.
    for (const auto& dir : extra_dirs) fs::create_directories(tree + "/" + dir);
    const std::string deb = sandbox.path("pkg-" + std::to_string(builds) + ".deb");
    // -Znone leaves the package's archives uncompressed, and --root-owner-group records root as
    // owner without the test having to run as root.
    const auto result =
        run_process({.program = "dpkg-deb", .args = {"-Znone", "--root-owner-group", "--build", tree, deb}});
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. After a
    // failed build the caller goes on with a path at which there may be no package.
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "dpkg-deb did not start");
    return deb;
  }

  // The payload tree written straight into a stage directory.
  std::string write_stage() {
    // Lets the shape rules be tested without a package or its tools. Extraction is skipped, so the
    // modes reach the check exactly as the map gives them.
    const std::string rel = "stage-" + std::to_string(++builds);
    fs::create_directories(sandbox.path(rel));
    for (const auto& [path, file] : files) {
      sandbox.write(rel + "/" + path, file.data);
      ::chmod(sandbox.path(rel + "/" + path).c_str(), file.mode);
    }
    for (const auto& dir : extra_dirs) fs::create_directories(sandbox.path(rel + "/" + dir));
    return sandbox.path(rel);
  }

  // A crafted package with exactly `members` in its data archive.
  std::string craft_deb(const json::Array& members) {
    // The script reads this JSON array and turns each object into one tar member. Only name is
    // required for a plain file: mode defaults to 644, type to a regular file and data to nothing,
    // while the two link types also need link.
    const std::string spec = sandbox.write("spec-" + std::to_string(++builds) + ".json", json::write_compact(members));
    const std::string script = sandbox.write("craft.py", kCraftDeb);
    const std::string deb = sandbox.path("crafted-" + std::to_string(builds) + ".deb");
    const auto result = run_process({.program = "/usr/bin/python3", .args = {script, spec, deb}});
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "python3 did not start");
    return deb;
  }

  // Gives the package a fresh, empty staging directory, so that leftovers of an earlier extraction
  // cannot affect the result.
  std::expected<NativeTrayPayload, std::string> extract(const std::string& package, const char* kind = "deb") {
    const std::string staging = sandbox.path("staging-" + std::to_string(++builds));
    fs::create_directories(staging);
    return extract_native_tray_payload(kind, package, staging, "sudo apt install dpkg");
  }

  std::map<std::string, PayloadFile> files;
  // Directories without any file in them, which the map above cannot express.
  std::vector<std::string> extra_dirs;
  // Shared by all the helpers, so the numbered names they make do not collide within a test.
  int builds = 0;
};

TEST_F(TrayPayload, ValidDebIsAccepted) {
  const auto payload = extract(build_deb());
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // payload that has a value.
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(payload->desktop_entry, "usr/share/applications/Quillmesh Tray.desktop");
  // The icons come in text order, not by size: 128x128 and 256x256 sort before 32x32. These paths
  // are relative to the stage, whereas cli below includes stage_root.
  EXPECT_EQ(payload->icons, (std::vector<std::string>{"usr/share/icons/hicolor/128x128/apps/quillmesh-tray.png",
                                                      "usr/share/icons/hicolor/256x256/apps/quillmesh-tray.png",
                                                      "usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png"}));
  EXPECT_EQ(payload->cli, payload->stage_root + "/usr/bin/quillmesh");
  // The finalizer is optional and not part of the standard payload, so its field stays unset.
  EXPECT_FALSE(payload->uninstall_helper);
  EXPECT_TRUE(fs::exists(payload->tray_executable));
}

TEST_F(TrayPayload, ArAndTarFallbackWithoutDpkgDeb) {
  // Has to be built before PATH is cut down, because building needs dpkg-deb itself.
  const std::string deb = build_deb();
  const std::string bin = sandbox.path("tools");
  fs::create_directories(bin);
  for (const char* tool : {"ar", "tar", "xz", "gzip"})
    fs::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
  // With only these links on PATH, dpkg-deb cannot be found and the extraction has to use ar and
  // tar.
  sandbox.set_env("PATH", bin);
  // dpkg-deb compresses its data archive; this crafted one is plain tar.
  const auto payload = extract(deb);
  // The links are made without checking their targets, so a tool may be absent on this host. The
  // listing then fails, and the test is skipped rather than failed.
  if (!payload && payload.error().find("could not list") != std::string::npos) GTEST_SKIP() << payload.error();
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(payload->icons.size(), 3u);

  // This directory is not created, so no tool at all is found and the message must name what is
  // needed.
  sandbox.set_env("PATH", sandbox.path("empty"));
  const auto missing = extract(deb);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "native DEB install needs dpkg-deb (or ar and tar). Install prerequisites with: sudo apt install dpkg");
  // The deb file serves for the rpm and zip kinds as well: both are refused before its contents
  // matter, one for the tools and the other for the kind.
  const auto rpm = extract(deb, "rpm");
  ASSERT_FALSE(rpm.has_value());
  EXPECT_EQ(rpm.error(),
            "native RPM install needs rpm2cpio (shipped in the rpm package) and cpio. Install prerequisites with: sudo "
            "apt install dpkg");
  EXPECT_EQ(extract(deb, "zip").error(), "unsupported native tray asset kind: zip");
}

TEST_F(TrayPayload, HostileListingsAreRefusedBeforeExtraction) {
  using json::Object;
  // Comes first in each crafted package. It is acceptable in a listing and gives the duplicate
  // case below something to clash with.
  const json::Array good{Object{{"name", "./usr/bin/quillmesh-tray"}, {"mode", "755"}, {"data", "x"}}};
  struct Case {
    json::Object extra;
    std::string error;
  };
  // Paths are compared after cleaning: usr//bin/./quillmesh-tray loses the empty and the dot
  // component and becomes usr/bin/quillmesh-tray, which is also what the member above reduces to.
  // Compared as raw text, the two would look different.
  const std::vector<Case> cases = {
      {Object{{"name", "../escape"}}, "native tray archive contains an unsafe path: ../escape"},
      {Object{{"name", "/etc/passwd"}}, "native tray archive contains an unsafe path: /etc/passwd"},
      {Object{{"name", "usr//bin/./quillmesh-tray"}},
       "native tray archive contains a duplicate path: usr/bin/quillmesh-tray"},
      {Object{{"name", "./usr/bin/quillmesh"}, {"type", "symlink"}, {"link", "/bin/sh"}},
       "native tray archive contains a symlink or hardlink — refusing to extract it."},
  };
  for (const auto& c : cases) {
    json::Array members = good;
    members.push_back(c.extra);
    const std::string staging = sandbox.path("hostile-" + std::to_string(++builds));
    fs::create_directories(staging);
    const auto result = extract_native_tray_payload("deb", craft_deb(members), staging, "hint");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The stage directory must not even exist, which shows that the refusal came from the listing
    // and not from the unpacked files.
    EXPECT_FALSE(fs::exists(staging + "/stage")) << c.error;
  }
}

// Names from outside reach messages with control characters escaped; long
// listings are refused for special files and for sizes over the limits.
TEST_F(TrayPayload, HostileNamesAndSizesInListings) {
  // The escape byte must reach the message as the four characters \x1b, so that a package cannot
  // send control sequences to the terminal. The line feed ends the entry and is not part of the
  // name.
  EXPECT_EQ(check_tray_archive_entry("usr/share/\x1b[2J/../../gone\n", "").error(),
            "native tray archive contains an unsafe path: usr/share/\\x1b[2J/../../gone");
  const std::string big = std::to_string(kTrayPayloadLimits.file_bytes + 1);
  // Two files of this size use up the total limit, and the one byte of a third file in the table
  // goes beyond it.
  const std::string half = std::to_string(kTrayPayloadLimits.total_bytes / 2);
  // The limits are kept in bytes and printed in MiB, hence the shift by 20 bits. Building the text
  // from kTrayPayloadLimits keeps the test valid when a limit changes.
  const std::string too_large =
      fmt::format("native tray archive is larger than {} MiB in all or {} MiB in one file — refusing to install it.",
                  kTrayPayloadLimits.total_bytes >> 20, kTrayPayloadLimits.file_bytes >> 20);
  const auto special = [](std::string_view path) {
    return fmt::format("native tray archive extracted an unsupported special file: {} — refusing to install it.", path);
  };
  struct Case {
    std::string listing;
    // Selects the column layout. The cpio form has a link count after the mode and separate owner
    // and group columns; the tar form writes owner/group in one column and has no link count.
    bool cpio;
    std::string error;  // empty: accepted
  };
  // Device entries show a major and a minor number where a file shows its size. In the cpio form
  // blanks can split that pair, as in "1,   3", which shifts the later columns by one; the name
  // must still be found. A size that is not a number, such as lots, is refused rather than counted
  // as zero.
  const std::vector<Case> cases = {
      {"drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/\n-rwxr-xr-x root/root 12345 2026-01-01 00:00 ./usr/bin/x\n",
       false, ""},
      {"-rwxr-xr-x   1 root     root        12345 Jan  1 00:00 usr/bin/x\n", true, ""},
      {"-rw-r--r-- root/root " + big + " 2026-01-01 00:00 ./usr/bin/x\n", false, too_large},
      {"-rw-r--r--   1 root     root     " + big + " Jan  1 00:00 usr/bin/x\n", true, too_large},
      {"-rw-r--r-- root/root " + half + " 2026-01-01 00:00 ./a\n-rw-r--r-- root/root " + half +
           " 2026-01-01 00:00 ./b\n-rw-r--r-- root/root 1 2026-01-01 00:00 ./c\n",
       false, too_large},
      // Special entries are named, as the listings print them.
      {"prw-r--r-- root/root 0 2026-01-01 00:00 ./usr/bin/fifo\n", false, special("usr/bin/fifo")},
      {"crw-r--r-- root/root 1,3 2026-01-01 00:00 ./dev/null\n", false, special("dev/null")},
      {"-rw-r--r--   1 root     root            3 Dec 16 07:40 usr/a\nprw-r--r--   1 root     root            0 "
       "Dec 16 07:40 usr/f\x1bifo\n",
       true, special("usr/f\\x1bifo")},
      {"crw-r--r--   1 root     root       1,   3 Jan  1  2020 usr/null\n", true, special("usr/null")},
      {"brw-rw---- root/disk     8,0 2026-01-01 00:00 ./usr/disk\n", false, special("usr/disk")},
      // A member of a type no listing names is an unexpected file.
      {"Z--------- root/root         0 2026-01-01 00:00 ./usr/z\n", false,
       "native tray payload contains an unexpected file: usr/z"},
      {"N--------- root/root         0 2026-01-01 00:00 ./usr/n\n", false,
       "native tray payload contains an unexpected file: usr/n"},
      // An rpm name with a line feed goes on in a line that starts no entry.
      {"-rw-r--r--   1 root     root            3 Dec 16 07:40 usr/a\nb\n", true,
       "native tray archive contains an unsafe path: usr/a\\x0ab"},
      {"-rw-r--r-- root/root lots 2026-01-01 00:00 ./a\n", false,
       "could not read the file sizes of the native tray archive — refusing to extract it."},
  };
  for (const auto& c : cases) {
    const auto checked = check_tray_archive_sizes(c.listing, c.cpio);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.listing << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error) << c.listing;
    }
  }
}

// The staged tree keeps no setuid bits or foreign owners, and a sparse file
// counts by its apparent size.
TEST_F(TrayPayload, StagedTreeIsNormalised) {
  const std::string stage = sandbox.path("stage");
  fs::create_directories(stage + "/usr/bin");
  const std::string exe = sandbox.write("stage/usr/bin/quillmesh-tray", "x");
  ASSERT_EQ(::chmod(exe.c_str(), 04755), 0);
  // Only root can give a file to another user. Without root the file already belongs to the
  // caller, and the owner checks below hold from the start.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(exe.c_str(), 1234, 1234), 0);
  }
  ASSERT_TRUE(normalise_staged_tree(stage).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask is 07777 and not 0777, so a setuid bit that survived would show up here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());

  // Extending the empty file with truncate leaves a hole, so the limit is passed by one byte
  // without writing that much data.
  ASSERT_EQ(::truncate(sandbox.write("stage/usr/bin/quillmesh", "").c_str(),
                       static_cast<off_t>(kTrayPayloadLimits.file_bytes + 1)),
            0);
  EXPECT_NE(normalise_staged_tree(stage).error().find("is larger than"), std::string::npos);
}

TEST_F(TrayPayload, ListingRulesTable) {
  EXPECT_TRUE(is_safe_archive_path("./usr/share/applications/Quillmesh Tray.desktop"));
  EXPECT_TRUE(is_safe_archive_path("././usr/share/applications/Quillmesh Tray.desktop"));
  EXPECT_FALSE(is_safe_archive_path("usr/share/applications/Quillmesh\tTray.desktop"));
  EXPECT_FALSE(is_safe_archive_path(".."));
  // A climbing component is refused at the end of a path too, while the next case shows that a
  // name which merely begins with two dots is accepted.
  EXPECT_FALSE(is_safe_archive_path("a/.."));
  EXPECT_TRUE(is_safe_archive_path("a/..b"));
  // The entries "./" and "." both stand for the archive root. They are accepted and do not count
  // as duplicates of each other.
  EXPECT_TRUE(check_tray_archive_entry("./\n.\nusr/\n", "drwxr-xr-x root/root\n").has_value());
  EXPECT_EQ(check_tray_archive_entry("./usr/../../x\n", "").error(),
            "native tray archive contains an unsafe path: ./usr/../../x");
  // A blank is not allowed everywhere: the desktop entry above may contain one, this program name
  // may not. The carriage return goes with the line end and does not appear in the message.
  EXPECT_EQ(check_tray_archive_entry("usr/bin/quillmesh tray\r\n", "").error(),
            "native tray archive contains an unsafe path: usr/bin/quillmesh tray");
  EXPECT_EQ(check_tray_archive_entry("usr\\bin\n", "").error(),
            "native tray archive contains an unsafe path: usr\\bin");
  // The message shows the cleaned path, not the spelling of the second entry.
  EXPECT_EQ(check_tray_archive_entry("usr/bin/x\n./usr//bin/./x\n", "").error(),
            "native tray archive contains a duplicate path: usr/bin/x");
  // The first argument holds the bare names, the second the long listing. A hard link looks like
  // any other file among the names; only the leading h of its long line gives it away.
  EXPECT_EQ(
      check_tray_archive_entry("usr/x\n", "-rw-r--r-- root/root\nhrw-r--r-- root/root 0 usr/y link to usr/x\n").error(),
      "native tray archive contains a symlink or hardlink — refusing to extract it.");
  // A 64x64 icon is recognised as an icon but its size is not supported. Keeping the two questions
  // apart allows a message about the size instead of one about an unexpected file.
  EXPECT_TRUE(looks_like_tray_icon_path("usr/share/icons/hicolor/64x64/apps/quillmesh-tray.png"));
  EXPECT_FALSE(is_supported_icon_path("usr/share/icons/hicolor/64x64/apps/quillmesh-tray.png"));
  EXPECT_TRUE(is_supported_icon_path("usr/share/icons/hicolor/128x128@2x/apps/com.quillmesh.tray.png"));
}

// One way to spoil the valid payload: change edits the file map and the list of extra directories,
// and error is the full message expected. The name becomes part of the test's name, so it has to
// be unique and may contain only letters, digits and underscores.
struct ShapeCase {
  const char* name;
  std::function<void(std::map<std::string, PayloadFile>&, std::vector<std::string>&)> change;
  std::string error;
};

// Built on the payload fixture, so SetUp runs for each parameter and a case starts from an
// unspoiled map.
class TrayPayloadShape : public TrayPayload, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TrayPayloadShape, UnexpectedShapeIsRefused) {
  // The edit has to come before write_stage, which copies the map to disk. With false as the
  // second argument the deb rules apply, as the repository cases in the table show.
  GetParam().change(files, extra_dirs);
  const auto result = check_native_tray_payload(write_stage(), false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
}

TEST_F(TrayPayload, RealPackagesWithTheWrongShapeAreRefused) {
  files["usr/share/doc/readme"] = {"x", 0644};
  // Sends a bad shape through the whole extraction, where the parameterised cases only check a
  // tree on disk.
  EXPECT_EQ(extract(build_deb()).error(), "native tray payload contains an unexpected file: usr/share/doc/readme");
  // Nothing of the refused package stays in its staging directory.
  EXPECT_TRUE(fs::is_empty(sandbox.path("staging-" + std::to_string(builds)))) << builds;
  // Undoes the first change, so that the next package is refused for its icons alone.
  files.erase("usr/share/doc/readme");
  files.erase("usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png");
  files["usr/share/icons/hicolor/32x32/apps/com.quillmesh.tray.png"] = {"a", 0644};
  EXPECT_EQ(extract(build_deb()).error(), "native tray payload mixes icon names — refusing to install it.");
}

// Has static storage, so the lambdas below can use it without capturing it.
const std::string kIcons = "usr/share/icons/hicolor/";

INSTANTIATE_TEST_SUITE_P(
    Payloads, TrayPayloadShape,
    ::testing::Values(
        ShapeCase{"extra_file",
                  [](auto& f, auto&) {
                    // The directory usr/share/doc is not expected either, but the message has to
                    // name the file.
                    f["usr/share/doc/readme"] = {"x", 0644};
                  },
                  "native tray payload contains an unexpected file: usr/share/doc/readme"},
        ShapeCase{"empty_directory", [](auto&, auto& d) { d.push_back("opt"); },
                  "native tray payload contains an unexpected path: opt"},
        ShapeCase{"mixed_icon_names",
                  [](auto& f, auto&) {
                    // One of the three icons is renamed, so number and sizes stay right and only
                    // the mixture of names is wrong.
                    f.erase(kIcons + "32x32/apps/quillmesh-tray.png");
                    f[kIcons + "32x32/apps/com.quillmesh.tray.png"] = {"a", 0644};
                  },
                  "native tray payload mixes icon names — refusing to install it."},
        ShapeCase{"unsupported_size",
                  [](auto& f, auto&) {
                    // This makes four icons. The expected message is about the size and not the
                    // number, so the size must be judged before the icons are counted.
                    f[kIcons + "64x64/apps/quillmesh-tray.png"] = {"d", 0644};
                  },
                  "native tray payload contains an unsupported icon size: " + kIcons + "64x64/apps/quillmesh-tray.png"},
        ShapeCase{"two_icons", [](auto& f, auto&) { f.erase(kIcons + "32x32/apps/quillmesh-tray.png"); },
                  "native tray payload must contain exactly three supported icons (found 2)."},
        ShapeCase{"two_desktop_entries",
                  [](auto& f, auto&) {
                    // This is a supported name as well; only having both entries at once is wrong.
                    f["usr/share/applications/quillmesh-tray.desktop"] = {"[Desktop Entry]\n", 0644};
                  },
                  "native tray payload must contain exactly one supported desktop entry (found 2)."},
        ShapeCase{"half_repository",
                  [](auto& f, auto&) {
                    // Repository metadata may be left out, as in the standard payload, but its two
                    // files belong together and one alone is refused.
                    f["etc/apt/sources.list.d/quillmesh.sources"] = {"Types: deb\n", 0644};
                  },
                  "native deb payload contains incomplete repository metadata (found 1 of 2 files)."},
        ShapeCase{"rpm_repository_in_deb",
                  [](auto& f, auto&) {
                    // Metadata for the other package kind has no special meaning in a deb and is
                    // reported like any stray file.
                    f["etc/yum.repos.d/quillmesh.repo"] = {"x", 0644};
                  },
                  "native tray payload contains an unexpected file: etc/yum.repos.d/quillmesh.repo"},
        ShapeCase{"stray_executable", [](auto& f, auto&) { f[kIcons + "32x32/apps/quillmesh-tray.png"].mode = 0755; },
                  "native tray payload contains an unexpected executable: " + kIcons + "32x32/apps/quillmesh-tray.png"},
        ShapeCase{"plain_cli", [](auto& f, auto&) { f["usr/bin/quillmesh"].mode = 0644; },
                  "native tray payload contains an unexpected path: usr/bin/quillmesh"},
        ShapeCase{"helper_not_executable",
                  [](auto& f, auto&) {
                    // The finalizer may be absent, but if present it must be executable. It has
                    // its own message, unlike the command line program in the case above, which
                    // becomes an unexpected path without its execute bits.
                    f["usr/bin/quillmesh-uninstall-finalizer"] = {"x", 0644};
                  },
                  "native tray payload contains usr/bin/quillmesh-uninstall-finalizer, but it is not an executable "
                  "regular file."},
        ShapeCase{"missing_tray", [](auto& f, auto&) { f.erase("usr/bin/quillmesh-tray"); },
                  "native tray payload is missing executable usr/bin/quillmesh-tray or it is not executable."}),
    [](const ::testing::TestParamInfo<ShapeCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(TrayPayload, HardLinkAndSpecialFilesAfterExtraction) {
  const std::string stage = write_stage();
  // Both names now share one inode, and the link count of 2 is what sets them apart from ordinary
  // files. The message names the added entry.
  fs::create_hard_link(stage + "/usr/bin/quillmesh", stage + "/usr/bin/extra");
  EXPECT_EQ(check_native_tray_payload(stage, false).error(),
            "native tray archive extracted a hardlink: usr/bin/extra — refusing to install it.");
  fs::remove(stage + "/usr/bin/extra");
  // Made directly on the stage, since the file map can only describe regular files. Each odd entry
  // is removed again before the next one is added.
  ASSERT_EQ(::mkfifo((stage + "/usr/fifo").c_str(), 0644), 0);
  EXPECT_EQ(check_native_tray_payload(stage, false).error(),
            "native tray archive extracted an unsupported special file: usr/fifo — refusing to install it.");
  fs::remove(stage + "/usr/fifo");
  fs::create_symlink("/bin/sh", stage + "/usr/link");
  EXPECT_EQ(check_native_tray_payload(stage, false).error(),
            "native tray archive extracted a symlink — refusing to install it.");
  fs::remove(stage + "/usr/link");
  // With the additions gone the same tree passes, so each refusal above was due to the added entry
  // alone.
  EXPECT_TRUE(check_native_tray_payload(stage, false).has_value());
}

}  // namespace
}  // namespace qm
