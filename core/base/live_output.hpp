// A command's lines as the work happens. The command-line entry opens a live
// output on the thread that runs a command; line printers that can write live
// (the tray reports, the sign-in notice) then write each line to standard
// output or standard error at once, one write per line, and leave it out of
// the command's result. Without a live output (tests, the serve channel, a
// command run inside another one) they keep every line in the result, which
// the entry prints when the command ends.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

enum class LiveStream : std::uint8_t { out, err };

// Whether a live output is open on the calling thread.
[[nodiscard]] bool live_output_open();

// When a live output is open on this thread: writes `line` and a line feed to
// the stream in one write (retrying short writes, ignoring failures) and
// returns true. Otherwise writes nothing and returns false, and the caller
// keeps the line in its result.
bool write_live_line(LiveStream stream, std::string_view line);

// Opens (`open` true) or suspends (`open` false) the live output of the
// calling thread until the scope ends, then restores what was before.
class LiveOutputScope {
 public:
  explicit LiveOutputScope(bool open);
  LiveOutputScope(const LiveOutputScope&) = delete;
  LiveOutputScope& operator=(const LiveOutputScope&) = delete;
  ~LiveOutputScope();

 private:
  bool m_previous;
};

}  // namespace qm
