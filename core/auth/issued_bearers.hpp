// The record of the bearers Quillmesh issued to the coding tools:
// "<state>/issued-bearers.json", mode 0600, fingerprints only (never a
// bearer). A bearer joins it as soon as the service's answer is in and
// before it goes into any tool's file, so a kill at any point leaves no
// bearer of Quillmesh's that nothing records. It outlives the session that
// got the bearer (a sign-out, an uninstall, a sign-in that replaced it):
// what it names is Quillmesh's for as long as a tool's file may hold it, and
// a bearer no tool file holds any more is pruned.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// One bearer of the record.
struct IssuedBearer {
  // The first 16 hex digits of the SHA-256 of the bearer.
  std::string token_fingerprint;
  // The tool it was issued for, and the grant family of the sign-in.
  std::string harness;
  std::string family_id;
  std::string recorded_at;
  // The process that recorded it, which may still be about to write it
  // into a tool's file: another process's prune leaves it while it runs.
  std::uint32_t pid = 0;
  std::string start_ticks;

  static const record::Table<IssuedBearer>& table();
  friend bool operator==(const IssuedBearer&, const IssuedBearer&) = default;
};

struct IssuedBearerRecord {
  std::uint32_t schema = 1;
  std::vector<IssuedBearer> bearers;

  static const record::Table<IssuedBearerRecord>& table();
};

// "<state>/issued-bearers.json".
[[nodiscard]] std::string issued_bearer_record_path();

// The fingerprint a bearer `token` is recorded by.
[[nodiscard]] std::string issued_bearer_fingerprint(std::string_view token);

// Adds `bearers` (fingerprint, tool and family; the rest is filled in) to
// the record, each fingerprint once, and syncs it to disk before it returns;
// nothing is written when the record names them all already. A record that
// cannot be read is not written over: the error names it.
[[nodiscard]] IoResult<void> record_issued_bearers(std::span<const IssuedBearer> bearers);

// The fingerprints the record holds; none when it is missing or cannot be read.
[[nodiscard]] std::set<std::string> issued_bearer_fingerprints();

// Drops from the record every bearer whose fingerprint `held` (what the
// tools' files hold now) does not name, but those another running process
// recorded (this process calls it only where none of its own is on its way
// into a file); with `only`, none but those it names. The file goes once it
// names none. The number dropped.
[[nodiscard]] IoResult<std::size_t> prune_issued_bearers(const std::set<std::string>& held,
                                                         const std::set<std::string>* only = nullptr);

// The fingerprints of the bearers `text`, a tool's file of any format, may
// carry: each token after "Bearer" and the value of a
// `MCP_QUILL_MESH_API_KEY=` line. Read generously: a stray match only keeps
// a record longer.
[[nodiscard]] std::set<std::string> bearer_fingerprints_in(std::string_view text);

}  // namespace qm
