#include "desktop/attention/status_texts.hpp"

#include <algorithm>
#include <array>

namespace qm::tray::attention {

namespace {

constexpr std::array<std::string_view, 12> kDeliveryWords = {
    "preference_off",      "category_off", "quiet_hours",       "os_denied",           "daemon_unavailable",
    "actions_unavailable", "provisional",  "feed_disconnected", "submission_rejected", "baseline",
    "no_new_items",        "delivered"};

std::string needs_you_text(std::uint64_t count) {
  return count == 1 ? "1 item needs you" : std::to_string(count) + " items need you";
}

}  // namespace

std::string_view delivery_state_word(std::uint8_t state) {
  return state < kDeliveryWords.size() ? kDeliveryWords[state] : std::string_view("unknown");
}

AttentionStatusTexts build_attention_status_texts(const AttentionSnapshot& s) {
  AttentionStatusTexts out;
  std::string lead;
  if (s.feed_code == kFeedNotConnected) {
    out.feed_state = "not_connected";
    lead = "Needs-you feed not connected";
  } else if (s.feed_code == kFeedHealthy) {
    out.feed_state = "connected";
    if (s.total_count == 0) {
      lead = "No new needs-you or room activity";
    } else if (s.item_count == 0) {
      lead = "No decisions waiting — recent room activity only";
    } else {
      lead = needs_you_text(s.item_count);
    }
  } else if (s.feed_code <= 10) {
    out.feed_state = "stale";
    const std::string reason(feed_failure_label(s.feed_code));
    out.reason = reason;
    if (s.total_count == 0) {
      lead = "Attention feed stale — " + reason;
    } else {
      const std::uint64_t count = std::max<std::uint64_t>(s.item_count, 1);
      lead = std::to_string(count) + (s.item_count < 2 ? " item" : " items") + " — feed stale (" + reason + ")";
    }
  } else {
    // 11, and any byte outside the table, reads as still checking.
    out.feed_state = "checking";
    lead = "Checking needs-you and room activity…";
  }

  out.status_label = lead;
  const auto add = [&](std::string_view part) {
    out.status_label += " · ";
    out.status_label += part;
  };
  if (s.notifications_blocked_label) add(*s.notifications_blocked_label);
  if (s.delivery_state <= 8 && !(s.delivery_state == 3 && s.notifications_blocked_label)) {
    add(delivery_state_label(s.delivery_state));
  }
  if (!s.state_persisted) {
    add("Attention state could not be saved — the toggle and delivery history will not survive a restart");
  }
  out.delivery_state_word = std::string(delivery_state_word(s.delivery_state));
  out.delivery_state_label = std::string(delivery_state_label(s.delivery_state));
  return out;
}

}  // namespace qm::tray::attention
