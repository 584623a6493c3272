#include "desktop/notify/desktop_notice.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "desktop/attention/restored_state.hpp"
#include "desktop/attention/text_rules.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::notify {

namespace {

using attention::NotificationCategory;
using attention::NotificationDestination;

// Beyond this a text is not cleaned at all: nobody writes a notice this long.
constexpr std::size_t kLongestInput = 16 * 1024;
constexpr std::string_view kEllipsis = "\u2026";

class DesktopAttention final : public Attention {
 public:
  std::shared_ptr<AttentionState> restore(const std::optional<std::string>& path) override {
    return attention::restore_attention_state(path);
  }
  void notify(Application& app, const std::string& title, const std::string& body, std::string_view category,
              bool force) override {
    show_desktop_notification(app, title, body, notice_category(category), force);
  }
};

// The longest run of whole sentences at the start of `text` that keeps within
// both limits: it ends at ".", "!" or "?" followed by a space. Empty when the
// first sentence alone is too long.
std::string_view whole_sentences(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size() && pos < kNoticeTextBytes) {
    const std::size_t at = pos;
    (void)attention::next_code_point(text, pos);
    if (++chars > kNoticeTextChars || pos > kNoticeTextBytes) break;
    const char c = text[at];
    if ((c == '.' || c == '!' || c == '?') && pos < text.size() && text[pos] == ' ') end = pos;
  }
  return text.substr(0, end);
}

std::string fit_notice_text(std::string_view text, std::string_view fallback, bool sentences) {
  if (text.empty() || text.size() > kLongestInput) return std::string(fallback);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = attention::next_code_point(text, pos);
    if (!c || attention::is_control_code_point(*c)) return std::string(fallback);
  }
  // The whole text is cleaned before it is cut, so the redaction rules see
  // every secret whole.
  const auto cleaned = attention::sanitize_shown_text(text, text.size(), text.size());
  if (!cleaned) return std::string(fallback);
  // Code points are counted on the cleaned text, which is valid UTF-8.
  std::size_t chars = 0;
  std::size_t keep = 0;  // bytes of the first kNoticeTextChars - 1 characters
  pos = 0;
  while (pos < cleaned->size()) {
    (void)attention::next_code_point(*cleaned, pos);
    ++chars;
    if (chars == kNoticeTextChars - 1) keep = pos;
  }
  if (chars <= kNoticeTextChars && cleaned->size() <= kNoticeTextBytes) return *cleaned;
  // A body keeps its whole sentences and drops the rest, so that it never
  // ends inside a word of its last advice.
  if (sentences) {
    if (const std::string_view kept = whole_sentences(*cleaned); !kept.empty()) return std::string(kept);
  }
  // Cut so that the text and its ellipsis stay within both limits.
  std::string out = cleaned->substr(0, keep == 0 ? cleaned->size() : keep);
  while (out.size() + kEllipsis.size() > kNoticeTextBytes) {
    std::size_t last = out.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80) --last;
    out.resize(last);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::string(fallback);
  return out + std::string(kEllipsis);
}

}  // namespace

std::string clean_notice_text(std::string_view text, std::string_view fallback) {
  return fit_notice_text(text, fallback, false);
}

std::string clean_notice_body(std::string_view text, std::string_view fallback) {
  return fit_notice_text(text, fallback, true);
}

NotificationCategory notice_category(std::string_view word) {
  static constexpr std::pair<std::string_view, NotificationCategory> kWords[] = {
      {"human_decision_required", NotificationCategory::human_decision_required},
      {"agent_failed", NotificationCategory::agent_failed},
      {"watched_agent_completed", NotificationCategory::watched_agent_completed},
      {"room_activity", NotificationCategory::room_activity},
      {"application_updates", NotificationCategory::application_updates},
      {"skills_updates", NotificationCategory::skills_updates},
  };
  for (const auto& [name, category] : kWords) {
    if (name == word) return category;
  }
  return NotificationCategory::auth_system_blocking;
}

NotificationDestination notice_destination(NotificationCategory category) {
  switch (category) {
    case NotificationCategory::human_decision_required:
      return NotificationDestination::inbox;
    case NotificationCategory::agent_failed:
    case NotificationCategory::watched_agent_completed:
    case NotificationCategory::room_activity:
      return NotificationDestination::room;
    case NotificationCategory::application_updates:
      return NotificationDestination::settings;
    case NotificationCategory::auth_system_blocking:
    case NotificationCategory::skills_updates:
      break;
  }
  return NotificationDestination::tray;
}

void show_desktop_notification(shell::Application& app, std::string_view title, std::string_view body,
                               NotificationCategory category, bool force) {
  auto request = std::make_shared<supervisor::DesktopNotificationRequest>();
  request->title = clean_notice_text(title, kFallbackTitle);
  request->body = clean_notice_body(body, kFallbackBody);
  const auto handle = app.state().get<SupervisorHandle>();
  if (!handle) return;
  const auto ticks = supervisor::supervisor_ticks(*handle);
  const auto core = supervisor::supervisor_core(*handle);
  if (!ticks || !core) return;
  request->route = supervisor::read_attention_snapshot(*ticks).inbox_route.value_or("");
  request->category = category;
  request->destination = notice_destination(category);
  request->bypass_preferences = force;
  if (handle->stopping.load() || core->stop_requested.load() || !core->commands) return;
  // Nobody waits for the outcome: the worker records it in the history.
  core->commands->send(
      supervisor::CmdDeliverNotification{std::move(request), std::make_shared<std::promise<std::uint8_t>>()});
}

void post_desktop_notification(shell::Application& app, std::string title, std::string body,
                               NotificationCategory category) {
  app.post_to_main([&app, title = std::move(title), body = std::move(body), category] {
    show_desktop_notification(app, title, body, category, false);
  });
}

std::shared_ptr<Attention> make_desktop_attention() { return std::make_shared<DesktopAttention>(); }

}  // namespace qm::tray::notify
