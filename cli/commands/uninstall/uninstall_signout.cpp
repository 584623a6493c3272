// Each environment is signed out with logout's own code, without editing the
// tools' files: the uninstall removes their Quillmesh entries, bearer and
// all, from the plan it made, which an edit in between would make stale.
#include "cli/commands/uninstall/uninstall_signout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "cli/commands/auth/logout.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/live_output.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Each revocation request waits this long, as logout's do.
constexpr std::uint32_t kRevocationSeconds = 10;

// An environment with a session, or with revocations an earlier run owes;
// `name` empty for the state directory itself, where a rolled-back sign-in
// keeps the session it could not withdraw.
struct SignedInPlace {
  std::string name;
  std::string dir;
  bool session = false;
  std::vector<service::RetainedMarker> markers;
};

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<SignedInPlace> signed_in_places(const std::string& state) {
  std::vector<SignedInPlace> places;
  const std::string envs = join_path(state, "envs");
  std::vector<std::string> names;
  DirectoryListing listing(envs);
  while (listing.is_open()) {
    auto name = listing.next_name();
    if (!name) break;
    if (is_valid_environment_name(*name)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    SignedInPlace place{name, join_path(envs, name), false, {}};
    place.session = is_regular(join_path(place.dir, "oauth.json"));
    place.markers = service::list_retained_markers(place.dir);
    if (place.session || !place.markers.empty()) places.push_back(std::move(place));
  }
  SignedInPlace rolled_back{std::string(), state, false, service::list_retained_markers(state)};
  if (!rolled_back.markers.empty()) places.push_back(std::move(rolled_back));
  return places;
}

std::string place_words(const SignedInPlace& place) {
  return place.name.empty() ? std::string("a sign-in that was rolled back") : "the sign-in to " + place.name;
}

// "Claude Code", "Claude Code and Codex", "Claude Code, Codex and Grok".
std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The tools a session file or marker gave harness credentials to, by name.
void add_harnesses(const std::string& path, std::set<std::string>& keys) {
  if (const auto grants = service::read_harness_grants(path)) {
    for (const auto& [key, record] : grants->grants) keys.insert(key);
  }
}

std::string with_tools(const std::string& what, const std::set<std::string>& keys, std::string_view joiner) {
  if (keys.empty()) return what;
  std::vector<std::string> names;
  for (const auto& key : keys) names.push_back(harness_display_name(key));
  return fmt::format("{} {} the credentials it gave {}", what, joiner, joined_names(names));
}

// The web origin the place's sessions belong to, from the session file or
// its markers; empty when none names a usable URL.
std::string place_origin(const SignedInPlace& place) {
  std::vector<std::string> files;
  if (place.session) files.push_back(join_path(place.dir, "oauth.json"));
  for (const auto& marker : place.markers) files.push_back(marker.path);
  for (const auto& file : files) {
    if (auto origin = parse_server_origin(read_json_string(file, "url"))) return *origin;
  }
  return std::string();
}

std::string place_mcp_url(const std::string& state, const SignedInPlace& place) {
  const auto active = read_active_environment_name();
  if (active && *active == place.name) return environment_mcp_url(place.name, connection_manifest_path());
  return environment_mcp_url(place.name, environment_manifest_path(state, place.name).value_or(std::string()));
}

void write_live_lines(LiveStream stream, std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    (void)write_live_line(stream, rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  text.clear();
}

}  // namespace

void flush_live_lines(CommandOutput& output) {
  if (!live_output_open()) return;
  write_live_lines(LiveStream::out, output.stdout_text);
  write_live_lines(LiveStream::err, output.stderr_text);
}

SignInRevocation revoke_sign_ins(bool dry_run, bool purge) {
  SignInRevocation result;
  CommandOutput& output = result.output;
  const std::string state = state_dir_or_dot();
  const std::vector<SignedInPlace> places = signed_in_places(state);
  if (places.empty()) return result;

  push_line(output.stdout_text, "Revoking this computer's Quillmesh sign-ins");
  if (dry_run) {
    for (const auto& place : places) {
      std::set<std::string> keys;
      if (place.session) add_harnesses(join_path(place.dir, "oauth.json"), keys);
      for (const auto& marker : place.markers) add_harnesses(marker.path, keys);
      const std::string origin = place_origin(place);
      std::string line = with_tools("revoke " + place_words(place), keys, "and");
      if (!origin.empty()) line += " at " + origin;
      result.planned.push_back(line);
      push_detail_line(output.stdout_text, "[dry-run] would " + line);
    }
    return result;
  }

  // Each line goes out when it is made: a service that does not answer
  // keeps this phase waiting for seconds.
  flush_live_lines(output);
  // A server that did not answer is not asked again in this run; every
  // other server is, with its own limit.
  std::set<std::string> silent_origins;
  std::set<std::string> web_origins;
  for (const auto& place : places) {
    std::set<std::string> keys;
    for (const auto& marker : place.markers) add_harnesses(marker.path, keys);
    const std::string origin = place_origin(place);
    bool unanswered = silent_origins.contains(origin);
    std::string reason;
    bool session_revoked = !place.session;
    if (unanswered) {
      reason = "not tried, since the service at " + (origin.empty() ? std::string("its origin") : origin) +
               " did not answer before";
      if (place.session) add_harnesses(join_path(place.dir, "oauth.json"), keys);
    } else if (place.session) {
      auto lock = acquire_oauth_session_lock(state);
      if (!lock) {
        add_harnesses(join_path(place.dir, "oauth.json"), keys);
        reason = lock.error();
      } else {
        const EnvironmentSignOut signed_out =
            sign_out_environment(std::move(*lock), state, place.name, place_mcp_url(state, place), false);
        keys.insert(signed_out.harnesses.begin(), signed_out.harnesses.end());
        session_revoked = signed_out.confirmed;
        if (signed_out.no_answer) {
          unanswered = true;
          reason = fmt::format("the service did not answer within {} s", kRevocationSeconds);
        } else if (signed_out.state == SignOutState::failed || signed_out.state == SignOutState::replaced) {
          reason = std::string(trim_unicode_whitespace(signed_out.output.stderr_text + signed_out.output.stdout_text));
        } else if (!signed_out.confirmed && signed_out.state != SignOutState::revocation_owed) {
          reason = "the service did not confirm the revocation";
        }
      }
    }
    // What earlier runs owe, and the session just kept as a marker when the
    // service refused it here, are retried with their own credentials.
    if (!unanswered && !service::list_retained_markers(place.dir).empty()) {
      const service::ReconcileReport retried = service::reconcile_pending_revocations(place.dir, kRevocationSeconds);
      for (const auto& error : retried.errors) {
        if (error.class_ == "transport") unanswered = true;
      }
      if (!retried.errors.empty() && reason.empty()) {
        reason = unanswered ? fmt::format("the service did not answer within {} s", kRevocationSeconds)
                            : "the service did not confirm the revocation (" + retried.errors.front().class_ + ")";
      }
    }
    if (unanswered) silent_origins.insert(origin);
    const bool owed = !service::list_retained_markers(place.dir).empty();
    if (!owed && reason.empty() && !session_revoked && place.session) session_revoked = true;
    if (!owed && session_revoked && reason.empty()) {
      const std::string text = with_tools("revoked " + place_words(place), keys, "and");
      result.revoked.push_back(text);
      push_ok_line(output, text);
      flush_live_lines(output);
      continue;
    }
    std::string text = with_tools("could not revoke " + place_words(place), keys, "or");
    if (!origin.empty()) text += " at " + origin;
    if (reason.empty()) reason = "the service did not confirm the revocation";
    text += ": " + reason;
    result.not_revoked.push_back(text);
    push_warn_line(output, text);
    flush_live_lines(output);
    web_origins.insert(origin.empty() ? std::string("the Quillmesh web app") : origin);
  }
  if (!result.not_revoked.empty()) {
    std::string where;
    for (const auto& origin : web_origins) where += (where.empty() ? "" : " or ") + origin;
    push_warn_line(output, "to revoke them yourself, sign in to Quillmesh on the web at " + where +
                               ", open Settings and sign this computer out, which also ends the credentials it "
                               "gave the coding tools");
    push_warn_line(output, purge ? "the purge removes the sign-in's tokens from this computer, but until they are "
                                   "revoked or expire the service still accepts them"
                                 : "the owed revocations stay in " + lossy_utf8(state) +
                                       "; 'quillmesh auth reconcile' retries them if Quillmesh is installed again");
  }
  return result;
}

}  // namespace qm::cli
