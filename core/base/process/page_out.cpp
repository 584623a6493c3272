#include "core/base/process/page_out.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace qm {

namespace {

// One mapping as its header line in /proc/self/smaps tells it:
// "start-end perms offset dev inode   path".
struct FileMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool private_mapping = false;
  bool changed = false;  // holds pages copied on write (relocated data, patched code)
};

// The read-only file mapping the header `line` names, when `wanted` takes its path.
std::optional<FileMapping> wanted_mapping(const std::string& line,
                                          const std::function<bool(std::string_view path)>& wanted) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  const auto slash = line.find('/');
  if (dash == std::string::npos || space == std::string::npos || slash == std::string::npos || space < dash ||
      slash < space || line.size() < space + 5) {
    return std::nullopt;
  }
  const std::string_view permissions(line.data() + space + 1, 4);
  if (permissions[0] != 'r' || permissions[1] == 'w') return std::nullopt;
  FileMapping mapping;
  const char* text = line.data();
  if (std::from_chars(text, text + dash, mapping.start, 16).ec != std::errc() ||
      std::from_chars(text + dash + 1, text + space, mapping.end, 16).ec != std::errc() ||
      mapping.end <= mapping.start || !wanted(std::string_view(line).substr(slash))) {
    return std::nullopt;
  }
  mapping.private_mapping = permissions[3] == 'p';
  return mapping;
}

void advise(const FileMapping& mapping, std::size_t& advised) {
  // A private mapping none of whose pages was copied on write holds the
  // file's bytes alone: its pages are dropped and read again on the next use,
  // which also works for files this user may not write (page-out skips
  // those) and for pages another process still maps. Dropping pages copied
  // on write would lose what was written into them: such a mapping is only
  // offered for page-out, which keeps their content.
  const int advice = mapping.private_mapping && !mapping.changed ? MADV_DONTNEED : MADV_PAGEOUT;
  if (::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, advice) == 0) ++advised;
}

}  // namespace

std::size_t page_out_file_mappings(const std::function<bool(std::string_view path)>& wanted) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::size_t advised = 0;
  std::optional<FileMapping> current;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    const bool field = colon != std::string::npos && (space == std::string::npos || colon < space);
    if (!field) {
      if (current) advise(*current, advised);
      current = wanted_mapping(line, wanted);
    } else if (current && line.starts_with("Anonymous:")) {
      std::uint64_t kib = 0;
      const auto digits = line.find_first_of("0123456789");
      if (digits != std::string::npos) (void)std::from_chars(line.data() + digits, line.data() + line.size(), kib);
      current->changed = kib > 0;
    }
  }
  if (current) advise(*current, advised);
  return advised;
}

}  // namespace qm
