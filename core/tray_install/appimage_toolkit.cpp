/*
 * Finds the squashfs image behind the ELF runtime of an AppImage and lets unsquashfs take the
 * toolkit and the icons out of it. The end of the runtime is computed as the furthest byte that
 * the ELF header, its two tables or the extents in them reach; a squashfs superblock must start
 * right there. The extraction passes that offset on, then walks the resulting tree and answers a
 * path only after every entry has passed. The icon list is read from the same tree, so it needs a
 * finished extraction. Failures of the first two steps come back as text in std::expected.
 */
#include "core/tray_install/appimage_toolkit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/process.hpp"
#include "core/tray_install/payload.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// No leading slash: joined to the extraction root with operator/, an absolute path would replace
// the root instead of extending it.
constexpr std::string_view kToolkitInImage = "usr/bin/quillmesh";
constexpr std::string_view kIconsInImage = "usr/share/icons";
constexpr std::uint64_t kSquashfsSuperblockBytes = 96;
constexpr std::array<unsigned char, 4> kSquashfsMagic = {'h', 's', 'q', 's'};
constexpr std::uint32_t kSectionNoBits = 8;  // SHT_NOBITS: occupies no file bytes
// In ELF, this program header count means that the real one is in section 0, in sh_info.
constexpr std::uint16_t kExtendedCount = 0xFFFF;

std::string errno_text() { return std::strerror(errno); }

// Fixed-width reads of an ELF structure in the file's byte order.
struct ElfReader {
  bool big_endian = false;

  [[nodiscard]] std::uint64_t get(const unsigned char* p, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first in either order. The little-endian bytes 34 12 (hex)
      // are read from index 1 down to 0, giving 0x12 and then 0x1234. Widths above 8 would shift
      // the top bytes out.
      const std::size_t index = big_endian ? i : width - 1 - i;
      value = (value << 8) | p[index];
    }
    return value;
  }
};

// The offsets of the fields this file reads, for one ELF class.
struct ElfLayout {
  // `word` is the width of the offset and size fields, 4 or 8 bytes. The values ending in `_min`
  // are the smallest table entry sizes accepted; bigger entries pass, and the fields are read from
  // their start.
  std::size_t header_bytes, phoff, shoff, phentsize, phnum, shentsize, shnum, word;
  std::size_t ph_min, ph_offset, ph_filesz;
  std::size_t sh_min, sh_type, sh_offset, sh_size, sh_info;
};

constexpr ElfLayout kElf32{52, 0x1C, 0x20, 0x2A, 0x2C, 0x2E, 0x30, 4, 32, 4, 16, 40, 4, 16, 20, 28};
constexpr ElfLayout kElf64{64, 0x20, 0x28, 0x36, 0x38, 0x3A, 0x3C, 8, 56, 8, 32, 64, 4, 24, 32, 44};

// `a + b` unless it overflows or passes `limit`.
std::optional<std::uint64_t> end_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // Subtracts instead of adding, so nothing wraps: with a limit of 100 and b = 30, a = 70 gives
  // 100 and a = 71 is refused. The test of `b` must come first, or `limit - b` itself could wrap.
  if (b > limit || a > limit - b) return std::nullopt;
  return a + b;
}

std::unexpected<std::string> inconsistent() {
  return std::unexpected(std::string("the AppImage's ELF headers are truncated or inconsistent"));
}

std::unexpected<std::string> refuse(std::string_view what, const std::string& relative) {
  return std::unexpected("the AppImage toolkit payload has " + std::string(what) + ": " + relative);
}

// The extracted tree below `root`: every entry owned by the effective user,
// a directory, a regular file or a link that resolves inside `root`.
std::expected<void, std::string> check_extracted_tree(const fs::path& root) {
  const uid_t uid = ::geteuid();
  std::error_code ec;
  std::vector<fs::path> entries{root};
  // The iterator does not descend into linked directories, so a link is listed as an entry and
  // judged below. An error ends the loop as well, which is why `ec` is tested after it.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected("could not inspect the extracted AppImage toolkit: " + ec.message());
  for (const fs::path& entry : entries) {
    const fs::path relative = entry.lexically_relative(root);
    const std::string name = entry.lexically_relative(root.parent_path()).string();
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      return std::unexpected("could not inspect the extracted AppImage toolkit: " + errno_text());
    }
    if (info.st_uid != uid) return refuse("an entry not owned by the installing user", name);
    if (S_ISLNK(info.st_mode)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(entry, link_ec);
      if (link_ec) return std::unexpected("could not inspect the extracted AppImage toolkit: " + link_ec.message());
      // Lexically: a link may not climb out of, or jump past, the tree.
      const fs::path resolved = (relative.parent_path() / target).lexically_normal();
      // "usr/.." normalises to "." (the root itself), which stays inside.
      if (target.is_absolute() || resolved.empty() || *resolved.begin() == "..") {
        return refuse("a symbolic link that leaves its extraction directory", name);
      }
    } else if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
      return refuse("an entry that is not a directory, regular file or link", name);
    }
  }
  return {};
}

}  // namespace

std::expected<AppImageSquashfs, std::string> locate_appimage_squashfs(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text());
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  std::array<unsigned char, 64> header{};
  if (!read_exactly_at(fd.get(), 0, header.data(), 16) || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' ||
      header[3] != 'F') {
    return std::unexpected(std::string("the AppImage is not an ELF executable"));
  }
  const unsigned char elf_class = header[4];
  const unsigned char data = header[5];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return inconsistent();
  const ElfLayout& L = elf_class == 1 ? kElf32 : kElf64;
  const ElfReader elf{.big_endian = data == 2};
  if (!read_exactly_at(fd.get(), 0, header.data(), L.header_bytes)) return inconsistent();

  const std::uint64_t phoff = elf.get(&header[L.phoff], L.word);
  const std::uint64_t shoff = elf.get(&header[L.shoff], L.word);
  const std::uint64_t phentsize = elf.get(&header[L.phentsize], 2);
  std::uint64_t phnum = elf.get(&header[L.phnum], 2);
  const std::uint64_t shentsize = elf.get(&header[L.shentsize], 2);
  std::uint64_t shnum = elf.get(&header[L.shnum], 2);

  // Grows to the furthest byte seen so far and never shrinks. A section table of 10 entries of 64
  // bytes at offset 1000, for example, moves it to 1640 unless something already lies beyond.
  std::uint64_t end = L.header_bytes;
  std::vector<unsigned char> entry;
  // Section 0 carries the real counts when they do not fit the header.
  if (shoff != 0 && (shnum == 0 || phnum == kExtendedCount)) {
    // This has to come before the table loops, which need the real counts. The minimum entry size
    // keeps the field offsets used below inside `entry`.
    if (shentsize < L.sh_min || !end_within(shoff, shentsize, file_size)) return inconsistent();
    entry.resize(shentsize);
    if (!read_exactly_at(fd.get(), shoff, entry.data(), entry.size())) return inconsistent();
    if (shnum == 0) shnum = elf.get(&entry[L.sh_size], L.word);
    if (phnum == kExtendedCount) phnum = elf.get(&entry[L.sh_info], 4);
  }
  if (phnum != 0) {
    // The minimum size rules out a division by zero, and the division caps the count so that
    // `phnum * phentsize` cannot overflow and the loop is bounded by the file's size.
    if (phentsize < L.ph_min || phnum > file_size / phentsize) return inconsistent();
    const auto table_end = end_within(phoff, phnum * phentsize, file_size);
    if (!table_end) return inconsistent();
    end = std::max(end, *table_end);
    entry.resize(phentsize);
    for (std::uint64_t i = 0; i < phnum; ++i) {
      if (!read_exactly_at(fd.get(), phoff + i * phentsize, entry.data(), entry.size())) return inconsistent();
      const auto extent =
          end_within(elf.get(&entry[L.ph_offset], L.word), elf.get(&entry[L.ph_filesz], L.word), file_size);
      if (!extent) return inconsistent();
      end = std::max(end, *extent);
    }
  }
  if (shoff != 0 && shnum != 0) {
    if (shentsize < L.sh_min || shnum > file_size / shentsize) return inconsistent();
    const auto table_end = end_within(shoff, shnum * shentsize, file_size);
    if (!table_end) return inconsistent();
    end = std::max(end, *table_end);
    entry.resize(shentsize);
    for (std::uint64_t i = 0; i < shnum; ++i) {
      if (!read_exactly_at(fd.get(), shoff + i * shentsize, entry.data(), entry.size())) return inconsistent();
      // Such a section, .bss for example, has a size but no bytes in the file; counting it could
      // push `end` too far or get a sound file refused.
      if (elf.get(&entry[L.sh_type], 4) == kSectionNoBits) continue;
      const auto extent =
          end_within(elf.get(&entry[L.sh_offset], L.word), elf.get(&entry[L.sh_size], L.word), file_size);
      if (!extent) return inconsistent();
      end = std::max(end, *extent);
    }
  }

  std::array<unsigned char, kSquashfsSuperblockBytes> superblock{};
  if (!end_within(end, kSquashfsSuperblockBytes, file_size) ||
      !read_exactly_at(fd.get(), end, superblock.data(), superblock.size()) ||
      !std::equal(kSquashfsMagic.begin(), kSquashfsMagic.end(), superblock.begin())) {
    return std::unexpected(std::string("the AppImage carries no squashfs image after its ELF runtime"));
  }
  // The superblock is always little-endian; `bytes_used` sits at byte 40.
  const std::uint64_t image_bytes = ElfReader{.big_endian = false}.get(&superblock[40], 8);
  // Bytes after the image are accepted; what is refused is an image that claims less than its own
  // superblock or more than the file holds.
  if (image_bytes < kSquashfsSuperblockBytes || !end_within(end, image_bytes, file_size)) {
    return std::unexpected(std::string("the AppImage's squashfs image is truncated"));
  }
  return AppImageSquashfs{.offset = end, .image_bytes = image_bytes};
}

std::expected<std::string, std::string> extract_appimage_toolkit(const std::string& appimage, const std::string& work) {
  struct stat info {};
  if (::stat(appimage.c_str(), &info) != 0) return std::unexpected("could not inspect the AppImage: " + errno_text());
  // The file becomes the installed tray program, which is run later.
  if (::chmod(appimage.c_str(), 0755) != 0) {
    return std::unexpected("could not prepare the AppImage payload: " + errno_text());
  }
  const fs::path staging_root = fs::path(work) / "appimage-cli";
  std::error_code ec;
  // A durable work directory may hold an earlier attempt; remove_all does
  // not follow links.
  fs::remove_all(staging_root, ec);
  // One `ec` serves both calls: the directory is created only if the removal succeeded, and the
  // test below reports whichever failed.
  if (!ec) fs::create_directories(staging_root, ec);
  if (ec) return std::unexpected("could not create the AppImage toolkit staging root: " + ec.message());

  const auto image = locate_appimage_squashfs(appimage);
  if (!image) return std::unexpected("could not extract the matching toolkit: " + image.error());

  const fs::path root = staging_root / "squashfs-root";
  ProcessSpec spec;
  spec.program = "unsquashfs";
  // The two paths at the end limit the extraction to the toolkit and the icons, and -no-wildcards
  // has them taken literally. The offset makes unsquashfs skip the ELF runtime.
  spec.args = {"-no-xattrs",
               "-no-progress",
               "-quiet",
               "-processors",
               "1",
               "-no-wildcards",
               "-offset",
               std::to_string(image->offset),
               "-dest",
               root.string(),
               appimage,
               std::string(kToolkitInImage),
               std::string(kIconsInImage)};
  spec.timeout = std::chrono::minutes(5);
  const auto result = run_process(spec);
  if (!result) {
    return std::unexpected(std::string(
        "could not extract the matching toolkit: unsquashfs could not be started (install squashfs-tools)"));
  }
  const std::string missing = "the AppImage does not contain an executable matching toolkit payload";
  if (!result->success() || !fs::is_directory(fs::symlink_status(root))) return std::unexpected(missing);
  if (auto checked = check_extracted_tree(root); !checked) return std::unexpected(checked.error());
  const fs::path toolkit = root / kToolkitInImage;
  struct stat toolkit_info {};
  // Runs after the tree check; lstat makes sure that the toolkit is a file of its own and not a
  // link, even one that stays inside the tree.
  if (::lstat(toolkit.c_str(), &toolkit_info) != 0 || !S_ISREG(toolkit_info.st_mode) ||
      ::access(toolkit.c_str(), X_OK) != 0) {
    return std::unexpected(missing);
  }
  return toolkit.string();
}

std::vector<std::string> extracted_appimage_icons(const std::string& root) {
  std::vector<std::string> icons;
  const fs::path hicolor = fs::path(root) / "usr/share/icons/hicolor";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(hicolor, ec))) return icons;
  for (const auto& size : fs::directory_iterator(hicolor, ec)) {
    const std::string relative =
        "usr/share/icons/hicolor/" + size.path().filename().string() + "/apps/quillmesh-tray.png";
    struct stat st {};
    const std::string path = (fs::path(root) / relative).string();
    // The directory names are taken as found, so an entry without this icon drops out at lstat and
    // an unsupported path at the last test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_supported_icon_path(relative)) continue;
    icons.push_back(relative);
  }
  // Directory iteration has no fixed order; sorting makes the result independent of it.
  std::sort(icons.begin(), icons.end());
  return icons;
}

}  // namespace qm
