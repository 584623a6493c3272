// Every record file of the state directory under hostile conditions: text
// that is not UTF-8 handed to its updates, devices, FIFOs, directories and
// huge files in its place, writers killed while they write it, and symbolic
// links (valid and dangling) in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/presence.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_policy.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/release/install_ownership.hpp"
#include "core/state/machine_identity.hpp"
#include "core/state/state_files.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using qm::testing::HostileFile;

// One kind of record file and the operations the tests drive it through.
struct RecordKind {
  // Names the record in failure messages and in the printed figures.
  const char* name;
  // The file, relative to the state directory.
  std::string file;
  // An update that stores an entry identified by `text`.
  std::function<IoResult<void>(const std::string& path, const std::string& text)> update;
  // Whether the file at `path` loads and holds the entry of `text`.
  std::function<bool(const std::string& path, const std::string& text)> holds;
  // Whether loading the file at `path` gives the answer for a damaged file.
  std::function<bool(const std::string& path)> loads_as_damaged;
  // Whether an update replaces a damaged regular file (a cache does; a
  // record that carries the user's choices is left for the user to repair).
  bool update_replaces_damaged_file;
  // Texts that are not UTF-8 placed in each text member the update takes.
  std::vector<std::function<IoResult<void>(const std::string& path)>> non_utf8_updates;
};

// Drops the value and keeps the error, so that updates returning different ledger types fit the
// one function type in RecordKind.
template <typename T>
IoResult<void> done(const IoResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// Fills every field the tests do not vary with fixed text. The label "codex" must match the one
// that the room session lookup in record_kinds searches for.
RoomSessionUpdate room_update(const std::string& room, const std::string& session) {
  RoomSessionUpdate u;
  u.room_id = room;
  u.runtime_label = "codex";
  u.role = RoomSessionRole::joined;
  u.session_id = session;
  u.now = 10;
  return u;
}

// Initialises by position, so the order here follows the members of WakeForkRecord. Only the
// fork's own id varies, and that is what the lookup compares.
WakeForkRecord fork_record(const std::string& id) { return {id, "parent", "room", "codex", "token", 10, std::nullopt}; }

// The event id is the part that varies and by which the tests find the record again; the rest is
// constant, so two calls differ in nothing else.
WakeRunRecord run_record(const std::string& event) {
  WakeRunRecord r;
  r.workspace_id = "ws";
  r.room_id = "room";
  r.event_id = event;
  r.event_type = "message";
  r.target_runtime = "codex";
  r.target_participant_id = "p";
  r.observed_at = 10;
  r.outcome = WakeRunOutcome::of(WakeRunState::queued);
  return r;
}

// Loads, changes and saves in separate steps. value_or turns any load error into an empty ledger,
// whether the file is missing or unreadable, so it is the save that must refuse a device, a FIFO
// or a dangling link.
IoResult<void> save_run(const std::string& path, const WakeRunRecord& record) {
  WakeRunLedger ledger = load_wake_run_ledger(path).value_or(WakeRunLedger{});
  record_wake_run(ledger, record);
  return save_wake_run_ledger(path, ledger);
}

// Follows the same three steps as save_run. This loader returns a ledger directly, so a failed
// read cannot be noticed here, and again the save has to refuse.
IoResult<void> save_presence(const std::string& path, const std::string& room, const std::string& participant,
                             const std::string& fingerprint) {
  PresencePublishLedger ledger = load_presence_publish_ledger(path);
  record_presence_published(ledger, room, participant, fingerprint, true, 10);
  return save_presence_publish_ledger(path, ledger);
}

// Builds the table the tests loop over. The initialisers go by position in the order of
// RecordKind's members. Loaders show damage in different ways, as an empty ledger, an error or a
// failure kept in the store, and loads_as_damaged hides that difference. A new record file needs
// only an entry here to be covered by every loop.
std::vector<RecordKind> record_kinds() {
  std::vector<RecordKind> kinds;
  kinds.push_back(RecordKind{
      "live sessions",
      "live-sessions.json",
      [](const std::string& path, const std::string& text) {
        return done(update_live_session_ledger(
            path, [&](LiveSessionLedger& l) { upsert_live_session(l, text, "codex", 1, 2); }));
      },
      [](const std::string& path, const std::string& text) {
        // The pointer refers into a ledger that lasts only to the end of this statement, so it may
        // be compared with null but not kept.
        return find_live_session_marker(load_live_session_ledger(path), text, "codex") != nullptr;
      },
      [](const std::string& path) { return load_live_session_ledger(path) == LiveSessionLedger{}; },
      true,
      {[](const std::string& path) {
         // The byte 0xff occurs in no UTF-8 text.
         return done(update_live_session_ledger(
             path, [](LiveSessionLedger& l) { upsert_live_session(l, "x\xff", "codex", 1, 2); }));
       },
       [](const std::string& path) {
         // The byte 0xc3 starts a two-byte character, but the text ends there. A check for
         // impossible bytes alone would let it pass.
         return done(update_live_session_ledger(
             path, [](LiveSessionLedger& l) { open_live_session_marker(l, "s", "co\xc3", 1, 2); }));
       }},
  });
  // A damaged file loads as an empty ledger, just as a missing one does, so loads_as_damaged tells
  // nothing unless a file is known to be in place.
  kinds.push_back(RecordKind{
      "room sessions",
      "room-sessions.json",
      [](const std::string& path, const std::string& text) {
        return done(update_room_session_ledger(
            path, [&](RoomSessionLedger& l) { upsert_room_session_binding(l, room_update(text, "s")); }));
      },
      [](const std::string& path, const std::string& text) {
        return find_room_session_binding(load_room_session_ledger(path), text, "codex") != nullptr;
      },
      [](const std::string& path) { return load_room_session_ledger(path) == RoomSessionLedger{}; },
      true,
      {[](const std::string& path) {
         return done(update_room_session_ledger(
             path, [](RoomSessionLedger& l) { upsert_room_session_binding(l, room_update("room-\xff", "s")); }));
       },
       [](const std::string& path) {
         // Two bytes of a three-byte character, cut off before the last.
         return done(update_room_session_ledger(
             path, [](RoomSessionLedger& l) { upsert_room_session_binding(l, room_update("r", "s\xe2\x82")); }));
       },
       [](const std::string& path) {
         return done(update_room_session_ledger(path, [](RoomSessionLedger& l) {
           RoomSessionUpdate u = room_update("r", "s");
           // An overlong encoding of the slash. A lenient decoder would accept it, while strict
           // UTF-8 forbids it.
           u.participant_id = "\xc0\xaf";
           upsert_room_session_binding(l, u);
         }));
       },
       [](const std::string& path) {
         return done(update_room_session_ledger(path, [](RoomSessionLedger& l) {
           RoomSessionUpdate u = room_update("r", "s");
           // The encoding of the surrogate U+D800, which is well formed by its bit pattern but not
           // a character UTF-8 may hold.
           u.machine_id = "\xed\xa0\x80";
           upsert_room_session_binding(l, u);
         }));
       },
       [](const std::string& path) {
         return done(update_room_session_ledger(path, [](RoomSessionLedger& l) {
           RoomSessionUpdate u = room_update("r", "s");
           u.working_directory = "/home/\xff";
           upsert_room_session_binding(l, u);
         }));
       }},
  });
  kinds.push_back(RecordKind{
      "wake forks",
      "wake-forks.json",
      [](const std::string& path, const std::string& text) {
        return done(
            update_wake_fork_ledger(path, [&](WakeForkLedger& l) { upsert_wake_fork_record(l, fork_record(text)); }));
      },
      [](const std::string& path, const std::string& text) {
        for (const WakeForkRecord& r : load_wake_fork_ledger(path).records) {
          if (r.fork_session_id == text) return true;
        }
        return false;
      },
      [](const std::string& path) { return load_wake_fork_ledger(path) == WakeForkLedger{}; },
      true,
      {[](const std::string& path) {
         return done(update_wake_fork_ledger(
             path, [](WakeForkLedger& l) { upsert_wake_fork_record(l, fork_record("f\xff")); }));
       },
       [](const std::string& path) {
         return done(update_wake_fork_ledger(path, [](WakeForkLedger& l) {
           WakeForkRecord r = fork_record("f");
           // The bad byte comes in a field that does not identify the record, so checking only the
           // id would not be enough.
           r.correlation_token = "token-\xfe";
           upsert_wake_fork_record(l, r);
         }));
       },
       [](const std::string& path) {
         return done(update_wake_fork_ledger(path, [](WakeForkLedger& l) {
           WakeForkRecord r = fork_record("f");
           // A continuation byte with no lead byte before it.
           r.parent_session_id = "\x80";
           upsert_wake_fork_record(l, r);
         }));
       }},
  });
  // The room is the text the lookup searches for. The second refused update puts the bad byte into
  // the fingerprint, in the middle of otherwise plain text.
  kinds.push_back(RecordKind{
      "presence publish ledger",
      "presence-published.json",
      [](const std::string& path, const std::string& text) { return save_presence(path, text, "p", "f"); },
      [](const std::string& path, const std::string& text) {
        for (const PresencePublishEntry& e : load_presence_publish_ledger(path).entries) {
          if (e.room_id == text) return true;
        }
        return false;
      },
      [](const std::string& path) { return load_presence_publish_ledger(path) == PresencePublishLedger{}; },
      true,
      {[](const std::string& path) { return save_presence(path, "room-\xff", "p", "f"); },
       [](const std::string& path) { return save_presence(path, "r", "p", "1|\xff|||"); }},
  });
  kinds.push_back(RecordKind{
      "wake runs",
      "wake-runs.json",
      [](const std::string& path, const std::string& text) { return save_run(path, run_record(text)); },
      [](const std::string& path, const std::string& text) {
        auto ledger = load_wake_run_ledger(path);
        if (!ledger) return false;
        for (const WakeRunRecord& r : ledger->records) {
          if (r.event_id == text) return true;
        }
        return false;
      },
      [](const std::string& path) {
        // An error alone is not enough: the kind must be Unreadable, since this loader also fails
        // for a file that is merely missing, with the kind Missing.
        auto ledger = load_wake_run_ledger(path);
        return !ledger && ledger.error().kind == WakeAuditError::Kind::Unreadable;
      },
      true,
      {[](const std::string& path) { return save_run(path, run_record("event-\xff")); },
       [](const std::string& path) {
         WakeRunRecord r = run_record("e");
         // A path from the file system may hold any bytes, so this optional field needs the same
         // check as the ids.
         r.divergent_state_dir = "/state/\xff";
         return save_run(path, r);
       }},
  });
  // The loader returns a store in every case and notes a failure inside it, so both lookups must
  // read load_failure as well as the policy.
  kinds.push_back(RecordKind{
      "wake policy",
      "wake-policy.json",
      [](const std::string& path, const std::string& text) {
        return done(update_wake_policy_store(
            path, [&](WakePolicyStore& s) { set_workspace_wake_policy(s, text, WakePolicy::off); }));
      },
      [](const std::string& path, const std::string& text) {
        const WakePolicyStore store = load_wake_policy_store(path);
        return !store.load_failure && effective_wake_policy(store, text, "room").policy == WakePolicy::off;
      },
      [](const std::string& path) {
        const WakePolicyStore store = load_wake_policy_store(path);
        // A damaged file must not act like a missing one. Without a file the policy is auto_wake;
        // with an unreadable one it has to fall back to ask, because the user may have switched
        // waking off in it.
        return store.load_failure.has_value() && effective_wake_policy(store, "ws", "room").policy == WakePolicy::ask;
      },
      false,
      {[](const std::string& path) {
         return done(update_wake_policy_store(
             path, [](WakePolicyStore& s) { set_workspace_wake_policy(s, "ws-\xff", WakePolicy::off); }));
       },
       [](const std::string& path) {
         return done(update_wake_policy_store(
             path, [](WakePolicyStore& s) { set_room_wake_policy(s, "ws", "room-\xff", WakePolicy::ask); }));
       },
       [](const std::string& path) {
         // The lead byte 0xf5 would encode a value above U+10FFFF, the end of Unicode.
         return done(update_wake_policy_store(
             path, [](WakePolicyStore& s) { set_workspace_wake_limits(s, "\xf5\x80\x80\x80", WakeLimits{}); }));
       }},
  });
  kinds.push_back(RecordKind{
      "runtime registry",
      "runtimes.json",
      [](const std::string& path, const std::string& text) {
        return done(update_runtime_registry(
            path, [&](RuntimeRegistry& r) { enable_runtime_entry(r, text, "codex exec", std::nullopt); }));
      },
      [](const std::string& path, const std::string& text) {
        auto registry = load_runtime_registry(path);
        // The loaded registry lives in a local, so the pointer is valid for the comparison.
        return registry && find_runtime_entry(registry->runtimes, text) != nullptr;
      },
      [](const std::string& path) { return !load_runtime_registry(path).has_value(); },
      false,
      {[](const std::string& path) {
         return done(update_runtime_registry(
             path, [](RuntimeRegistry& r) { enable_runtime_entry(r, "co\xff", "codex exec", std::nullopt); }));
       },
       [](const std::string& path) {
         return done(update_runtime_registry(
             path, [](RuntimeRegistry& r) { enable_runtime_entry(r, "codex", "codex \xff", std::nullopt); }));
       },
       [](const std::string& path) {
         return done(update_runtime_registry(
             path, [](RuntimeRegistry& r) { enable_runtime_entry(r, "codex", "codex", "/w/\xff"); }));
       }},
  });
  // The manifest keeps one workspace value and no list of entries, so each update replaces the one
  // before. The refused updates call set_manifest_field, which takes no path; the path under test
  // must therefore be the state directory's own manifest for the comparison to mean something.
  kinds.push_back(RecordKind{
      "connection manifest",
      "manifest.json",
      [](const std::string& path, const std::string& text) {
        // Starts from the existing object so that other members survive, or from a fresh one when
        // the file is missing or cannot be parsed. That second case is what lets a damaged
        // manifest be replaced.
        auto manifest = read_json_object(path).value_or(json::Object{{"schema", 1}});
        manifest.set("workspace", json::Value(text));
        return write_json_atomic(path, manifest);
      },
      [](const std::string& path, const std::string& text) { return read_json_string(path, "workspace") == text; },
      [](const std::string& path) { return !read_json_object(path).has_value(); },
      true,
      {[](const std::string&) { return set_manifest_field("workspace", "acme-\xff"); },
       [](const std::string&) { return set_manifest_field("key-\xff", "acme"); }},
  });
  return kinds;
}

class StateFileHostility : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Removes the variable so that no machine id from the surrounding environment can affect the
    // tests of the machine-id file.
    sandbox.set_env("QM_MACHINE_ID", std::nullopt);
    // The tests put files and links straight into this directory, before any code under test would
    // have created it.
    std::filesystem::create_directories(sandbox.state_dir());
  }
  std::string path_of(const RecordKind& kind) const { return sandbox.state_dir() + "/" + kind.file; }
};

TEST_F(StateFileHostility, TextThatIsNotUtf8IsRefusedAndTheFileStays) {
  for (const RecordKind& kind : record_kinds()) {
    const std::string path = path_of(kind);
    ASSERT_TRUE(kind.update(path, "first").has_value()) << kind.name;
    // Two entries are stored first, so that a refused update has something to lose.
    ASSERT_TRUE(kind.update(path, "second").has_value()) << kind.name;
    const std::string before = *read_file(path);
    for (std::size_t i = 0; i < kind.non_utf8_updates.size(); ++i) {
      const auto refused = kind.non_utf8_updates[i](path);
      ASSERT_FALSE(refused.has_value()) << kind.name << " #" << i;
      // Records differ in whether they report bad text as an illegal byte sequence or as an
      // invalid argument, so both codes are accepted.
      EXPECT_TRUE(refused.error().code == EILSEQ || refused.error().code == EINVAL)
          << kind.name << " #" << i << ": " << refused.error().message;
      EXPECT_FALSE(refused.error().message.empty());
      // Compared after each refusal and not once at the end, so that a failure names the update
      // that touched the file.
      EXPECT_EQ(*read_file(path), before) << kind.name << " #" << i;
    }
    // The next ordinary update still finds every earlier entry.
    ASSERT_TRUE(kind.update(path, "third").has_value()) << kind.name;
    // The manifest holds a single value, so after "third" the two earlier texts are rightly gone.
    if (kind.file != "manifest.json") {
      EXPECT_TRUE(kind.holds(path, "first")) << kind.name;
      EXPECT_TRUE(kind.holds(path, "second")) << kind.name;
    }
    EXPECT_TRUE(kind.holds(path, "third")) << kind.name;
    EXPECT_TRUE(qm::testing::temporaries_in(sandbox.state_dir()).empty()) << kind.name;
  }
}

TEST_F(StateFileHostility, HostileFilesInPlaceOfEachRecordAnswerQuickly) {
  // The times and memory are printed, not asserted.
  const long rss_before = qm::testing::peak_rss_kib();
  double slowest_ms = 0;
  // Runs the body, returns its time in milliseconds and keeps the largest seen. The steady clock
  // is used because a change of the system time would distort the figures.
  auto timed = [&](const auto& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    slowest_ms = std::max(slowest_ms, ms);
    return ms;
  };
  for (const RecordKind& kind : record_kinds()) {
    const std::string path = path_of(kind);
    for (const HostileFile hostile : qm::testing::kHostileFiles) {
      const std::string what = std::string(kind.name) + ", " + std::string(qm::testing::hostile_file_name(hostile));
      // The previous case's file is still in place here, except after a successful replacement, so
      // planting has to deal with whatever it finds.
      ASSERT_TRUE(qm::testing::plant_hostile_file(path, hostile)) << what;
      bool damaged = false;
      const double load_ms = timed([&] { damaged = kind.loads_as_damaged(path); });
      // Loading must come to an answer for each kind of file. Opening a FIFO that has no writer
      // would normally block, and a huge file must not be taken for a valid record.
      EXPECT_TRUE(damaged) << what;
      EXPECT_TRUE(qm::testing::hostile_file_untouched(path, hostile)) << what << ": after loading";

      IoResult<void> updated;
      const double update_ms = timed([&] { updated = kind.update(path, "entry"); });
      // The huge file is the only regular file among the cases, and so the only one an update may
      // replace. A device, FIFO or directory is refused for every record.
      const bool regular = hostile == HostileFile::huge_file;
      if (regular && kind.update_replaces_damaged_file) {
        EXPECT_TRUE(updated.has_value()) << what;
        EXPECT_TRUE(kind.holds(path, "entry")) << what;
      } else {
        EXPECT_FALSE(updated.has_value()) << what;
        // Covers two cases: files that are not regular, and the wake policy and runtime registry,
        // which refuse to overwrite even a damaged regular file.
        EXPECT_TRUE(qm::testing::hostile_file_untouched(path, hostile)) << what << ": after the update";
      }
      std::printf("[ figures  ] %s: load %.3f ms, update %.3f ms\n", what.c_str(), load_ms, update_ms);
    }
    std::error_code ec;
    // Uses remove_all because the last file planted may be a directory, and the error code so that
    // a failed removal does not throw.
    std::filesystem::remove_all(path, ec);
  }

  // The machine id and the installation record are read the same way.
  const std::string id_path = sandbox.state_dir() + "/machine-id";
  const std::string install_path = sandbox.state_dir() + "/installation.json";
  for (const HostileFile hostile : qm::testing::kHostileFiles) {
    const std::string name(qm::testing::hostile_file_name(hostile));
    ASSERT_TRUE(qm::testing::plant_hostile_file(id_path, hostile));
    std::optional<std::string> id;
    // Reading only looks for an id, while load_machine_identity below may also write one, so this
    // call has to come first.
    const double read_ms = timed([&] { id = read_machine_id(sandbox.state_dir()); });
    EXPECT_FALSE(id.has_value()) << name;
    IoResult<std::string> loaded;
    const double load_ms = timed([&] { loaded = load_machine_identity(sandbox.state_dir()); });
    if (hostile == HostileFile::huge_file) {
      // A regular file without an id is replaced by a new id.
      ASSERT_TRUE(loaded.has_value()) << name;
      // The new id must be on disk and not just returned, or the next start would produce a
      // different one.
      EXPECT_EQ(read_machine_id(sandbox.state_dir()), *loaded);
    } else {
      EXPECT_FALSE(loaded.has_value()) << name;
      EXPECT_TRUE(qm::testing::hostile_file_untouched(id_path, hostile)) << name;
    }
    std::printf("[ figures  ] machine id, %s: read %.3f ms, load %.3f ms\n", name.c_str(), read_ms, load_ms);

    ASSERT_TRUE(qm::testing::plant_hostile_file(install_path, hostile));
    InstallOwnershipResult<std::optional<InstallationRecord>> record;
    const double install_ms = timed([&] { record = load_installation_record(install_path); });
    ASSERT_FALSE(record.has_value()) << name;
    // Unlike the machine id, the installation record is not replaced in any case: even the huge
    // regular file gives ReadFailed and stays as it was.
    EXPECT_EQ(record.error().kind, InstallOwnershipError::Kind::ReadFailed) << name;
    EXPECT_TRUE(qm::testing::hostile_file_untouched(install_path, hostile)) << name;
    std::printf("[ figures  ] installation record, %s: load %.3f ms\n", name.c_str(), install_ms);
  }
  // Peak memory never falls, so this is the growth to the highest point of the whole test and not
  // a figure for a single case.
  std::printf("[ figures  ] slowest answer %.3f ms; peak RSS growth over all cases: %ld KiB\n", slowest_ms,
              qm::testing::peak_rss_kib() - rss_before);
}

TEST_F(StateFileHostility, AKilledWriterLeavesNoTemporaryAfterTheNextWrite) {
  for (const RecordKind& kind : record_kinds()) {
    const std::string path = path_of(kind);
    ASSERT_TRUE(kind.update(path, "seed").has_value()) << kind.name;
    // The killed writer rewrites the record padded to a megabyte (JSON allows
    // the white space), so that it is still the record if it lands.
    const std::string padded = *read_file(path) + std::string(1 << 20, ' ');
    ASSERT_TRUE(qm::testing::kill_writer_mid_write(path, padded)) << kind.name;
    // Confirms that the killed writer did leave a temporary. Without this, the check for none
    // after the next write could pass for the wrong reason.
    ASSERT_FALSE(qm::testing::temporaries_in(sandbox.state_dir()).empty()) << kind.name;
    // An ordinary update has to clear away the leftover as part of its own write; nothing else in
    // the test removes it.
    ASSERT_TRUE(kind.update(path, "next").has_value()) << kind.name;
    EXPECT_TRUE(kind.holds(path, "next")) << kind.name;
    EXPECT_TRUE(qm::testing::temporaries_in(sandbox.state_dir()).empty()) << kind.name;
  }

  // The machine id: a new id is written after a writer was killed.
  const std::string id_path = sandbox.state_dir() + "/machine-id";
  ASSERT_TRUE(qm::testing::kill_writer_mid_write(id_path, generate_machine_id() + "\n"));
  // An id already in place would simply be read, with no write and so no cleaning. Removing the
  // file forces a new id to be written; remove does not mind if the file was not there.
  std::filesystem::remove(id_path);
  ASSERT_TRUE(load_machine_identity(sandbox.state_dir()).has_value());
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.state_dir()).empty());
}

TEST_F(StateFileHostility, LinksInPlaceOfEachRecord) {
  const std::string elsewhere = sandbox.path("dotfiles");
  std::filesystem::create_directories(elsewhere);
  for (const RecordKind& kind : record_kinds()) {
    const std::string path = path_of(kind);
    const std::string target = elsewhere + "/" + kind.file;

    // A valid link: read through, written through, and it stays a link.
    ASSERT_TRUE(kind.update(target, "linked").has_value()) << kind.name;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << kind.name;
    EXPECT_TRUE(kind.holds(path, "linked")) << kind.name;
    ASSERT_TRUE(kind.update(path, "through").has_value()) << kind.name;
    // Renaming a temporary onto the link's own path would replace the link by a regular file and
    // cut the user's file off from later changes. The write must go to the target.
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << kind.name;
    EXPECT_TRUE(kind.holds(target, "through")) << kind.name;

    // A dangling link: damaged, not missing; nothing is saved over it.
    std::filesystem::remove(target);
    EXPECT_TRUE(kind.loads_as_damaged(path)) << kind.name;
    const auto refused = kind.update(path, "over");
    // This refusal holds for the caches as well, although they replace a damaged regular file: the
    // link shows that the user keeps the record elsewhere, and that place is gone for now.
    ASSERT_FALSE(refused.has_value()) << kind.name;
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << kind.name;
    // Opening the link for writing could have created the target, so its absence is checked apart
    // from the link.
    EXPECT_FALSE(std::filesystem::exists(target)) << kind.name;
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.state_dir()).empty());
  // A write through a link may put its temporary beside the target, so both directories are
  // searched.
  EXPECT_TRUE(qm::testing::temporaries_in(elsewhere).empty());
}

// Sets the answers for a missing file against those for a damaged one: the policy is auto_wake and
// not ask, the registry loads without an error, and the run ledger still fails, but with Missing
// instead of Unreadable.
TEST_F(StateFileHostility, AMissingRecordIsNotDamaged) {
  const std::string dir = sandbox.state_dir();
  EXPECT_EQ(effective_wake_policy(load_wake_policy_store(dir + "/wake-policy.json"), "ws", "r").policy,
            WakePolicy::auto_wake);
  EXPECT_TRUE(load_runtime_registry(dir + "/runtimes.json").has_value());
  EXPECT_EQ(load_wake_run_ledger(dir + "/wake-runs.json").error().kind, WakeAuditError::Kind::Missing);
}

}  // namespace
}  // namespace qm
