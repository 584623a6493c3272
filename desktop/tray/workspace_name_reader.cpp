/*
 * Finds one workspace's name in the JSON list and saves it to the names file. `learn` looks in the
 * slug set, resolves the names path, runs the list, passes its output to `listed_workspace_name`
 * and saves any name found. The mutex guards the slug set and is free while the list runs.
 */
#include "desktop/tray/workspace_name_reader.hpp"

#include <variant>

#include "core/base/json.hpp"
#include "desktop/presentation/workspace_names.hpp"

namespace qm::tray {

std::optional<std::string> listed_workspace_name(std::string_view stdout_text, std::string_view slug) {
  if (slug.empty()) return std::nullopt;
  const auto document = json::parse(stdout_text);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* list = document->find("workspaces");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const json::Value& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    const json::Value* listed_slug = entry.find("slug");
    if (listed_slug == nullptr || !listed_slug->is_string() || listed_slug->as_string() != slug) continue;
    const json::Value* name = entry.find("name");
    // The first entry with this slug decides: if its name is missing or empty, later duplicates
    // are not tried.
    if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
    return std::string(name->as_string());
  }
  return std::nullopt;
}

WorkspaceNameReader::WorkspaceNameReader(std::function<supervisor::CliJobOutput()> list,
                                         std::function<std::string()> names_path)
    : m_list(std::move(list)), m_names_path(std::move(names_path)) {}

bool WorkspaceNameReader::learn(const std::string& slug) {
  if (slug.empty()) return false;
  {
    std::lock_guard lock(m_mutex);
    if (m_learnt.contains(slug)) return false;
  }
  const std::string path = m_names_path();
  if (path.empty()) return false;
  const supervisor::CliJobOutput output = m_list();
  const auto* exited = std::get_if<supervisor::JobExited>(&output);
  if (exited == nullptr || exited->exit_code != 0) return false;
  const auto name = listed_workspace_name(exited->stdout_text, slug);
  // A list without this workspace is an answer too: it is not asked again.
  std::lock_guard lock(m_mutex);
  // Marked even when no name was found or the save fails; the early returns above leave the slug
  // unmarked, so a later call tries again.
  m_learnt.insert(slug);
  return name && !remember_workspace_name(path, slug, *name);
}

}  // namespace qm::tray
