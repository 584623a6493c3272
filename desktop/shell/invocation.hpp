// One call of a native command from a page: the command name, its JSON
// arguments, the calling webview and the reply that must be answered once.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/base/json.hpp"

namespace qm::tray::shell {

// The answer of one call: a JSON value or an error text.
using ReplyValue = std::expected<json::Value, std::string>;

// Answers a call exactly once, from any thread; later answers are dropped. A
// reply destroyed without an answer rejects the call, so a page never waits
// for a call that was lost.
class Reply {
 public:
  using Sink = std::function<void(ReplyValue)>;
  explicit Reply(Sink sink) : m_sink(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Answers with `value`; false when the call was answered before.
  bool resolve(json::Value value);
  // Answers with the error `message`; false when the call was answered before.
  bool reject(std::string message);
  // True once either answer was given.
  [[nodiscard]] bool answered() const { return m_answered.load(); }

 private:
  bool answer(ReplyValue value);

  Sink m_sink;
  std::atomic<bool> m_answered{false};
};

// One invocation as the shell hands it to the application's invoke handler.
struct Invocation {
  std::string command;
  json::Value args;           // the page's argument object (null when none was given)
  std::string webview_label;  // the calling webview, for example "main"
  // The page sent raw bytes (an ArrayBuffer or a typed array) in place of an
  // argument object.
  bool bytes_payload = false;
  // The calling page is one of the application's own (the embedded origin).
  bool local_origin = false;
  std::shared_ptr<Reply> reply;
};

// The error text a page receives for a command no handler knows.
[[nodiscard]] std::string command_not_found_message(const std::string& command);

}  // namespace qm::tray::shell
