// The background update check and the update notice. The per-process state
// and the threads' hand-over live in objects that are never destroyed, so a
// check thread that still runs while the process exits never meets a
// destroyed mutex.
#include "core/updates/update_notice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/net_address.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/http/http_client.hpp"
#include "core/release/cli_release.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {
namespace {

// The one message of a check: set once by the thread.
struct CheckChannel {
  std::mutex mutex;
  // Tells a check that is still running from one that ended with nothing: take_update_notice needs
  // both this flag and a version. Both fields are read and written under `mutex`.
  bool delivered = false;
  std::optional<std::string> version;
};

struct UpdateNoticeState {
  std::mutex mutex;
  bool enabled = false;
  bool started = false;
  // The channel of the current command's check, held until take_update_notice moves it out or
  // arm_update_notice drops it. The thread owns a second reference, so the channel lasts until
  // both sides have let go.
  std::shared_ptr<CheckChannel> receiver;
};

std::atomic<UpdateNoticeState*> g_state{nullptr};
// A count and not a flag, because arm_update_notice clears `started` and a second check can then
// begin while an earlier detached thread still runs.
std::atomic<int> g_checks_running{0};

// The function-local static makes the allocation and the store happen once, even with concurrent
// callers. The release store pairs with the acquire load in state_if_created, so a thread that
// sees the pointer also sees the constructed object.
UpdateNoticeState& state_created() {
  static UpdateNoticeState* const created = [] {
    auto* state = new UpdateNoticeState();  // never destroyed, see the file comment
    g_state.store(state, std::memory_order_release);
    return state;
  }();
  return *created;
}

// Null until the first arm_update_notice; spawn_update_check_once and take_update_notice then
// return without creating the state.
UpdateNoticeState* state_if_created() { return g_state.load(std::memory_order_acquire); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The whole trimmed text must be one decimal number: " 86400\n" gives 86400, while "12x", "-5" and
// the overflowing 20000000000000000000 give nothing. "+5" passes only with `allow_plus`.
std::optional<std::uint64_t> parse_seconds(std::string_view text, bool allow_plus) {
  text = trim_ascii(text);
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A `then` in the future counts as zero elapsed; the unsigned subtraction would otherwise wrap to
// a huge age.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file" URL whose host is empty or "localhost".
std::optional<std::string> local_file_path(std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%3F" still yields a '?' inside
  // the file name.
  if (const auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Two digits must follow the '%': "/a%4" has size 4 and i is 2, so 4 >= 4 rejects it, while
    // "/a%41" has size 5 and decodes to "/aA".
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A decoded "%00" would end the path early in a C string call and name a different file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The host of an "http://" URL, without port or IPv6 brackets.
std::string_view http_host(std::string_view url) {
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

std::chrono::milliseconds check_deadline() {
  // Tests hold a feed request open for longer than the command runs (test
  // builds only).
#if defined(QM_TEST_HOOKS)
  if (const auto text = env_var("QM_UPDATE_CHECK_TEST_DEADLINE_MS")) {
    if (const auto ms = parse_seconds(*text, false)) return std::chrono::milliseconds(*ms);
  }
#endif
  return kUpdateCheckDeadline;
}

void update_check_thread(const std::shared_ptr<CheckChannel>& sender) {
  // The deadline is one absolute time, so all feed reads of this check share a single budget. No
  // lock is held meanwhile, so take_update_notice does not wait behind the network.
  auto version = check_for_cli_update(std::chrono::steady_clock::now() + check_deadline());
  {
    // When the command already ended its receiver is gone; the message is simply dropped.
    const std::lock_guard lock(sender->mutex);
    sender->version = std::move(version);
    sender->delivered = true;
  }
  // Comes after the message is stored: whoever sees update_check_in_flight turn false also finds
  // the result in the channel.
  g_checks_running.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Takes the notice lock at `lock`, or false when another process holds a lock younger than a period.
bool take_notice_lock(const std::string& lock, std::uint64_t now) {
  const std::string content = std::to_string(now) + "\n";
  AtomicWriteOptions options;
  options.mode = 0666;
  options.mode_under_umask = true;
  options.create_parent = false;
  auto created = create_file_exclusive(lock, content, options);
  if (created) return true;
  // Only an existing lock is examined further; any other error, such as denied permission, means
  // no lock and so no notice.
  if (created.error().code != EEXIST) return false;
  std::optional<std::uint64_t> taken_at;
  if (auto text = read_file(lock, 4096)) taken_at = parse_seconds(*text, false);
  // A lock without a readable number, for example an empty one, is aged by its modification time,
  // so it too can expire.
  if (!taken_at) {
    struct stat info {};
    if (::stat(lock.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return false;
    taken_at = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  }
  // With a period of 86400, a lock taken at 1000 still holds at 87399 and is taken over at 87400.
  // The second creation is exclusive as well, so it fails if another process has made the lock
  // since the removal.
  if (elapsed_since(now, *taken_at) < kUpdateNoticePeriodSeconds) return false;
  remove_quietly(lock);
  return static_cast<bool>(create_file_exclusive(lock, content, options));
}

}  // namespace

void arm_update_notice(bool enabled) {
  UpdateNoticeState& state = state_created();
  const std::lock_guard lock(state.mutex);
  // A thread left over from an earlier command keeps its own channel and writes there, where
  // nobody reads it. The hook is installed even when `enabled` is false; the spawn function then
  // returns early.
  state.receiver.reset();
  state.enabled = enabled;
  state.started = false;
  set_request_start_hook(&spawn_update_check_once);
}

void spawn_update_check_once() {
  UpdateNoticeState* state = state_if_created();
  if (state == nullptr) return;
  auto channel = std::make_shared<CheckChannel>();
  {
    const std::lock_guard lock(state->mutex);
    // Testing and setting `started` under one lock lets concurrent first requests start a single
    // thread.
    if (!state->enabled || state->started) return;
    state->started = true;
    state->receiver = channel;
  }
  // Counted before the thread exists, so its own decrement cannot come first and take the count
  // below zero.
  g_checks_running.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread(update_check_thread, channel).detach();
  } catch (const std::system_error&) {
    // No thread, no check: the command goes on and shows no notice.
    g_checks_running.fetch_sub(1, std::memory_order_acq_rel);
    const std::lock_guard lock(state->mutex);
    // arm_update_notice may have run in between, so only this call's own channel is removed.
    if (state->receiver == channel) state->receiver.reset();
  }
}

bool update_check_in_flight() { return g_checks_running.load(std::memory_order_acquire) > 0; }

bool is_checkable_feed_base(std::string_view base) {
  if (base.starts_with("https://") || base.starts_with("file://")) return true;
  return base.starts_with("http://") && is_loopback_host(http_host(base));
}

std::optional<std::string> fetch_release_file(std::string_view url, std::chrono::steady_clock::time_point deadline) {
  if (url.starts_with("file://")) {
    if (const auto path = local_file_path(url)) {
      auto bytes = read_file(*path, kMaxReleaseFileBytes);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
  }
  // Also ends "file" URLs that local_file_path rejected, such as one naming a remote host.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  auto client = service::ServiceHttpClient::create(std::max(left, std::chrono::milliseconds(1)));
  if (!client) return std::nullopt;
  service::ServiceRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.connect_timeout = std::min(kUpdateCheckConnectTimeout, left);
  request.max_body_bytes = kMaxReleaseFileBytes;
  auto response = client->send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return std::move(response->body);
}

std::optional<std::string> check_for_cli_update(std::chrono::steady_clock::time_point deadline) {
  // The local conditions come first: without a floor, a key or an acceptable feed base nothing is
  // fetched.
  const auto floor = read_sequence_floor(cli_sequence_floor_path());
  if (!floor) return std::nullopt;
  const auto keys = cli_signing_keys();
  if (keys.empty()) return std::nullopt;
  const ReleaseFeed feed = cli_release_base_url(cli_release_origin());
  if (!is_checkable_feed_base(feed.base)) return std::nullopt;
  const auto manifest = fetch_release_file(feed.manifest_url, deadline);
  if (!manifest) return std::nullopt;
  auto signature = fetch_release_file(feed.signature_url, deadline);
  if (!signature) return std::nullopt;
  std::vector<CliSignaturePair> pairs{{std::move(*signature), keys[0]}};
  // The second signature is optional: when its fetch fails, verification goes on with the first
  // pair alone.
  if (keys.size() > 1) {
    if (auto next = fetch_release_file(feed.next_signature_url, deadline)) pairs.push_back({std::move(*next), keys[1]});
  }
  auto verified = verify_cli_manifest(*manifest, pairs, *floor);
  // The sequence must be strictly greater: with a floor of 12, release 12 gives nothing and 13 is
  // reported.
  if (!verified || verified->sequence <= *floor) return std::nullopt;
  return std::move(verified->version);
}

std::string update_notice_stamp_path() {
  return (std::filesystem::path(state_dir_or_dot()) / "update-notice-last-shown").string();
}

bool claim_update_notice(const std::string& stamp_path, std::uint64_t now) {
  const std::filesystem::path stamp(stamp_path);
  if (!stamp.has_parent_path()) return false;
  if (!create_directories(stamp.parent_path().string(), 0777)) return false;
  const std::string lock = stamp_path + ".lock";
  if (!take_notice_lock(lock, now)) return false;
  bool due = true;
  // The stamp is read and rewritten while the lock is held, so that two processes do not both find
  // the same old stamp due.
  if (auto text = read_file(stamp_path, 4096)) {
    if (const auto last = parse_seconds(*text, true)) due = elapsed_since(now, *last) >= kUpdateNoticePeriodSeconds;
  }
  bool stamped = false;
  if (due) {
    AtomicWriteOptions options;
    options.mode = 0666;
    options.mode_under_umask = true;
    stamped = static_cast<bool>(write_file_atomic(stamp_path, std::to_string(now) + "\n", options));
  }
  // Reached whether or not the notice was due; a lock left behind would block claims until it is a
  // period old.
  remove_quietly(lock);
  return stamped;
}

std::optional<std::string> take_update_notice(std::uint64_t now) {
  UpdateNoticeState* state = state_if_created();
  if (state == nullptr) return std::nullopt;
  std::shared_ptr<CheckChannel> receiver;
  {
    // Moving the receiver out makes the result usable once. If the thread has not delivered yet,
    // its later answer is dropped with the channel. This lock is released before the channel's is
    // taken, so the two are not held together.
    const std::lock_guard lock(state->mutex);
    receiver = std::move(state->receiver);
    state->receiver.reset();
  }
  if (!receiver) return std::nullopt;
  std::optional<std::string> version;
  {
    const std::lock_guard lock(receiver->mutex);
    if (!receiver->delivered || !receiver->version) return std::nullopt;
    version = receiver->version;
  }
  // Claimed only once there is a version to show, so a check that found nothing does not use up
  // the period.
  if (!claim_update_notice(update_notice_stamp_path(), now)) return std::nullopt;
  return "quillmesh " + *version + " is available; run 'quillmesh update'.\n";
}

void show_update_notice() {
  const auto line = take_update_notice(unix_now_seconds());
  if (!line) return;
  std::size_t written = 0;
  while (written < line->size()) {
    // A write may take only part of the line, so the loop continues from `written`. An interrupted
    // call is repeated; any other error ends quietly.
    const auto n = ::write(STDERR_FILENO, line->data() + written, line->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace qm
