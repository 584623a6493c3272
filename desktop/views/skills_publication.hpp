// The publication of a skills check result: the desktop notification it
// deserves (an update set once a day, other statuses only when attended), the
// window's "skills-projection" event while the window holds the tray, else the
// native tray menu and the runtime report queue.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/common/subsystems.hpp"
#include "desktop/supervisor/skills_view.hpp"

namespace qm::tray::supervisor {
struct TickContext;
struct SupervisorCore;
}  // namespace qm::tray::supervisor

namespace qm::tray::views {

// The event the window listens to for skills snapshots.
inline constexpr std::string_view kSkillsProjectionEvent = "skills-projection";

// The snapshot of `status` with the supervisor's three counters as they read now.
[[nodiscard]] supervisor::SkillsSnapshot snapshot_with_counters(const supervisor::SkillsStatus& status,
                                                                const supervisor::TickContext& ticks,
                                                                const supervisor::SupervisorCore& core);

// Writes the snapshot and emits it to every window; the writer's error when
// it cannot be written.
std::expected<void, std::string> emit_skills_projection(shell::Application& app,
                                                        const supervisor::SkillsSnapshot& snapshot);

class TraySkillsView final : public SkillsView {
 public:
  void publish_check_result(Application& app, const TrayServices& services, const SupervisorStatus& status,
                            bool attended) override;

 private:
  std::mutex m_mutex;  // Skills notification state lock
  supervisor::SkillsNotificationState m_notified;
};

}  // namespace qm::tray::views
