// The redact command.
#include "cli/commands/common/redact.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "cli/stdin_text.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/base/large_buffer.hpp"
#include "core/redaction/redaction.hpp"
#include "core/redaction/redaction_split.hpp"

namespace qm::cli {

namespace {

// A piece of a file: small enough that the rules' passes over it run in the
// cache, large enough that its write costs little beside its redaction.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;
// A piece of text held whole in memory (from a pipe) is smaller: the two
// buffers it is redacted through come on top of the whole text, and each
// byte of memory first touched costs more than the work done on it. A file
// written to a pipe goes in pieces of this size too: one fills the pipe's
// usual 64 KiB, so the reader drains each piece while the next is redacted.
constexpr std::size_t kHeldPieceSize = std::size_t{64} << 10;
// What one read of a file asks for, in both passes (which share the pages of
// one window).
constexpr std::size_t kReadSize = 4 * kPieceSize;

constexpr std::string_view kReadError = "redact could not read standard input\n";

// Redacts and writes the pieces of a text as they come, each cut where no
// rule can match over the cut: the same bytes as the whole text redacted at
// once, with buffers of a piece's size.
class PieceWriter {
 public:
  // Pieces of about `piece_size` bytes.
  explicit PieceWriter(std::size_t piece_size) : m_piece_size(piece_size) {}

  // Writes the pieces of `text` from `begin` on, and returns where the
  // unwritten rest starts: at a cut that leaves at least a piece after it,
  // or (with `at_end`, when nothing follows `text`) the end.
  std::size_t write(std::string_view text, std::size_t begin, bool at_end) {
    while (begin < text.size() && !m_done) {
      std::size_t end = text.size();
      if (text.size() - begin > 2 * m_piece_size) {
        const std::size_t cut = find_redaction_split(text, begin, begin + m_piece_size);
        if (cut != std::string_view::npos) end = cut;
      }
      if (end == text.size() && !at_end) break;
      const std::string_view redacted = redact_text_with(text.substr(begin, end - begin), m_buffers);
      // A write that fails ends the output, as it would for the whole text;
      // so does a match limit, which replaced the rest of the piece (the
      // whole text would have lost everything after it too).
      m_done = !write_all_to_fd(STDOUT_FILENO, redacted) || m_buffers.failed_closed;
      begin = end;
    }
    return m_done ? text.size() : begin;
  }

  // Whether nothing more is to be written.
  [[nodiscard]] bool done() const { return m_done; }

 private:
  std::size_t m_piece_size;
  RedactionBuffers m_buffers;
  bool m_done = false;
};

// Reads up to `size` bytes at `offset` of standard input (a regular file)
// into `out`: the count read, 0 at its end, -1 on an error.
ssize_t read_at(char* out, std::size_t size, off_t offset) {
  while (true) {
    const ssize_t n = offset < 0 ? ::read(STDIN_FILENO, out, size) : ::pread(STDIN_FILENO, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

enum class FileCheck { valid, invalid, changed };

// Where the last character of `text` starts, which a valid text cut after
// that character's first bytes does not split: the part before it can be
// judged alone. Four bytes hold that start if the text is valid; when they
// hold none, the whole text is to be judged (and fails).
std::size_t utf8_prefix_end(std::string_view text) {
  for (std::size_t k = text.size(); k > 0 && text.size() - k < 4; --k) {
    if ((static_cast<unsigned char>(text[k - 1]) & 0xC0) != 0x80) return k - 1;
  }
  return text.size();
}

// Whether the `size` bytes of standard input at `offset` are UTF-8, read in
// pieces without moving the file offset: each piece is judged up to its last
// byte that can start a character, which a valid text never splits.
// `changed` when the file turns out shorter or longer than `size`.
FileCheck check_file_text(off_t offset, std::size_t size, std::string& buffer) {
  buffer.resize(kReadSize + 4);
  std::size_t done = 0;
  std::size_t carried = 0;
  while (done < size) {
    const ssize_t n =
        read_at(buffer.data() + carried, std::min(kReadSize, size - done), offset + static_cast<off_t>(done));
    if (n < 0) return FileCheck::invalid;
    if (n == 0) return FileCheck::changed;
    done += static_cast<std::size_t>(n);
    const std::size_t length = carried + static_cast<std::size_t>(n);
    const std::size_t keep = utf8_prefix_end(std::string_view(buffer).substr(0, length));
    if (!json::is_valid_utf8(std::string_view(buffer).substr(0, keep))) return FileCheck::invalid;
    carried = length - keep;
    std::memmove(buffer.data(), buffer.data() + keep, carried);
  }
  char more = 0;
  const ssize_t after = read_at(&more, 1, offset + static_cast<off_t>(size));
  if (after < 0) return FileCheck::invalid;
  if (after > 0) return FileCheck::changed;
  return json::is_valid_utf8(std::string_view(buffer).substr(0, carried)) ? FileCheck::valid : FileCheck::invalid;
}

enum class Streamed { written, invalid, not_streamed };

// Standard input that is a regular file is checked in a first pass and then
// read again, redacted and written piece by piece: memory stays at a few
// pieces whatever the size of the file. `not_streamed` (nothing read, the
// offset where it was) for anything else, or for a file that changes under
// the first pass.
Streamed redact_regular_file() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return Streamed::not_streamed;
  const off_t offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (offset < 0 || st.st_size <= offset) return Streamed::not_streamed;
  const auto size = static_cast<std::size_t>(st.st_size - offset);
  if (size <= 2 * kPieceSize) return Streamed::not_streamed;
  std::string window;
  switch (check_file_text(offset, size, window)) {
    case FileCheck::invalid:
      return Streamed::invalid;
    case FileCheck::changed:
      return Streamed::not_streamed;
    case FileCheck::valid:
      break;
  }
  // The second pass reads on from the offset, which so ends where a whole
  // read would have left it.
  window.resize(kReadSize);
  struct stat out {};
  const bool to_pipe = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode);
  PieceWriter writer(to_pipe ? kHeldPieceSize : kPieceSize);
  std::size_t have = 0;
  std::size_t left = size;
  while (!writer.done()) {
    while (have < window.size() && left > 0) {
      const ssize_t n = read_at(window.data() + have, std::min(window.size() - have, left), -1);
      // Only a file that fails between the two passes gets here: the
      // pieces written so far are redacted.
      if (n < 0) return Streamed::invalid;
      if (n == 0) {
        left = 0;
        break;
      }
      have += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
    }
    const std::string_view text = std::string_view(window).substr(0, have);
    // The first pass judged the file as it was then; a file rewritten in
    // between is judged again here, so that no text that is not UTF-8 is
    // written (up to its last character start while more follows).
    if (!json::is_valid_utf8(left == 0 ? text : text.substr(0, utf8_prefix_end(text)))) return Streamed::invalid;
    const std::size_t rest = writer.write(text, 0, left == 0);
    if (left == 0) break;
    std::memmove(window.data(), window.data() + rest, have - rest);
    have -= rest;
    // A full window without a cut in it: more of the text is needed at once.
    if (have == window.size()) window.resize(window.size() * 2);
  }
  return Streamed::written;
}

}  // namespace

int run_redact(std::size_t word_count) {
  if (word_count > 0) return emit_command_output(usage_error("redact does not accept arguments\n"));
  const auto read_error = [] {
    return emit_command_output(
        CommandOutput{.stdout_text = {}, .stderr_text = std::string(kReadError), .exit_code = 1});
  };
  switch (redact_regular_file()) {
    case Streamed::written:
      return 0;
    case Streamed::invalid:
      return read_error();
    case Streamed::not_streamed:
      break;
  }
  // From a pipe or a terminal, all of the input is read and checked before
  // anything is written, so that input that cannot be read gives no output.
  LargeBuffer input;
  if (read_standard_input(input) != StdinRead::ok || !json::is_valid_utf8(input.view())) return read_error();
  PieceWriter writer(kHeldPieceSize);
  (void)writer.write(input.view(), 0, true);
  return 0;
}

std::optional<CommandOutput> handle_redact(const CommandCall& call) {
  return CommandOutput{.stdout_text = {}, .stderr_text = {}, .exit_code = run_redact(call.args.size() - 1)};
}

}  // namespace qm::cli
