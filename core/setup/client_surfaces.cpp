// Client surface inspection.
#include "core/setup/client_surfaces.hpp"

#include <sys/stat.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/tool_detection.hpp"

namespace qm {
namespace {

// Symbolic links are followed, so a link to a regular file counts. A directory, a dangling link or
// a path that cannot be examined gives false.
bool is_regular_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A file that cannot be read counts as having no block. Only the start marker is searched for, not
// a matching end.
bool guidance_block_present(const std::string& path) {
  auto text = read_file(path);
  return text && text->size() > 41 && text->find(kGuidanceBlockStart) != std::string::npos;
}

}  // namespace

// Folds a multi-line error into one line for the report: "a\r\n\n  b \n" becomes "a; b". Text with
// only blank lines gives an empty string.
std::string join_nonblank_lines(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Looks at each surface independently, so a broken config file does not hide the guidance block or
// the skill. A missing config file is no error and simply leaves the entry fields unset.
ClientSurfaceInspection inspect_client_surfaces(const ClientFiles& files, const ToolEnvironment& env) {
  ClientSurfaceInspection out;
  out.client = files.name;
  ClientToolDetection detection = detect_client_tool(files.name, env);
  out.detection_evidence = std::move(detection.sources);
  out.cli_available = detection.has_executable;
  out.guidance_block = guidance_block_present(files.guidance_path);
  out.builtin_skill = is_regular_following_links(join_path(files.skill_dir, "SKILL.md"));
  if (is_regular_following_links(files.config_path)) {
    // Reading the entry of a JSON file checks the whole file as strictly, with
    // the same error, so that file is read once.
    if (!is_json_client(files.kind)) {
      if (auto parsed = check_client_config_parses(files.kind, files.config_path); !parsed) {
        // The entry is still read after this. If that read fails too, its error replaces this one;
        // if it succeeds, this error is reported together with the entry found.
        out.parse_error = std::pair{files.config_path, join_nonblank_lines(parsed.error().to_string())};
      }
    }
    // Only success or failure of this read matters. The URL that gets reported comes from the
    // ownership check below.
    auto url = read_mcp_entry_url(files.kind, files.config_path, kProductMcpEntryName);
    if (!url) {
      out.parse_error = std::pair{files.config_path, join_nonblank_lines(url.error().to_string())};
    } else {
      // An entry of the user's own, wherever it points, is no surface of the
      // product: it is reported apart and never taken for Quillmesh's.
      const std::vector<HttpOrigin> origins = quillmesh_origins();
      const ProductEntryOwnership owner = product_entry_ownership(files.kind, files.config_path, origins);
      if (owner.owner == EntryOwner::user) {
        out.user_mcp_entry_url = owner.url;
      } else if (owner.owner == EntryOwner::quillmesh) {
        // An entry of the product without a URL leaves the field unset, yet can still be reported
        // through `manual_mcp_table`.
        if (!owner.url.empty()) out.mcp_entry_url = owner.url;
        out.manual_mcp_table = owner.outside_block;
      }
    }
  }
  return out;
}

// An entry owned by the user does not count, and neither does a URL that is present but empty.
bool has_product_surface(const ClientSurfaceReport& report) {
  return (report.mcp_entry_url && !report.mcp_entry_url->empty()) || report.guidance_block || report.builtin_skill ||
         report.manual_mcp_table;
}

}  // namespace qm
