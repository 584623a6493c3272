// Figures of the local telemetry relay as the program runs it (`quillmesh
// agent telemetry relay`), side by side in one run with a plain Beast server
// answering 204, under the same load generator: a thread per client, each
// posting one request per connection and reading the answer to the end.
//   - small exports: the 879-byte body of one log record as the stock
//     OpenTelemetry exporter sends it, 8 and 32 clients, requests per second;
//   - large exports: 100 records with bodies of about 2,000 bytes (just under
//     the 262,144-byte body limit), 8 clients, MB/s;
//   - drain: items uploaded per second by `telemetry relay --once` to a
//     keep-alive server answering 204;
//   - resident size of the relay: idle, right after 5 s of 32 clients posting
//     large exports, and 5 s later;
//   - probes with the nonce under a flood of 2,000 connections a second
//     that send nothing: their median and slowest times (--flood-only runs
//     this alone).
// Every accepted request is durable (its queue item synced) before it is
// answered, so the file system of TMPDIR bounds the relay's figures. Prints
// figures only; never fails on them.
//   qm_bench_relay_ingest PATH-TO-quillmesh [--servers CPUS --clients CPUS] [--runs N] [--flood-only]
// With --servers and --clients (lists such as 2,3 or 4-7) the two servers
// run on the first processors and the load generator on the second, so that
// the clients take no processor time from the servers; --runs repeats each
// side-by-side load N times, the relay and the durable bound taking turns to
// go first, and prints the medians of the ratios too.
// Each load also runs against the plain server made to write one file per
// request durably before it answers, to tell what the relay costs from what
// the disk does:
//   - the durable bound: a new file (O_CREAT | O_EXCL, mode 0600) as large as
//     the relay's item, written from the body and fsynced, nothing parsed;
//   - the unnamed floor: an unnamed file (O_TMPFILE) as large, fdatasynced
//     and then linked under a name that is never synced. Cheaper than any
//     writer whose files keep their names through a power cut, the relay
//     included, so it is printed beside the bound, not as the goal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/telemetry/relay_files.hpp"
#include "otlp_bodies.hpp"
#include "testing/connection_flood.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;
namespace http = boost::beast::http;
constexpr auto kDuration = std::chrono::seconds(5);
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string request_bytes(const std::string& body) {
  return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-quillmesh-relay-nonce: " +
         std::string(kNonce) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A processor list such as "2,3" or "4-7"; nothing when it does not read as one.
std::optional<cpu_set_t> parse_cpus(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  while (!text.empty()) {
    const std::string_view part = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), part.size() + 1));
    const std::size_t dash = part.find('-');
    const int first = std::atoi(std::string(part.substr(0, dash)).c_str());
    const int last = dash == std::string_view::npos ? first : std::atoi(std::string(part.substr(dash + 1)).c_str());
    if (part.empty() || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

// Where the load generator's threads run; unset, wherever the process may.
std::optional<cpu_set_t> g_client_cpus;

// One request on a fresh connection; true when a 2xx answer came back.
bool exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::size_t sent = 0;
  while (ok && sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  char buf[2048];
  std::string head;
  ssize_t n = 0;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    if (head.size() < 16) head.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && head.size() >= 12 && head[9] == '2';
}

struct Load {
  double rps = 0;
  std::size_t failed = 0;
};

Load drive(std::uint16_t port, const std::string& request, int clients, std::chrono::seconds duration = kDuration) {
  // What an earlier load left for the disk to write (the deletions and
  // pages of the queues set aside) is written first, outside the time, so
  // that no load pays for another's.
  ::sync();
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      if (g_client_cpus) (void)::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &*g_client_cpus);
      while (Clock::now() < end) {
        if (exchange(port, request)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Load{static_cast<double>(done) / seconds, failed};
}

// A flood of connections without the nonce that send nothing, about
// `per_second` a second from four threads, while one probe with the nonce
// goes out every 250 ms for `duration`: the probes' median and slowest
// times from connect to the answer's end, and how many were answered.
void flood_and_probe(std::uint16_t port, const std::string& probe, int per_second, std::chrono::seconds duration) {
  qm::testing::ConnectionFlood flood(port, 4, per_second, 500, [] {
    if (g_client_cpus) (void)::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &*g_client_cpus);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long opened_before = flood.opened();
  const auto start = Clock::now();
  std::vector<double> took;
  int answered = 0;
  while (Clock::now() - start < duration) {
    const auto begun = Clock::now();
    if (exchange(port, probe)) ++answered;
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(flood.opened() - opened_before) / seconds;
  flood.stop();
  std::sort(took.begin(), took.end());
  std::printf(
      "flood of %.0f connections/s without the nonce: %d of %zu probes answered, median %.1f ms, slowest "
      "%.1f ms (goal <= 500)\n",
      rate, answered, took.size(), took.empty() ? 0.0 : took[took.size() / 2], took.empty() ? 0.0 : took.back());
  std::fflush(stdout);
}

// Runs `work` on a thread that is detached from its start.
// std::thread::detach() reads the thread's control block after marking it
// detached, and a thread that ended in between has freed it by then: with a
// thread per short request, that crashed the benchmark now and then.
template <class Work>
void start_detached(Work work) {
  auto job = std::make_unique<Work>(std::move(work));
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const auto run = [](void* p) -> void* {
    const std::unique_ptr<Work> own(static_cast<Work*>(p));
    (*own)();
    return nullptr;
  };
  if (::pthread_create(&thread, &attr, run, job.get()) == 0) (void)job.release();
  ::pthread_attr_destroy(&attr);
}

// The baseline: a plain Beast server, a thread per connection, reading the
// whole request and answering 204; with `keep_alive` it serves every request
// of a connection (the drain's upstream) and counts them.
class PlainServer {
 public:
  // How a request's file is made durable.
  enum class Durable { named, unnamed };
  // With `durable_dir`, once `make_durable` gave a size, every request also
  // pays the durable write of a file of that size there.
  explicit PlainServer(bool keep_alive, std::string durable_dir = {}, Durable how = Durable::named)
      : m_durable_dir(std::move(durable_dir)), m_how(how), m_keep_alive(keep_alive) {
    m_thread = std::thread([this] { run(); });
  }
  ~PlainServer() {
    m_stop = true;
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    m_thread.join();
  }
  std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
  std::size_t served() const { return m_served; }
  void make_durable(std::size_t bytes) { m_durable_bytes = bytes; }

 private:
  void run() {
    while (!m_stop) {
      boost::system::error_code ec;
      tcp::socket socket(m_acceptor.get_executor());
      m_acceptor.accept(socket, ec);
      if (ec) return;
      start_detached([this, s = std::move(socket)]() mutable {
        boost::beast::flat_buffer buffer;
        boost::system::error_code e;
        do {
          http::request<http::string_body> req;
          http::read(s, buffer, req, e);
          if (e) return;
          if (m_durable_bytes > 0) write_durably(req.body());
          http::response<http::empty_body> res{http::status::no_content, req.version()};
          res.keep_alive(m_keep_alive && req.keep_alive());
          http::write(s, res, e);
          ++m_served;
        } while (!e && m_keep_alive);
        s.shutdown(tcp::socket::shutdown_both, e);
      });
    }
  }

  // A file of the item's size, written from the body and synced: a new
  // named file fsynced, or an unnamed one fdatasynced and then linked.
  void write_durably(const std::string& body) {
    const std::string name = fmt::format("{}/durable-{}", m_durable_dir, m_named.fetch_add(1));
    const int fd = m_how == Durable::named ? ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)
                                           : ::open(m_durable_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < m_durable_bytes) {
      const ssize_t n = ::write(fd, body.data(), std::min(body.size(), m_durable_bytes - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (m_how == Durable::named) {
      (void)::fsync(fd);
    } else {
      (void)::fdatasync(fd);
      const std::string self = fmt::format("/proc/self/fd/{}", fd);
      (void)::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    ::close(fd);
  }

  const std::string m_durable_dir;
  const Durable m_how;
  std::atomic<std::size_t> m_durable_bytes{0};
  std::atomic<std::size_t> m_named{0};
  bool m_keep_alive;
  boost::asio::io_context m_io;
  tcp::acceptor m_acceptor{m_io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_served{0};
  std::thread m_thread;
};

// The size of one item in the relay's queue, or 0 when there is none.
std::size_t first_item_size(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(qm::join_path(dir, "queue"), ec)) {
    if (entry.path().filename().string().starts_with("event-")) return entry.file_size(ec);
  }
  return 0;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

qm::json::Object relay_config(std::uint16_t port, const std::string& ingest_url) {
  return qm::json::Object{
      {"owner", "quillmesh-local-relay"},
      {"schemaVersion", "quillmesh.relay.v1"},
      {"consent", true},
      {"enabled", true},
      {"workspaceId", "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e"},
      {"deviceIdentityHash", "abcdef0123456789abcdef0123456789"},
      {"credentialId", "rc_bench"},
      {"expiresAt", "2099-01-01T00:00:00Z"},
      {"ingestCredential", "qmi_abcdefghijklmnopqrstuvwxyz012345"},
      {"ingestUrl", ingest_url},
      {"nonce", std::string(kNonce)},
      {"listenHost", "127.0.0.1"},
      {"listenPort", static_cast<unsigned>(port)},
      {"clients", qm::json::Array{"claude"}},
      {"maxQueueEvents", 1000000000},
  };
}

// Moves the queue of the last run out of the relay's directory, so that the
// next run starts from an empty queue. The items are removed only at the
// end: on ext4 without a journal a file creation walks past every inode freed
// in the last minute, so tens of thousands deleted between runs would slow
// the next run's appends by a cost that no relay in use meets.
void set_aside(const std::string& work, const std::string& path) {
  static int parked = 0;
  (void)std::rename(path.c_str(), qm::join_path(work, "parked-" + std::to_string(++parked)).c_str());
}
void set_queue_aside(const std::string& work, const std::string& dir) { set_aside(work, qm::join_path(dir, "queue")); }

// Waits until the relay answers on `port`.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: qm_bench_relay_ingest PATH-TO-quillmesh [--servers CPUS --clients CPUS] [--runs N] [--flood-only]\n";
  if (argc < 2) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  int runs = 1;
  bool flood_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--flood-only") {
      flood_only = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    const std::string_view value = argv[++i];
    if (flag == "--runs") {
      runs = std::max(1, std::atoi(std::string(value).c_str()));
    } else if (const auto cpus = parse_cpus(value); cpus && flag == "--servers") {
      // The relay, started below, and the plain server's threads inherit it.
      if (::sched_setaffinity(0, sizeof(cpu_set_t), &*cpus) != 0) {
        std::perror("sched_setaffinity");
        return 2;
      }
    } else if (cpus && flag == "--clients") {
      g_client_cpus = cpus;
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  // TMPDIR picks the file system, whose sync cost bounds the relay's figures.
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-relay-bench-XXXXXX";
  const std::string work = ::mkdtemp(templ.data());
  const std::string dir = qm::join_path(work, "telemetry");
  const std::string config_path = qm::join_path(dir, "config.json");
  const std::uint16_t port = *qm::pick_relay_listen_port();
  // No upload competes with the ingest: the ingest URL is a closed port.
  if (!qm::write_relay_json_atomic(config_path, qm::json::Value(relay_config(port, "http://127.0.0.1:9/ingest")))) {
    return 1;
  }
  std::vector<std::string> env = qm::current_environment();
  env.push_back("QM_STATE_DIR=" + work);
  const auto relay = qm::start_process(qm::ProcessSpec{.program = argv[1],
                                                       .args = {"agent", "telemetry", "relay", "--config", config_path},
                                                       .env = env,
                                                       .capture_stdout = false,
                                                       .capture_stderr = false});
  if (!relay || !wait_listening(port)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kib = rss_kib(*relay);

  const std::string small = request_bytes(qm::bench::logs_body(1, 14));
  // As large as a body may be: 100 records, their bodies grown to just under the limit.
  const std::string large = request_bytes(qm::bench::largest_logs_body(100));
  std::printf("bodies: small %zu bytes, large %zu bytes; %lld s per run\n", small.size() - small.find("\r\n\r\n") - 4,
              large.size() - large.find("\r\n\r\n") - 4, static_cast<long long>(kDuration.count()));

  // Exporters are answered while local processes flood the port.
  flood_and_probe(port, small, 2000, std::chrono::seconds(6));
  if (flood_only) {
    ::kill(*relay, SIGTERM);
    int ended = 0;
    ::waitpid(*relay, &ended, 0);
    (void)std::system(("rm -rf '" + work + "'").c_str());
    return 0;
  }

  PlainServer plain(false);
  // The plain server plus the durable write of one file per request, as
  // large as the relay's item for the request: the bound, and the floor
  // that does not keep names (the header says how each writes).
  const std::string durable_dir = qm::join_path(work, "durable");
  const std::string unnamed_dir = qm::join_path(work, "unnamed");
  (void)::mkdir(durable_dir.c_str(), 0700);
  (void)::mkdir(unnamed_dir.c_str(), 0700);
  PlainServer durable(false, durable_dir, PlainServer::Durable::named);
  PlainServer unnamed(false, unnamed_dir, PlainServer::Durable::unnamed);
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  const auto side_by_side = [&](const char* name, const std::string& request, int clients, bool bytes) {
    // One request first, to learn how large the relay's item for it is.
    if (!exchange(port, request)) return;
    durable.make_durable(first_item_size(dir));
    unnamed.make_durable(first_item_size(dir));
    set_queue_aside(work, dir);
    std::vector<double> of_plain;
    std::vector<double> bound_of_plain;
    std::vector<double> of_bound;
    std::vector<double> of_floor;
    for (int run = 0; run < runs; ++run) {
      // The relay, the bound and the floor take turns to go first, so that
      // a disk that slows down or speeds up over a run favours none.
      const Load base1 = drive(plain.port(), request, clients);
      std::array<Load, 3> loads;  // relay, bound, floor
      const std::array<std::uint16_t, 3> ports{port, durable.port(), unnamed.port()};
      for (int k = 0; k < 3; ++k) {
        const int which = (run + k) % 3;
        loads[which] = drive(ports[which], request, clients);
      }
      const Load base2 = drive(plain.port(), request, clients);
      const Load& mine = loads[0];
      const Load& bound = loads[1];
      const Load& floor = loads[2];
      set_queue_aside(work, dir);
      // The durable servers' files too, for the same reason.
      for (const std::string& d : {durable_dir, unnamed_dir}) {
        set_aside(work, d);
        (void)::mkdir(d.c_str(), 0700);
      }
      const double base = std::max(base1.rps, base2.rps);
      const double scale = bytes ? static_cast<double>(request.size()) / 1e6 : 1.0;
      const char* unit = bytes ? "MB/s" : "req/s";
      std::printf(
          "%-26s relay %9.1f %s (failed %zu)   plain 204 %9.1f / %9.1f   durable bound %9.1f   unnamed floor "
          "%9.1f   relay/durable %.3f   relay/unnamed %.3f   relay/plain %.3f   durable/plain %.3f\n",
          name, mine.rps * scale, unit, mine.failed, base1.rps * scale, base2.rps * scale, bound.rps * scale,
          floor.rps * scale, mine.rps / bound.rps, mine.rps / floor.rps, mine.rps / base, bound.rps / base);
      std::fflush(stdout);
      of_plain.push_back(mine.rps / base);
      bound_of_plain.push_back(bound.rps / base);
      of_bound.push_back(mine.rps / bound.rps);
      of_floor.push_back(mine.rps / floor.rps);
    }
    if (runs > 1) {
      std::printf(
          "%-26s medians of %d runs: relay/durable %.3f (goal >= 0.9), relay/unnamed %.3f, relay/plain %.3f, "
          "durable/plain %.3f\n",
          name, runs, median(of_bound), median(of_floor), median(of_plain), median(bound_of_plain));
    }
  };
  side_by_side("small exports, 8 clients", small, 8, false);
  side_by_side("small exports, 32 clients", small, 32, false);
  side_by_side("large exports, 8 clients", large, 8, true);

  // A burst: 32 clients posting large exports, then quiet.
  (void)drive(port, large, 32);
  const long burst_kib = rss_kib(*relay);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after_kib = rss_kib(*relay);
  std::printf(
      "relay RSS: idle %.1f MiB (goal <= 15), right after a 5 s burst of 32 large exports %.1f MiB, "
      "5 s later %.1f MiB (goal <= 15)\n",
      static_cast<double>(idle_kib) / 1024.0, static_cast<double>(burst_kib) / 1024.0,
      static_cast<double>(after_kib) / 1024.0);
  ::kill(*relay, SIGTERM);
  int status = 0;
  ::waitpid(*relay, &status, 0);

  // Drain: a queue of small items, filled while uploads fail by a relay
  // that is then killed, and uploaded by one flush.
  set_queue_aside(work, dir);
  ::sync();
  const auto filler =
      qm::start_process(qm::ProcessSpec{.program = argv[1],
                                        .args = {"agent", "telemetry", "relay", "--config", config_path},
                                        .env = env,
                                        .capture_stdout = false,
                                        .capture_stderr = false});
  if (!filler || !wait_listening(port)) return 1;
  (void)drive(port, small, 8, std::chrono::seconds(2));
  ::kill(*filler, SIGKILL);
  ::waitpid(*filler, &status, 0);
  PlainServer upstream(true);
  if (!qm::write_relay_json_atomic(
          config_path,
          qm::json::Value(relay_config(port, fmt::format("http://127.0.0.1:{}/ingest", upstream.port()))))) {
    return 1;
  }
  const std::size_t before = upstream.served();
  const auto start = Clock::now();
  const auto once =
      qm::start_process(qm::ProcessSpec{.program = argv[1],
                                        .args = {"agent", "telemetry", "relay", "--once", "--config", config_path},
                                        .env = env,
                                        .capture_stdout = false,
                                        .capture_stderr = false});
  if (!once) return 1;
  ::waitpid(*once, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t drained = upstream.served() - before;
  std::printf("drain: %zu items in %.2f s = %.0f items/s (goal >= 500)\n", drained, seconds,
              static_cast<double>(drained) / seconds);
  (void)std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
