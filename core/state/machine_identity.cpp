// Machine identity.
#include "core/state/machine_identity.hpp"

#include <sys/random.h>
#include <cerrno>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

// `b` must lie between 1 and 63, since a shift by 64 bits is undefined; the callers here pass
// constants from 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of `data` under the 128-bit key `k0`, `k1`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down puts the first byte in the lowest bits on every platform,
    // and reading single bytes avoids any alignment demand on `data`.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<std::size_t>(j)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block holds the low byte of the length on top and the 0 to 7 leftover bytes below
  // it. A text of 22 bytes gives two full blocks, then 6 bytes in bits 0 to 47 and the value 22 in
  // bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::optional<std::string> read_id_file(const std::string& path) {
  auto bytes = read_file(path, kMachineIdMaxBytes);
  if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
  std::string id;
  id.reserve(bytes->size());
  for (const char c : *bytes) {
    // Removed wherever they stand, not just at the ends. A tab is kept, and makes the id invalid.
    if (c != ' ' && c != '\r' && c != '\n') id.push_back(c);
  }
  if (!is_machine_id(id)) return std::nullopt;
  return id;
}

}  // namespace

bool is_machine_id(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> read_machine_id(std::string_view state_dir) {
  // An override that is not a valid id is ignored without an error, and the file decides instead.
  if (auto override_id = env_var("QM_MACHINE_ID")) {
    if (json::is_valid_utf8(*override_id) && is_machine_id(*override_id)) return override_id;
  }
  return read_id_file(join_path(state_dir, kMachineIdFileName));
}

std::string generate_machine_id() {
  std::array<unsigned char, 16> key{};
  std::size_t got = 0;
  while (got < key.size()) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until the key is full.
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::memcpy(&k0, key.data(), 8);
  std::memcpy(&k1, key.data() + 8, 8);
  // One key hashed over two different labels gives two separate halves. Zero padding to 16 digits
  // each keeps the length at 32, which is_machine_id() accepts.
  return fmt::format("{:016x}{:016x}", siphash13(k0, k1, "quillmesh-machine-id:a"),
                     siphash13(k0, k1, "quillmesh-machine-id:b"));
}

IoResult<std::string> load_machine_identity(std::string_view state_dir) {
  // An id from QM_MACHINE_ID also returns here, so it is not written to the file.
  if (auto id = read_machine_id(state_dir)) return std::move(*id);
  const std::string dir(state_dir);
  // Both writes below are told not to create the parent, so the directory has to exist by now.
  if (!dir.empty()) QM_TRY(create_directories(dir, 0777));
  const std::string path = join_path(dir, kMachineIdFileName);
  const std::string id = generate_machine_id();
  const std::string text = id + "\n";
  const AtomicWriteOptions options{.mode = 0600, .create_parent = false};

  // A complete file is linked into place only when no id is stored: when
  // another thread or process stored one first, that one is the machine's id
  // and ours is discarded.
  auto created = create_file_exclusive(path, text, options);
  if (created) return id;
  if (created.error().code == EEXIST) {
    if (auto stored = read_id_file(path)) return std::move(*stored);
  }
  // The file that is there holds no valid id (or the file system cannot
  // link): replace it, one writer at a time, and hand every caller the id
  // that ends up stored.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  // Another caller may have stored a valid id while this one waited for the lock. Without this
  // second read, that id would be overwritten after its writer had already returned it.
  if (auto stored = read_id_file(path)) return std::move(*stored);
  QM_TRY(
      write_file_atomic(path, text, AtomicWriteOptions{.mode = 0600, .create_parent = false, .follow_symlinks = true}));
  return id;
}

}  // namespace qm
