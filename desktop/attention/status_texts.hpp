// The status texts of the attention snapshot: the feed health with its
// reason, and the one-line summary the tray menu and the window show.
#pragma once

#include <optional>
#include <string>

#include "desktop/attention/engine.hpp"

namespace qm::tray::attention {

struct AttentionStatusTexts {
  std::string feed_state;             // "checking", "not_connected", "connected" or "stale"
  std::optional<std::string> reason;  // the failure label of a stale feed
  std::string status_label;
  std::string delivery_state_word;
  std::string delivery_state_label;
  friend bool operator==(const AttentionStatusTexts&, const AttentionStatusTexts&) = default;
};

// Builds the texts from a snapshot copy. Bytes outside their tables read as
// a neutral text rather than being trusted as indexes.
[[nodiscard]] AttentionStatusTexts build_attention_status_texts(const AttentionSnapshot& snapshot);

// The JSON text the window receives for a snapshot: every key always
// written, absent values as null, the web-app routes left out.
[[nodiscard]] std::string serialize_attention_projection(const AttentionSnapshot& snapshot);

// The labels of the history and diagnostic rows; a neutral text outside the tables.
[[nodiscard]] std::string_view status_label_of(NotificationStatus status);
[[nodiscard]] std::string_view destination_label_of(NotificationDestination destination);
[[nodiscard]] std::string_view reason_label_of(NotificationReason reason);

// The word of a delivery state (0 to 11); "unknown" otherwise.
[[nodiscard]] std::string_view delivery_state_word(std::uint8_t state);

}  // namespace qm::tray::attention
