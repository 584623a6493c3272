/*
 * Ties the process to its parent: the parent id is sampled before the thread starts, so a parent
 * that dies in between still shows up as a mismatch on the first poll.
 */
#include "core/service/parent_lifetime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace qm {
namespace {

void* watch_parent(void* argument) {
  const auto recorded = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  ::pthread_setname_np(::pthread_self(), "parent-lifetime");
  for (;;) {
    // _exit runs no atexit handlers or destructors.
    if (recorded < 2 || ::getppid() != recorded) ::_exit(0);
    ::usleep(250000);
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> spawn_parent_lifetime_watch() {
  const pid_t parent = ::getppid();
  pthread_t thread{};
  const int rc =
      ::pthread_create(&thread, nullptr, watch_parent, reinterpret_cast<void*>(static_cast<intptr_t>(parent)));
  if (rc != 0) return std::string(std::strerror(rc));
  ::pthread_detach(thread);
  return std::nullopt;
}

}  // namespace qm
