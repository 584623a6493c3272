// One service tool call over loopback against the service double.
//
// Whole process: one `agent wake report` call (one `tools/call` POST with a
// warm negotiation cache) and `quillmesh protocol-diagnostic --json` (one
// `server/discover` POST), each against curl posting the very body and
// headers that the process sent, to the same endpoint, interleaved in the
// same run. The wake report runs as `quillmesh agent wake report` when the
// program routes it, else through the small child program that calls the
// command's handler.
//
// In process (Google Benchmark): a `tools/call` on a warm connection (one
// client reused, its connection kept alive), and the whole
// `resolve_mcp_connection` of a command (manifest, credential, cache, a new
// connection).
//
// Figures only; never a pass or a fail.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/connection.hpp"
#include "core/mcp/requests.hpp"
#include "testing/service_double/service_double.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qm::testing::DoubleRequest;
using qm::testing::ServiceDouble;

ServiceDouble* g_service = nullptr;
std::string g_token;

// The environment of the children: this one with the state directory and the bearer variable replaced.
std::vector<std::string> child_environment(const std::string& state_dir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("QM_STATE_DIR=") && !text.starts_with("QM_BENCH_BEARER=") &&
        !text.starts_with("QM_MCP_PROTOCOL_MODE=")) {
      env.emplace_back(text);
    }
  }
  env.push_back("QM_STATE_DIR=" + state_dir);
  env.push_back("QM_BENCH_BEARER=" + g_token);
  return env;
}

// Runs `argv` with `env`, standard input and output on the null device
// (standard error too unless `show_errors`); its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool show_errors = false) {
  return qm::bench::run_child(argv, {.quiet = !show_errors, .env = &env}).exit_code;
}

// The curl command that repeats `request` (its body from `body_file`) to `url`.
std::vector<std::string> curl_replay(const DoubleRequest& request, const std::string& url,
                                     const std::string& body_file) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "POST"};
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "host" || lower == "content-length" || lower == "user-agent" || lower == "expect") continue;
    argv.push_back("-H");
    argv.push_back(name + ": " + value);
  }
  argv.push_back("--data-binary");
  argv.push_back("@" + body_file);
  argv.push_back(url);
  return argv;
}

struct Figures {
  double median_us = 0;
  double mean_us = 0;
};

Figures summarize(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (const double t : times) sum += t;
  return {times[times.size() / 2], sum / static_cast<double>(times.size())};
}

// Times `program` and `curl` alternately `runs` times each; false when either failed.
bool compare(const char* label, const std::vector<std::string>& program, const std::vector<std::string>& curl,
             const std::vector<std::string>& env, int runs) {
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      const bool first = (which == 0) == (i % 2 == 0);
      const auto start = Clock::now();
      if (run(first ? program : curl, env) != 0) {
        std::fprintf(stderr, "%s: %s failed\n", label, (first ? program : curl)[0].c_str());
        return false;
      }
      (first ? ours : theirs).push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  const Figures a = summarize(ours);
  const Figures b = summarize(theirs);
  std::printf(
      "%s: %.0f us median (mean %.0f), curl %.0f us median (mean %.0f), over %d runs each: %.2f times curl "
      "(goal: at most 1.3)\n",
      label, a.median_us, a.mean_us, b.median_us, b.mean_us, runs, a.median_us / b.median_us);
  return true;
}

// The last POST to /mcp the double logged, written to `body_file`.
std::optional<DoubleRequest> last_mcp_post(const std::string& body_file) {
  const auto sent = g_service->requests_to("POST", "/mcp");
  if (sent.empty()) return std::nullopt;
  if (!qm::write_file_atomic(body_file, sent.back().body)) return std::nullopt;
  return sent.back();
}

bool whole_process_figures(const std::string& state_dir, const std::string& quillmesh, const std::string& child,
                           int runs) {
  const auto env = child_environment(state_dir);
  const std::vector<std::string> report_args = {"--room",  "r1",      "--event",   "e1",
                                                "--state", "running", "--runtime", "claude-code"};
  std::vector<std::string> report = {quillmesh, "agent", "wake", "report"};
  report.insert(report.end(), report_args.begin(), report_args.end());
  const char* report_label = "agent wake report (quillmesh)";
  // The first call discovers the server and fills the negotiation cache.
  if (run(report, env) != 0) {
    report = {child};
    report.insert(report.end(), report_args.begin(), report_args.end());
    report_label = "agent wake report (handler child)";
    if (run(report, env, true) != 0) {
      std::fprintf(stderr, "the wake report child failed\n");
      return false;
    }
  }
  g_service->clear_log();
  if (run(report, env, true) != 0) return false;
  if (g_service->count("POST", "/mcp") != 1) {
    std::fprintf(stderr, "a warm wake report made %zu requests\n", g_service->count("POST", "/mcp"));
  }
  const std::string report_body = state_dir + "/report.body";
  const auto report_request = last_mcp_post(report_body);
  if (!report_request) return false;

  g_service->clear_log();
  const std::vector<std::string> diagnostic = {quillmesh, "protocol-diagnostic", "--json"};
  if (run(diagnostic, env, true) != 0) return false;
  const std::string discover_body = state_dir + "/discover.body";
  const auto discover_request = last_mcp_post(discover_body);
  if (!discover_request) return false;

  const bool ok =
      compare(report_label, report, curl_replay(*report_request, g_service->mcp_url(), report_body), env, runs) &&
      compare("protocol-diagnostic --json (quillmesh)", diagnostic,
              curl_replay(*discover_request, g_service->mcp_url(), discover_body), env, runs);
  g_service->clear_log();
  return ok;
}

const qm::json::Value& report_arguments() {
  static const qm::json::Value arguments = qm::json::Object{{"room_id", "r1"},
                                                            {"target_runtime", "claude-code"},
                                                            {"event_id", "e1"},
                                                            {"state", "running"},
                                                            {"detail", nullptr}};
  return arguments;
}

void BM_ToolCallWarmConnection(benchmark::State& state) {
  auto client = qm::service::ServiceHttpClient::create(std::chrono::seconds(30));
  if (!client) {
    state.SkipWithError("no HTTP client");
    return;
  }
  const std::string url = g_service->mcp_url();
  const auto era = state.range(0) == 0 ? qm::mcp::McpEra::modern : qm::mcp::McpEra::legacy;
  (void)qm::mcp::call_mcp_tool(*client, url, g_token, "", "quillmesh_report_room_wake", report_arguments(), era);
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto result =
        qm::mcp::call_mcp_tool(*client, url, g_token, "", "quillmesh_report_room_wake", report_arguments(), era);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
    if (++calls % 4096 == 0) g_service->clear_log();
  }
  state.SetLabel(era == qm::mcp::McpEra::modern ? "modern era" : "legacy era");
  g_service->clear_log();
}
BENCHMARK(BM_ToolCallWarmConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ResolveMcpConnection(benchmark::State& state) {
  const std::string arguments = qm::json::write_compact(report_arguments());
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto result = qm::mcp::resolve_mcp_connection("quillmesh_report_room_wake", arguments, 30, true);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
    if (++calls % 4096 == 0) g_service->clear_log();
  }
  state.SetLabel("manifest, credential, cache, new connection");
  g_service->clear_log();
}
BENCHMARK(BM_ResolveMcpConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string quillmesh = QM_CLI_PROGRAM;
  std::string child = QM_MCP_CALL_CHILD;
  int runs = 100;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else if (arg.starts_with("--program=")) {
      quillmesh = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  auto started = ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  g_service = started->get();
  g_token = g_service->issue_session().access_token;
  g_service->add_tool("quillmesh_report_room_wake", [](const qm::json::Value&, const DoubleRequest&) {
    return qm::testing::ToolResult::text(R"({"ok":true,"state":"running"})");
  });

  char pattern[] = "/tmp/qm-bench-mcp-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const std::string state_dir = made;
  const qm::json::Object manifest{{"schema", 1}, {"url", g_service->mcp_url()}, {"auth", "token-env:QM_BENCH_BEARER"}};
  if (!qm::write_file_atomic(state_dir + "/manifest.json", qm::json::write_compact(manifest) + "\n")) return 1;
  ::setenv("QM_STATE_DIR", state_dir.c_str(), 1);
  ::setenv("QM_BENCH_BEARER", g_token.c_str(), 1);
  ::unsetenv("QM_MCP_PROTOCOL_MODE");

  const bool ok = whole_process_figures(state_dir, quillmesh, child, runs);
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(state_dir);
  return ok ? 0 : 1;
}
