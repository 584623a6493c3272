/*
 * Turns one wake event into a text message, echoes it on standard error and, when there is a state
 * directory, appends it as a single line to the log of the active environment. The event overloads
 * build the message and pass it to the message writer, which picks the folder, cleans the text and
 * calls the append step. That step creates the folder, rotates the files when the line would not
 * fit, then writes. The folder, rotation and write steps rely on the caller holding the log's one
 * lock and report failure as false.
 */
#include "desktop/common/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/record.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/environment_profiles.hpp"
#include "desktop/common/io_error_kind.hpp"

namespace qm::tray {

namespace {

// Indexed by the numeric value of the event kind, so the order must match the enumerators exactly.
// A kind inserted in the enum but not here would shift the name of each later kind, and one added
// only at the enum's end would read past the array.
constexpr std::string_view kKindNames[] = {"TrayReady",
                                           "RuntimeRegistrationFailed",
                                           "ForkLedgerWriteFailed",
                                           "ResumeFailed",
                                           "SettleWaiting",
                                           "SettleFailed",
                                           "SettleCompleted",
                                           "AuditWriteFailed",
                                           "AuditWritten",
                                           "CursorWriteFailed",
                                           "CursorPruneFailed",
                                           "CursorRebasedAfterReadFailure",
                                           "RecruitDetected",
                                           "TargetDetected",
                                           "OtherOwnerSkipped",
                                           "OtherMachineSkipped",
                                           "CandidateDetected",
                                           "OwnerMismatch",
                                           "RoomWorkspaceOpenFailed"};
// Indexed by the open error's value, in the order of its enumerators; the folder source names
// below follow the same rule.
constexpr std::string_view kOpenErrorNames[] = {"WorkspaceUnavailable", "UnsupportedPlatform", "LauncherUnavailable",
                                                "LaunchFailed"};
constexpr std::string_view kFolderSourceNames[] = {"machine_local_binding", "pointer_matched_checkout",
                                                   "registry_working_directory", "no_folder", "home_directory"};

template <typename E>
std::string_view enum_word(E value) {
  // Uses the value as an index, so the names registered for E must stand in enumerator order
  // starting at zero.
  return record::EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The first reason present wins, in the order wait, skip, failure; an outcome with none of them
// gives "none", so the reason field of the line is never empty.
std::string_view reason_word(const WakeRunOutcome& outcome) {
  if (outcome.wait_reason) return enum_word(*outcome.wait_reason);
  if (outcome.skip_reason) return enum_word(*outcome.skip_reason);
  if (outcome.failure_reason) return enum_word(*outcome.failure_reason);
  return "none";
}

// One UTF-8 character at `at`: its code point and length; a byte that does
// not start a valid sequence is a character of its own (code point -1).
std::pair<std::int32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass the
  // ASCII test below.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::int32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text counts as one stray byte. Each failure returns
  // length 1, so callers still advance and never step past the end.
  if (at + length > text.size()) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For 0xC2 0xA0 the lead leaves 2, shifted to 128, and
    // the low bits 0x20 make 0xA0, the no-break space.
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

// The code points Unicode counts as white space. The -1 of an invalid byte matches none of them.
bool is_white_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Covers the low control range, DEL and 0x80 to 0x9F. The test for c >= 0 keeps the -1 of an
// invalid byte from counting as a control character, so such a byte is copied and not turned into
// a space.
bool is_control(std::int32_t c) { return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F); }

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The one lock of the log, held from the directory's creation to the file's close.
std::mutex& tray_log_lock() {
  // A function-local static is initialised on first use, and the language makes that safe when
  // several threads arrive together.
  static std::mutex lock;
  return lock;
}

bool make_directories(const std::string& path) {
  // The common case: the directory is there already.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return true;
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading slash. For "/a/b" the prefixes are "/a" and then, when
    // no slash is left, the whole path; that last round also ends the loop.
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    // EEXIST is accepted because a parent may exist already or another process may have just made
    // it. It is also what a plain file of that name gives, which is why the path is checked again
    // after the loop.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Rotates tray.log to tray.log.1 and so on; a missing file at any step is fine.
bool rotate(const std::string& log) {
  // The oldest file goes first and the renames run from old to new, so each target name is free
  // before a file moves onto it. In the other order one file would overwrite the next.
  if (::unlink((log + ".3").c_str()) != 0 && errno != ENOENT) return false;
  for (const auto& [from, to] :
       {std::pair{log + ".2", log + ".3"}, std::pair{log + ".1", log + ".2"}, std::pair{log, log + ".1"}}) {
    if (auto renamed = rename_file(from, to); !renamed && !renamed.error().is_not_found()) return false;
  }
  return true;
}

bool append_line(const std::string& dir, const std::string& line) {
  // The mode is set on each append, since mkdir's mode is narrowed by the umask and a folder that
  // existed before may have wider permissions.
  if (!make_directories(dir) || ::chmod(dir.c_str(), 0700) != 0) return false;
  const std::string log = dir + "/tray.log";
  struct stat info {};
  // When stat fails there is no size to judge, so rotation is skipped and the open below decides
  // whether the append can go on.
  if (::stat(log.c_str(), &info) == 0) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t length = line.size();
    // The sum stops at the largest value instead of wrapping round to a small one that would hide
    // the need to rotate.
    const std::uint64_t sum = size > std::numeric_limits<std::uint64_t>::max() - length
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : size + length;
    // Reaching the limit exactly is allowed: with 1,048,500 bytes in the file a line of 76 bytes
    // still fits, and one of 77 rotates first. A failed rotation drops the line and leaves the
    // limit kept.
    if (sum > kTrayLogLimit && !rotate(log)) return false;
  }
  // Opened after the rotation, so the line goes to a fresh file when the old one was moved away.
  // O_CLOEXEC keeps the descriptor out of programs the tray starts.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int changed = 0;
  do {
    changed = ::fchmod(fd, 0600);
  } while (changed != 0 && errno == EINTR);
  // Nothing is written unless the file mode could be narrowed first.
  bool written = changed == 0 && write_all_to_fd(fd, line, log).has_value();
  // Closing can report a write error that came late, so its failure also counts as a lost line.
  if (::close(fd) != 0) written = false;
  return written;
}

}  // namespace

// A payload of the wrong type does not throw: get_if gives null and a default value is used, so a
// mismatched event still yields a message.
std::string tray_audit_message(const TrayAuditKind& event) {
  using Kind = TrayAuditKind::Kind;
  const std::string name(kKindNames[static_cast<std::size_t>(event.kind)]);
  switch (event.kind) {
    case Kind::RuntimeRegistrationFailed: {
      const auto* kind = std::get_if<std::string>(&event.payload);
      return name + " kind=" + (kind == nullptr ? std::string(io_error_kind_name(0)) : *kind);
    }
    case Kind::SettleWaiting: {
      const int* code = std::get_if<int>(&event.payload);
      return name + " exit_code=" + std::to_string(code == nullptr ? 0 : *code);
    }
    case Kind::AuditWritten: {
      const auto* outcome = std::get_if<WakeRunOutcome>(&event.payload);
      const WakeRunOutcome value = outcome == nullptr ? WakeRunOutcome{} : *outcome;
      return name + " outcome=" + std::string(enum_word(value.state)) + " reason=" + std::string(reason_word(value));
    }
    case Kind::RoomWorkspaceOpenFailed: {
      const auto* open = std::get_if<TrayAuditKind::WorkspaceOpen>(&event.payload);
      const TrayAuditKind::WorkspaceOpen value = open == nullptr ? TrayAuditKind::WorkspaceOpen{} : *open;
      // Unlike the other kinds, this message does not start with the kind's name but with an
      // action field.
      return "action=open_room_workspace_in_app error=" +
             std::string(kOpenErrorNames[static_cast<std::size_t>(value.error)]) +
             " step=" + std::string(kFolderSourceNames[static_cast<std::size_t>(value.source)]);
    }
    default:
      return name;
  }
}

std::string sanitize_log_field(std::string_view text, std::size_t limit) {
  // Redaction comes before collapsing and cutting, so it sees the text whole and not a value
  // shortened by the limit.
  const std::string redacted = redact_text(text);
  // Control characters become spaces; white space runs become one space.
  std::string collapsed;
  collapsed.reserve(redacted.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < redacted.size();) {
    const auto [code, length] = decode(redacted, at);
    if (is_control(code) || is_white_space(code)) {
      // A space is only noted here and written before the next visible character. Leading and
      // trailing space therefore vanish: "\n a\t\tb " becomes "a b".
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed.append(redacted, at, length);
    }
    at += length;
  }
  if (collapsed.size() <= limit) return collapsed;
  std::size_t keep = 0;
  while (keep < collapsed.size()) {
    const auto length = decode(collapsed, keep).second;
    // The limit is in bytes, and a character that would cross it is left out whole. With limit 4,
    // "abc" followed by a two-byte character keeps "abc".
    if (keep + length > limit) break;
    keep += length;
  }
  return collapsed.substr(0, keep);
}

void append_tray_log(const std::optional<std::string>& state_dir, const TrayAuditKind& event) {
  append_tray_log(state_dir, event, system_seconds);
}

void append_tray_log(const std::optional<std::string>& state_dir, const TrayAuditKind& event, const AuditClock& clock) {
  append_tray_log_message(state_dir, tray_audit_message(event), clock);
}

void append_tray_log_message(const std::optional<std::string>& state_dir, std::string_view event_message,
                             const AuditClock& clock) {
  const std::string message(event_message);
  // The echo comes before the state directory is looked at, so an event without one is still seen.
  write_stderr("[quillmesh-tray] wake: " + message + "\n");
  if (!state_dir) return;
  // A name that is no environment name (a hand-edited "active" file) must
  // not lead the log out of the logs folder.
  std::string environment = read_active_environment_raw(*state_dir).value_or("default");
  if (!is_valid_environment_name(environment)) environment = "default";
  const std::string dir = *state_dir + "/logs/" + environment;
  bool written = false;
  {
    // One lock covers the size check, the rotation and the write; otherwise two threads could both
    // rotate and push out a file too many. The clock is read under it too, so lines stand in the
    // order of their readings.
    std::lock_guard lock(tray_log_lock());
    const std::int64_t now = clock();
    // The newline is added after cleaning. The cleaned fields hold none, so one event is exactly
    // one line.
    const std::string line = "at=" + std::to_string(now < 0 ? 0 : now) +
                             " component=" + sanitize_log_field("wake", 64) + " " + sanitize_log_field(message, 4000) +
                             "\n";
    written = append_line(dir, line);
  }
  // Written straight to standard error and not logged as an event, so a failing log cannot call
  // itself again.
  if (!written) write_stderr("[quillmesh-tray] wake log: could not write the tray log\n");
}

}  // namespace qm::tray
