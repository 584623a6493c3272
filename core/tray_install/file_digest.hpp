// The SHA-256 digest of a file, read in fixed-size blocks so that memory does
// not grow with the file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qm {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The size and digest of the regular file at `path`, or the system error text.
[[nodiscard]] std::expected<FileDigest, std::string> digest_file(const std::string& path);

}  // namespace qm
