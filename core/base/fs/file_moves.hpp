// Moving files without writing their bytes: a second name for a file, so
// that an original can be kept aside and put back by a rename alone.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace qm {

// Gives the file or symbolic link at `existing` the further name `new_path`
// (a hard link; a link is linked itself, not followed). Fails with EEXIST
// when `new_path` exists, and with EPERM, EXDEV or EMLINK where the file
// system cannot link.
[[nodiscard]] IoResult<void> link_file(const std::string& existing, const std::string& new_path);

}  // namespace qm
