// The window's wake commands.
#include "desktop/wake/wake_commands.hpp"

#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_launch.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_policy.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/machine_identity.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/attention/route.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/wake/activation_pass.hpp"
#include "desktop/wake/delivery.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/runtime_ops.hpp"
#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::wake {

namespace {

using Result = std::expected<json::Value, std::string>;

constexpr const char* kActivationUnavailable = "wake activation is unavailable";
constexpr const char* kSupervisorUnavailable = "skills supervisor is unavailable";
constexpr const char* kStateDirUnavailable = "wake state directory is unavailable";
constexpr const char* kUnknownDraftedReply = "unknown drafted reply";

std::string policy_path(const std::string& state_dir) { return join_path(state_dir, kWakePolicyFileName); }

// Wake activation's context in the application state, when the tray has one.
const WakeRuntimeContext* context_of(const CommandCall& call, std::shared_ptr<tray::WakeActivation>& keep) {
  const auto services = call.app.state().get<TrayServices>();
  if (!services) return nullptr;
  {
    std::lock_guard lock(services->wake_activation->mutex);
    keep = services->wake_activation->value;
  }
  return wake_context_of(keep.get());
}

std::uint64_t saturating_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

std::uint64_t update_time(const WakeRunRecord& record) {
  if (record.finished_at) return *record.finished_at;
  if (record.started_at) return *record.started_at;
  return record.observed_at;
}

std::string_view audit_status_word(const WakeAuditError& error) {
  switch (error.kind) {
    case WakeAuditError::Kind::Missing:
      return "missing";
    case WakeAuditError::Kind::Unreadable:
      return "unreadable";
    case WakeAuditError::Kind::InvalidJson:
    case WakeAuditError::Kind::UnsupportedSchema:
      break;
  }
  return "invalid";
}

std::expected<json::Value, std::string> runtime_check_json(const RuntimeLaunchStatus& status) {
  json::Object object;
  object.push_back("runtime_label", status.runtime_label);
  object.push_back("launch_command_template", status.launch_command_template);
  if (status.working_directory) {
    if (!json::is_valid_utf8(*status.working_directory)) {
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    object.push_back("working_directory", *status.working_directory);
  } else {
    object.push_back("working_directory", nullptr);
  }
  object.push_back("enabled", status.enabled);
  object.push_back("launchable", status.launchable);
  if (!status.launchable && status.missing_program) object.push_back("missing_program", *status.missing_program);
  return json::Value(std::move(object));
}

// The latest run of each target runtime among the active workspace's records.
json::Array latest_runs_json(const std::vector<WakeRunRecord>& records, const WorkspaceIdentity& identity) {
  std::map<std::string, const WakeRunRecord*> latest;
  const bool any_workspace = identity.workspace_id.empty() && identity.workspace.empty();
  for (const auto& record : records) {
    if (record.workspace_id.empty()) continue;
    if (!any_workspace && record.workspace_id != identity.workspace_id && record.workspace_id != identity.workspace) {
      continue;
    }
    auto [it, inserted] = latest.emplace(record.target_runtime, &record);
    if (!inserted && update_time(record) >= update_time(*it->second)) it->second = &record;
  }
  json::Array runs;
  for (const auto& [runtime, record] : latest) {
    const json::Object outcome = wake_run_outcome_json(record->outcome);
    json::Object object;
    object.push_back("target_runtime", runtime);
    if (const auto* state = outcome.find("state")) object.push_back("outcome", *state);
    if (const auto* reason = outcome.find("reason")) object.push_back("reason", *reason);
    object.push_back("updated_at", static_cast<unsigned long long>(update_time(*record)));
    runs.push_back(json::Value(std::move(object)));
  }
  return runs;
}

}  // namespace

std::vector<WakeApproval> collect_wake_approvals(const WakeRuntimeContext& context) {
  std::vector<WakeApproval> approvals;
  if (!context.activation) return approvals;
  auto state = context.activation->lock();
  if (!state) return approvals;
  for (const auto& [key, queue] : (*state)->pending_approvals) {
    if (queue.empty()) continue;
    const WakeCandidate& first = queue.front();
    approvals.push_back({first.workspace_id, first.room_id, first.room_title, first.event_type, first.target_runtime,
                         saturating_ms(first.observed_at), first.ambient, queue.size()});
  }
  return approvals;
}

json::Value wake_approvals_json(const std::vector<WakeApproval>& approvals) {
  json::Array list;
  for (const auto& a : approvals) {
    json::Object object;
    object.push_back("workspace_id", a.workspace_id);
    object.push_back("room_id", a.room_id);
    object.push_back("room_title", a.room_title);
    object.push_back("event_type", a.event_type);
    object.push_back("target_runtime", a.target_runtime);
    object.push_back("observed_at_ms", static_cast<unsigned long long>(a.observed_at_ms));
    object.push_back("ambient", a.ambient);
    object.push_back("queued_events", static_cast<unsigned long long>(a.queued_events));
    list.push_back(json::Value(std::move(object)));
  }
  return json::Value(std::move(list));
}

bool approve_wake(const WakeRuntimeContext& context, const WakeLaunchKey& key) {
  if (!context.state_dir || !context.activation) return false;
  const std::string& dir = *context.state_dir;
  const RuntimeRegistry registry = load_runtime_registry_or_empty(join_path(dir, kRuntimeRegistryFileName));
  const RoomSessionLedger sessions = load_room_session_ledger(join_path(dir, kRoomSessionsFileName));
  const std::optional<std::string> machine_id = read_machine_id(dir);
  const WakePolicyStore policies = load_wake_policy_store(join_path(dir, kWakePolicyFileName));
  const WakeForkLedger forks = load_wake_fork_ledger(join_path(dir, kWakeForksFileName));
  const std::uint64_t now = context.now();

  auto guard = context.activation->lock();
  if (!guard) return false;
  WakeActivationState& state = **guard;
  const LiveSessionLedger live = load_live_session_ledger(join_path(dir, kLiveSessionsFileName));
  adopt_forked_sessions(state, forks.records);
  (void)refresh_running_wake_runs(context, state, live.markers, now);
  (void)settle_wake_run(context, state, now);

  bool delivered = false;
  if (auto node = state.pending_approvals.extract(key)) {
    const WakePlanInputs inputs{&registry.runtimes, &sessions.bindings, &forks.records, &live.markers, machine_id};
    for (const WakeCandidate& candidate : node.mapped()) {
      const WakeLaunchPlan plan = plan_wake_launch(context, inputs, candidate, now);
      if (const auto* blocked = std::get_if<WakePlanBlocked>(&plan)) {
        record_blocked_wake(context, state, candidate, WakeTrigger::user_action, blocked->reason, now);
        continue;
      }
      const EffectiveWakePolicy policy = effective_wake_policy(policies, candidate.workspace_id, candidate.room_id);
      if (policy.policy == WakePolicy::off) {
        record_skipped_wake(context, state, candidate, WakeTrigger::user_action, plan_participant(plan), now);
        continue;
      }
      deliver_wake(context, state, candidate, plan, live.markers, WakeTrigger::user_action,
                   policy.limits.child_timeout_seconds, now, nullptr);
      delivered = true;
    }
  }
  (void)write_wake_run_ledger(state, context);
  return delivered;
}

json::Value wake_limit_settings_json(const WakeLimitSettings& settings) {
  json::Object object;
  object.push_back("max_auto_wakes", static_cast<unsigned>(settings.max_auto_wakes));
  object.push_back("max_consecutive_auto", static_cast<unsigned>(settings.max_consecutive_auto));
  return json::Value(std::move(object));
}

WakeLimitSettings read_wake_limit_settings(const std::string& state_dir) {
  const WakePolicyStore store = load_wake_policy_store(policy_path(state_dir));
  if (!store.default_limits) return {};
  return {std::min<std::uint32_t>(store.default_limits->max_auto_wakes, 100),
          std::min<std::uint32_t>(store.default_limits->max_consecutive_auto, 20)};
}

std::expected<WakeLimitSettings, std::string> set_wake_limit_settings(const std::string& state_dir,
                                                                      std::uint32_t max_auto_wakes,
                                                                      std::uint32_t max_consecutive) {
  auto saved = update_wake_policy_store(policy_path(state_dir), [&](WakePolicyStore& store) {
    WakeLimits limits;  // window 3600 and time-out 900 when the store had none
    if (store.default_limits) {
      limits.auto_wake_window_seconds =
          std::clamp<std::uint64_t>(store.default_limits->auto_wake_window_seconds, 60, 604800);
      limits.child_timeout_seconds = std::clamp<std::uint64_t>(store.default_limits->child_timeout_seconds, 10, 3600);
    }
    limits.max_auto_wakes = std::min<std::uint32_t>(max_auto_wakes, 100);
    limits.max_consecutive_auto = std::min<std::uint32_t>(max_consecutive, 20);
    store.default_limits = limits;
  });
  if (!saved) return std::unexpected(saved.error().to_string());
  return WakeLimitSettings{saved->default_limits->max_auto_wakes, saved->default_limits->max_consecutive_auto};
}

bool read_wake_auto_forward(const std::string& state_dir) {
  const WakePolicyStore store = load_wake_policy_store(policy_path(state_dir));
  return !store.default_policy || *store.default_policy == WakePolicy::auto_wake;
}

std::expected<bool, std::string> set_wake_auto_forward(const std::string& state_dir, bool enabled) {
  auto saved = update_wake_policy_store(policy_path(state_dir), [&](WakePolicyStore& store) {
    store.default_policy = enabled ? WakePolicy::auto_wake : WakePolicy::ask;
  });
  if (!saved) return std::unexpected(saved.error().to_string());
  return enabled;
}

std::expected<json::Value, std::string> wake_runtime_snapshot(const WakeRuntimeContext& context) {
  RuntimeRegistryCheck checks;
  if (context.state_dir) {
    const std::string registry = join_path(*context.state_dir, kRuntimeRegistryFileName);
    auto checked = check_runtime_registry(registry, agent_cli_search_path());
    if (!checked) {
      if (!checked.error().is_not_found()) {
        return std::unexpected(std::string("wake runtime registry is unavailable"));
      }
    } else {
      checks = std::move(*checked);
    }
  }
  if (context.runtime_checks) {
    std::lock_guard lock(context.runtime_checks->mutex);
    context.runtime_checks->checks = checks;
  }
  json::Array runtimes;
  for (const auto& status : checks.runtimes) {
    auto entry = runtime_check_json(status);
    if (!entry) return std::unexpected(entry.error());
    runtimes.push_back(std::move(*entry));
  }
  std::string_view audit_status = "unavailable";
  json::Array latest;
  if (context.state_dir) {
    const WorkspaceIdentity identity = resolve_workspace_id(*context.state_dir);
    const std::string key = identity.workspace_id.empty() ? identity.workspace : identity.workspace_id;
    const auto ledger = load_wake_run_ledger(wake_runs_path(*context.state_dir, key));
    if (ledger) {
      audit_status = "available";
      latest = latest_runs_json(ledger->records, identity);
    } else {
      audit_status = audit_status_word(ledger.error());
    }
  }
  json::Object object;
  object.push_back("schema", 2);
  object.push_back("runtimes", json::Value(std::move(runtimes)));
  object.push_back("audit_status", audit_status);
  object.push_back("latest_runs", json::Value(std::move(latest)));
  return json::Value(std::move(object));
}

std::optional<std::string> wake_approval_url(const std::string& room_id, bool approval_pending,
                                             const std::string& origin, const std::vector<JoinedRoomLink>& rooms,
                                             const std::string& fallback_origin) {
  for (const auto& room : rooms) {
    if (room.room_id == room_id) return room.url;
  }
  if (!approval_pending) return std::nullopt;
  const std::string& base = origin.empty() ? fallback_origin : origin;
  if (base.empty() || !attention::is_valid_route_query_value("id", room_id)) return std::nullopt;
  const auto route = attention::parse_web_app_route(base, "?view=rooms&id=" + room_id);
  if (!route) return std::nullopt;
  return route->url;
}

std::optional<WebAppTarget> web_app_target(const std::string& attention_origin,
                                           const std::optional<std::string>& inbox_route,
                                           const std::string& supervisor_origin, const std::string& rooms_origin) {
  const std::string* origins[] = {&attention_origin, &supervisor_origin, &rooms_origin};
  if (inbox_route && !inbox_route->empty()) {
    for (const std::string* origin : origins) {
      if (!origin->empty()) return WebAppTarget{*inbox_route, *origin};
    }
  }
  for (const std::string* origin : origins) {
    if (origin->empty()) continue;
    if (const auto route = attention::parse_web_app_route(*origin, "?view=inbox")) {
      return WebAppTarget{route->url, *origin};
    }
  }
  return std::nullopt;
}

json::Value onboarding_snapshot_json(const WakeRuntimeContext* context) {
  OnboardingWakeProjection projection;
  if (context != nullptr && context->onboarding) {
    std::lock_guard lock(context->onboarding->mutex);
    projection = context->onboarding->projection;
  }
  json::Object object;
  object.push_back("status", projection.status);
  object.push_back("failure_code", projection.failure_code);
  return json::Value(std::move(object));
}

void add_wake_command_bodies(CommandBodies& bodies, std::function<void(const std::string&)> open) {
  bodies.set("tray_onboarding_wake_snapshot", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kSupervisorUnavailable));
    const auto* service = dynamic_cast<const WakeService*>(ticks->wake.get());
    return onboarding_snapshot_json(service != nullptr ? &service->context() : nullptr);
  });
  // The worker runs the onboarding pass on its own; nothing waits for it.
  bodies.set("tray_onboarding_setup_complete", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!core) return std::unexpected(std::string(kSupervisorUnavailable));
    if (!handle->stopping) supervisor::request_onboarding_wake(*core);
    return json::Value(nullptr);
  });
  bodies.set("tray_open_web_app", [open](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kSupervisorUnavailable));
    const std::string supervisor_origin = supervisor::read_supervisor_state(*ticks).api_base();
    const attention::AttentionSnapshot attention = supervisor::read_attention_snapshot(*ticks);
    const std::string rooms_origin = supervisor::read_joined_rooms(*ticks).api_base;
    const auto target = web_app_target(attention.api_base, attention.inbox_route, supervisor_origin, rooms_origin);
    if (!target) return std::unexpected(std::string("web app route is unavailable"));
    if (attention::route_for_origin_url(target->origin, target->url)) open(target->url);
    return json::Value(nullptr);
  });
  bodies.set("tray_wake_approvals", [](const CommandCall& call) -> Result {
    std::shared_ptr<tray::WakeActivation> keep;
    const WakeRuntimeContext* context = context_of(call, keep);
    if (context == nullptr) return std::unexpected(std::string(kActivationUnavailable));
    return wake_approvals_json(collect_wake_approvals(*context));
  });
  bodies.set("tray_approve_wake", [](const CommandCall& call) -> Result {
    WakeLaunchKey key{call.text("workspaceId"), call.text("roomId"), call.text("targetRuntime")};
    std::shared_ptr<tray::WakeActivation> keep;
    const WakeRuntimeContext* context = context_of(call, keep);
    if (context == nullptr) return std::unexpected(std::string(kActivationUnavailable));
    return json::Value(approve_wake(*context, key));
  });
  bodies.set("tray_open_wake_approval", [open](const CommandCall& call) -> Result {
    const std::string room_id = call.text("roomId");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kSupervisorUnavailable));
    bool pending = false;
    std::shared_ptr<tray::WakeActivation> keep;
    if (const WakeRuntimeContext* context = context_of(call, keep)) {
      for (const auto& approval : collect_wake_approvals(*context)) pending = pending || approval.room_id == room_id;
    }
    const std::string fallback = supervisor::read_supervisor_state(*ticks).api_base();
    const supervisor::JoinedRoomsProjection projection = supervisor::read_joined_rooms(*ticks);
    const std::string origin = projection.api_base;
    std::vector<JoinedRoomLink> rooms;
    if (!origin.empty()) {
      for (const auto& room : projection.entries) {
        if (const auto route = attention::parse_web_app_route(origin, "?view=rooms&id=" + room.room_id);
            route && attention::is_valid_route_query_value("id", room.room_id)) {
          rooms.push_back({room.room_id, route->url});
        }
      }
    }
    const auto url = wake_approval_url(room_id, pending, origin, rooms, fallback);
    if (!url) return std::unexpected(std::string(kUnknownDraftedReply));
    const bool joined = std::any_of(rooms.begin(), rooms.end(), [&](const auto& r) { return r.room_id == room_id; });
    const std::string& check_origin = joined || !origin.empty() ? origin : fallback;
    if (attention::route_for_origin_url(check_origin, *url)) open(*url);
    return json::Value(nullptr);
  });
  bodies.set("tray_wake_limits", [](const CommandCall&) -> Result {
    const auto dir = resolve_state_dir();
    if (!dir) return std::unexpected(std::string(kStateDirUnavailable));
    return wake_limit_settings_json(read_wake_limit_settings(*dir));
  });
  bodies.set("tray_set_wake_limits", [](const CommandCall& call) -> Result {
    const auto a = static_cast<std::uint32_t>(call.unsigned_value("maxAutoWakes"));
    const auto c = static_cast<std::uint32_t>(call.unsigned_value("maxConsecutiveAuto"));
    const auto dir = resolve_state_dir();
    if (!dir) return std::unexpected(std::string(kStateDirUnavailable));
    auto saved = set_wake_limit_settings(*dir, a, c);
    if (!saved) return std::unexpected(saved.error());
    return wake_limit_settings_json(*saved);
  });
  bodies.set("tray_wake_auto_forward", [](const CommandCall&) -> Result {
    const auto dir = resolve_state_dir();
    if (!dir) return std::unexpected(std::string(kStateDirUnavailable));
    return json::Value(read_wake_auto_forward(*dir));
  });
  bodies.set("tray_set_wake_auto_forward", [](const CommandCall& call) -> Result {
    const bool enabled = call.boolean("enabled");
    const auto dir = resolve_state_dir();
    if (!dir) return std::unexpected(std::string(kStateDirUnavailable));
    auto saved = set_wake_auto_forward(*dir, enabled);
    if (!saved) return std::unexpected(saved.error());
    return json::Value(*saved);
  });
  bodies.set("tray_wake_runtime_snapshot", [](const CommandCall& call) -> Result {
    std::shared_ptr<tray::WakeActivation> keep;
    const WakeRuntimeContext* context = context_of(call, keep);
    if (context == nullptr) return std::unexpected(std::string(kActivationUnavailable));
    return wake_runtime_snapshot(*context);
  });
}

}  // namespace qm::tray::wake
