// The origin of the server this machine is connected to.
#include "cli/manifest_origin.hpp"

#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

std::optional<std::string> manifest_server_origin() {
  return parse_server_origin(read_json_string(connection_manifest_path(), "url"));
}

}  // namespace qm::cli
