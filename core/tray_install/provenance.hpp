// The tray install provenance record: which tray release a managed install
// placed where. A small line codec of its own (values are never escaped), so
// values that the codec cannot carry are refused before an install writes one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The record; an empty text means that the value is absent or does not apply.
struct TrayProvenance {
  std::string version;
  std::string os;
  std::string arch;
  std::string format;
  std::string asset_kind;
  std::string asset;
  std::string sha256;
  std::string tag;
  std::string root;
  std::string files;  // ";"-separated names under `root`, the executable first
  std::string desktop_entry;
  std::string app_bundle;
  std::string executable;
  std::string icons;        // ";"-separated icon paths
  std::string owned_files;  // ";"-separated paths the install owns
  // ";"-separated paths that did not exist before an install made them: its
  // folders and the desktop database files its registration wrote. Empty in
  // records of older installs, which then claim nothing beyond their files.
  std::string created;
  std::string build_sha;
  std::string release_date;
  std::string channel;
  std::string packaging_formats;
  std::string installed_at;
  friend bool operator==(const TrayProvenance&, const TrayProvenance&) = default;
};

// What `build_tray_provenance` takes; `asset_kind`, `format`, `executable` and
// `owned_files` are inferred when empty.
struct TrayProvenanceInput {
  std::string version;
  std::string os;
  std::string arch;
  std::string asset;
  std::string sha256;
  std::string tag;
  std::string root;
  std::string files;
  std::string desktop_entry;
  std::string app_bundle;
  std::string asset_kind;
  std::string format;
  std::string executable;
  std::string icons;
  std::string owned_files;
  std::string created;
  std::string build_sha;
  std::string release_date;
  std::string channel;
  std::string packaging_formats;
  std::string installed_at;
};

// The record for `input`, with the empty inferable fields filled in.
[[nodiscard]] TrayProvenance build_tray_provenance(const TrayProvenanceInput& input);

// The text form: "{", "schema": 2, one line per field (and `selected_asset`
// after `asset`), "}", each line ending in "\n"; values inserted unescaped.
[[nodiscard]] std::string render_tray_provenance(const TrayProvenance& record);

// Every field read with `tray_provenance_field`; never fails.
[[nodiscard]] TrayProvenance parse_tray_provenance(std::string_view text);

// The value of `key` in a small record of this shape: on the first line where
// the quoted key is followed (after blanks) by ":", the text between the next
// two double quotes; empty when not found.
[[nodiscard]] std::string tray_provenance_field(std::string_view text, std::string_view key);

// The effective format: `format`, else inferred from `asset_kind` or `asset`.
[[nodiscard]] std::string tray_provenance_format(const TrayProvenance& record);

// The effective executable: `root`/first of `files` for the Linux formats,
// else the recorded `executable`.
[[nodiscard]] std::string tray_provenance_executable(const TrayProvenance& record);

// The paths the record owns: each of `files` under `root`, the desktop entry,
// then each icon.
[[nodiscard]] std::vector<std::string> provenance_owned_paths(const TrayProvenance& record);

// The first value of `record` that would not read back as written (a double
// quote, a backslash or a control character anywhere, or a ";" inside one
// element of a list field), as a whole-sentence refusal; none when all fit.
[[nodiscard]] std::optional<std::string> find_unstorable_provenance_value(const TrayProvenance& record);

// Refusal text for a single path that becomes part of a ";"-separated list
// field; none when the path can be stored.
[[nodiscard]] std::optional<std::string> find_unstorable_list_element(std::string_view field, std::string_view element);

// The non-empty ";"-separated entries of `list`, in order.
[[nodiscard]] std::vector<std::string> split_provenance_list(std::string_view list);

}  // namespace qm
