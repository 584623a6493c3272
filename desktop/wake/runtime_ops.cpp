// Production operations of wake activation.
#include "desktop/wake/runtime_ops.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/agents/presence_publish.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/npm_shim.hpp"

namespace qm::tray::wake {

namespace {

using supervisor::JobChild;

// The diagnostic numbers of a failed wake harness.
constexpr auto kHarnessOperation = static_cast<supervisor::DiagOperation>(7);
constexpr auto kHarnessFailed = static_cast<supervisor::DiagCode>(13);

// A plain child's end: its exit code, or -1 when a signal ended it.
int exit_code_of(int status) {
  // The exit status may be read only after WIFEXITED holds. It lies between 0 and 255, so -1
  // cannot be mistaken for a real code.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Owns one started child and answers for its end. The reaped flag and wait_status in m_child
// decide whether the kernel may still be asked about the pid: once a child is reaped, its number
// can be given to another process.
class PlainWakeChild final : public WakeChild {
 public:
  explicit PlainWakeChild(JobChild child) : m_child(std::move(child)) {}

  // Gives an error text when polling fails, an empty optional while there is no status yet, and a
  // code once the child has ended. In wait, by contrast, an empty optional stands for an end by
  // signal.
  std::expected<std::optional<int>, std::string> try_wait() override {
    auto polled = supervisor::poll_child(m_child);
    if (!polled) return std::unexpected(std::string(std::strerror(polled.error())));
    if (!*polled) return std::expected<std::optional<int>, std::string>(std::in_place);
    return std::optional<int>(exit_code_of(**polled));
  }
  void terminate() override {
    // After reaping, the pid may belong to a stranger, and signalling its group would hit the
    // wrong processes.
    if (m_child.reaped) return;
    (void)supervisor::terminate_process_group(m_child, m_child.pid, std::chrono::milliseconds(100));
  }
  std::expected<std::optional<int>, std::string> wait() override {
    // A child already reaped is answered from the stored status, since a second waitpid on it
    // would fail or concern another child.
    if (!m_child.reaped) {
      int status = 0;
      pid_t r;
      // A signal arriving in the tray can interrupt the wait without the child having ended, so
      // EINTR starts it again.
      do {
        r = ::waitpid(m_child.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
      // Stored together so that later calls to terminate and wait see the child as gone.
      m_child.reaped = true;
      m_child.wait_status = status;
    }
    // A child ended by a signal has no exit code.
    if (!WIFEXITED(m_child.wait_status)) return std::optional<int>();
    return std::optional<int>(WEXITSTATUS(m_child.wait_status));
  }
  std::expected<void, std::string> write_input(std::string_view /*bytes*/) override {
    return std::unexpected(std::string("this wake child does not accept input"));
  }
  // The number is still returned after the child was reaped, so having a pid does not mean that
  // the child is running.
  std::optional<std::uint32_t> pid() const override {
    if (m_child.pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(m_child.pid);
  }

 private:
  JobChild m_child;
};

std::optional<std::string> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, which lets callers fall back to the home directory.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> dirs;
  std::size_t from = 0;
  while (from <= path.size()) {
    const auto sep = path.find(':', from);
    const auto piece = path.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
    // By convention an empty PATH entry means the current directory; dropping it keeps that
    // directory out of the search. "/usr/bin::/bin:" gives just "/usr/bin" and "/bin".
    if (!piece.empty()) dirs.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    from = sep + 1;
  }
  return dirs;
}

// Depth-first search below `dir` for a regular file whose name passes `test`.
template <typename Test>
bool find_session_file(const std::string& dir, int depth, const Test& test) {
  DIR* handle = ::opendir(dir.c_str());
  // A directory that is missing or cannot be read counts as holding no match; the search goes on
  // elsewhere.
  if (handle == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = join_path(dir, name);
    struct stat st {};
    // lstat reports a link as a link, so it is neither a regular file nor a directory below and is
    // passed over. This also keeps a link to a parent directory from sending the search in
    // circles.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      found = test(name);
    } else if (S_ISDIR(st.st_mode) && depth > 0) {
      found = find_session_file(path, depth - 1, test);
    }
  }
  ::closedir(handle);
  return found;
}

bool one_of(std::string_view state, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool process_alive(std::uint32_t pid) {
  // To kill, pid 0 means the caller's own process group, and a value above INT_MAX could become
  // negative and address a group as well. Neither would say anything about one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return false;
  // Signal 0 only checks and delivers nothing. EPERM means that the process exists but belongs to
  // someone else. An ended child that nobody has reaped still counts as alive.
  return ::kill(id, 0) == 0 || errno == EPERM;
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // received.
    got += static_cast<std::size_t>(n);
  }
  // The high half of this byte is the version: 0xa7 becomes 0x47, so the third group of the text
  // starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits are the variant: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a
  // or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

// The two tools are decided separately, each variable winning over the home directory. With
// neither, the path stays unset and session_transcript_exists answers false for that tool.
AgentSessionStores agent_session_stores(const std::optional<std::string>& home) {
  AgentSessionStores stores;
  if (auto codex = env_dir("CODEX_HOME")) {
    stores.codex_sessions = join_path(*codex, "sessions");
  } else if (home) {
    stores.codex_sessions = join_path(join_path(*home, ".codex"), "sessions");
  }
  if (auto claude = env_dir("CLAUDE_CONFIG_DIR")) {
    stores.claude_projects = join_path(*claude, "projects");
  } else if (home) {
    stores.claude_projects = join_path(join_path(*home, ".claude"), "projects");
  }
  return stores;
}

bool session_transcript_exists(const AgentSessionStores& stores, std::string_view runtime_label,
                               std::string_view session_id) {
  if (session_id.empty()) return false;
  if (runtime_label == "codex") {
    if (!stores.codex_sessions) return false;
    // The leading hyphen stops an id from matching the tail of a longer word: "abc" matches
    // "rollout-1-abc.jsonl" but not "rollout-1-xabc.jsonl".
    const std::string plain = "-" + std::string(session_id) + ".jsonl";
    const std::string packed = plain + ".zst";
    return find_session_file(*stores.codex_sessions, 3, [&](std::string_view name) {
      return name.size() >= 8 && name.starts_with("rollout-") && json::is_valid_utf8(name) &&
             (name.ends_with(plain) || name.ends_with(packed));
    });
  }
  if (runtime_label == "claude-code") {
    if (!stores.claude_projects) return false;
    const std::string wanted = std::string(session_id) + ".jsonl";
    // Here the whole name has to be equal, since the file is named by the id alone.
    return find_session_file(*stores.claude_projects, 1, [&](std::string_view name) { return name == wanted; });
  }
  return false;
}

std::vector<std::string> agent_cli_search_path() {
  std::vector<std::string> dirs;
  // An unset PATH leaves only the directories of the command-line environment. Directories that
  // occur in both lists are kept twice.
  if (const char* path = std::getenv("PATH")) dirs = split_path(path);
  for (auto& dir : split_path(supervisor::resolve_cli_environment())) dirs.push_back(std::move(dir));
  return dirs;
}

std::pair<std::string, std::vector<std::string>> resolve_launch_executable(const std::string& program,
                                                                           const std::vector<std::string>& args,
                                                                           const std::vector<std::string>& dirs) {
  const std::string_view name = file_name(program);
  // The last dot counts, so "tool.v2.cmd" has the extension "cmd". Lower-casing by hand below
  // handles "CMD" the same way in every locale.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == "cmd" || extension == "bat") {
      // If the shim cannot be resolved, control falls through and the program is started as it was
      // given.
      if (auto shim = resolve_npm_shim_script(program, args, dirs)) {
        return {std::move(shim->program), std::move(shim->arguments)};
      }
    }
  }
  return {program, args};
}

WakeSpawnOutcome spawn_plain_wake_child(const WakeLaunchSpec& spec) {
  const std::vector<std::string> dirs = agent_cli_search_path();
  auto found = find_program_in_dirs(spec.program, spec.working_directory, dirs, false, {});
  if (!found) return WakeProgramMissing{};
  auto [program, args] = resolve_launch_executable(*found, spec.args, dirs);
  // Resolving can leave a relative path; it is anchored to the working directory the child is
  // given, not to the tray's own.
  if (!program.starts_with('/')) program = join_path(spec.working_directory, program);
  supervisor::PreparedCommand command;
  // Asks for the fork variables to be taken out of what the child inherits, so that values from
  // the tray's own environment do not tie a plain wake to a fork.
  command.remove_env = {std::string(kForkCorrelationVariable), std::string(kForkParentVariable),
                        std::string(kForkRoomVariable)};
  command.set_env = spec.env;
  ProcessSpec process;
  process.program = std::move(program);
  process.args = std::move(args);
  process.env = supervisor::inherited_child_environment(command);
  process.cwd = spec.working_directory;
  process.capture_stdout = false;
  process.capture_stderr = false;
  // PlainWakeChild passes the child's pid as the group to terminate. That holds only because the
  // child leads its own group; it also lets the signal reach processes the agent started, without
  // touching the tray.
  process.new_process_group = true;
  auto started = spawn_piped_process(process);
  if (!started) {
    // A program can vanish between the lookup and the start, so this error is reported like a
    // failed lookup and not as a spawn failure.
    if (started.error() == ENOENT) return WakeProgramMissing{};
    return WakeSpawnFailed{std::strerror(started.error())};
  }
  JobChild child;
  child.pid = started->pid;
  return WakeSpawned{std::make_unique<PlainWakeChild>(std::move(child))};
}

bool is_receipt_token(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<std::vector<std::string>> wake_receipt_arguments(const WakeReceipt& receipt) {
  if (!is_receipt_token(receipt.room_id) || !is_receipt_token(receipt.event_id)) return std::nullopt;
  std::vector<std::string> args{"agent", "wake", "report", "--room", receipt.room_id};
  // A participant takes precedence, and the runtime label is then neither checked nor sent. Room
  // r1, participant p1, event e1 and state sent give "agent wake report --room r1 --participant p1
  // --event e1 --state sent". The same receipt with state observed is refused, as only a runtime
  // takes that state.
  if (receipt.participant_id) {
    if (!is_receipt_token(*receipt.participant_id) || !one_of(receipt.state, {"undelivered", "running", "sent"})) {
      return std::nullopt;
    }
    args.insert(args.end(), {"--participant", *receipt.participant_id});
  } else {
    if (!is_receipt_token(receipt.runtime_label) ||
        !one_of(receipt.state, {"sent", "running", "observed", "undelivered"})) {
      return std::nullopt;
    }
    args.insert(args.end(), {"--runtime", receipt.runtime_label});
  }
  args.insert(args.end(), {"--event", receipt.event_id, "--state", receipt.state});
  if (receipt.detail) args.insert(args.end(), {"--detail", *receipt.detail});
  return args;
}

void report_wake_receipt(const WakeReceipt& receipt) {
  auto args = wake_receipt_arguments(receipt);
  if (!args) return;
  const auto cli = supervisor::resolve_cli_executable();
  // Starts out as a failure, so a missing command-line program and a failed spawn end in the same
  // message below.
  std::expected<JobChild, int> child = std::unexpected(ENOENT);
  if (cli) {
    supervisor::PreparedCommand command;
    command.program = *cli;
    command.args = std::move(*args);
    command.set_env = {{"QM_SKILLS_NO_OAUTH_REFRESH", "1"}};
    command.remove_env = {"QM_SKILLS_OAUTH_REFRESH_OWNER"};
    command.capture = false;
    command.inherit_stdin = false;
    child = supervisor::spawn_in_own_process_group(command, supervisor::resolve_cli_environment());
  }
  if (!child) {
    std::fputs("[quillmesh-tray] wake receipt: could not spawn the reporter\n", stderr);
    return;
  }
  // The reporter must be reaped or it would stay a zombie for as long as the tray runs. A detached
  // thread does the waiting, so the caller is not held up; it takes the child over because this
  // function returns first. The exit status is not looked at.
  std::thread([reporter = std::move(*child)]() mutable {
    (void)thread_names::name_this_thread(thread_names::kChildReaper);
    int status = 0;
    while (::waitpid(reporter.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<GitCheckoutInfo> probe_git_checkout(const std::string& dir) {
  GitProbe probe = probe_git_checkout_name(dir);
  // Without a repository name the whole answer is none, even if the probe found a branch.
  if (!probe.repo) return std::nullopt;
  return GitCheckoutInfo{std::move(*probe.repo), std::move(probe.branch)};
}

WakeRuntimeContext production_wake_context(const std::optional<std::string>& state_dir,
                                           const std::optional<std::string>& home) {
  WakeRuntimeContext context;
  context.state_dir = state_dir;
  context.home_dir = home;
  if (state_dir) context.fork_ledger_path = join_path(*state_dir, kWakeForksFileName);
  // Worked out once, when the context is built; later changes to the environment variables have no
  // effect. The lambda below keeps its own copy, since it outlives this function.
  const AgentSessionStores stores = agent_session_stores(home);
  context.ops.spawn = spawn_wake_child;
  context.ops.receipt = report_wake_receipt;
  context.ops.clock = now_unix_seconds;
  context.ops.process_alive = process_alive;
  context.ops.session_exists = [stores](std::string_view runtime, std::string_view session) {
    return session_transcript_exists(stores, runtime, session);
  };
  context.ops.audit = [](const std::optional<std::string>& dir, const WakeAuditEvent& event) {
    // The time is taken when the entry is written, not when the context was built.
    append_tray_log(dir, event, now_unix_seconds());
  };
  context.ops.harness_failed = [] {
    supervisor::record_diagnostic(supervisor::DiagComponent::native, kHarnessOperation, kHarnessFailed);
  };
  // Uses the same operation number as harness_failed, so the two are told apart by their code.
  context.ops.protocol_failed = [] {
    supervisor::record_diagnostic(supervisor::DiagComponent::native, kHarnessOperation,
                                  supervisor::DiagCode::protocol_failed);
  };
  context.ops.new_uuid = random_uuid_v4;
  context.ops.git_probe = probe_git_checkout;
  // Without a state directory there is no activation cell, and shutdown_wake_activation then
  // returns at once. The operations set above are filled in either way.
  if (state_dir)
    context.activation =
        std::make_shared<WakeActivationCell>(initial_wake_activation_state(state_dir, now_unix_seconds()));
  return context;
}

}  // namespace qm::tray::wake
