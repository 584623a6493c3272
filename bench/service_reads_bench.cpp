// Whole-process timings of the tray's service reads against the service
// double on loopback: `quillmesh inbox --json` (a first run that fills the
// conditional-request cache, then 304 answers) and `quillmesh rooms list
// --json`, each next to a bare `quillmesh version` start in the same run.
// And the cost of the background update check on the command's own thread:
// starting the check and taking its (not yet delivered) result, in process.
//
// Usage: qm_bench_service_reads [RUNS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/updates/update_notice.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm::json::Array;
using qm::json::Object;

// Runs one command and converts its wall time from microseconds to milliseconds. A failed run only
// raises the shared counter; its time is still returned and enters the median, so read the timings
// together with the failure count printed at the end.
double timed_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& failures) {
  const qm::bench::ChildRun run = qm::bench::run_child(argv, {.quiet = true, .env = &env});
  failures += run.ok ? 0 : 1;
  return run.wall_us / 1000.0;
}

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it returns the
// upper of the two middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

Array sample_rooms() {
  Array entries;
  for (int i = 0; i < 40; ++i) {
    // Two consecutive entries share a room: 0 and 1 both get room-0, with different titles,
    // participants and runtimes. The 40 entries therefore cover 20 distinct rooms.
    const std::string id = "room-" + std::to_string(i / 2);
    // The day is 1 + i % 9, so it stays a single digit after the literal 0: entry 8 gets 09 and
    // entry 9 starts again at 01.
    entries.emplace_back(Object{
        {"room", Object{{"id", id},
                        {"title", "Room " + std::to_string(i)},
                        {"workspaceId", "ws-1"},
                        {"updatedAt", "2025-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z"}}},
        {"participant", Object{{"id", "p-" + std::to_string(i)}, {"runtime", i % 2 == 0 ? "codex" : "claude-code"}}},
        {"actionItems", Array{Object{{"event", Object{{"id", "ev-" + std::to_string(i)}}}}}},
        {"presence", Array{Object{{"participantId", "p-" + std::to_string(i)}, {"live", true}}}}});
  }
  return entries;
}

Array sample_items() {
  Array items;
  for (int i = 0; i < 30; ++i) {
    items.emplace_back(Object{{"type", "review_request"},
                              {"title", "Review the launch plan " + std::to_string(i)},
                              {"preview", "Please look at section " + std::to_string(i)},
                              {"createdAt", "2025-01-01T00:00:00Z"}});
  }
  return items;
}

// The median and the least time, in microseconds, that starting the check
// and taking its result add to a command that ends at once.
std::pair<double, double> update_check_cost_us(const std::string& root, int runs) {
  // These settings change this process's own environment and stay in force afterwards. The no-feed
  // directory is not created here, so the check has no local release to read and needs no network.
  setenv("QM_STATE_DIR", (root + "/check-state").c_str(), 1);
  setenv("QM_CLI_RELEASE_BASE_URL", ("file://" + root + "/no-feed").c_str(), 1);
  setenv("QM_CLI_SIGNING_KEY_ID", "0000000000000000", 1);
  setenv("QM_CLI_SIGNING_PUBKEY", "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1);
  std::vector<double> costs;
  for (int i = 0; i < runs; ++i) {
    // Arming comes before the clock starts, so its cost stays out of the sample.
    qm::arm_update_notice(true);
    const auto start = Clock::now();
    qm::spawn_update_check_once();
    (void)qm::take_update_notice(0);
    // The sample is closed before the wait below, so the background work itself is not counted.
    // The wait then keeps a slow check from overlapping the next iteration.
    costs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    while (qm::update_check_in_flight()) std::this_thread::yield();
  }
  qm::arm_update_notice(false);
  // The minimum is dereferenced, so runs must be at least 1; main passes ten times its own count.
  return {median(costs), *std::ranges::min_element(costs)};
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument there are 21 runs, an odd count with a true middle sample. Text that is
  // not a number reads as 0 and is raised to 1, as are negative counts.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "service double: %s\n", started.error().c_str());
    return 1;
  }
  // Refers into started, which has to outlive the two doubles and every command run below.
  auto& service = **started;
  qm::testing::NeedsYouFeedDouble feed(service);
  qm::testing::AgentRoomsDouble rooms(service);
  // team-a and ws-1 must match the manifest written below, and team-a also the path counted at the
  // end.
  feed.put_feed("team-a", Object{{"workspaceId", "ws-1"}, {"items", sample_items()}, {"digests", Array{}}});
  rooms.set_entries(sample_rooms());
  const std::string token = service.issue_session().access_token;
  // The process id keeps benchmarks running at the same time out of each other's directories.
  const std::string root =
      std::filesystem::temp_directory_path() / ("qm-service-reads-bench-" + std::to_string(::getpid()));
  const std::string state = root + "/state";
  std::filesystem::create_directories(state);
  // The manifest names the variable that holds the token, not the token. The name has to match the
  // one set in env.
  const Object manifest{{"url", service.mcp_url()},
                        {"auth", "token-env:QM_BENCH_BEARER"},
                        {"workspace", "team-a"},
                        {"workspace_id", "ws-1"}};
  (void)qm::write_file_atomic(state + "/manifest.json", qm::json::write_compact(manifest));
  const std::vector<std::string> env{"HOME=" + root, "QM_STATE_DIR=" + state, "PATH=/usr/bin:/bin",
                                     "QM_BENCH_BEARER=" + token, "TZ=UTC"};

  const std::vector<std::string> version{QM_CLI_PROGRAM, "version"};
  const std::vector<std::string> inbox{QM_CLI_PROGRAM, "inbox", "--json"};
  const std::vector<std::string> rooms_list{QM_CLI_PROGRAM, "rooms", "list", "--json"};
  int failures = 0;
  // Must run before the loop, while the state directory holds nothing but the manifest. Later
  // inbox runs share that directory and so find the cache filled.
  const double inbox_first = timed_ms(inbox, env, failures);
  std::vector<double> baseline, inbox_hit, listed;
  // The three commands take turns, so a change in machine load during the benchmark affects all
  // three medians alike.
  for (int i = 0; i < runs; ++i) {
    baseline.push_back(timed_ms(version, env, failures));
    inbox_hit.push_back(timed_ms(inbox, env, failures));
    listed.push_back(timed_ms(rooms_list, env, failures));
  }
  // Runs after the timed commands, so its environment changes come too late to affect them. One
  // call is short, hence ten times the samples: 210 by default.
  const auto [check_us, check_min_us] = update_check_cost_us(root, runs * 10);
  // The error code overload keeps a failed cleanup from throwing before the results are printed.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf("service reads against the double, %d runs (median wall time)\n", runs);
  std::printf("  quillmesh version (baseline)        %8.2f ms\n", median(baseline));
  std::printf("  inbox --json, first run (200)       %8.2f ms\n", inbox_first);
  std::printf("  inbox --json, cached (304)          %8.2f ms  (%.1fx baseline)\n", median(inbox_hit),
              median(inbox_hit) / median(baseline));
  std::printf("  rooms list --json, 40 entries       %8.2f ms  (%.1fx baseline)\n", median(listed),
              median(listed) / median(baseline));
  std::printf("  update check start + take, in process %6.1f us median, %.1f us least (command thread)\n", check_us,
              check_min_us);
  // The failure count covers the first inbox run and three commands per round, 64 starts with the
  // default 21 runs.
  std::printf("  feed requests: %zu; non-zero exits: %d\n", service.count("GET", "/api/workspaces/team-a/needs-you"),
              failures);
  return 0;
}
