// A child program for the session-lock and refresh tests. Usage:
//   auth_test_helper [gate:FILE] COMMAND ARGS...
// gate:FILE creates FILE.at-<pid> and then waits until FILE exists, so that
// many children start at once once all have arrived.
// Commands:
//   hold ROOT MS [READY]      take ROOT/.oauth-refresh.lock, create READY, hold MS ms (or, for
//                             MS of the form until:FILE, until FILE exists)
//   acquire ROOT DEADLINE_MS  try to take the lock; prints "acquired <ms>" or "failed <reason>"
//   refresh SESSION [forbid]  refresh the session; prints "token <t>" or "state <code>"
//   resolve                   resolve the credential; prints "token <t> <us>" or "state <code> <us>"
//   exclusive ROOT MARKER MS  take the lock, create MARKER exclusively (printing "overlap" when it
//                             exists: another holder is inside), hold MS ms, remove MARKER
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/auth/credentials.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string_view failure_name(qm::LockFailure failure) {
  switch (failure) {
    case qm::LockFailure::wait_expired:
      return "wait_expired";
    case qm::LockFailure::io_failure:
      return "io_failure";
    case qm::LockFailure::held_by_this_process:
      return "held_by_this_process";
  }
  return "?";
}

void print_outcome(const std::expected<std::string, qm::SessionCredentialState>& outcome, long long extra = -1) {
  if (outcome) {
    std::printf("token %s", outcome->c_str());
  } else {
    std::printf("state %s", std::string(qm::credential_outcome_code(outcome.error().kind)).c_str());
  }
  if (extra >= 0) std::printf(" %lld", extra);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  qm::init_oauth_lock_root_from_env();
  int i = 1;
  if (i < argc && std::string_view(argv[i]).starts_with("gate:")) {
    const std::string gate = std::string(argv[i]).substr(5);
    std::ofstream(gate + ".at-" + std::to_string(::getpid())) << "waiting\n";
    struct stat st {};
    while (::stat(gate.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++i;
  }
  if (i >= argc) return 2;
  const std::string command = argv[i++];
  auto arg = [&](int n) { return i + n < argc ? std::string(argv[i + n]) : std::string(); };

  if (command == "hold") {
    const std::string root = arg(0);
    auto lock = qm::acquire_lock_dir(root, qm::join_path(root, qm::kSessionLockName));
    if (!lock) {
      std::printf("failed %s\n", std::string(failure_name(lock.error())).c_str());
      return 1;
    }
    if (!arg(2).empty()) std::ofstream(arg(2)) << "ready\n";
    if (arg(1).starts_with("until:")) {
      const std::string until = arg(1).substr(6);
      struct stat st {};
      while (::stat(until.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg(1).c_str())));
    }
    std::printf("released\n");
    return 0;
  }
  if (command == "acquire") {
    const std::string root = arg(0);
    const auto start = Clock::now();
    auto lock = qm::acquire_lock_dir(root, qm::join_path(root, qm::kSessionLockName),
                                     start + std::chrono::milliseconds(std::atoll(arg(1).c_str())));
    if (!lock) {
      std::printf("failed %s %lld\n", std::string(failure_name(lock.error())).c_str(), ms_since(start));
      return 1;
    }
    std::printf("acquired %lld\n", ms_since(start));
    return 0;
  }
  if (command == "exclusive") {
    const std::string root = arg(0);
    auto lock =
        qm::acquire_lock_dir(root, qm::join_path(root, qm::kSessionLockName), Clock::now() + std::chrono::seconds(60));
    if (!lock) {
      std::printf("failed %s\n", std::string(failure_name(lock.error())).c_str());
      return 1;
    }
    const int fd = ::open(arg(1).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      std::printf("overlap\n");
      return 1;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg(2).c_str())));
    ::unlink(arg(1).c_str());
    std::printf("ok\n");
    return 0;
  }
  if (command == "refresh") {
    print_outcome(qm::refresh_oauth_session(arg(0), arg(1) == "forbid"));
    return 0;
  }
  if (command == "resolve") {
    const auto start = Clock::now();
    const auto outcome = qm::resolve_session_credential(false, std::nullopt);
    print_outcome(outcome, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    return outcome ? 0 : 1;
  }
  return 2;
}
