/*
 * Keeps two application-data transactions on one state directory apart with a small JSON lock
 * file, whose name is derived from the path of that directory. Creating a lock first clears a
 * leftover one whose process is gone, then writes the new file exclusively. The returned object
 * owns the file and unlinks it on destruction, unless it was moved from or marked kept for a later
 * process. The desktop-install functions read the same file back and accept it only when its pid
 * is the owner named in the environment and that process is alive; finishing the install then
 * removes it.
 */
#include "core/uninstall/uninstall_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Decimal digits with an optional leading "+" that fit 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten characters is the length of 4294967295, so the 64-bit sum cannot overflow and the range
  // check after the loop decides: "4294967296" passes here and fails there. A lone "+" is empty by
  // now and gives nothing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The first of the two owner variables that is set decides; an invalid or
// zero value means this process.
std::uint32_t owner_pid() {
  for (const char* name : {"QM_DESKTOP_INSTALL_OWNER_PID", "QM_UNINSTALL_OWNER_PID"}) {
    const auto value = env_var(name);
    // An unset variable, or one that is not valid UTF-8, passes the turn to the next name; one
    // that is readable but does not parse ends the search with this process's pid.
    if (!value || !json::is_valid_utf8(*value)) continue;
    const auto pid = parse_u32(*value);
    return pid && *pid != 0 ? *pid : own_pid();
  }
  return own_pid();
}

std::string state_dir_text() { return lossy_utf8(state_dir_or_dot()); }

// The id is the hash of the time, the pid and the state directory's path put end to end, so it
// changes between transactions as soon as one of the three does.
std::string new_transaction_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A 16-byte little-endian count; 64 bits hold it until the year 2554.
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  std::string bytes;
  // Shifting byte by byte fixes the order whatever the machine's own is: a count of 0x0102 gives
  // the bytes 02, 01 and six zeros.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(ns >> (8 * i))));
  bytes.append(8, '\0');
  const std::uint32_t pid = own_pid();
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(pid >> (8 * i))));
  bytes += state_dir_text();
  return sha256_hex(bytes);
}

bool pid_alive(std::uint32_t pid) {
  // The pid is unsigned here while pid_t is signed: a value above its maximum would turn negative
  // in the cast and address a process group, so it counts as gone, as 0 does.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return probe_pid(static_cast<pid_t>(pid)) == PidProbe::reachable;
}

}  // namespace

std::optional<UninstallLockDocument> parse_uninstall_lock(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* schema = value->find("schema");
  const json::Value* pid = value->find("pid");
  const json::Value* id = value->find("transaction_id");
  if (!schema || !pid || !id || !id->is_string()) return std::nullopt;
  // The schema is read but not compared with 2. Clearing therefore respects a live lock of another
  // schema, while the desktop-install check tests the number itself.
  const auto schema_value = schema->is_number() ? schema->to_u64() : std::nullopt;
  const auto pid_value = pid->is_number() ? pid->to_u64() : std::nullopt;
  if (!schema_value || !pid_value || *pid_value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return UninstallLockDocument{*schema_value, static_cast<std::uint32_t>(*pid_value), std::string(id->as_string())};
}

// With pid 42 and the id "ab" the text is {"schema":2,"pid":42,"transaction_id":"ab"}. The id
// alone is quoted, since the other two values are plain digits.
std::string render_uninstall_lock(const UninstallLockDocument& document) {
  return "{\"schema\":" + std::to_string(document.schema) + ",\"pid\":" + std::to_string(document.pid) +
         ",\"transaction_id\":" + json::quote(document.transaction_id) + "}";
}

// Hashing turns a path of any length, slashes included, into one fixed-length file name. Two
// processes meet at the same lock only if they agree on both TMPDIR and the state directory.
std::string uninstall_lock_path() {
  const std::string dir = non_empty_var("TMPDIR").value_or("/tmp");
  return join_path(dir, "quillmesh-uninstall-" + sha256_hex(state_dir_text()) + ".lock");
}

// Success means only that the path was free or has been cleared; the lock file itself is made by
// create_uninstall_lock.
std::expected<void, std::string> acquire_uninstall_lock(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test below and its
  // target is not read.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("could not inspect the uninstall lock: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("the uninstall lock path is not a regular owned file: " + path);
  if (st.st_uid != ::getuid()) {
    return std::unexpected("the uninstall lock belongs to another account; remove " + path +
                           " or ask its owner to remove it, then retry");
  }
  // Only a document that parses and names a live process stops the clearing; a file that cannot be
  // read or parsed falls through to the unlink.
  if (auto text = read_file(path, 1 << 16)) {
    if (auto document = parse_uninstall_lock(*text); document && pid_alive(document->pid)) {
      return std::unexpected(
          "another Quillmesh application-data transaction is already running; if no install or uninstall is "
          "active, remove " +
          path + " and retry");
    }
  }
  // ENOENT means the file went away after the lstat above, which is the result wanted here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("could not remove a stale uninstall lock: " + errno_text(errno));
  }
  return {};
}

UninstallLock::UninstallLock(std::string path, std::string transaction_id)
    : m_path(std::move(path)), m_transaction_id(std::move(transaction_id)) {}

// Moving hands over the duty to unlink. Marking the source kept stops its destructor from removing
// the file the new object now owns; the flag is needed because a moved-from string is not
// guaranteed to be empty.
UninstallLock::UninstallLock(UninstallLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_transaction_id(std::move(other.m_transaction_id)), m_kept(other.m_kept) {
  other.m_kept = true;
}

UninstallLock::~UninstallLock() {
  if (!m_kept && !m_path.empty()) ::unlink(m_path.c_str());
}

// Id and path are copied out, so the result stays usable after the lock object is destroyed.
KeptUninstallLock keep_uninstall_lock(UninstallLock& lock) {
  lock.m_kept = true;
  return KeptUninstallLock{lock.m_transaction_id, lock.m_path};
}

std::expected<UninstallLock, std::string> create_uninstall_lock() {
  const std::string path = uninstall_lock_path();
  if (auto cleared = acquire_uninstall_lock(path); !cleared) return std::unexpected(cleared.error());
  // The pid written may belong to another process named in the environment; the lock then counts
  // as live for as long as that process runs, not this one.
  const UninstallLockDocument document{2, owner_pid(), new_transaction_id()};
  const std::string text = render_uninstall_lock(document);
  // The atomic writer's exclusive form: the file appears complete and synced,
  // or not at all; of two creators that both cleared the path, one wins.
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  options.require_directory_sync = false;
  if (auto created = create_file_exclusive(path, text, options); !created) {
    // EEXIST means another creator made the file after the path was cleared above, so it is
    // reported as a running transaction and not as an I/O failure.
    if (created.error().code == EEXIST) {
      return std::unexpected("another Quillmesh application-data transaction is already running");
    }
    return std::unexpected("could not create the uninstall transaction lock: " +
                           errno_text(created.error().code != 0 ? created.error().code : EIO));
  }
  return UninstallLock(path, document.transaction_id);
}

std::expected<UninstallLockDocument, std::string> check_desktop_install_transaction(const std::string& path) {
  // Unlike owner_pid, this has no fallback to the second variable or to this process: an install
  // without a named owner is refused.
  const auto owner_text = env_var("QM_DESKTOP_INSTALL_OWNER_PID");
  const auto owner = owner_text && json::is_valid_utf8(*owner_text) ? parse_u32(*owner_text) : std::nullopt;
  if (!owner || *owner == 0) return std::unexpected("the desktop install transaction has no owner process");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected("could not inspect the desktop install transaction: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("the desktop install transaction lock is not a regular file");
  if (st.st_uid != ::getuid()) return std::unexpected("the desktop install transaction belongs to another account");
  auto text = read_file(path, 1 << 16);
  if (!text) {
    return std::unexpected("could not read the desktop install transaction: " +
                           errno_text(text.error().code != 0 ? text.error().code : EIO));
  }
  auto document = parse_uninstall_lock(*text);
  if (!document) return std::unexpected("the desktop install transaction is invalid");
  // A lock left behind by an owner that has since exited fails here too, although its pid still
  // matches the variable.
  if (document->schema != 2 || document->pid != *owner || !pid_alive(document->pid)) {
    return std::unexpected("the desktop install transaction owner does not match");
  }
  return *document;
}

std::expected<void, std::string> finish_desktop_install_transaction() {
  const std::string path = uninstall_lock_path();
  if (auto checked = check_desktop_install_transaction(path); !checked) return std::unexpected(checked.error());
  // A file that is already gone is an error here, unlike in the clearing of a stale lock: the
  // check has just seen it.
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected("could not finish the desktop install transaction: " + errno_text(errno));
  }
  return {};
}

}  // namespace qm
