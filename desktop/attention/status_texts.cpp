/*
 * Turns one attention snapshot into the words shown to the user and into the compact JSON the
 * window receives. Fixed tables, indexed by an enum value or a state byte, supply the wording,
 * with a bounds check before each lookup. build_attention_status_texts picks a lead phrase from
 * the feed code and counts, then appends delivery and saving notes. serialize_attention_projection
 * calls that builder first and places its results among the snapshot's own fields, so both outputs
 * word a snapshot alike. No state is kept between calls.
 */
#include "desktop/attention/status_texts.hpp"

#include <algorithm>
#include <array>

namespace qm::tray::attention {

namespace {

// Position is meaning here: state 2 gives "quiet_hours" and state 11 "delivered". The order is not
// that of NotificationReason, so a reason cannot index this table. build_attention_status_texts
// relies on the same numbering when it tests for 3 and for 0 to 8.
constexpr std::array<std::string_view, 12> kDeliveryWords = {
    "preference_off",      "category_off", "quiet_hours",       "os_denied",           "daemon_unavailable",
    "actions_unavailable", "provisional",  "feed_disconnected", "submission_rejected", "baseline",
    "no_new_items",        "delivered"};

// Follows the declaration order of NotificationStatus: pending is 2 and so reads "Waiting to
// deliver". Reordering either side alone would mislabel rows.
constexpr std::array<std::string_view, 4> kStatusLabels = {"Delivered", "Suppressed", "Waiting to deliver",
                                                           "Delivery failed"};
constexpr std::array<std::string_view, 4> kDestinationLabels = {"Inbox", "Room", "Tray", "Settings"};
// One label per NotificationReason, in declaration order: quiet_hours is 6 and picks the seventh
// text. One label too many fails to compile, but one too few would leave an empty text at the end.
constexpr std::array<std::string_view, 13> kReasonLabels = {
    "The feed cursor established a baseline",
    "No new items since the last check",
    "Notifications are turned off",
    "This notification category is turned off",
    "The active workspace is filtered out",
    "The project filter does not match this item",
    "Quiet hours are active; durable attention stays in the tray",
    "The operating system is blocking notifications",
    "The notification service is unavailable",
    "The platform delivered without a clickable action",
    "macOS is delivering notifications quietly until alerts are allowed",
    "The notification service rejected delivery",
    "The notification was presented by the platform",
};

// An enum with a byte as its underlying type can hold numbers beyond its enumerators, hence the
// check. The tables view string literals, so the returned view stays valid after the call.
template <std::size_t N>
std::string_view label_at(const std::array<std::string_view, N>& labels, std::uint8_t index) {
  return index < N ? labels[index] : std::string_view("Unknown");
}

// Both branches name json::Value because the conditional operator needs one common type. A present
// but empty string stays a string; only an absent one becomes null.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The tests run in order of precedence: an entry that is not room activity is a decision whatever
// its key holds, and a key with "|failure|" counts as a failure even if it also starts with
// "room-final:".
std::string_view entry_category_word(const AttentionMenuEntry& e) {
  if (!e.room_activity) return "human_decision_required";
  if (e.key.find("|failure|") != std::string::npos) return "agent_failed";
  if (e.key.size() >= 11 && e.key.starts_with("room-final:")) return "watched_agent_completed";
  return "room_activity";
}

std::string needs_you_text(std::uint64_t count) {
  return count == 1 ? "1 item needs you" : std::to_string(count) + " items need you";
}

}  // namespace

std::string_view delivery_state_word(std::uint8_t state) {
  return state < kDeliveryWords.size() ? kDeliveryWords[state] : std::string_view("unknown");
}

// The lead phrase must be settled before anything is appended, since status_label starts as a copy
// of it. The reason is set only for a stale feed and stays absent otherwise.
AttentionStatusTexts build_attention_status_texts(const AttentionSnapshot& s) {
  AttentionStatusTexts out;
  std::string lead;
  if (s.feed_code == kFeedNotConnected) {
    out.feed_state = "not_connected";
    lead = "Needs-you feed not connected";
  } else if (s.feed_code == kFeedHealthy) {
    out.feed_state = "connected";
    // total_count is tested first: zero there means nothing at all to show, while a zero
    // item_count with a non-zero total means the entries are room activity alone.
    if (s.total_count == 0) {
      lead = "No new needs-you or room activity";
    } else if (s.item_count == 0) {
      lead = "No decisions waiting — recent room activity only";
    } else {
      lead = needs_you_text(s.item_count);
    }
  } else if (s.feed_code <= 10) {
    // Reached by codes up to 10 other than the two handled above, so the order of these branches
    // matters.
    out.feed_state = "stale";
    const std::string reason(feed_failure_reason(s.feed_code, s.workspace_feed_missing));
    out.reason = reason;
    if (s.total_count == 0) {
      lead = "Attention feed stale — " + reason;
    } else {
      // With a total of 3 but an item_count of 0, the count is raised to 1 and the text reads "1
      // item — feed stale (…)". The singular test covers 0 and 1 to agree with that.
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
  // States 9 to 11 (baseline, no new items, delivered) add nothing to the line. State 3 is the
  // operating system's denial, which the blocked label, when present, has already told, so it is
  // not said twice.
  if (s.delivery_state <= 8 && !(s.delivery_state == 3 && s.notifications_blocked_label)) {
    add(delivery_state_label(s.delivery_state));
  }
  if (!s.state_persisted) {
    add("Attention state could not be saved — the toggle and delivery history will not survive a restart");
  }
  // Filled for every state, including those the summary line leaves out, because the projection
  // writes both fields regardless.
  out.delivery_state_word = std::string(delivery_state_word(s.delivery_state));
  out.delivery_state_label = std::string(delivery_state_label(s.delivery_state));
  return out;
}

std::string_view status_label_of(NotificationStatus status) {
  return label_at(kStatusLabels, static_cast<std::uint8_t>(status));
}
std::string_view destination_label_of(NotificationDestination destination) {
  return label_at(kDestinationLabels, static_cast<std::uint8_t>(destination));
}
std::string_view reason_label_of(NotificationReason reason) {
  return label_at(kReasonLabels, static_cast<std::uint8_t>(reason));
}

// The texts are built once and reused below, so the feed health, the summary and the delivery
// fields come from the same reading of the snapshot.
std::string serialize_attention_projection(const AttentionSnapshot& s) {
  const AttentionStatusTexts texts = build_attention_status_texts(s);
  json::Object root;
  root.push_back("feed_health", json::Object{{"state", texts.feed_state}, {"reason", optional_text(texts.reason)}});
  root.push_back("status_label", texts.status_label);
  // std::uint64_t is a different built-in type on different platforms; the cast hands json::Value
  // the same one everywhere.
  root.push_back("total_count", static_cast<unsigned long long>(s.total_count));
  root.push_back("item_count", static_cast<unsigned long long>(s.item_count));
  json::Array entries;
  entries.reserve(s.entries.size());
  for (const auto& e : s.entries) {
    json::Object o;
    o.push_back("key", e.key);
    o.push_back("label", e.label);
    o.push_back("room_activity", e.room_activity);
    // Derived from the entry's flag and key, as the word is not stored in the entry.
    o.push_back("category", entry_category_word(e));
    o.push_back("cluster_size", static_cast<unsigned long long>(e.cluster_size));
    o.push_back("kind_label", e.kind_label);
    o.push_back("subject", e.subject);
    o.push_back("room_id", optional_text(e.room_id));
    o.push_back("raised_at", optional_text(e.raised_at));
    o.push_back("preview", optional_text(e.preview));
    o.push_back("headline", optional_text(e.headline));
    entries.emplace_back(std::move(o));
  }
  root.push_back("entries", std::move(entries));
  // Only whether a route exists is told, not the route itself.
  root.push_back("has_inbox", s.inbox_route.has_value());
  root.push_back("notifications_enabled", s.notifications_enabled);
  root.push_back("notification_preferences", notification_preferences_json(s.preferences));
  json::Array history;
  for (const auto& h : s.history) {
    json::Object o;
    // Each row carries the stable word beside its display label, so a reader can match on the word
    // while the label's wording changes.
    o.push_back("at", static_cast<unsigned long long>(h.at));
    o.push_back("category", category_word(h.category));
    o.push_back("status", status_word(h.status));
    o.push_back("status_label", status_label_of(h.status));
    o.push_back("destination", destination_word(h.destination));
    o.push_back("destination_label", destination_label_of(h.destination));
    o.push_back("reason", reason_word(h.reason));
    o.push_back("reason_label", reason_label_of(h.reason));
    history.emplace_back(std::move(o));
  }
  root.push_back("notification_history", std::move(history));
  json::Array diagnostics;
  for (const auto& d : s.diagnostics) {
    json::Object o;
    o.push_back("at", static_cast<unsigned long long>(d.at));
    o.push_back("category", category_word(d.category));
    o.push_back("reason", reason_word(d.reason));
    o.push_back("reason_label", reason_label_of(d.reason));
    o.push_back("next_delivery_at", d.next_delivery_at
                                        ? json::Value(static_cast<unsigned long long>(*d.next_delivery_at))
                                        : json::Value(nullptr));
    diagnostics.emplace_back(std::move(o));
  }
  root.push_back("notification_diagnostics", std::move(diagnostics));
  root.push_back("quiet_hours_active", s.quiet_hours_active);
  root.push_back("quiet_hours_next_delivery_at",
                 s.quiet_hours_next_delivery_at
                     ? json::Value(static_cast<unsigned long long>(*s.quiet_hours_next_delivery_at))
                     : json::Value(nullptr));
  root.push_back("quiet_hours_explanation", s.quiet_hours_explanation);
  root.push_back("notifications_authorized", s.notifications_authorized);
  root.push_back("notifications_blocked_label", optional_text(s.notifications_blocked_label));
  root.push_back("notification_delivery_state", texts.delivery_state_word);
  root.push_back("notification_delivery_label", texts.delivery_state_label);
  root.push_back("state_persisted", s.state_persisted);
  root.push_back("skipped_count", static_cast<unsigned long long>(s.skipped_count));
  root.push_back("notification_service_missing", s.notification_service_missing);
  return json::write_compact(root);
}

}  // namespace qm::tray::attention
