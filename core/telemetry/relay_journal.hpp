// The relay queue's journal: the items of one commit are made durable by
// one synced append to a single file, written over blocks that are already
// allocated, instead of a sync of every item file and of the queue
// directory. The item files are linked after that sync and reach the disk
// later; the flusher makes them durable (a checkpoint) before it deletes
// anything it listed, and a journal that a relay killed by a power cut left
// behind gives back every item whose file the cut lost or broke.
//
// The file is "journal" in the queue directory, mode 0600. A header block
// holds the round, the writer and how far the records of the round are
// checkpointed; records follow, each {length, round, sequence, checksum,
// withdrawn} and the item's whole text. A record of another round, or one that does
// not check, ends the records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm {

// One item to journal: its number and its whole text, in pieces.
struct RelayJournalItem {
  std::uint64_t sequence = 0;
  std::array<std::string_view, 3> text;
};

// The writer of the appender of one relay process; every call runs under
// the relay lock. Not thread-safe: the committer's alone.
class RelayJournalWriter {
 public:
  RelayJournalWriter() = default;
  RelayJournalWriter(const RelayJournalWriter&) = delete;
  RelayJournalWriter& operator=(const RelayJournalWriter&) = delete;
  ~RelayJournalWriter();

  // Whether `bytes` of items can go in the journal of `dir` now. The first
  // call opens it, gives back the items of a journal left by another
  // process and starts a round of this writer's. False where there is no
  // usable journal (a file that is not ours, a small or nearly full disk, a
  // file system error; not tried again) or when the records not
  // checkpointed yet would pass the bound: the items are then synced one by
  // one.
  [[nodiscard]] bool prepare(const std::string& dir, std::size_t bytes);
  // Appends one record for each item and syncs the journal once.
  [[nodiscard]] IoResult<void> append(std::span<const RelayJournalItem> items);
  // Marks the record of `sequence` in the last append as withdrawn: its
  // item was not queued after all (its file could not be linked, or the
  // commit was taken back), and no recovery may bring it back. A mark that
  // cannot be written (a failing disk) closes the journal.
  void withdraw(std::uint64_t sequence);

 private:
  void close();
  int m_fd = -1;
  std::string m_dir;
  std::uint64_t m_round = 0;
  std::uint64_t m_end = 0;                                      // where the next record goes
  std::string m_unusable;                                       // the directory where no journal could be made
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_last;  // sequence and offset of the last append's records
};

// Makes every item journaled so far in `dir` durable as its own file and
// marks the records checkpointed. Records of another process's round (a
// relay that was killed) are checked against their files first: a file that
// is missing, or no longer holds a valid item of its number, is written again
// from its record; one that is not the relay's is left alone. Takes the relay
// lock; nothing to do without a journal. An item listed before this call may
// be deleted once it succeeds.
[[nodiscard]] RelayResult<void> checkpoint_relay_journal(const std::string& dir);

// The first half of `checkpoint_relay_journal`: only the records of
// another process are settled, so that a flusher lists the items they give
// back and never meets one that a power cut broke.
[[nodiscard]] RelayResult<void> settle_left_relay_journal(const std::string& dir);

// Removes the journal of `dir` when it is the relay's own file (the relay's removal).
void remove_relay_journal(const std::string& dir);

}  // namespace qm
