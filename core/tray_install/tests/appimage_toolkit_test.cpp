/*
 * Tests finding the squashfs image behind an AppImage's ELF runtime and extracting the toolkit
 * from it. The fixture builds squashfs images from small directory trees, joins them to a real or
 * hand-made ELF runtime, and passes the resulting file to the locate and extract calls. Hand-made
 * headers pin down the offset arithmetic, while damaged files and hostile trees pin down the
 * refusals and their exact texts. Extractions share one work directory per test, so a later one
 * also has to cope with what an earlier one left there.
 */
#include "core/tray_install/appimage_toolkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/base/process/process.hpp"
#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolkit = "#!/bin/sh\necho toolkit\n";
constexpr const char* kMissing = "the AppImage does not contain an executable matching toolkit payload";

// Records every program started and then starts it for real.
class RecordingRunner : public ProcessRunner {
 public:
  // Both overrides note the program before handing the spec on, so a program that fails to start
  // is still in the list.
  std::optional<ProcessResult> run(const ProcessSpec& spec) override {
    programs.push_back(spec.program);
    return system_process_runner().run(spec);
  }
  std::optional<pid_t> start(const ProcessSpec& spec) override {
    programs.push_back(spec.program);
    return system_process_runner().start(spec);
  }
  std::vector<std::string> programs;
};

// ELF header bytes of the given class and byte order with the program and
// section header tables described by the arguments; the tables themselves
// are written at their offsets.
struct ElfStub {
  // These two flags select field widths, offsets and byte order in the methods below, so they must
  // be set before the first write.
  bool is64 = true;
  bool big_endian = false;
  std::vector<unsigned char> bytes;

  // Writes the low `width` bytes of `value` at `at`, growing the buffer when needed. With value
  // 0x0102 and width 2, little-endian gives shifts 0 and 8 and so bytes 02 01; big-endian gives
  // shifts 8 and 0 and so bytes 01 02.
  void put(std::size_t at, std::uint64_t value, std::size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width);
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = big_endian ? (width - 1 - i) * 8 : i * 8;
      bytes[at + i] = static_cast<unsigned char>(value >> shift);
    }
  }
  // A header with `phnum` program headers at `phoff` and `shnum` section
  // headers at `shoff`.
  void header(std::uint64_t phoff, std::uint16_t phnum, std::uint64_t shoff, std::uint16_t shnum) {
    const std::size_t word = is64 ? 8 : 4;
    // Starts the buffer afresh at the ELF header size, 64 or 52 bytes. It drops whatever was
    // written before, so header() has to come before segment() and section().
    bytes.assign(is64 ? 64 : 52, 0);
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    // Class and byte order in the identification bytes must agree with how put() lays out the
    // rest, or a reader would decode the fields wrongly.
    bytes[4] = is64 ? 2 : 1;
    bytes[5] = big_endian ? 2 : 1;
    bytes[6] = 1;
    put(is64 ? 0x20 : 0x1C, phoff, word);
    put(is64 ? 0x28 : 0x20, shoff, word);
    // The entry sizes (56 or 32 for a program header, 64 or 40 for a section header) matter
    // because a table ends at its offset plus count times entry size.
    put(is64 ? 0x36 : 0x2A, is64 ? 56 : 32, 2);
    put(is64 ? 0x38 : 0x2C, phnum, 2);
    put(is64 ? 0x3A : 0x2E, is64 ? 64 : 40, 2);
    put(is64 ? 0x3C : 0x30, shnum, 2);
  }
  // Fills in the type, file offset and file size of one program header at `at`. The remaining
  // fields stay zero, and the buffer may end inside the entry until padded() extends it.
  void segment(std::uint64_t at, std::uint64_t offset, std::uint64_t filesz) {
    put(at, 1, 4);  // PT_LOAD
    put(at + (is64 ? 8 : 4), offset, is64 ? 8 : 4);
    put(at + (is64 ? 32 : 16), filesz, is64 ? 8 : 4);
  }
  // Fills in the type, file offset and file size of one section header at `at`; the type sits at
  // the same place in both classes, the other two do not.
  void section(std::uint64_t at, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    put(at + 4, type, 4);
    put(at + (is64 ? 24 : 16), offset, is64 ? 8 : 4);
    put(at + (is64 ? 32 : 20), size, is64 ? 8 : 4);
    // The size field is not the last one of the entry, so the buffer is extended to the entry's
    // end; otherwise the table could run past the bytes.
    if (bytes.size() < at + (is64 ? 64 : 40)) bytes.resize(at + (is64 ? 64 : 40));
  }
  // The bytes padded with zeros up to `size`.
  [[nodiscard]] std::string padded(std::size_t size) const {
    // Never shortens: when the buffer is already longer than `size`, all of it is returned and an
    // image appended to it would start later than the case expects.
    std::string out(bytes.begin(), bytes.end());
    if (out.size() < size) out.resize(size, '\0');
    return out;
  }
};

class AppImageToolkit : public testing::SandboxTest {
 protected:
  // The hostile-image test expects this directory to stay empty, and it must exist for that check
  // to work.
  void SetUp() override { fs::create_directories(sandbox.path("outside")); }

  // A squashfs image of a tree that `build` lays out under a fresh directory.
  std::string image(const std::function<void(const fs::path&)>& build,
                    const std::vector<std::string>& options = {"-root-owned"}) {
    // The counter gives every image its own tree, so files of an earlier image in the same test
    // cannot slip into a later one.
    const std::string tree = "tree-" + std::to_string(++trees);
    fs::create_directories(sandbox.path(tree));
    build(sandbox.path(tree));
    return testing::squashfs_image(sandbox, tree, options);
  }
  // The usual AppDir: the toolkit, the tray program and the AppRun link.
  std::string good_image() {
    return image([&](const fs::path& root) {
      // The sandbox takes paths relative to its root, hence the conversion from the absolute tree
      // path.
      sandbox.write(fs::relative(root / "usr/bin/quillmesh", sandbox.root()).string(), kToolkit);
      sandbox.write(fs::relative(root / "usr/bin/quillmesh-tray", sandbox.root()).string(), "tray");
      ::chmod((root / "usr/bin/quillmesh").c_str(), 0755);
      // A relative link that resolves inside the AppDir, as an ordinary image has it; extraction
      // is later checked to leave it behind.
      fs::create_symlink("usr/bin/quillmesh-tray", root / "AppRun");
    });
  }
  // Reuses one path, so a new call replaces the previous download. Mode 0644 takes the execute bit
  // away, which lets a test see that extraction sets it.
  std::string appimage(const std::string& bytes) {
    const std::string path = sandbox.write("downloads/Quillmesh-Tray-linux-x86_64.AppImage", bytes);
    ::chmod(path.c_str(), 0644);
    return path;
  }
  [[nodiscard]] std::string work() const { return sandbox.path("work"); }

  int trees = 0;
};

TEST_F(AppImageToolkit, ExtractsOnlyTheToolkitWithoutRunningTheAppImage) {
  const std::string path = appimage(testing::appimage_bytes(good_image()));
  const auto located = locate_appimage_squashfs(path);
  ASSERT_TRUE(located) << located.error();
  // The runtime in front of the image is a copy of /bin/true, so the image has to start exactly at
  // that program's size.
  EXPECT_EQ(located->offset, fs::file_size("/bin/true"));

  RecordingRunner runner;
  std::expected<std::string, std::string> toolkit;
  {
    // The recorder is in place only within this block; the second extraction further down is not
    // recorded.
    ScopedProcessRunner scope(runner);
    toolkit = extract_appimage_toolkit(path, work());
  }
  ASSERT_TRUE(toolkit) << toolkit.error();
  EXPECT_EQ(*toolkit, work() + "/appimage-cli/squashfs-root/usr/bin/quillmesh");
  EXPECT_EQ(sandbox.read("work/appimage-cli/squashfs-root/usr/bin/quillmesh"), kToolkit);
  EXPECT_EQ(::access(toolkit->c_str(), X_OK), 0);
  // Only the named path came out, and the only program run was the reader.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work() + "/appimage-cli/squashfs-root/AppRun")));
  EXPECT_FALSE(fs::exists(work() + "/appimage-cli/squashfs-root/usr/bin/quillmesh-tray"));
  // Comparing the whole list checks the count too: one start of unsquashfs, and no start of the
  // AppImage itself.
  EXPECT_EQ(runner.programs, std::vector<std::string>{"unsquashfs"});
  // The download becomes the installed tray program.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));

  // A second extraction into the same work directory replaces the first.
  sandbox.write("work/appimage-cli/squashfs-root/stale", "old");
  // The stale file was planted inside the old tree, so its absence shows that the tree was cleared
  // and not merely written over.
  ASSERT_TRUE(extract_appimage_toolkit(path, work()));
  EXPECT_FALSE(fs::exists(work() + "/appimage-cli/squashfs-root/stale"));
}

// Runtimes laid out differently: the image starts after whichever comes
// last of the header, the tables and the extents they describe.
TEST_F(AppImageToolkit, PayloadOffsetComesFromTheElfHeaders) {
  const std::string img = good_image();
  struct Case {
    const char* name;
    std::function<std::string()> runtime;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"64-bit little-endian, a segment and no sections",
       [] {
         // The program header table ends at 64 + 56 = 120, and the segment covers 0 to 0x300, so
         // the segment's end decides.
         ElfStub elf;
         elf.header(64, 1, 0, 0);
         elf.segment(64, 0, 0x300);
         return elf.padded(0x300);
       },
       0x300},
      {"32-bit big-endian, the section table last",
       [] {
         // Two section headers of 40 bytes at 0x200 end at 0x250. The segment ends at 0x100 and
         // the section's data at 0x100 + 0x80 = 0x180, so the table decides.
         ElfStub elf{.is64 = false, .big_endian = true, .bytes = {}};
         elf.header(52, 1, 0x200, 2);
         elf.segment(52, 0, 0x100);
         elf.section(0x200, 0, 0, 0);
         elf.section(0x228, 1, 0x100, 0x80);
         return elf.padded(0x250);
       },
       0x250},
      {"a section extent past the section table; a NOBITS section counts for nothing",
       [] {
         // Three section headers at 0x100 end at 0x100 + 3 * 64 = 0x1C0, and the second section's
         // data ends at 0x180 + 0x280 = 0x400. The type 8 section has no bytes in the file;
         // counting it would give 0x10400.
         ElfStub elf;
         elf.header(0, 0, 0x100, 3);
         elf.section(0x100, 0, 0, 0);
         elf.section(0x140, 1, 0x180, 0x280);
         elf.section(0x180, 8, 0x400, 0x10000);
         return elf.padded(0x400);
       },
       0x400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image follows the padded runtime directly, so the runtime's length and the expected
    // offset must be equal.
    const auto located = locate_appimage_squashfs(sandbox.write("runtime.AppImage", c.runtime() + img));
    ASSERT_TRUE(located) << located.error();
    EXPECT_EQ(located->offset, c.offset);
  }
}

TEST_F(AppImageToolkit, FilesThatAreNotCompleteAppImagesAreRefused) {
  const std::string img = good_image();
  const std::string full = testing::appimage_bytes(img);
  ElfStub beyond;
  // Four entries there would end at 0x10100, so this case needs the stub and the image together to
  // stay shorter than that.
  beyond.header(0, 0, 0x10000, 4);  // a section table past the end of the file
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The cut header keeps the four magic bytes but has only 30 of the header's 64, so it passes the
  // ELF check and fails the next one. The truncated download keeps the runtime and the first 100
  // bytes of the image.
  const std::vector<Case> cases = {
      {"a shell script", "#!/bin/sh\necho not an AppImage\n", "the AppImage is not an ELF executable"},
      {"a bare squashfs image", img, "the AppImage is not an ELF executable"},
      {"an empty file", "", "the AppImage is not an ELF executable"},
      {"a cut ELF header", full.substr(0, 30), "the AppImage's ELF headers are truncated or inconsistent"},
      {"tables past the end", beyond.padded(64) + img, "the AppImage's ELF headers are truncated or inconsistent"},
      {"a plain ELF program", testing::appimage_bytes(""),
       "the AppImage carries no squashfs image after its ELF runtime"},
      // The superblock is whole, the rest of the image is not.
      {"a truncated download", full.substr(0, full.size() - img.size() + 100),
       "the AppImage's squashfs image is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = appimage(c.bytes);
    const auto located = locate_appimage_squashfs(path);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error(), c.error);
    // Extraction must stop for the same reason as the locate call, with its own prefix in front of
    // the text.
    const auto toolkit = extract_appimage_toolkit(path, work());
    ASSERT_FALSE(toolkit);
    EXPECT_EQ(toolkit.error(), "could not extract the matching toolkit: " + c.error);
  }
  // A file that cannot be examined gets a separate message, without the extraction prefix.
  const auto missing = extract_appimage_toolkit(sandbox.path("no-such.AppImage"), work());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not inspect the AppImage: No such file or directory");
}

TEST_F(AppImageToolkit, MissingReaderNamesThePackage) {
  const std::string path = appimage(testing::appimage_bytes(good_image()));
  fs::create_directories(sandbox.path("empty-bin"));
  // The AppImage is built before PATH points to an empty directory, so only the extraction is
  // affected by the missing program.
  sandbox.set_env("PATH", sandbox.path("empty-bin"));
  const auto toolkit = extract_appimage_toolkit(path, work());
  ASSERT_FALSE(toolkit);
  EXPECT_EQ(toolkit.error(),
            "could not extract the matching toolkit: unsquashfs could not be started (install squashfs-tools)");
}

// Images built to write outside the extraction directory, or to hand over a
// link instead of the toolkit: each is refused and nothing lands outside.
TEST_F(AppImageToolkit, HostileImagesAreRefused) {
  const std::string outside = sandbox.path("outside");
  // Creates the directory and returns it, because a symlink can only be made where its parent
  // exists.
  const auto dir_of = [&](const fs::path& root, const char* relative) {
    fs::create_directories(root / relative);
    return root / relative;
  };
  // A tree whose root holds "zz" beside "usr"; uncompressed, so the test can
  // rename that entry to ".." in the image bytes.
  std::string dotdot = image(
      [&](const fs::path& root) {
        sandbox.write(fs::relative(root / "usr/bin/quillmesh", sandbox.root()).string(), kToolkit);
        ::chmod((root / "usr/bin/quillmesh").c_str(), 0755);
        sandbox.write(fs::relative(root / "zz/quillmesh", sandbox.root()).string(), "escaped");
      },
      {"-root-owned", "-noI", "-noD", "-noF", "-noX"});
  // The new name has the same length as the old one, so no size or offset in the image changes.
  // The search accepts only a "zz" preceded by the bytes 01 00, the stored length 2 - 1 as a
  // little-endian 16-bit number.
  std::size_t renamed = 0;
  for (std::size_t at = dotdot.find("zz"); at != std::string::npos; at = dotdot.find("zz", at + 1)) {
    // A directory entry stores its name length less one just before the name.
    if (at >= 2 && dotdot[at - 2] == 1 && dotdot[at - 1] == 0) {
      dotdot.replace(at, 2, "..");
      ++renamed;
    }
  }
  // Zero would mean the image holds no such entry name and the case would prove nothing; more than
  // one would mean other bytes were changed as well.
  ASSERT_EQ(renamed, 1U);

  struct Case {
    const char* name;
    std::string image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an absolute link as the toolkit", image([&](const fs::path& root) {
         // The link's target does not exist; the refusal is about where the link points, not about
         // what is there.
         fs::create_symlink(outside + "/quillmesh", dir_of(root, "usr/bin") / "quillmesh");
       }),
       "the AppImage toolkit payload has a symbolic link that leaves its extraction directory: "
       "squashfs-root/usr/bin/quillmesh"},
      {"a link climbing out with ..", image([&](const fs::path& root) {
         fs::create_symlink("../../../../../../../../etc/passwd", dir_of(root, "usr/bin") / "quillmesh");
       }),
       "the AppImage toolkit payload has a symbolic link that leaves its extraction directory: "
       "squashfs-root/usr/bin/quillmesh"},
      {"a directory link on the way", image([&](const fs::path& root) { fs::create_symlink(outside, root / "usr"); }),
       kMissing},
      {"an entry named ..", dotdot, kMissing},
      {"a link inside the tree to a file that is not extracted", image([&](const fs::path& root) {
         // The link resolves to usr/lib/quillmesh inside the tree, but only usr/bin/quillmesh is
         // extracted, so it dangles in the work directory and counts as a missing toolkit.
         sandbox.write(fs::relative(root / "usr/lib/quillmesh", sandbox.root()).string(), kToolkit);
         fs::create_symlink("../lib/quillmesh", dir_of(root, "usr/bin") / "quillmesh");
       }),
       kMissing},
      {"a directory where the toolkit belongs",
       image([&](const fs::path& root) { (void)dir_of(root, "usr/bin/quillmesh"); }), kMissing},
      {"no toolkit at all", image([&](const fs::path& root) { (void)dir_of(root, "usr/share"); }), kMissing},
      {"a toolkit that is not executable", image([&](const fs::path& root) {
         sandbox.write(fs::relative(root / "usr/bin/quillmesh", sandbox.root()).string(), kToolkit);
         ::chmod((root / "usr/bin/quillmesh").c_str(), 0644);
       }),
       kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto toolkit = extract_appimage_toolkit(appimage(testing::appimage_bytes(c.image)), work());
    ASSERT_FALSE(toolkit);
    EXPECT_EQ(toolkit.error(), c.error);
    // Checked after every case, so a failure is reported with the name of the image that wrote
    // outside.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// Ownership comes from the image only when root extracts it; then every
// entry must belong to the installing user.
TEST_F(AppImageToolkit, EntriesOwnedByAnotherUserAreRefused) {
  // Without root, extracted files belong to the user who runs the reader, whatever the image says,
  // and the refusal could not occur.
  if (::geteuid() != 0) GTEST_SKIP() << "only root extraction keeps the owners of the image";
  const std::string foreign = image(
      [&](const fs::path& root) {
        sandbox.write(fs::relative(root / "usr/bin/quillmesh", sandbox.root()).string(), kToolkit);
        ::chmod((root / "usr/bin/quillmesh").c_str(), 0755);
      },
      {"-force-uid", "4321"});
  // The forced owner applies to the whole image, so the error already names the top directory and
  // not the toolkit.
  const auto toolkit = extract_appimage_toolkit(appimage(testing::appimage_bytes(foreign)), work());
  ASSERT_FALSE(toolkit);
  EXPECT_EQ(toolkit.error(),
            "the AppImage toolkit payload has an entry not owned by the installing user: squashfs-root");
}

}  // namespace
}  // namespace qm
