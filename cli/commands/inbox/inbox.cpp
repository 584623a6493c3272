// Every phase takes its time limit from the one deadline, so credential
// resolution, workspace discovery (half of what is left) and the feed
// request together stay within the budget. Problems with the manifest, the
// credential or the workspace never fail the command: they become a
// not-connected object the tray can show.
#include "cli/commands/inbox/inbox.hpp"

#include <filesystem>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/common/mcp_tool_json.hpp"
#include "core/auth/credentials.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/mcp/connection.hpp"
#include "core/service/api_request.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using json::Value;
using service::ApiRequestError;
using service::ApiResponse;
using Result = std::expected<ApiResponse, ApiRequestError>;

// Fetches the needs-you feed of the active workspace and turns each outcome into command output.
// The run goes from the manifest's URL to the credential, then to the workspace slug, and last to
// the feed request, which carries the ETag of the cached feed. An early stop builds a substitute
// object. Both feed objects and substitutes pass through `finish_inbox_json`, so they share label,
// cache word and timings. ETag and body come from one cache read and must stay paired, because a
// 304 is answered with that body.
double milliseconds(InboxClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// The text view's `not_connected_advice` compares these words literally, so a renamed state has to
// change there too. The switch has no default label, which lets a compiler warn about an
// enumerator without a case; such a value ends in the return after the switch.
std::string_view inbox_connection_state(CredentialState kind) {
  switch (kind) {
    case CredentialState::signed_out:
      return "signed-out";
    case CredentialState::expired_refreshable:
      return "expired-refreshable";
    case CredentialState::wrong_environment:
      return "wrong-environment";
    case CredentialState::refresh_failed:
      return "refresh-failed";
    case CredentialState::invalid_grant:
      return "revoked";
    case CredentialState::transport:
    case CredentialState::lock_timeout:
      return "offline";
    case CredentialState::token_env_unset:
      return "token-env-missing";
    case CredentialState::token_env_empty:
      return "token-env-empty";
    case CredentialState::token_env_not_unicode:
      return "token-env-not-unicode";
    case CredentialState::token_env_invalid_name:
      return "token-env-invalid";
  }
  return "signed-out";
}

namespace {

// Callers pass the whole line, with its "error: " prefix and line feed. Standard output stays
// empty, so `handle_inbox` finds no feed to render and returns this output as it is.
CommandOutput failure(std::string message) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = 1};
}

// What is left of the budget; zero once the deadline has passed.
struct Deadline {
  // A point on the steady clock, so setting the system time during a run neither shortens nor
  // extends the budget.
  InboxClock::time_point at;
  [[nodiscard]] std::chrono::milliseconds remaining() const {
    const auto now = InboxClock::now();
    if (now >= at) return std::chrono::milliseconds(0);
    // The cast drops fractions: with 0.9 ms left this returns 0, which `request_feed` treats as no
    // time left.
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  }
};

// The feed request, or `TimedOut` without sending when no time is left.
Result request_feed(std::string_view path, std::string_view bearer, std::chrono::milliseconds timeout,
                    const std::optional<std::string>& if_none_match) {
  // A spent budget gets the same error as a request that ran too long, so `offline_inbox` needs
  // only one timeout message.
  if (timeout <= std::chrono::milliseconds(0)) return std::unexpected(ApiRequestError::TimedOut);
  std::optional<std::string_view> etag;
  // The view points into the caller's string, which outlives this synchronous call; no copy of the
  // ETag is made here.
  if (if_none_match) etag = *if_none_match;
  return service::send_api_request(path, bearer, timeout, etag);
}

// Whether the service refused the schema with its exact answer for an older server.
bool is_schema_refusal(const Result& result) {
  // A transport error has no response to look at, and only a 400 is worth parsing.
  if (!result || result->status != 400) return false;
  const auto body = json::parse(result->body);
  if (!body || !body->is_object()) return false;
  const Value* error = body->find("error");
  if (error == nullptr || !error->is_object()) return false;
  const Value* code = error->find("code");
  const Value* message = error->find("message");
  // Both the code and the exact message must match. A 400 for another reason is therefore not
  // retried with the older schema and ends as a plain HTTP 400 failure.
  return code != nullptr && code->is_string() && code->as_string() == "bad_request" && message != nullptr &&
         message->is_string() && message->as_string() == "schema must be 2 or 3.";
}

void remove_quietly(const std::string& path) {
  // The `error_code` overload reports failures here instead of throwing. A missing file is no
  // error for it, so callers need not check first.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The cache after a 200: replaced by a usable ETag and body, removed without
// an ETag, left alone for an unusable ETag or an empty body.
void update_cache(const std::string& path, const ApiResponse& response) {
  // Without an ETag the new body could not be revalidated later, and the stored pair belongs to a
  // feed this response has replaced.
  if (!response.etag) {
    remove_quietly(path);
    return;
  }
  const std::string& etag = *response.etag;
  // The first line feed in the file separates ETag from body, so an ETag holding a line break
  // would move the split. `read_needs_you_cache` would reject an empty ETag or body anyway. ETag
  // "v7" with body {} is stored as "v7", a line feed, then {}.
  if (etag.empty() || etag.find_first_of("\r\n") != std::string::npos || response.body.empty()) return;
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  options.parent_mode = 0700;
  // A failed write changes nothing the command prints.
  (void)write_file_atomic(path, etag + "\n" + response.body, options);
}

// Builds the answer for a feed request that got no response. It starts from the cached feed when
// there is one and adds the error to it. The result still exits 0; the text view finds
// `error.message` and turns that into exit code 1.
CommandOutput offline_inbox(ApiRequestError error, const std::optional<NeedsYouCache>& cache,
                            const std::string& selector, const InboxBudget& budget, const InboxTimings& timings,
                            InboxClock::time_point start) {
  Object base;
  bool partial = false;
  if (cache) {
    // A cached body that does not parse, or is not an object, is treated like no cache, so the
    // caller still gets a well-formed object.
    if (auto cached = json::parse(cache->body); cached && cached->is_object()) {
      base = std::move(cached->as_object());
      partial = true;
    }
  }
  if (!partial) {
    base.push_back("schema", 2);
    base.push_back("workspaceId", selector);
    base.push_back("items", Array{});
    base.push_back("digests", Array{});
  }
  const bool timed_out = error == ApiRequestError::TimedOut;
  // Whole seconds, rounded down: a total of 5000 ms is reported as 5, and 1500 ms would be
  // reported as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget.total).count();
  // `set` rather than `push_back` from here on, because a cached feed may already hold these keys
  // and must not end up with duplicates.
  base.set("partial", partial);
  base.set(
      "error",
      Object{{"class", timed_out ? "network_timeout" : "network"},
             {"message", timed_out ? "needs-you feed request reached the " + std::to_string(seconds) +
                                         " second command deadline. Run 'quillmesh inbox --verbose' to inspect "
                                         "phase timings."
                                   : std::string("could not reach the needs-you feed because of a network error.")}});
  base.set("not_connected", true);
  base.set("connection_state", "offline");
  return finish_inbox_json(std::move(base), partial ? "stale" : "miss", timings, start);
}

}  // namespace

std::string needs_you_cache_path() {
  return (std::filesystem::path(service::current_workspace_state_dir()) / "needs-you.cache").string();
}

std::optional<NeedsYouCache> read_needs_you_cache(const std::string& path) {
  auto text = read_file(path);
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  const auto newline = text->find('\n');
  // Rejects a file without a line feed, with an empty first line, or with nothing after it. For
  // "v7" plus line feed the size is 3 and `newline + 1` is 3, so it is refused; one more byte
  // makes it valid.
  if (newline == std::string::npos || newline == 0 || newline + 1 >= text->size()) return std::nullopt;
  return NeedsYouCache{text->substr(0, newline), text->substr(newline + 1)};
}

// Callers pass an empty `workspace_id` until the slug is settled, and the selector once the feed
// has been asked. `not_connected_advice` relies on this to tell a 404 from a credential of another
// environment.
CommandOutput not_connected_inbox_json(std::string_view workspace_id, std::string_view connection_state,
                                       const std::optional<std::string>& environment_profile,
                                       const InboxTimings& timings, InboxClock::time_point start) {
  Object object;
  object.push_back("schema", 2);
  object.push_back("not_connected", true);
  object.push_back("connection_state", std::string(connection_state));
  object.push_back("workspaceId", std::string(workspace_id));
  object.push_back("items", Array{});
  object.push_back("digests", Array{});
  if (environment_profile) object.push_back("environment_profile", *environment_profile);
  return finish_inbox_json(std::move(object), "miss", timings, start);
}

CommandOutput finish_inbox_json(json::Value value, std::string_view cache, const InboxTimings& timings,
                                InboxClock::time_point start) {
  // The pointer refers into `value`, so the members set below are part of what is printed at the
  // end.
  Object* object = value.if_object();
  if (object == nullptr) return failure("error: could not parse the needs-you feed.\n");
  std::string label = read_json_string(connection_manifest_path(), "workspace");
  // The manifest's workspace wins; only without it is the object's own `workspaceId` used, which
  // may be empty as well.
  if (label.empty()) {
    const Value* id = object->find("workspaceId");
    if (id != nullptr && id->is_string()) label = id->as_string();
  }
  object->set("workspaceLabel", label);
  object->set("cache", std::string(cache));
  const auto total = InboxClock::now() - start;
  const auto phases = timings.auth + timings.workspace_info + timings.needs_you_request;
  // Everything outside the measured phases counts as local work: 120 ms in total with 20 ms auth
  // and 80 ms request leaves 20 ms. The comparison keeps the result from going negative.
  const auto local = total > phases ? total - phases : InboxClock::duration::zero();
  object->set("timings", Object{{"auth", milliseconds(timings.auth)},
                                {"workspace_info", milliseconds(timings.workspace_info)},
                                {"needs_you_request", milliseconds(timings.needs_you_request)},
                                {"local_processing", milliseconds(local)},
                                {"total", milliseconds(total)}});
  return CommandOutput{.stdout_text = to_pretty_json_line(value), .stderr_text = {}, .exit_code = 0};
}

CommandOutput cmd_inbox(bool refresh_forbidden) { return cmd_inbox_within(refresh_forbidden, InboxBudget{}); }

CommandOutput cmd_inbox_within(bool refresh_forbidden, const InboxBudget& budget) {
  const auto start = InboxClock::now();
  // The deadline is fixed before the manifest is read, so local file work uses up the budget too.
  const Deadline deadline{start + budget.total};
  InboxTimings timings;
  const std::string manifest = connection_manifest_path();
  const std::string url = read_json_string(manifest, "url");
  // Without a URL there is no server to ask, so the run ends before any credential is resolved.
  if (url.empty()) return not_connected_inbox_json("", "workspace-not-connected", std::nullopt, timings, start);

  const auto auth_start = InboxClock::now();
  const auto credential = resolve_session_credential(refresh_forbidden, deadline.remaining());
  timings.auth = InboxClock::now() - auth_start;
  if (!credential) {
    const auto& state = credential.error();
    std::optional<std::string> profile;
    // Only this state carries an environment name into the object, because its advice is the one
    // that names an environment.
    if (state.kind == CredentialState::wrong_environment) profile = state.environment;
    return not_connected_inbox_json("", inbox_connection_state(state.kind), profile, timings, start);
  }
  const std::string& bearer = *credential;

  const auto active_environment = read_active_environment_name();
  std::string selector = read_json_string(manifest, "workspace");
  const std::string workspace_id = read_json_string(manifest, "workspace_id");
  // A missing id starts discovery even when the slug is known. The slug from the manifest is then
  // kept, as only an empty selector is filled in below.
  if (selector.empty() || workspace_id.empty()) {
    const auto phase_start = InboxClock::now();
    // With 4800 ms left, discovery gets 2400 ms and the feed keeps at least about as much. At zero
    // the network call is skipped.
    const auto half = deadline.remaining() / 2;
    // Taken before the network call, so the reconciliation gets the selection as it stood when the
    // question was sent.
    const WorkspaceSelection selection = read_workspace_selection();
    if (half > std::chrono::milliseconds(0)) {
      const auto info = convert_joined_rooms_result(
          mcp::negotiate_mcp_protocol("quillmesh_get_workspace_info", Object{}, url, half, bearer));
      if (info) {
        reconcile_workspace_identity(*info, selection);
        const Value* workspace = info->find("workspace");
        const Value* slug = workspace != nullptr ? workspace->find("slug") : nullptr;
        if (selector.empty() && slug != nullptr && slug->is_string() && is_valid_slug(slug->as_string())) {
          selector = slug->as_string();
        }
      }
    }
    timings.workspace_info = InboxClock::now() - phase_start;
  }
  // Covers a failed discovery and a malformed slug in the manifest alike. It has to come before
  // the request paths are built, since the selector is inserted into them unescaped.
  if (!is_valid_slug(selector)) {
    return not_connected_inbox_json("", "workspace-unresolved", std::nullopt, timings, start);
  }

  const std::string cache_path = needs_you_cache_path();
  auto cache = read_needs_you_cache(cache_path);
  const std::string path4 = "/api/workspaces/" + selector + "/needs-you?schema=4";
  const std::string path3 = "/api/workspaces/" + selector + "/needs-you?schema=3";
  std::string path = path4;
  std::optional<std::string> if_none_match;
  if (cache) if_none_match = cache->etag;

  const auto request_start = InboxClock::now();
  // With a cache the first try is kept short: 4200 ms left and the default limit give 1000 ms, and
  // a retry then has about 3200 ms. Without a cache the single try gets all the time left.
  const auto first_timeout = cache ? std::min(deadline.remaining(), budget.cached_first_attempt) : deadline.remaining();
  Result result = request_feed(path, bearer, first_timeout, if_none_match);
  // Only a timeout is tried again; other errors go straight to the offline answer.
  if (cache && !result && result.error() == ApiRequestError::TimedOut) {
    result = request_feed(path, bearer, deadline.remaining(), if_none_match);
  }
  if (is_schema_refusal(result)) {
    // `path` keeps the schema the server accepted, so the repeated request after a damaged cache
    // uses it too.
    path = path3;
    result = request_feed(path, bearer, deadline.remaining(), if_none_match);
  }
  // A cached body that no longer parses would be answered 304 on every later
  // run: drop it and ask once more for the whole feed.
  if (result && result->status == 304 && cache) {
    if (auto cached = json::parse(cache->body); !cached) {
      remove_quietly(cache_path);
      // Cache and ETag are dropped together. Otherwise the repeated request would still be
      // conditional, or `offline_inbox` would get a body that does not parse.
      cache.reset();
      if_none_match.reset();
      result = request_feed(path, bearer, deadline.remaining(), if_none_match);
    }
  }
  // Covers all attempts together, including the schema fallback.
  timings.needs_you_request = InboxClock::now() - request_start;

  if (!result) return offline_inbox(result.error(), cache, selector, budget, timings, start);
  const ApiResponse& response = *result;
  switch (response.status) {
    case 401:
    case 403:
      return not_connected_inbox_json(selector, "revoked", std::nullopt, timings, start);
    case 404:
      // Passing the selector and the active environment lets the text view recognise this 404 and
      // advise on the workspace instead of the environment.
      return not_connected_inbox_json(selector, "wrong-environment", active_environment, timings, start);
    case 304: {
      // Reached when the server answers 304 although no ETag was sent, for example after the
      // damaged cache was dropped.
      if (!cache) return failure("error: needs-you feed returned 304 without a cached response.\n");
      auto cached = json::parse(cache->body);
      if (!cached) return failure("error: could not parse the cached needs-you feed.\n");
      return finish_inbox_json(std::move(*cached), "hit", timings, start);
    }
    case 200: {
      auto feed = json::parse(response.body);
      if (!feed || !feed->is_object()) {
        // Removing the cache makes the next run send no ETag and ask for the whole feed.
        remove_quietly(cache_path);
        return failure("error: could not parse the needs-you feed.\n");
      }
      // Stores the body as received. The label, cache word and timings are added to the parsed
      // copy only, so they never reach the file.
      update_cache(cache_path, response);
      return finish_inbox_json(std::move(*feed), "miss", timings, start);
    }
    default:
      return failure("error: needs-you feed request failed (HTTP " + std::to_string(response.status) + ").\n");
  }
}

}  // namespace qm::cli
