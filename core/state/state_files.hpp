// The shared toolbox for small JSON record files in the state directory:
// read an object, write one atomically in the record layout, read single
// values, edit single keys of the connection manifest, and the home and state
// directories with their fallbacks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qm {

// The size cap of a record read by `read_json_object`.
inline constexpr std::size_t kStateRecordMaxBytes = std::size_t{16} << 20;

// The JSON object in `path`; absent when the file cannot be read (also when
// it is not a regular file or is larger than `kStateRecordMaxBytes`), does
// not parse, or holds another kind of value.
[[nodiscard]] std::optional<json::Object> read_json_object(const std::string& path);

// Writes `object` in the record layout by `write_file_atomic`, creating
// missing parent directories first and writing through a symbolic link to
// its file. Text that is not UTF-8 fails with EILSEQ and nothing is written.
[[nodiscard]] IoResult<void> write_json_atomic(const std::string& path, const json::Object& object);

// Why the record at `path` cannot be used when it is there: "cannot be read
// (<reason>)" or "is damaged (not a JSON object)"; nothing for a missing
// file or one that holds a JSON object.
[[nodiscard]] std::optional<std::string> damaged_record_reason(const std::string& path);

// A state record that is there but unusable: what is wrong, naming the
// file, and the command that puts it right; `text()` joins them.
struct DamagedRecord {
  std::string problem;
  std::string remedy;
  [[nodiscard]] std::string text() const { return problem + "; " + remedy; }
};

// The record at `path`, called `what` ("the session file"), when it is there
// but unusable, with `remedy`.
[[nodiscard]] std::optional<DamagedRecord> damaged_record(const std::string& path, std::string_view what,
                                                          std::string_view remedy);

// The connection manifest, when it is there but unusable.
[[nodiscard]] std::optional<DamagedRecord> damaged_connection_manifest();

// The manifest of environment `name` (envs/<name>/manifest.json), when it is
// there but unusable, with the sign-in that writes it again to its own server.
[[nodiscard]] std::optional<DamagedRecord> damaged_environment_manifest(std::string_view name);

// The string value of `key` in the object at `path`; the empty text otherwise.
[[nodiscard]] std::string read_json_string(const std::string& path, std::string_view key);

// The "expires_at" of the object at `path`, from a number or a numeric string.
[[nodiscard]] std::optional<double> read_expires_at(const std::string& path);

// The state directory, or "." when none resolves.
[[nodiscard]] std::string state_dir_or_dot();

// `state_dir_or_dot()` joined with manifest.json.
[[nodiscard]] std::string connection_manifest_path();

// Sets `key` of the connection manifest to the string `value`, keeping the
// key's position; fails with "manifest not found" when there is no manifest.
[[nodiscard]] IoResult<void> set_manifest_field(std::string_view key, std::string_view value);

// Removes `key` from the connection manifest; a missing manifest or key is success.
[[nodiscard]] IoResult<void> remove_manifest_field(std::string_view key);

// HOME when set and not blank (used untrimmed), else the account home, else ".".
[[nodiscard]] std::string home_dir();

}  // namespace qm
