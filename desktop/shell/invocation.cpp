#include "desktop/shell/invocation.hpp"

namespace qm::tray::shell {

Reply::~Reply() {
  if (!m_answered.load()) answer(std::unexpected(std::string("the native command ended without an answer")));
}

bool Reply::resolve(json::Value value) { return answer(std::move(value)); }

bool Reply::reject(std::string message) { return answer(std::unexpected(std::move(message))); }

bool Reply::answer(ReplyValue value) {
  if (m_answered.exchange(true)) return false;
  if (m_sink) m_sink(std::move(value));
  return true;
}

std::string command_not_found_message(const std::string& command) { return "command " + command + " not found"; }

}  // namespace qm::tray::shell
