// The record of the modes that the coding tools' files had before a write
// with a secret of ours made them private (0600). Once a later write leaves
// no such secret in a file, the file gets its own mode back (a read-only
// file is read-only again), and the record forgets it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// The file name of the record in the state directory.
inline constexpr std::string_view kKeptFileModeRecordName = "client-file-modes.json";

// The record: each file's path and its mode as four octal digits ("0444").
struct KeptFileModeRecord {
  std::uint32_t schema = 1;
  std::map<std::string, std::string> modes;

  static const record::Table<KeptFileModeRecord>& table();
  friend bool operator==(const KeptFileModeRecord&, const KeptFileModeRecord&) = default;
};

// `client-file-modes.json` in the state directory; empty when none resolves.
[[nodiscard]] std::string kept_file_mode_record_path();

// Whether `text` may hold a credential of ours: an HTTP Authorization header
// (any case) or the key of the bearer in Hermes's `.env`.
[[nodiscard]] bool may_hold_a_credential(std::string_view text);

// The mode kept for `path` in the record at `record_path`; absent when none
// is kept or the record cannot be read.
[[nodiscard]] std::optional<mode_t> kept_file_mode(const std::string& record_path, const std::string& path);

// Keeps `mode` for `path` in the record at `record_path`, unless a mode is
// kept for it already (the first one is the user's).
[[nodiscard]] IoResult<void> keep_file_mode(const std::string& record_path, const std::string& path, mode_t mode);

// Forgets the mode kept for `path`; the record goes when none is left.
[[nodiscard]] IoResult<void> forget_file_mode(const std::string& record_path, const std::string& path);

// The record at `record_path` as read once; empty when there is none or it
// cannot be read (then no mode is given back).
[[nodiscard]] KeptFileModeRecord load_kept_file_modes(const std::string& record_path);

// The mode `record` keeps for `path`, when it keeps a valid one.
[[nodiscard]] std::optional<mode_t> kept_mode_in(const KeptFileModeRecord& record, const std::string& path);

// Keeps every mode of `kept` in `record` (unless one is kept for its path
// already) and forgets every path of `forgotten`; whether anything changed.
bool apply_kept_file_mode_changes(KeptFileModeRecord& record, std::span<const std::pair<std::string, mode_t>> kept,
                                  std::span<const std::string> forgotten);

// Writes `record` at `record_path` in one write, or removes the file when
// it keeps no mode.
[[nodiscard]] IoResult<void> save_kept_file_modes(const std::string& record_path, const KeptFileModeRecord& record);

// The record that `text` holds; an empty one when it holds none of this schema.
[[nodiscard]] KeptFileModeRecord kept_file_modes_from_text(std::string_view text);

// Puts the entries of `paths` in the record at `record_path` back to what
// `before` keeps for them (a mode, or none), leaving every other entry as it
// is, in one write (the record goes when none is left): the undo of one
// change's part of the record, which is the same however often it runs.
[[nodiscard]] IoResult<void> restore_kept_file_modes_of(const std::string& record_path,
                                                        const KeptFileModeRecord& before,
                                                        std::span<const std::string> paths);

// Keeps every mode of `kept` (unless one is kept for its path already) and
// forgets every path of `forgotten`, in one write of the record (which goes
// when none is left), so that the record is either as it was or as it will
// be. Nothing is written when nothing changes.
[[nodiscard]] IoResult<void> change_kept_file_modes(const std::string& record_path,
                                                    std::span<const std::pair<std::string, mode_t>> kept,
                                                    std::span<const std::string> forgotten);

}  // namespace qm
