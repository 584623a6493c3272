// The provenance record path of a registry skill.
#include "core/service/skill_provenance_path.hpp"

#include "core/base/fs/paths.hpp"
#include "core/state/state_files.hpp"

namespace qm::service {

std::string skill_provenance_path(std::string_view slug, std::string_view client) {
  std::string name(slug);
  name += '.';
  name += client;
  name += ".provenance";
  return join_path(join_path(state_dir_or_dot(), "skills"), name);
}

}  // namespace qm::service
