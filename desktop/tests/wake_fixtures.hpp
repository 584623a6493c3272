// Test doubles for wake activation: a scripted child that records what is
// typed into it, and a context whose operations record receipts, audit
// lines, diagnostics and spawns, with a settable clock.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake::testing {

// What the fake child does and saw; shared with the test after the child moves.
struct FakeChildScript {
  // Poll results: nothing (running), an exit code, or a failed poll.
  std::optional<int> exit_code;
  // Checked before exit_code, so a script with both set gives a failed poll. wait() does not look
  // at it.
  bool poll_fails = false;
  // A refused write leaves no entry in typed.
  bool input_fails = false;
  // Having a pid does not make the child alive to the fake process check; that goes by the
  // recorder's alive_pids.
  std::optional<std::uint32_t> pid = 4242;
  // One entry per write, so a test can tell two writes from one long one.
  std::vector<std::string> typed;
  int terminated = 0;
  int waited = 0;
};

// The child keeps no state of its own beyond the shared script, so a test can change its behaviour
// after the context has taken ownership.
class FakeWakeChild final : public WakeChild {
 public:
  explicit FakeWakeChild(std::shared_ptr<FakeChildScript> script) : m_script(std::move(script)) {}
  std::expected<std::optional<int>, std::string> try_wait() override {
    if (m_script->poll_fails) return std::unexpected(std::string("poll failed"));
    // A successful result around an empty optional: the poll worked and the child is still
    // running.
    if (!m_script->exit_code) return std::expected<std::optional<int>, std::string>(std::in_place);
    return m_script->exit_code;
  }
  // Only counts the call. The child goes on polling as running until the test sets exit_code.
  void terminate() override { ++m_script->terminated; }
  // Returns at once, with an empty value if no exit code is set, so a test cannot hang here.
  std::expected<std::optional<int>, std::string> wait() override {
    ++m_script->waited;
    return m_script->exit_code;
  }
  std::expected<void, std::string> write_input(std::string_view bytes) override {
    if (m_script->input_fails) return std::unexpected(std::string("closed"));
    m_script->typed.emplace_back(bytes);
    return {};
  }
  std::optional<std::uint32_t> pid() const override { return m_script->pid; }

 private:
  std::shared_ptr<FakeChildScript> m_script;
};

// Everything the fake operations saw.
struct Recorder {
  std::vector<WakeReceipt> receipts;
  std::vector<WakeAuditEvent> audits;
  std::vector<WakeLaunchSpec> spawns;
  // One script per spawn that gave a child. Failed attempts enter spawns but not this list, so the
  // indexes can drift apart: a missing program followed by a child leaves two spawns and one
  // script.
  std::vector<std::shared_ptr<FakeChildScript>> children;
  int harness_failures = 0;
  // Time stands still until a test changes it, which lets tests check exact ages.
  std::uint64_t now = 1'000'000;
  std::vector<std::uint32_t> alive_pids;
  std::vector<std::pair<std::string, std::string>> transcripts;  // (runtime, session)
  // What the next spawn gives: a child (default), missing or failed.
  enum class Next { child, missing, failed } next_spawn = Next::child;
  int uuids = 0;

  // A state "observed" with detail "x" reads "observed:x"; without a detail it is the state alone.
  [[nodiscard]] std::vector<std::string> receipt_states() const {
    std::vector<std::string> out;
    for (const auto& r : receipts) out.push_back(r.state + (r.detail ? ":" + *r.detail : ""));
    return out;
  }
  [[nodiscard]] bool audited(WakeAuditKind kind) const {
    for (const auto& a : audits) {
      if (a.kind == kind) return true;
    }
    return false;
  }
};

// A context over `state_dir` whose operations go to `recorder`.
inline WakeRuntimeContext fake_context(const std::shared_ptr<Recorder>& recorder, std::optional<std::string> state_dir,
                                       std::optional<std::string> home = std::string("/home/test")) {
  WakeRuntimeContext context;
  context.state_dir = std::move(state_dir);
  context.home_dir = std::move(home);
  // Built from the context's own copy, since the parameter has been moved from by now. Without a
  // state directory the path is left as it was.
  if (context.state_dir) context.fork_ledger_path = *context.state_dir + "/wake-forks.json";
  // Present but empty, which is not the same as leaving the optional unset.
  context.alternate_state_dirs = std::vector<AlternateStateDir>{};
  std::weak_ptr<Recorder> weak = recorder;
  // The operations capture this plain pointer and keep nothing alive, so the test must hold the
  // recorder for as long as the context can call them.
  Recorder* r = recorder.get();
  context.ops.spawn = [r](const WakeLaunchSpec& spec) -> WakeSpawnOutcome {
    // Noted before the outcome is chosen, so refused starts are recorded too. next_spawn is not
    // reset: it applies until the test changes it.
    r->spawns.push_back(spec);
    if (r->next_spawn == Recorder::Next::missing) return WakeProgramMissing{};
    if (r->next_spawn == Recorder::Next::failed) return WakeSpawnFailed{"boom"};
    auto script = std::make_shared<FakeChildScript>();
    r->children.push_back(script);
    return WakeSpawned{std::make_unique<FakeWakeChild>(script)};
  };
  context.ops.receipt = [r](const WakeReceipt& receipt) { r->receipts.push_back(receipt); };
  context.ops.clock = [r] { return r->now; };
  context.ops.process_alive = [r](std::uint32_t pid) {
    for (auto p : r->alive_pids) {
      if (p == pid) return true;
    }
    return false;
  };
  context.ops.session_exists = [r](std::string_view runtime, std::string_view session) {
    for (const auto& [rt, s] : r->transcripts) {
      if (rt == runtime && s == session) return true;
    }
    return false;
  };
  context.ops.audit = [r](const std::optional<std::string>&, const WakeAuditEvent& event) {
    r->audits.push_back(event);
  };
  context.ops.harness_failed = [r] { ++r->harness_failures; };
  context.ops.new_uuid = [r] {
    ++r->uuids;
    // The last digit is the call count modulo ten: the tenth id ends in 0 and the eleventh repeats
    // the first.
    return "00000000-0000-4000-8000-00000000000" + std::to_string(r->uuids % 10);
  };
  return context;
}

// Its observed_at lies 1,000 before the recorder's starting clock, so a candidate is slightly old
// by default.
inline WakeCandidate candidate(std::string event_id, std::string runtime = "claude-code", std::string room = "room-1",
                               std::string workspace = "ws-1") {
  WakeCandidate c;
  c.workspace_id = std::move(workspace);
  c.room_id = std::move(room);
  c.event_id = std::move(event_id);
  c.event_type = "question";
  c.target_runtime = std::move(runtime);
  c.observed_at = 999'000;
  return c;
}

}  // namespace qm::tray::wake::testing
