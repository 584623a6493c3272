// The record of the folders that client setup created for the coding tools'
// files. A commit that has to make a folder for a guidance file, a skill or
// an entry (because none existed) lists it here, so that uninstall can tell
// the folders that are ours from those that were there before, and take an
// emptied one of ours away again. Only folders strictly inside the home
// directory and at or inside one of the tools' own folders are recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// The file name of the record in the state directory.
inline constexpr std::string_view kCreatedFolderRecordName = "client-folders.json";

// The record: absolute folder paths, sorted, each once.
struct CreatedFolderRecord {
  std::uint32_t schema = 1;
  std::vector<std::string> folders;

  static const record::Table<CreatedFolderRecord>& table();
  friend bool operator==(const CreatedFolderRecord&, const CreatedFolderRecord&) = default;
};

// `client-folders.json` in the state directory.
[[nodiscard]] std::string created_folder_record_path();

// Gives the folders of the coding tools under which a created folder may be
// recorded; asked afresh for each commit that created folders.
using ClientFolderRootsSource = std::vector<std::string> (*)();

// Sets where the commits take the tools' folders from. Until it is set (and
// with null) no created folder is recorded. Set once at program start.
void set_client_folder_roots_source(ClientFolderRootsSource source);

// Whether `folder` lies strictly inside `home`; lexical, and a path with a
// ".." component never does.
[[nodiscard]] bool folder_inside_home(std::string_view folder, std::string_view home);

// Whether `folder` may be recorded: an absolute, UTF-8 path strictly inside
// `home` that is one of `roots` or lies inside one, counting only the roots
// that are themselves strictly inside `home`.
[[nodiscard]] bool folder_is_recordable(std::string_view folder, std::string_view home,
                                        std::span<const std::string> roots);

// Adds the recordable ones of `created` (folders a commit made, outermost
// first) to the record at `record_path` under the lock of its directory (no
// lock file). Nothing is written when none is recordable.
[[nodiscard]] IoResult<void> record_created_folders(const std::string& record_path,
                                                    std::span<const std::string> created, std::string_view home,
                                                    std::span<const std::string> roots);

// As above for the record in the state directory, the home directory and the
// roots from the source set by `set_client_folder_roots_source`; nothing
// without one.
[[nodiscard]] IoResult<void> record_created_folders(std::span<const std::string> created);

// Creates `dir` and its missing ancestors (mode 0777 before the umask) as
// `create_directories` does; with `made`, appends the folders it made itself
// (not one that appeared meanwhile), outermost first.
[[nodiscard]] IoResult<void> create_directories_noting(const std::string& dir, std::vector<std::string>* made);

// Creates `dir` and its missing ancestors (mode 0777 before the umask) as
// `create_directories` does, and records the folders it made itself (a
// folder that appeared meanwhile is not its own). A failure to record does
// not fail the creation.
[[nodiscard]] IoResult<void> create_directories_recorded(const std::string& dir);

// The folders of the record at `record_path`; empty when there is none. An
// unreadable or invalid record is an error text naming the file.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_created_folders(const std::string& record_path);

// Drops the folders that are no longer directories from the record at
// `record_path`, and removes the record when none is left. A missing record
// stays missing.
[[nodiscard]] IoResult<void> forget_removed_folders(const std::string& record_path);

}  // namespace qm
