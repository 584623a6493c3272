// The stock npm OpenTelemetry exporters as the relay's end-to-end tests run
// them: the pinned packages installed into the build tree once for every
// test process, a burst of many exporters at once (burst.mjs) and its
// result, the records the service double took, and the time budget each
// export of a burst gets on this machine, from the relay's pace measured by
// the same test a moment before.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "testing/run.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm::testing {

// Whether this test, and the relay it starts, are built with
// ThreadSanitizer: several times slower, they get halved bursts.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kOtlpBurstUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kOtlpBurstUnderThreadSanitizer = true;
#else
inline constexpr bool kOtlpBurstUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kOtlpBurstUnderThreadSanitizer = false;
#endif

// Installs the pinned exporters of `source` (the committed lock file) into
// `dir` with `npm ci`, unless that lock is installed there already; the
// folder holds the sender scripts too. The error text, or nothing.
inline std::optional<std::string> install_otlp_peer(const std::string& dir, const std::string& source) {
  if (auto made = create_directories(dir); !made) return made.error().to_string();
  const int lock = ::open((dir + "/.install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return "cannot lock " + dir;
  }
  const auto copy = [&](const std::string& name) -> std::optional<std::string> {
    auto bytes = read_file(source + "/" + name);
    if (!bytes) return "cannot read " + name;
    auto current = read_file(dir + "/" + name);
    if (current && *current == *bytes) return std::nullopt;
    if (!write_file_atomic(dir + "/" + name, *bytes)) return "cannot write " + name;
    return std::nullopt;
  };
  const auto installed_lock = read_file(dir + "/node_modules/.quillmesh-installed-lock");
  const auto source_lock = read_file(source + "/package-lock.json");
  std::optional<std::string> error;
  for (const char* name : {"package.json", "package-lock.json", "send.mjs", "burst.mjs"}) {
    if (!error) error = copy(name);
  }
  if (!error && (!installed_lock || !source_lock || *installed_lock != *source_lock)) {
    RunSpec npm;
    npm.argv = {"/usr/bin/env", "npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"};
    npm.cwd = dir;
    npm.env["npm_config_cache"] = dir + "/.npm-cache";
    npm.deadline = std::chrono::minutes(4);
    const RunResult r = run(npm);
    if (r.exit_code != 0) {
      error = "npm ci failed (" + std::to_string(r.exit_code) + "): " + r.err;
    } else if (!write_file_atomic(dir + "/node_modules/.quillmesh-installed-lock", *source_lock)) {
      error = "cannot record the installed lock";
    }
  }
  ::close(lock);
  return error;
}

// One run of burst.mjs: its exit, its one JSON line (an empty object when
// it printed none) and its standard error.
struct OtlpBurst {
  RunResult run;
  nlohmann::json result = nlohmann::json::object();
  [[nodiscard]] int succeeded() const { return result.value("succeeded", 0); }
};

// `exporters` stock log exporters against the relay at `base_url`, each
// record's request id "<tag>-<n>"; `budget`, when given, is each export's
// whole time, retries included (the exporters' stock 10 s otherwise). The
// run itself may take the budget and a minute more.
inline OtlpBurst run_otlp_burst(const std::string& peer, const std::string& base_url, const std::string& nonce,
                                int exporters, const std::string& tag,
                                std::optional<std::chrono::milliseconds> budget = std::nullopt) {
  RunSpec node;
  node.argv = {"/usr/bin/env", "node", peer + "/burst.mjs", base_url, nonce, std::to_string(exporters), tag};
  if (budget) node.argv.push_back(std::to_string(budget->count()));
  node.cwd = peer;
  node.deadline = budget.value_or(std::chrono::seconds(10)) + std::chrono::minutes(2);
  OtlpBurst burst;
  burst.run = run(node);
  const nlohmann::json parsed = nlohmann::json::parse(burst.run.out, nullptr, false);
  if (parsed.is_object()) burst.result = parsed;
  return burst;
}

// The request id of every event the ingest took, with how often. The double
// keeps one upload for each Idempotency-Key, so a record counted twice here
// reached the service under two keys.
inline std::map<std::string, int> uploaded_request_ids(const TelemetryRelayService& service) {
  std::map<std::string, int> seen;
  for (const RelayUpload& upload : service.uploads()) {
    const nlohmann::json body = nlohmann::json::parse(json::write_compact(upload.body));
    for (const auto& event : body["events"]) ++seen[event["requestId"].get<std::string>()];
  }
  return seen;
}

// The request ids "<tag>-<i>", for each `i` below `count`, that `ids` (as
// `uploaded_request_ids` counts them) does not hold exactly once.
inline std::vector<std::string> ids_not_uploaded_once(const std::map<std::string, int>& ids, const std::string& tag,
                                                      int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = tag + "-" + std::to_string(i);
    const auto found = ids.find(id);
    if (found == ids.end() || found->second != 1) out.push_back(id);
  }
  return out;
}

// The Idempotency-Keys under which the double took more than one distinct
// body at `path`: a key sent again must carry the same upload.
inline std::vector<std::string> keys_sent_with_other_bodies(const ServiceDouble& service, std::string_view path) {
  std::map<std::string, std::set<std::string>> bodies;
  for (const DoubleRequest& request : service.requests_to("POST", path)) {
    bodies[request.header("Idempotency-Key").value_or("")].insert(request.body);
  }
  std::vector<std::string> out;
  for (const auto& [key, distinct] : bodies) {
    if (distinct.size() != 1) out.push_back(key);
  }
  return out;
}

// How many records of a burst the relay has taken: those `service` took
// since it held `before` uploads, and those waiting in the relay's queue
// folder `queue_dir`.
inline std::size_t records_taken(const TelemetryRelayService& service, std::size_t before,
                                 const std::string& queue_dir) {
  std::size_t n = service.upload_count() - before;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(queue_dir, ec)) {
    if (entry.path().filename().string().starts_with("event-")) ++n;
  }
  return n;
}

// The relay's pace on this machine at the moment: a small burst, timed from
// its start to the last of its records at the service.
struct RelayPace {
  int exporters = 0;
  std::chrono::milliseconds took{0};
  // Exports a second.
  [[nodiscard]] double per_second() const {
    return exporters * 1000.0 / static_cast<double>(std::max<std::int64_t>(took.count(), 1));
  }
};

inline constexpr int kPaceExporters = 100;

// Times a burst of `kPaceExporters` exporters (request ids "<tag>-<n>"),
// each with a budget far beyond what it needs, until the service holds all
// of their records; nothing when they did not all get there within minutes.
inline std::optional<RelayPace> measure_relay_pace(const std::string& peer, const std::string& base_url,
                                                   const std::string& nonce, const TelemetryRelayService& service,
                                                   const std::string& tag) {
  const std::size_t before = service.upload_count();
  const auto start = std::chrono::steady_clock::now();
  const OtlpBurst burst = run_otlp_burst(peer, base_url, nonce, kPaceExporters, tag, std::chrono::minutes(2));
  if (burst.succeeded() != kPaceExporters) return std::nullopt;
  const bool arrived =
      wait_until([&] { return service.upload_count() >= before + static_cast<std::size_t>(kPaceExporters); },
                 std::chrono::minutes(2), std::chrono::milliseconds(20));
  if (!arrived) return std::nullopt;
  return RelayPace{kPaceExporters,
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Each export's budget in a burst of `exporters`: four times what the whole
// burst takes at `pace`, and 15 s more for the waits the relay asks between
// retries; never less than the exporters' stock 10 s. Well above any run
// seen, so that an export that still runs out of it shows a relay far slower
// than its own pace, not a busy machine.
inline std::chrono::milliseconds burst_budget(const RelayPace& pace, int exporters) {
  const auto at_pace = std::chrono::milliseconds(static_cast<std::int64_t>(exporters * 1000.0 / pace.per_second()));
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(10), 4 * at_pace + std::chrono::seconds(15));
}

}  // namespace qm::testing
