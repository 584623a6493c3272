// Error values shared by the core modules.
#include "core/base/error.hpp"

#include <cstring>

namespace qm {

IoError IoError::from_errno(int errno_value, const std::string& context) {
  std::string text = context;
  if (!text.empty()) text += ": ";
  text += std::strerror(errno_value);
  return IoError{errno_value, std::move(text)};
}

}  // namespace qm
