// Browser sign-in against the service double in process: the whole flow with
// a browser that follows the redirect with curl; the stretch from the
// browser's callback request to the returned session, with the browser's
// requests made here so the moment is known; and, as baselines, one code
// exchange at /token with the flow's form, one plain loopback GET and one
// curl process start.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/http/http_client.hpp"
#include "core/signin/browser_oauth.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A private directory holding an executable script `name` with `body`.
std::string write_script(const std::string& name, const std::string& body) {
  char pattern[] = "/tmp/qm-bench-signin-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string path = dir + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file != nullptr) {
    std::fwrite(body.data(), 1, body.size(), file);
    std::fclose(file);
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

size_t discard_body(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

// One GET of `url` that does not follow redirects; the Location when the
// answer is a redirect, an empty text otherwise, nothing on a transport error.
std::optional<std::string> get_once(CURL* curl, const std::string& url) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  return location != nullptr ? std::string(location) : std::string();
}

// The value of `name` in the query of `url` (kept encoded), or an empty text.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t start = url.find('?');
  if (start == std::string::npos) return {};
  std::size_t at = start + 1;
  while (at < url.size()) {
    const std::size_t end = std::min(url.find('&', at), url.size());
    const std::string pair = url.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

std::unique_ptr<qm::testing::ServiceDouble> start_double(benchmark::State& state) {
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return nullptr;
  }
  return std::move(*started);
}

// The whole flow: registration, the browser (a script that follows the
// redirect with curl), the callback and the code exchange.
void BM_WholeFlowWithCurlBrowser(benchmark::State& state) {
  auto service = start_double(state);
  if (!service) return;
  const std::string script = write_script("browser", "#!/bin/sh\nexec curl -sS -L --max-time 20 -o /dev/null \"$1\"\n");
  ::setenv("BROWSER", script.c_str(), 1);
  qm::BrowserOAuthOptions options;
  options.callback_time_limit = 20s;
  options.notice = [](std::string_view) {};
  const std::string mcp_url = service->mcp_url();
  for (auto _ : state) {
    auto result = qm::browser_oauth_login(mcp_url, std::nullopt, options);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  ::unsetenv("BROWSER");
  std::filesystem::remove_all(std::filesystem::path(script).parent_path());
}
BENCHMARK(BM_WholeFlowWithCurlBrowser)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flow with a browser that does nothing: this thread reads the announced
// authorization URL, asks /authorize for the redirect and then sends the
// callback request itself. The timed stretch runs from just before the
// callback request to the flow's return (the code exchange and the session
// built); `callback_answer_ms` is the part until the listener answered.
void BM_CallbackToSession(benchmark::State& state) {
  auto service = start_double(state);
  if (!service) return;
  ::setenv("BROWSER", "/bin/true", 1);
  CURL* curl = curl_easy_init();
  const std::string mcp_url = service->mcp_url();
  const std::string authorize_prefix = service->base_url() + "/authorize?";
  double answer_total = 0;
  double before_callback_total = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable announced;
    std::string authorization_url;
    qm::BrowserOAuthOptions options;
    options.callback_time_limit = 20s;
    options.notice = [&](std::string_view line) {
      if (!line.starts_with(authorize_prefix)) return;
      const std::lock_guard lock(mutex);
      authorization_url = line;
      announced.notify_one();
    };
    const Clock::time_point flow_start = Clock::now();
    Clock::time_point returned;
    std::string flow_error;
    std::thread flow([&] {
      auto session = qm::authorize_environment_in_browser(mcp_url, options);
      returned = Clock::now();
      if (!session) flow_error = session.error();
    });
    std::string url;
    {
      std::unique_lock lock(mutex);
      announced.wait_for(lock, 20s, [&] { return !authorization_url.empty(); });
      url = authorization_url;
    }
    const std::optional<std::string> callback = url.empty() ? std::nullopt : get_once(curl, url);
    Clock::time_point sent = Clock::now();
    Clock::time_point answered = sent;
    if (callback && !callback->empty()) {
      sent = Clock::now();
      (void)get_once(curl, *callback);
      answered = Clock::now();
    }
    flow.join();
    if (!flow_error.empty() || !callback || callback->empty()) {
      state.SkipWithError(flow_error.empty() ? "no callback redirect" : flow_error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(sent, returned));
    answer_total += seconds_between(sent, answered);
    before_callback_total += seconds_between(flow_start, sent);
  }
  curl_easy_cleanup(curl);
  ::unsetenv("BROWSER");
  const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["callback_answer_ms"] = answer_total * 1000.0 / n;
  state.counters["flow_start_to_callback_ms"] = before_callback_total * 1000.0 / n;
}
BENCHMARK(BM_CallbackToSession)->Unit(benchmark::kMillisecond)->UseManualTime();

// Baseline: one code exchange at /token with the flow's form; the client and
// its code are made untimed.
void BM_BaselineTokenExchange(benchmark::State& state) {
  auto service = start_double(state);
  if (!service) return;
  CURL* curl = curl_easy_init();
  const std::string mcp_url = service->mcp_url();
  const std::string redirect_uri = "http://127.0.0.1:9/callback/bench";
  for (auto _ : state) {
    const std::string verifier = qm::oauth_random_token(64).value_or("");
    qm::HttpRequest registration;
    registration.url = service->base_url() + "/register";
    registration.headers.emplace_back("Content-Type", "application/json");
    registration.body = qm::json::write_compact(qm::json::Value(qm::json::Object{
        {"client_name", "bench"},
        {"redirect_uris", qm::json::Array{redirect_uri}},
        {"grant_types", qm::json::Array{"authorization_code", "refresh_token"}},
        {"response_types", qm::json::Array{"code"}},
        {"scope", "mcp"},
        {"token_endpoint_auth_method", "none"},
    }));
    registration.timeout = 20s;
    std::string client_id;
    if (auto answer = qm::http_send(registration)) {
      if (auto parsed = qm::json::parse(answer->body); parsed && parsed->is_object()) {
        if (const auto* id = parsed->as_object().find("client_id"); id != nullptr && id->is_string()) {
          client_id = id->as_string();
        }
      }
    }
    const std::string authorize = service->base_url() + "/authorize?" +
                                  qm::form_urlencode({{"response_type", "code"},
                                                      {"client_id", client_id},
                                                      {"state", "s"},
                                                      {"code_challenge", qm::pkce_code_challenge(verifier)},
                                                      {"code_challenge_method", "S256"},
                                                      {"redirect_uri", redirect_uri},
                                                      {"scope", "mcp"},
                                                      {"resource", mcp_url}});
    const std::string code = query_value(get_once(curl, authorize).value_or(""), "code");
    if (client_id.empty() || code.empty()) {
      state.SkipWithError("no client or code");
      break;
    }
    qm::HttpRequest exchange;
    exchange.url = service->base_url() + "/token";
    exchange.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    exchange.body = qm::form_urlencode({{"grant_type", "authorization_code"},
                                        {"code", code},
                                        {"redirect_uri", redirect_uri},
                                        {"client_id", client_id},
                                        {"code_verifier", verifier},
                                        {"resource", mcp_url}});
    exchange.timeout = 20s;
    const Clock::time_point start = Clock::now();
    auto answer = qm::http_send(exchange);
    const Clock::time_point end = Clock::now();
    if (!answer || answer->status != 200) {
      state.SkipWithError("the exchange failed");
      break;
    }
    state.SetIterationTime(seconds_between(start, end));
  }
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_BaselineTokenExchange)->Unit(benchmark::kMillisecond)->UseManualTime();

// Baseline: one plain GET to the double on a fresh libcurl handle.
void BM_BaselinePlainGet(benchmark::State& state) {
  auto service = start_double(state);
  if (!service) return;
  const std::string url = service->base_url() + "/.well-known/oauth-authorization-server";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    auto answer = get_once(curl, url);
    curl_easy_cleanup(curl);
    if (!answer) {
      state.SkipWithError("the GET failed");
      break;
    }
  }
}
BENCHMARK(BM_BaselinePlainGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a bare curl process start, as the browser script pays it.
void BM_BaselineCurlProcessStart(benchmark::State& state) {
  qm::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"--version"};
  for (auto _ : state) {
    auto result = qm::run_process(spec);
    if (!result) {
      state.SkipWithError("curl did not run");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BaselineCurlProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
