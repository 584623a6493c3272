/*
 * Works out which uninstall steps take the command off PATH, first for the link and then for each
 * shell profile. Each step carries the link target or file content seen while planning, next to
 * the path it applies to. What cannot be shown to be the installer's gets a sentence in `kept`
 * instead of a step. `strip_path_blocks` does the text work and refuses a whole profile as soon as
 * one marker lacks its expected export line.
 */
#include "core/uninstall/path_exposure_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::string_view line_text(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
  return piece;
}

// Each piece keeps its line end, so joining the pieces gives the text back byte for byte;
// `line_text` removes the end for comparisons only.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return pieces;
}

bool components_less(const std::string& a, const std::string& b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

void plan_command_link(const InstallationRecord& record, std::vector<UninstallStep>& steps,
                       std::vector<std::string>& kept) {
  const std::string dir = user_local_bin_dir();
  const std::string link = local_bin_cli_link();
  std::string stored(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), stored.data(), stored.size());
  // readlink fails both when nothing is there and when the entry is not a link. The stat tells
  // them apart: an existing file or folder is kept and named, a missing one needs no word.
  if (n < 0) {
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0) kept.push_back("kept ambiguous PATH entry " + lossy_utf8(link));
    return;
  }
  stored.resize(static_cast<std::size_t>(n));
  const std::string target = stored.starts_with('/') ? stored : join_path(dir, stored);
  // Any one of three tests proves ownership: the target equals the recorded executable as written,
  // both resolve to the same file, or the target lies under the "devkit" folder of the state
  // directory. The step gets `stored`, the link's raw text, not the joined path used for these
  // tests.
  bool owned = same_path_lexically(target, record.executable_path);
  if (!owned) {
    auto a = resolve_fully(target);
    auto b = resolve_fully(record.executable_path);
    owned = a && b && same_path_lexically(*a, *b);
  }
  if (!owned) owned = path_lies_under(target, join_path(state_dir_or_dot(), "devkit"));
  if (owned) {
    steps.emplace_back(RemoveLinkStep{link, stored, "owned toolkit PATH link"});
  } else {
    kept.push_back("kept unowned PATH entry " + lossy_utf8(link));
  }
}

}  // namespace

std::optional<std::string> strip_path_blocks(std::string_view text, std::string_view export_line, bool& dropped) {
  dropped = false;
  const auto pieces = pieces_of(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view line = line_text(pieces[i]);
    if (line != kPathBlockMarker && line != kLegacyPathBlockMarker) {
      out += pieces[i];
      continue;
    }
    // A marker on the last line, or one followed by an edited export line, gives up on the whole
    // text, even if an earlier block was already dropped.
    if (i + 1 >= pieces.size() || line_text(pieces[i + 1]) != export_line) return std::nullopt;
    dropped = true;
    ++i;
    // The empty line the installer put in front of the block.
    if (out.ends_with("\r\n\r\n")) {
      // Only one line end is taken, so the line before the block keeps its own: "a\r\n\r\n"
      // becomes "a\r\n", and below "a\n\n" becomes "a\n".
      out.resize(out.size() - 2);
    } else if (out.ends_with("\n\n")) {
      out.pop_back();
    }
  }
  return out;
}

std::expected<void, std::string> remove_path_exposure(const InstallationRecord& record,
                                                      std::vector<UninstallStep>& steps,
                                                      std::vector<std::string>& kept) {
  plan_command_link(record, steps, kept);

  const std::string home = home_dir();
  std::vector<std::string> candidates = record.path_profiles;
  candidates.push_back(join_path(home, ".zshrc"));
  candidates.push_back(join_path(home, ".bashrc"));
  // `std::unique` compares neighbours only, so equal paths must be sorted next to each other
  // first. The sort is stable, which leaves a recorded profile ahead of an equal default one, and
  // the first is the one that stays.
  std::stable_sort(candidates.begin(), candidates.end(), components_less);
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const std::string& a, const std::string& b) { return same_path_lexically(a, b); }),
                   candidates.end());

  const std::string export_line = path_block_export_line(user_local_bin_dir());
  for (const auto& candidate : candidates) {
    auto target = resolve_edit_target(candidate);
    if (!target) {
      // Steps and sentences appended before this point stay in the caller's vectors; none of them
      // has been carried out.
      return std::unexpected("could not resolve shell profile " + lossy_utf8(candidate) + ": " +
                             target.error().to_string() + ". No files were removed");
    }
    // Different candidates can resolve to one file, for example through a link, and `steps` may
    // already hold entries from the caller. A second step for the same path would be planned from
    // the same old content, so the path is skipped.
    const bool planned = std::any_of(steps.begin(), steps.end(), [&](const UninstallStep& step) {
      return same_path_lexically(uninstall_step_path(step), *target);
    });
    if (planned) continue;
    auto bytes = read_file(*target);
    // A profile that is missing or cannot be read is passed over without a sentence in `kept`.
    if (!bytes) continue;
    if (!json::is_valid_utf8(*bytes)) {
      kept.push_back("kept changed Quillmesh PATH block in " + lossy_utf8(*target));
      continue;
    }
    bool dropped = false;
    auto stripped = strip_path_blocks(*bytes, export_line, dropped);
    if (!stripped) {
      kept.push_back("kept changed Quillmesh PATH block in " + lossy_utf8(*target));
      continue;
    }
    if (dropped && stripped->empty()) {
      // Nothing but the block: the file was made for it (an empty or missing
      // profile gets the block alone), so it goes with it.
      steps.emplace_back(RemoveFileStep{*target, *bytes, "owned toolkit PATH profile"});
    } else if (dropped && *stripped != *bytes) {
      steps.emplace_back(UpdateFileStep{*target, *bytes, *stripped, "owned toolkit PATH profile entry"});
    }
  }
  return {};
}

}  // namespace qm
