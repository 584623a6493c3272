// Directory listings.
#include "core/base/fs/directory_listing.hpp"

#include <sys/stat.h>

#include <string_view>

namespace qm {

// m_path is declared before m_dir and so is set first; opendir must read the member because `dir`
// has been moved from by then.
DirectoryListing::DirectoryListing(std::string dir) : m_path(std::move(dir)), m_dir(::opendir(m_path.c_str())) {}

DirectoryListing::~DirectoryListing() {
  if (m_dir) ::closedir(m_dir);
}

std::optional<std::string> DirectoryListing::next_name() {
  if (!m_dir) return std::nullopt;
  while (const dirent* entry = ::readdir(m_dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied because the entry's storage may be overwritten by the next readdir or freed by
    // closedir.
    return std::string(name);
  }
  return std::nullopt;
}

// Appends in post-order: for a holding a/b holding a/b/c, `out` gains a/b/c, a/b, a.
void collect_directories_bottom_up(const std::string& dir, std::vector<std::string>& out) {
  {
    // Stays open while subdirectories are walked, so each level of depth holds one descriptor.
    DirectoryListing listing(dir);
    while (auto name = listing.next_name()) {
      const std::string path = dir + "/" + *name;
      struct stat followed {};
      if (::stat(path.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) continue;
      struct stat own {};
      // Links to directories are never entered; a failing second look still recurses.
      if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) continue;
      collect_directories_bottom_up(path, out);
    }
  }
  out.push_back(dir);
}

}  // namespace qm
