/*
 * Hashes a file through one open descriptor: the type check, the block reads and the byte count
 * all concern the same open file, even if the path is replaced meanwhile.
 */
#include "core/tray_install/file_digest.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/base/fs/unique_fd.hpp"

namespace qm {

std::expected<FileDigest, std::string> digest_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 1 << 16> block{};
  FileDigest digest;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
    // Counts the bytes that were hashed instead of taking the size from fstat, so that size and
    // digest describe the same data.
    digest.size += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256_final(&state, out.data());
  static constexpr char kHex[] = "0123456789abcdef";
  digest.sha256.reserve(out.size() * 2);
  for (const unsigned char b : out) {
    // The high half goes first: the byte 0xAF gives "a" (10) and then "f" (15).
    digest.sha256.push_back(kHex[b >> 4]);
    digest.sha256.push_back(kHex[b & 0x0F]);
  }
  return digest;
}

}  // namespace qm
