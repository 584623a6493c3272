// The tray's counted texts: one Fluent message resource for en-US, a small
// formatter for the forms it uses (text, variable placeables and select
// expressions on the English cardinal rule, nested), and the process-wide
// bundle that every native caller looks messages up in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::tray {

// A message argument: a number (written as plain decimal digits) or a text
// (substituted unchanged).
using MessageArg = std::variant<std::int64_t, std::string>;
using MessageArgs = std::map<std::string, MessageArg, std::less<>>;

// The resource text compiled into the program.
[[nodiscard]] std::string_view message_resource();

// A parsed resource: messages by identifier.
class MessageBundle {
 public:
  // Parses `resource`; an error names the line of the first fault, or the
  // identifier that occurs twice.
  [[nodiscard]] static std::expected<MessageBundle, std::string> parse(std::string_view resource);

  // The formatted value of message `id` with `args`; nothing for an unknown
  // identifier or when formatting met an error (a variable not passed).
  [[nodiscard]] std::optional<std::string> format(std::string_view id, const MessageArgs& args) const;
  // The identifiers in resource order.
  [[nodiscard]] const std::vector<std::string>& ids() const { return m_order; }

  struct Node;

 private:
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> m_messages;
  std::vector<std::string> m_order;
};

// Looks `id` up in the process-wide bundle (built from `message_resource` on
// the first call); nothing when the bundle, the message or an argument is
// missing, so that the caller shows its own fallback.
[[nodiscard]] std::optional<std::string> localize_message(std::string_view id, const MessageArgs& args);

// "N items need you" through `needs-you`, with a fixed English fallback.
[[nodiscard]] std::string format_needs_you(std::uint64_t count);

}  // namespace qm::tray
