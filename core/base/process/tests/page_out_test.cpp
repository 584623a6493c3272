#include "core/base/process/page_out.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/sandbox.hpp"

namespace {

constexpr std::size_t kPages = 4;

struct MappingCase {
  const char* name;
  bool written;    // a private write into every page before the final protection
  int protection;  // the mapping's protection when its pages are given back
  bool offered;    // read-only: its path reaches the predicate and it is advised
  bool dropped;    // holds only the file's bytes: none of its pages stays resident
};

// The resident size in kB of the mapping that starts at `where`, from /proc/self/smaps.
long resident_kib(const void* where) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool current = false;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    if (colon == std::string::npos || space < colon) {
      current = std::stoul(line.substr(0, line.find('-')), nullptr, 16) == reinterpret_cast<std::uintptr_t>(where);
    } else if (current && line.starts_with("Rss:")) {
      return std::stol(line.substr(colon + 1));
    }
  }
  return -1;
}

class PageOutTest : public qm::testing::SandboxTest {};

TEST_F(PageOutTest, ReadOnlyFileMappingsAreGivenBackAndKeepTheirBytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const MappingCase cases[] = {
      {"data", false, PROT_READ, true, true},
      {"data-written", true, PROT_READ, true, false},
      {"writable", true, PROT_READ | PROT_WRITE, false, false},
      {"code", false, PROT_READ | PROT_EXEC, true, true},
      // Code patched in place (text relocations) must not lose its patch.
      {"code-written", true, PROT_READ | PROT_EXEC, true, false},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(kPages * page, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / page) % 26);
    const std::string path = sandbox.write(std::string(c.name) + ".bin", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* where = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(where, MAP_FAILED);
    auto* bytes = static_cast<char*>(where);
    std::string expected = content;
    if (c.written) {
      for (std::size_t p = 0; p < kPages; ++p) bytes[p * page] = expected[p * page] = '#';
    }
    if (::mprotect(where, content.size(), c.protection) != 0) {
      ::munmap(where, content.size());
      // Only a file system mounted noexec refuses, and only code.
      ASSERT_NE(c.protection & PROT_EXEC, 0);
      GTEST_SKIP() << "the sandbox's file system refuses to map code";
    }
    // Touched, so its pages are resident.
    ASSERT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0);

    bool seen = false;
    const std::size_t advised = qm::page_out_file_mappings([&](std::string_view mapped) {
      if (mapped != path) return false;
      seen = true;
      return true;
    });
    EXPECT_EQ(seen, c.offered);
    EXPECT_EQ(advised, c.offered ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(resident_kib(where), 0);
    }
    EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0) << "the mapping lost its bytes";
    ::munmap(where, content.size());
  }
}

TEST_F(PageOutTest, NothingIsAdvisedWhenNoPathIsWanted) {
  bool asked = false;
  EXPECT_EQ(qm::page_out_file_mappings([&](std::string_view mapped) {
              asked = asked || mapped.starts_with('/');
              return false;
            }),
            0u);
  // The test program's own code is a file mapping the predicate is asked about.
  EXPECT_TRUE(asked);
}

}  // namespace
