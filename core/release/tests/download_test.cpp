/*
 * Runs real downloaders, a fake curl and local file copies against the download functions and
 * checks the stored bytes, the error texts and the time limits. A loopback server on its own
 * thread plays the remote side, including one that stalls before or during its answer. The fixture
 * controls PATH, which decides whether curl, wget or nothing is found, and
 * QM_TRAY_DOWNLOAD_TIMEOUT, which sets the time limit. Server and sandbox belong to the fixture,
 * so each fixture test starts with fresh ones.
 */
#include "core/release/download.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A small HTTP/1.0 server on 127.0.0.1: /ok answers a body, /slow waits
// (until stopped) before answering, /partial sends part of its body and then
// waits, /ftp and /file redirect to refused
// protocols, anything else is 404.
class LoopbackServer {
 public:
  // What /partial sends of its body before it goes silent: no multiple of a
  // stdio buffer, so that a count of what was written to disk, not of what
  // was received, shows.
  static constexpr std::size_t kPartialBytes = 10001;

  LoopbackServer() {
    // Close-on-exec keeps the downloader processes started by the tests from inheriting the
    // listening socket.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // chosen number is read back below for url().
    addr.sin_port = 0;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) {
      ADD_FAILURE() << "could not listen on 127.0.0.1";
      // Returning here leaves the thread unstarted, which is why the destructor asks whether it is
      // joinable.
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // The thread starts last, once the socket listens and the port is known.
    m_thread = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: raise the flag, wait for the thread to see it, then close the socket.
    // Closing first would leave the thread polling a descriptor that is no longer its own.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

 private:
  // Serves one client at a time. A request to /slow or /partial occupies the thread until its
  // client closes or the server stops, and later connections wait in the listen queue.
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request can go unnoticed while no client
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[1024];
    const auto started = std::chrono::steady_clock::now();
    // A request may arrive in pieces, so bytes are gathered until the blank line that ends the
    // headers. The 30 s bound keeps a client that sends no such line from holding the thread for
    // good.
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t space = request.find(' ');
    // Takes the text between the first two blanks. In "GET /ok HTTP/1.1" they are at 3 and 7, so 7
    // - 3 - 1 = 3 characters from position 4 give "/ok".
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::string response;
    if (path == "/ok") {
      response = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    } else if (path == "/slow") {
      // Wait until the client gives up (its end closes) or the server stops.
      while (!m_stop) {
        pollfd p{client, POLLIN, 0};
        // A read of 0 or less means that the client has gone. Any further bytes it sends are
        // dropped and the wait goes on.
        if (::poll(&p, 1, 20) > 0 && ::read(client, buffer, sizeof buffer) <= 0) return;
      }
      return;
    } else if (path == "/partial") {
      // Part of a body, then silence, as a stalled transfer.
      response = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(kPartialBytes, 'x');
      (void)::write(client, response.data(), response.size());
      while (!m_stop) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::read(client, buffer, sizeof buffer) <= 0) return;
      }
      return;
    } else if (path == "/ftp") {
      response = "HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n";
    } else if (path == "/file") {
      response = "HTTP/1.0 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n";
    } else {
      response = "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    }
    (void)::write(client, response.data(), response.size());
  }

  int m_fd = -1;
  unsigned short m_port = 0;
  // Atomic because the destructor sets it on the test's thread while the server thread reads it.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class DownloadTest : public qm::testing::SandboxTest {
 protected:
  // Puts only the named real programs on PATH.
  void path_with(std::initializer_list<const char*> programs) {
    const std::string dir = sandbox.path("bin");
    ::mkdir(dir.c_str(), 0755);
    for (const char* name : programs) {
      const std::string target = std::string("/usr/bin/") + name;
      // A symlink can be made even if its target does not exist, so these tests rely on the
      // programs really being in /usr/bin. Call this once per test: a second link of the same name
      // would fail.
      ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
    }
    sandbox.set_env("PATH", dir);
  }

  // A fake curl that records its arguments, one a line.
  std::string fake_curl() {
    // The quoted "$@" keeps each argument whole, and the redirection replaces the file, so args
    // holds the latest call only. The script exits with 0, which callers see as a successful
    // download.
    const std::string path = sandbox.write("fake/curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_FILE\"\n");
    ::chmod(path.c_str(), 0755);
    sandbox.set_env("PATH", sandbox.path("fake"));
    sandbox.set_env("ARGS_FILE", sandbox.path("args"));
    return path;
  }

  LoopbackServer server;
};

TEST_F(DownloadTest, CurlStoresTheBodyAndReportsHttpErrors) {
  // With both programs present, the curl wording expected below also shows that curl is preferred.
  path_with({"curl", "wget"});
  const std::string dest = sandbox.path("out");
  EXPECT_EQ(qm::run_downloader(server.url("/ok"), dest, true), std::nullopt);
  EXPECT_EQ(sandbox.read("out"), "hello world");

  // One line that names the URL and curl's own reason, without its "curl: (22)" lead.
  const auto error = qm::run_downloader(server.url("/missing"), dest, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "could not download " + server.url("/missing") + ": The requested URL returned error: 404");
  // This function returns the bare reason; the lead with the URL is what run_downloader adds.
  EXPECT_EQ(qm::fetch_to_file(server.url("/missing"), dest),
            std::optional<std::string>("The requested URL returned error: 404"));

  // The user sees that line once, and never the downloader's raw output.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(qm::download_to_file(server.url("/missing"), dest));
  // The capture works on the file descriptor, so it would also catch text that the downloader
  // process wrote to stderr itself.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: " + *error + "\n");

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(qm::try_download_to_file(server.url("/missing"), dest));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DownloadTest, CurlStopsAtTheTimeLimit) {
  path_with({"curl"});
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "0.3");
  const auto error = qm::run_downloader(server.url("/slow"), sandbox.path("out"), true);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, StartsWith("could not download " + server.url("/slow") + ": Operation timed out"));
  // A caller's own limit takes the place of the variable's.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "300");
  // The variable now allows 300 s, so the timeout can come only from the 300 ms passed here.
  const auto bounded = qm::fetch_to_file(server.url("/slow"), sandbox.path("out"), std::chrono::milliseconds(300));
  ASSERT_TRUE(bounded);
  EXPECT_THAT(*bounded, HasSubstr("Operation timed out"));
}

// A silent download is told about while it waits, with what has arrived;
// one that answers at once is not.
TEST_F(DownloadTest, ASilentDownloadIsToldAboutWhileItWaits) {
  path_with({"curl"});
  std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> told;
  qm::DownloadWaitNotice notice;
  notice.after = std::chrono::milliseconds(300);
  notice.every = std::chrono::milliseconds(400);
  // The vector is captured by reference and is read or cleared only after the fetch has returned.
  notice.tell = [&told](std::chrono::milliseconds silent, std::uint64_t received) {
    told.emplace_back(silent, received);
  };
  // Long enough for two notices (at 300 and 700 ms) with seconds to spare
  // for a slow machine's start of the downloader.
  const auto stalled =
      qm::fetch_to_file(server.url("/slow"), sandbox.path("out"), std::chrono::milliseconds(4000), notice);
  ASSERT_TRUE(stalled);
  EXPECT_THAT(*stalled, HasSubstr("Operation timed out"));
  ASSERT_GE(told.size(), 2U);
  EXPECT_GE(told.front().first, std::chrono::milliseconds(300));
  // The reported time is the whole silence so far, not the time since the last notice, so it grows
  // from one notice to the next.
  EXPECT_GT(told.back().first, told.front().first);
  for (const auto& [silent, received] : told) EXPECT_EQ(received, 0U);

  told.clear();
  EXPECT_EQ(qm::fetch_to_file(server.url("/ok"), sandbox.path("out"), std::nullopt, notice), std::nullopt);
  EXPECT_TRUE(told.empty());

  // A transfer that stalls part way: the notice counts every byte received.
  told.clear();
  ASSERT_TRUE(qm::fetch_to_file(server.url("/partial"), sandbox.path("out"), std::chrono::milliseconds(4000), notice));
  ASSERT_FALSE(told.empty());
  // With a 4096-byte stdio buffer, a count of flushed data would stop at 2 * 4096 = 8192. Seeing
  // 10001 shows that no received byte was held back.
  EXPECT_EQ(told.back().second, LoopbackServer::kPartialBytes);
}

// A release server that sends nothing is not answering: the watch ends the
// download at its first-byte limit, however long the whole limit. One that
// has begun to send keeps the whole limit, stalls and all.
TEST_F(DownloadTest, ADownloadThatReceivesNothingEndsAtItsFirstByteLimit) {
  path_with({"curl"});
  const auto download = [&](std::string_view path, const char* max_time) {
    // Both runs use this path, and the watch is told of the download only through it. A file left
    // from an earlier run could pass for received data, so it is removed first.
    const std::string dest = sandbox.path("watched");
    ::unlink(dest.c_str());
    qm::ProcessSpec spec;
    spec.program = sandbox.path("bin/curl");
    // Without buffering, the bytes reach the file as they arrive, where the watch can see that the
    // download has begun.
    spec.args = {"-fsS", "--no-buffer", "--max-time", max_time, "--url", server.url(path), "-o", dest};
    const auto started = std::chrono::steady_clock::now();
    // The watch must exist before the process starts and outlive it. Its notice is empty, so the
    // 400 ms first-byte limit is all that it applies here.
    const qm::DownloadSilenceWatch watch(dest, qm::DownloadWaitNotice{}, std::chrono::milliseconds(400));
    const auto result = qm::run_download_process(spec);
    return std::pair(watch.ended_silent_download(), std::chrono::steady_clock::now() - started);
  };
  const auto [silent_ended, silent_took] = download("/slow", "20");
  EXPECT_TRUE(silent_ended);
  EXPECT_LT(silent_took, std::chrono::seconds(15)) << "ended by the watch, not by curl's 20 s";
  // The transfer is silent for far longer than 400 ms after its first bytes, yet runs until curl's
  // own 2 s are over.
  const auto [begun_ended, begun_took] = download("/partial", "2");
  EXPECT_FALSE(begun_ended);
  EXPECT_GE(begun_took, std::chrono::seconds(2)) << "a begun download keeps its whole limit";

  // The waiting line gives the limit that ends the wait.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", std::nullopt);
  // With the variable unset, the limit named depends on what has arrived: 20 s while there is
  // nothing, and 300 s once there are bytes, as in the next check.
  EXPECT_EQ(qm::download_wait_line("SHA256SUMS", std::chrono::seconds(15), 0),
            "still waiting for SHA256SUMS: nothing received for 15 s (0 bytes so far; the download gives up after "
            "20 s)");
  EXPECT_EQ(qm::download_wait_line("tray.AppImage", std::chrono::seconds(15), 512),
            "still waiting for tray.AppImage: nothing received for 15 s (512 bytes so far; the download gives up "
            "after 300 s)");
  // A whole limit of 12 s ends the download before the 20 s first-byte limit could, so the line
  // names the smaller of the two.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "12");
  EXPECT_EQ(qm::download_wait_line("SHA256SUMS", std::chrono::seconds(15), 0),
            "still waiting for SHA256SUMS: nothing received for 15 s (0 bytes so far; the download gives up after "
            "12 s)");
}

TEST_F(DownloadTest, RedirectsToOtherProtocolsAreRefused) {
  path_with({"curl"});
  for (const char* path : {"/ftp", "/file"}) {
    const auto error = qm::run_downloader(server.url(path), sandbox.path("out"), true);
    ASSERT_TRUE(error) << path;
    EXPECT_THAT(*error, StartsWith("could not download " + server.url(path) + ": ")) << path;
    EXPECT_THAT(*error, Not(HasSubstr("curl:"))) << path;
  }
  // Neither redirect target left any content in the output file.
  EXPECT_EQ(sandbox.read("out"), "");
}

TEST_F(DownloadTest, WgetIsUsedWithoutCurlAndHasTheSameTimeLimit) {
  path_with({"wget"});
  const std::string dest = sandbox.path("out");
  EXPECT_EQ(qm::run_downloader(server.url("/ok"), dest, true), std::nullopt);
  EXPECT_EQ(sandbox.read("out"), "hello world");

  auto error = qm::run_downloader(server.url("/missing"), dest, true);
  ASSERT_TRUE(error);
  // For wget the message is built from the program's path and exit status. Status 8 is what wget
  // gives when the server answers with an error.
  EXPECT_EQ(*error, "could not download " + server.url("/missing") + ": " + sandbox.path("bin/wget") +
                        " exited with exit status: 8");

  // /slow never answers: an error at all shows that the limit applies.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "0.3");
  error = qm::run_downloader(server.url("/slow"), dest, true);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, StartsWith("could not download " + server.url("/slow") + ": "));

  // The URL would succeed, so the error is due to the value alone. For wget the value is checked
  // before use, while curl receives it unchanged, as the argument test below shows.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "soon");
  error = qm::run_downloader(server.url("/ok"), dest, true);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("QM_TRAY_DOWNLOAD_TIMEOUT is not a number of seconds: soon"));
}

TEST_F(DownloadTest, CurlArgumentsKeepTheUrlFromBeingAnOption) {
  const std::string curl = fake_curl();
  const auto args = [&] { return sandbox.read("args"); };
  // Standing alone, this text would be curl's option to read a config file. As the value that
  // follows --url it is taken as a URL.
  EXPECT_EQ(qm::run_downloader("-K/etc/passwd", "/tmp/d", true), std::nullopt);
  // The "=" before the protocol list means exactly these and no others, and --proto-redir applies
  // the same to redirects. The 300 is the limit used when the variable is not set.
  EXPECT_EQ(args(),
            "-fsSL\n--no-buffer\n--proto\n=http,https\n--proto-redir\n=http,https\n--max-time\n300\n--url\n-K/etc/"
            "passwd\n-o\n/tmp/d\n");
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "45");
  EXPECT_EQ(qm::run_downloader("https://x/y", "/tmp/d", true), std::nullopt);
  EXPECT_THAT(args(), HasSubstr("--max-time\n45\n"));
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "soon");
  // This succeeds because the fake curl does not judge its arguments; the check is that the value
  // is handed over as it stands.
  EXPECT_EQ(qm::run_downloader("https://x/y", "/tmp/d", true), std::nullopt);
  EXPECT_THAT(args(), HasSubstr("--max-time\nsoon\n"));
}

TEST_F(DownloadTest, NoDownloader) {
  sandbox.set_env("PATH", sandbox.path("empty"));
  EXPECT_EQ(qm::run_downloader(server.url("/ok"), sandbox.path("out"), true),
            std::optional<std::string>("no downloader found: looked for curl and wget on PATH; install curl or wget"));
}

TEST_F(DownloadTest, FileUrlsAreCopiedLocally) {
  sandbox.set_env("PATH", sandbox.path("empty"));  // no downloader: only a local copy can succeed
  const std::string source = sandbox.write("src dir/release.tar", "release bytes");
  const std::string dest = sandbox.path("out");
  EXPECT_TRUE(qm::download_to_file("file://" + sandbox.path("src%20dir/release.tar"), dest));
  EXPECT_EQ(sandbox.read("out"), "release bytes");
  // The host localhost is accepted like an empty one, and the blank in this path works unescaped,
  // whereas the URL above has it as %20.
  EXPECT_TRUE(qm::try_download_to_file("file://localhost" + source, sandbox.path("out2")));
  EXPECT_EQ(sandbox.read("out2"), "release bytes");

  const std::string missing = "file://" + sandbox.path("nope");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(qm::download_to_file(missing, dest));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: could not download " + missing + ": No such file or directory\n");
  // The failed copy used the same destination and left the earlier content in place.
  EXPECT_EQ(sandbox.read("out"), "release bytes");
}

TEST(FileUrlToPath, OnlyFileUrlsOnThisMachine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"FILE://LocalHost/tmp/x", "/tmp/x"},
      {"file:/tmp/x?q=1#frag", "/tmp/x"},
      {"file:///a/b/../c/./d", "/a/c/d"},
      {"file:///a/%2e%2E/c", "/c"},
      {"file:///../../etc", "/etc"},
      {"file://", "/"},
      {"file://127.0.0.1/tmp/x", std::nullopt},
      {"file://[::1]/tmp/x", std::nullopt},
      {"file://server/share/x", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"http://localhost/tmp/x", std::nullopt},
      {"https:///tmp/x", std::nullopt},
      {"/tmp/x", std::nullopt},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(qm::file_url_to_path(url), path) << url;
  }
}

}  // namespace
