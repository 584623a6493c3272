// Reading a directory one entry at a time, and the bottom-up directory walk
// that lets a caller remove emptied directories deepest first.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {

// Entries of one directory, read one at a time; "." and ".." are skipped.
class DirectoryListing {
 public:
  explicit DirectoryListing(std::string dir);
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();
  // False when the directory could not be opened.
  [[nodiscard]] bool is_open() const { return m_dir != nullptr; }
  [[nodiscard]] const std::string& dir() const { return m_path; }
  // The next entry's name, or nothing at the end (or on a read error).
  [[nodiscard]] std::optional<std::string> next_name();

 private:
  std::string m_path;
  DIR* m_dir = nullptr;
};

// Appends every directory below `dir` (not entering links), each after the
// ones beneath it, and `dir` itself last, even when it cannot be listed.
void collect_directories_bottom_up(const std::string& dir, std::vector<std::string>& out);

}  // namespace qm
