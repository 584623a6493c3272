// Figures of the local telemetry relay: OTLP ingest requests per second and
// latency percentiles with 8 concurrent loopback clients posting a 4 KiB
// OTLP logs body, next to a plain Beast server answering 204 to the same
// clients in the same run; and the idle resident size, CPU time and wake-ups
// of a relay process. Every accepted request syncs its queue item and the
// state to disk under the relay lock, so the file system of TMPDIR sets the
// relay figure. Prints figures only; never fails on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_listener.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr auto kDuration = std::chrono::seconds(5);
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A logs body as the OpenTelemetry exporter sends it, with one usage record
// and non-sensitive resource attributes up to 4 KiB.
std::string otlp_body() {
  std::string attrs;
  int i = 0;
  std::string body;
  do {
    attrs += "{\"key\":\"host.attr" + std::to_string(i++) + "\",\"value\":{\"stringValue\":\"value-abcdefghij\"}},";
    body = "{\"resourceLogs\":[{\"resource\":{\"attributes\":[" + attrs +
           "{\"key\":\"service.name\",\"value\":{\"stringValue\":\"claude-code\"}}]},\"scopeLogs\":[{\"scope\":{"
           "\"name\":\"com.anthropic.claude_code\"},\"logRecords\":[{\"timeUnixNano\":\"1750000000000000000\","
           "\"body\":{\"stringValue\":\"claude_code.api_request\"},\"attributes\":[{\"key\":\"event.name\",\"value\":"
           "{\"stringValue\":\"api_request\"}},{\"key\":\"model\",\"value\":{\"stringValue\":\"claude-sonnet-4\"}},"
           "{\"key\":\"input_tokens\",\"value\":{\"intValue\":\"1200\"}},{\"key\":\"output_tokens\",\"value\":"
           "{\"intValue\":\"345\"}}]}]}]}]}";
  } while (body.size() < 4000);
  return body;
}

std::string request_bytes(const std::string& body) {
  return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-quillmesh-relay-nonce: " +
         std::string(kNonce) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[2048];
  ssize_t n = 0;
  std::size_t got = 0;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

struct Load {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t failed = 0;
};

Load drive(std::uint16_t port, const std::string& request) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<std::size_t> failed{0};
  const auto end = Clock::now() + kDuration;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      while (Clock::now() < end) {
        const auto start = Clock::now();
        if (!exchange(port, request)) ++failed;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Load out;
  out.failed = failed;
  out.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(kDuration).count();
  out.p50_ms = all[all.size() / 2];
  out.p99_ms = all[all.size() * 99 / 100];
  return out;
}

// The baseline: a plain Beast server, a thread per connection, reading the
// request and answering 204.
void plain_server(boost::asio::ip::tcp::acceptor& acceptor, std::atomic<bool>& stop) {
  namespace http = boost::beast::http;
  while (!stop) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) return;
    std::thread([s = std::move(socket)]() mutable {
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      boost::system::error_code e;
      http::read(s, buffer, req, e);
      if (e) return;
      http::response<http::empty_body> res{http::status::no_content, 10};
      res.set(http::field::connection, "close");
      http::write(s, res, e);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, e);
    }).detach();
  }
}

void clear_queue(const std::string& dir) {
  const std::string queue = qm::join_path(dir, "queue");
  if (DIR* d = ::opendir(queue.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlink(qm::join_path(queue, e->d_name).c_str());
    }
    ::closedir(d);
  }
}

long proc_field(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// CPU ticks (user + system) and context switches of every thread of `pid`.
std::pair<long, long> proc_activity(pid_t pid) {
  long ticks = 0;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::atol(f.c_str());
    }
  }
  long switches = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string rel = std::string("task/") + e->d_name + "/status";
      switches +=
          proc_field(pid, rel, "voluntary_ctxt_switches:") + proc_field(pid, rel, "nonvoluntary_ctxt_switches:");
    }
    ::closedir(d);
  }
  return {ticks, switches};
}

}  // namespace

int main(int argc, char** argv) {
  // TMPDIR picks the file system, whose sync cost bounds the relay's figures.
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-relay-bench-XXXXXX";
  const std::string work = ::mkdtemp(templ.data());
  const std::string dir = qm::join_path(work, "telemetry");
  const std::string config_path = qm::join_path(dir, "config.json");
  qm::json::Object config{
      {"owner", "quillmesh-local-relay"},
      {"schemaVersion", "quillmesh.relay.v1"},
      {"consent", true},
      {"enabled", true},
      {"workspaceId", "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e"},
      {"deviceIdentityHash", "abcdef0123456789abcdef0123456789"},
      {"credentialId", "rc_bench"},
      {"expiresAt", "2099-01-01T00:00:00Z"},
      {"ingestCredential", "qmi_abcdefghijklmnopqrstuvwxyz012345"},
      {"ingestUrl", "http://127.0.0.1:9/ingest"},
      {"nonce", std::string(kNonce)},
      {"listenHost", "127.0.0.1"},
      {"listenPort", static_cast<unsigned>(*qm::pick_relay_listen_port())},
      {"clients", qm::json::Array{"claude"}},
      {"maxQueueEvents", 1000000000},
  };
  if (!qm::write_relay_json_atomic(config_path, qm::json::Value(config))) return 1;
  const std::string request = request_bytes(otlp_body());
  std::printf("payload: %zu bytes, %d clients, %lld s each\n", request.size(), kClients,
              static_cast<long long>(kDuration.count()));

  // Baseline first, then the relay, then the baseline again, so that a burst
  // of machine load shows as a spread between the two baseline runs.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  std::atomic<bool> stop{false};
  std::thread baseline_thread([&] { plain_server(acceptor, stop); });
  const Load base1 = drive(acceptor.local_endpoint().port(), request);

  qm::RelayContext context;
  context.config = config;
  context.dir = dir;
  auto listener = qm::RelayListener::bind(0);
  std::thread relay_thread([&] { (void)(*listener)->serve(context); });
  const Load relay = drive((*listener)->port(), request);
  (*listener)->stop();
  relay_thread.join();
  clear_queue(dir);
  const Load base2 = drive(acceptor.local_endpoint().port(), request);
  stop = true;
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  baseline_thread.join();

  const auto print = [](const char* name, const Load& l) {
    std::printf("%-22s %9.0f req/s   p50 %7.3f ms   p99 %7.3f ms   failed %zu\n", name, l.rps, l.p50_ms, l.p99_ms,
                l.failed);
  };
  print("plain Beast 204", base1);
  print("relay ingest", relay);
  print("plain Beast 204 again", base2);
  std::printf("relay / baseline: %.3f (goal >= 0.5)\n", relay.rps / std::max(base1.rps, base2.rps));

  // Idle relay process.
  if (argc > 1) {
    std::vector<std::string> env = qm::current_environment();
    env.push_back("QM_STATE_DIR=" + work);
    const auto child =
        qm::start_process(qm::ProcessSpec{.program = argv[1],
                                          .args = {"agent", "telemetry", "relay", "--config", config_path},
                                          .env = env,
                                          .capture_stdout = false,
                                          .capture_stderr = false});
    if (!child) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto before = proc_activity(*child);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto after = proc_activity(*child);
    const long rss_kib = proc_field(*child, "status", "VmRSS:");
    std::printf(
        "idle relay process: RSS %.1f MiB (goal < 15), CPU %.3f %% over 10 s, %.1f wake-ups/s (goal <= 1)\n",
        static_cast<double>(rss_kib) / 1024.0,
        100.0 * static_cast<double>(after.first - before.first) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 10.0,
        static_cast<double>(after.second - before.second) / 10.0);
    ::kill(*child, SIGTERM);
    int status = 0;
    ::waitpid(*child, &status, 0);
  }
  std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
