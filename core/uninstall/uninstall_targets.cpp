/*
 * Turns paths the program owns into uninstall steps without removing anything itself. Each planner
 * inspects a path without following links, takes a snapshot (file bytes, link target or tree
 * digest) and appends a step to the caller's `targets`, so that applying the step can detect a
 * later change. A doubtful item in the dedicated and previous-owner planners becomes a sentence in
 * `kept`, while an error ends the plan. The skill planner also reads `targets` to skip files
 * already covered, so it has to run after the planners whose steps it should respect.
 */
#include "core/uninstall/uninstall_targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/skills/skill_content.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::string errno_text(int code) { return std::strerror(code); }
// A zero code means there is no errno to translate, so the error's own message is used.
std::string io_text(const IoError& error) { return error.code != 0 ? errno_text(error.code) : error.message; }

std::expected<std::string, std::string> read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  // readlink writes no terminating NUL and returns the length, so the buffer is cut to exactly
  // that many bytes.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// With only a-z, 0-9 and '-' allowed, a slug holds no dot or slash: it cannot name another
// directory, and the first dot of a record name is sure to end it.
bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_client(std::string_view client) {
  static constexpr std::string_view kClients[] = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  return std::find(std::begin(kClients), std::end(kClients), client) != std::end(kClients);
}

// A missing member and one that is not a string both read as empty, which the callers' comparisons
// then reject.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// lstat makes a link to a directory answer false, so only a real folder gets a removal step.
bool is_directory_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Plans one provenance record; the error ends the whole plan.
std::expected<void, std::string> plan_one_record(const std::string& record_path, std::string_view slug,
                                                 std::string_view client, std::vector<UninstallStep>& targets,
                                                 const ConfigPlan& client_changes) {
  const std::string invalid = "managed skill provenance is invalid: " + lossy_utf8(record_path);
  if (!valid_slug(slug) || !valid_client(client)) return std::unexpected(invalid);
  struct stat st {};
  // A record that is itself a symbolic link is refused, because lstat reports the link and not the
  // file it leads to.
  if (::lstat(record_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(invalid);
  auto text = read_file(record_path, 1 << 20);
  if (!text) return std::unexpected(invalid);
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::unexpected(invalid);

  const auto skill_dir = skills::client_skill_dir(client, slug);
  if (!skill_dir) return std::unexpected("unsupported managed skill client: " + std::string(client));
  const std::string root = text_member(*value, "root");
  const std::string files = text_member(*value, "files");
  // The record has to repeat the slug and client of its file name and name exactly that client's
  // skill folder. Both values were checked as non-empty above, so a missing member cannot match by
  // accident.
  if (text_member(*value, "slug") != slug || text_member(*value, "client") != client ||
      !same_path_lexically(root, *skill_dir) || files.empty()) {
    return std::unexpected("managed skill provenance does not match its owned target: " + lossy_utf8(record_path));
  }

  std::string_view rest = files;
  // Walks a list separated by semicolons; "a.md;;b/c.md;" gives two files, as empty pieces are
  // skipped. Without a further semicolon, `substr` with npos takes the remainder and the loop ends
  // after it.
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    if (!piece.empty()) {
      // Checked before the join, since the joined path becomes a removal target and must stay
      // below `root`.
      if (!skills::is_safe_relative_path(piece)) {
        return std::unexpected("managed skill provenance names an unsafe path: " + lossy_utf8(record_path));
      }
      const std::string file = join_path(root, piece);
      // A client change covers a file only by an equal path string, whereas a planned step covers
      // what lies under its path, such as a file in a tree that is removed whole. A covered file
      // gets no second step here.
      const bool covered = std::any_of(client_changes.changes.begin(), client_changes.changes.end(),
                                       [&](const PlannedFileChange& change) { return change.path == file; }) ||
                           std::any_of(targets.begin(), targets.end(), [&](const UninstallStep& step) {
                             return path_lies_under(file, uninstall_step_path(step));
                           });
      if (!covered) {
        struct stat fst {};
        if (::lstat(file.c_str(), &fst) != 0) {
          // A listed file that is already gone needs no step. Any other lstat failure ends the
          // plan, because the file's state is unknown.
          if (errno != ENOENT) {
            return std::unexpected("could not inspect managed skill file " + lossy_utf8(file) + ": " +
                                   errno_text(errno));
          }
        } else if (!S_ISREG(fst.st_mode)) {
          return std::unexpected("managed skill target is not a regular file: " + lossy_utf8(file));
        } else {
          auto bytes = read_file(file);
          if (!bytes) {
            return std::unexpected("could not inspect managed skill file " + lossy_utf8(file) + ": " +
                                   io_text(bytes.error()));
          }
          targets.emplace_back(RemoveFileStep{file, std::move(*bytes), "provenance-listed managed skill file"});
        }
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Follows the file steps in the list, as the folder can only become empty once they have been
  // carried out.
  if (is_directory_no_follow(root)) {
    targets.emplace_back(RemoveDirIfEmptyStep{root, "empty provenance-owned skill directory"});
  }
  auto again = read_file(record_path, 1 << 20);
  if (!again) return std::unexpected(io_text(again.error()));
  // The record's own step comes last, after the steps for everything it lists.
  targets.emplace_back(RemoveFileStep{record_path, std::move(*again), "managed skill provenance"});
  return {};
}

}  // namespace

// A path that does not resolve gives false, even when both strings are equal, so callers pair this
// with a lexical comparison.
bool both_resolve_to_same_path(const std::string& a, const std::string& b) {
  auto ra = resolve_fully(a);
  auto rb = resolve_fully(b);
  return ra && rb && same_path_lexically(*ra, *rb);
}

std::expected<void, std::string> plan_dedicated_targets(std::vector<UninstallStep>& targets,
                                                        std::vector<std::string>& kept, const std::string& path,
                                                        const std::string& what) {
  const std::string shown = lossy_utf8(path);
  // Runs before the path is touched. A tree step also needs the parent as its `root`, so a path
  // without one cannot be planned.
  if (path.empty() || !path.starts_with('/') || same_path_lexically(path, "/") || parent_path(path).empty() ||
      same_path_lexically(path, home_dir()) || same_path_lexically(path, state_dir_or_dot())) {
    return std::unexpected("refusing unsafe dedicated uninstall target " + shown);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing target adds neither a step nor a sentence; any other failure leaves it in place
    // and reports it.
    if (errno == ENOENT) return {};
    kept.push_back("kept unreadable dedicated target " + shown + ": " + errno_text(errno));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    auto digest = directory_tree_digest(path);
    // A tree that cannot be digested ends the plan, because its removal would have no snapshot to
    // compare with.
    if (!digest) return std::unexpected("could not snapshot dedicated target " + shown + ": " + digest.error());
    targets.emplace_back(RemoveTreeStep{path, parent_path(path), what, *digest});
  } else if (S_ISREG(st.st_mode)) {
    auto bytes = read_file(path);
    if (!bytes) {
      return std::unexpected("could not inspect dedicated target " + shown + ": " + io_text(bytes.error()));
    }
    targets.emplace_back(RemoveFileStep{path, std::move(*bytes), what});
  } else if (S_ISLNK(st.st_mode)) {
    auto target = read_link(path);
    if (!target) {
      kept.push_back("kept unreadable dedicated target " + shown + ": " + target.error());
    } else {
      targets.emplace_back(RemoveLinkStep{path, *target, what});
    }
  } else {
    // Sockets, FIFOs and devices end up here and stay in place.
    kept.push_back("kept unsupported dedicated target " + shown);
  }
  return {};
}

std::expected<void, std::string> plan_previous_owner_removals(const PreviousInstallation& previous,
                                                              const InstallationRecord& active,
                                                              std::vector<UninstallStep>& targets,
                                                              std::vector<std::string>& kept) {
  const std::string& e = previous.executable_path;
  const std::string& r = previous.install_root;
  const std::string& ae = active.executable_path;
  const std::string& ar = active.install_root;
  // Containment is tested both ways: with the active root at /opt/qm, a previous root of
  // /opt/qm/old or of /opt is refused. The resolved comparisons catch the same place reached
  // through links, and the last test demands that the previous executable lies in its own root.
  const bool overlaps = same_path_lexically(e, ae) || same_path_lexically(r, ar) || path_lies_under(r, ar) ||
                        path_lies_under(ar, r) || path_lies_under(e, ar) || path_lies_under(ae, r) ||
                        both_resolve_to_same_path(e, ae) || both_resolve_to_same_path(r, ar) || !path_lies_under(e, r);
  if (overlaps) return std::unexpected("the previous installation overlaps the active toolkit. No files were removed");

  if (previous.path_entry) {
    const std::string& p = *previous.path_entry;
    auto target = read_link(p);
    if (!target) {
      // `read_link` fails both for a missing entry and for one that is not a link. Only an entry
      // that exists is worth a sentence.
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) kept.push_back("kept ambiguous previous PATH entry " + lossy_utf8(p));
    } else {
      // A relative target counts from the link's own folder, not from the working directory:
      // "../lib/qm" in /usr/bin means /usr/lib/qm.
      const std::string resolved =
          target->empty() || !target->starts_with('/') ? join_path(parent_path(p), *target) : *target;
      if (same_path_lexically(resolved, e) || both_resolve_to_same_path(resolved, e)) {
        // The step stores the target as read, not `resolved`, since the later check compares it
        // with the link's raw text.
        targets.emplace_back(RemoveLinkStep{p, *target, "inactive previous-owner PATH link"});
      } else {
        kept.push_back("kept changed previous PATH entry " + lossy_utf8(p));
      }
    }
  }
  // Only the executable gets a step; other content of the previous root is not planned.
  if (auto bytes = read_file(e)) {
    targets.emplace_back(RemoveFileStep{e, std::move(*bytes), "inactive previous-owner executable"});
  }
  return {};
}

std::expected<void, std::string> plan_managed_skill_removals(std::vector<UninstallStep>& targets,
                                                             const ConfigPlan& client_changes) {
  const std::string dir = join_path(state_dir_or_dot(), "skills");
  DirectoryListing listing(dir);
  if (!listing.is_open()) {
    // Without a records folder there are no managed skills, which is success and not an error.
    if (errno == ENOENT) return {};
    return std::unexpected("could not inspect managed skill records in " + lossy_utf8(dir) + ": " + errno_text(errno));
  }
  // Sorted, so that two plans of an unchanged machine list the same steps.
  std::vector<std::string> names;
  while (auto name = listing.next_name()) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  constexpr std::string_view kSuffix = ".provenance";
  for (const auto& name : names) {
    if (!json::is_valid_utf8(name) || !name.ends_with(kSuffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    // "notes.codex.provenance" has the stem "notes.codex", hence slug "notes" and client "codex".
    // A stem without a dot is passed over, but "a.b.codex" gives the client "b.codex", which fails
    // the plan.
    const auto dot = stem.find('.');
    if (dot == std::string_view::npos) continue;
    if (auto planned =
            plan_one_record(join_path(dir, name), stem.substr(0, dot), stem.substr(dot + 1), targets, client_changes);
        !planned) {
      // Steps of earlier records stay in `targets` after a failure, so the caller must not apply
      // the list when an error is returned.
      return planned;
    }
  }
  return {};
}

}  // namespace qm
