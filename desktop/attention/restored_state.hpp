// The attention engine restored at start-up, handed from the setup step to
// the supervisor as the tray's attention state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/attention/engine.hpp"
#include "desktop/common/subsystems.hpp"

namespace qm::tray::attention {

class RestoredAttentionState final : public AttentionState {
 public:
  explicit RestoredAttentionState(AttentionEngine engine) : m_engine(std::move(engine)) {}
  [[nodiscard]] AttentionEngine& engine() { return m_engine; }
  [[nodiscard]] const AttentionEngine& engine() const { return m_engine; }

 private:
  AttentionEngine m_engine;
};

// Reads the state file at `path` (when there is one) and restores the engine
// at the wall clock's time; a missing or unusable file gives a fresh engine.
[[nodiscard]] std::shared_ptr<RestoredAttentionState> restore_attention_state(const std::optional<std::string>& path);

}  // namespace qm::tray::attention
