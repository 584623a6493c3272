// Credential resolution: a valid session resolved in process against a plain
// read of its oauth.json, and eight processes resolving at once while a ninth
// refreshes the session under the lock against a slow token endpoint.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "core/state/state_files.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A state directory with the active environment "production" at `url`.
std::string make_state(const std::string& url, double expires_at, const std::string& client_id = "c",
                       const std::string& refresh_token = "r") {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qm-bench-cred-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  // The same manifest goes to the top of the state directory and into the environment's own
  // folder, so both name the same URL.
  const std::string manifest = "{\"schema\":1,\"url\":\"" + url + "\",\"auth\":\"browser-oauth\"}\n";
  (void)qm::write_file_atomic(dir + "/active", "production\n");
  (void)qm::write_file_atomic(dir + "/manifest.json", manifest);
  (void)qm::write_file_atomic(dir + "/envs/production/manifest.json", manifest);
  // expires_at is absolute, in seconds since the Unix epoch: now + 86400 is a session good for
  // another day, while a plain 10 is one that ran out in 1970.
  qm::json::Object session{{"schema", 1},
                           {"url", url},
                           {"client_id", client_id},
                           {"access_token", "access"},
                           {"refresh_token", refresh_token},
                           {"expires_at", expires_at}};
  (void)qm::write_private_json_file(dir + "/envs/production/oauth.json", session);
  return dir;
}

// Points this process at `dir`; called before any thread exists.
void use_state(const std::string& dir, const std::string& url) {
  ::setenv("QM_STATE_DIR", dir.c_str(), 1);
  ::setenv("QM_ENV_PRODUCTION_URL", url.c_str(), 1);
}

// The current environment with the state directory and production URL replaced.
std::vector<std::string> child_env(const std::string& dir, const std::string& url) {
  std::vector<std::string> env;
  for (std::string& entry : qm::current_environment()) {
    // Inherited values are dropped before the new ones are appended, because with two entries of
    // one name it would be unclear which the child reads. The "=" in each prefix keeps longer
    // variable names that merely start the same.
    if (!entry.starts_with("QM_STATE_DIR=") && !entry.starts_with("QM_ENV_PRODUCTION_URL=")) env.push_back(entry);
  }
  env.push_back("QM_STATE_DIR=" + dir);
  env.push_back("QM_ENV_PRODUCTION_URL=" + url);
  return env;
}

void BM_ResolveValidSession(benchmark::State& state) {
  // A day of validity keeps the loop on the path that needs no refresh, so no token endpoint has
  // to answer at this URL.
  const std::string dir = make_state("https://prod.example.test/mcp", qm::unix_now_seconds() + 86400);
  use_state(dir, "https://prod.example.test/mcp");
  for (auto _ : state) {
    auto token = qm::resolve_session_credential(false, std::nullopt);
    if (!token) state.SkipWithError("no token");
    benchmark::DoNotOptimize(token);
  }
  // Checked before the directory is removed: resolving a valid session is expected to leave no
  // lock file behind, and one found here marks the benchmark as failed.
  if (std::filesystem::exists(dir + "/.oauth-refresh.lock")) state.SkipWithError("a lock was left");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResolveValidSession)->Unit(benchmark::kMicrosecond);

void BM_PlainReadOfOauthJson(benchmark::State& state) {
  // The same state as the resolution benchmark, so the gap between the two figures is what
  // resolving adds to reading and parsing the file.
  const std::string dir = make_state("https://prod.example.test/mcp", qm::unix_now_seconds() + 86400);
  const std::string path = dir + "/envs/production/oauth.json";
  for (auto _ : state) {
    auto session = qm::read_json_object(path);
    benchmark::DoNotOptimize(session);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainReadOfOauthJson)->Unit(benchmark::kMicrosecond);

void BM_AcquireReleaseFreeLock(benchmark::State& state) {
  char pattern[] = "/tmp/qm-bench-lock-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  for (auto _ : state) {
    // The lock object goes out of scope inside the loop body, so its destruction is timed with the
    // acquisition. The directory is new and has no other user, so nothing contends.
    auto lock = qm::acquire_oauth_session_lock(dir);
    if (!lock) state.SkipWithError("lock failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AcquireReleaseFreeLock)->Unit(benchmark::kMicrosecond);

// Child mode: resolve once and print "<ok 0|1> <elapsed µs>".
int run_child() {
  qm::init_oauth_lock_root_from_env();
  // The clock starts after the lock root is set up, so the figure holds the resolution alone and
  // leaves out process start-up.
  const auto start = Clock::now();
  const auto token = qm::resolve_session_credential(false, std::nullopt);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // The parent reads this line back with sscanf, so the format here and the one in
  // contended_resolution must change together.
  std::printf("%d %lld\n", token ? 1 : 0, static_cast<long long>(us));
  return token ? 0 : 1;
}

void contended_resolution(const char* self) {
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::printf("contended resolution: %s\n", started.error().c_str());
    return;
  }
  auto service = std::move(*started);
  const auto issued = service->issue_session();
  // An expiry of 10 is long past, which forces a refresh, and the client id and refresh token are
  // ones the double itself issued, so it can honour them.
  const std::string dir = make_state(service->mcp_url(), 10, issued.client_id, issued.refresh_token);
  qm::testing::Fault slow;
  slow.delay = std::chrono::milliseconds(500);
  service->set_fault("POST", "/token", slow);

  struct Child {
    qm::ProcessResult result;
    bool started = false;
  };
  // Sized in full before any thread starts, so elements never move. Each thread writes only its
  // own element and the results are read after the joins, which is why no mutex is needed.
  std::vector<Child> children(9);
  std::vector<std::thread> threads;
  auto launch = [&](std::size_t i) {
    // The index is captured by value because launch's parameter is gone once launch returns, while
    // the thread may still be running.
    threads.emplace_back([&, i] {
      qm::ProcessSpec spec;
      spec.program = self;
      spec.args = {"--child-resolve"};
      spec.env = child_env(dir, service->mcp_url());
      auto r = qm::run_process(spec);
      children[i].started = r.has_value();
      if (r) children[i].result = std::move(*r);
    });
  };
  launch(0);  // the refresher: it takes the lock and waits 500 ms for /token
  // The head start lets the refresher get to the lock first. It must stay well below the 500 ms
  // delay: at 100 ms, about 400 ms of the refresh remain for the others to run into.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 1; i < children.size(); ++i) launch(i);
  for (auto& t : threads) t.join();

  std::vector<long long> waits;
  int failures = 0;
  // Starts at 1 to leave out the refresher, whose time is the refresh itself and not a wait for
  // it.
  for (std::size_t i = 1; i < children.size(); ++i) {
    int ok = 0;
    long long us = 0;
    // A child counts as failed when it could not be run, printed something else, or reported 0.
    // Output of "1 412345" passes and is later shown as 412.3 ms.
    if (!children[i].started || std::sscanf(children[i].result.out.c_str(), "%d %lld", &ok, &us) != 2 || !ok) {
      ++failures;
      continue;
    }
    waits.push_back(us);
  }
  std::sort(waits.begin(), waits.end());
  std::printf("\ncontended resolution: 8 processes while a ninth refreshes (token endpoint 500 ms)\n");
  // The request count shows whether the waiting processes reused the refreshed session or went to
  // the endpoint themselves.
  std::printf("  token requests: %zu, failures: %d\n", service->count("POST", "/token"), failures);
  if (!waits.empty()) {
    // Relies on the sort above for the minimum and maximum. With eight values the median is index
    // 4, the upper of the middle two.
    std::printf("  resolve time in ms: min %.1f  median %.1f  max %.1f\n", waits.front() / 1000.0,
                waits[waits.size() / 2] / 1000.0, waits.back() / 1000.0);
    std::printf("  all:");
    for (long long w : waits) std::printf(" %.1f", w / 1000.0);
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library starts, since its report on stdout would spoil the one
  // line the parent parses.
  if (argc > 1 && std::string(argv[1]) == "--child-resolve") return run_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs last because it starts threads, and the benchmarks before it call setenv, which must not
  // race with them. The program's own path is passed on so that it can start itself in child mode.
  contended_resolution(argv[0]);
  return 0;
}
