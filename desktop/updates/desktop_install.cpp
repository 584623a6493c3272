/*
 * Checks the `quillmesh` program beside the tray executable and drives it through the install
 * steps, ending in success, a warning or a failure. `run_desktop_install_preflight` keeps a fixed
 * order: identity check, prepare, local clean-up if prepare reports `cleaned`, registration if
 * asked for, completion. Toolkit processes start in `run_toolkit`, and installation answers are
 * read by `read_register_result`. A failure after `cleaned` also asks the toolkit to abort its
 * transaction, while a failed registration becomes only a warning. Directory removal checks
 * ownership first and deletes relative to open directory descriptors.
 */
#include "desktop/updates/desktop_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_dir.hpp"
#include "core/uninstall/uninstall_handoff.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/shell/autostart.hpp"

namespace qm::tray::updates {

namespace {

using Fail = std::unexpected<std::string>;

// Cuts ASCII white space from both ends; text of nothing else gives an empty string. For two
// spaces, "ab" and a newline, `first` is 2 and `last` is 3, so two characters from index 2 remain.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The stderr text as UTF-8 (invalid bytes replaced), trimmed.
std::string stderr_text(const std::string& err) {
  // Writing the bytes as a JSON string and parsing it back does the repair; if that literal cannot
  // be parsed, the raw bytes are trimmed instead.
  std::string out;
  json::write_string(err, out);
  auto decoded = json::parse_string_literal(out);
  return trimmed(decoded ? *decoded : err);
}

// What an installation step answered on standard output.
struct RegisterAppResult {
  // Set only once the checked fields all had the expected type, so a default result counts as
  // unreadable.
  bool readable = false;
  bool ok = false;
  bool cleaned = false;
  std::optional<std::string> error_message;
  std::optional<std::string> registration;
  std::optional<std::string> path_profile;
};

// Each early return leaves `readable` false, though fields parsed before it may already be set.
// Absent or null keys are accepted and keep their defaults: {"ok":true} is readable with `cleaned`
// false and no registration, while {"ok":"yes"} is unreadable.
RegisterAppResult read_register_result(const std::string& out) {
  RegisterAppResult result;
  json::ParseOptions options;
  // Repeated keys are refused, so an answer with two different `ok` values is not settled by
  // whichever one the parser would keep.
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(out, options);
  if (!parsed || !parsed->is_object()) return result;
  const auto flag = [&](std::string_view key, bool& into) {
    const json::Value* value = parsed->find(key);
    if (value == nullptr || value->is_null()) return true;
    if (!value->is_bool()) return false;
    into = value->as_bool();
    return true;
  };
  if (!flag("ok", result.ok) || !flag("cleaned", result.cleaned)) return result;
  if (const json::Value* registration = parsed->find("registration"); registration && !registration->is_null()) {
    if (!registration->is_string()) return result;
    result.registration = registration->as_string();
  }
  if (const json::Value* error = parsed->find("error"); error && !error->is_null()) {
    const json::Value* message = error->find("message");
    if (!error->is_object() || message == nullptr || !message->is_string()) return result;
    result.error_message = message->as_string();
  }
  if (const json::Value* exposure = parsed->find("exposure"); exposure && exposure->is_object()) {
    if (const json::Value* profile = exposure->find("profile"); profile && profile->is_string()) {
      result.path_profile = profile->as_string();
    }
  }
  result.readable = true;
  return result;
}

struct StepRun {
  std::optional<ProcessResult> result;
  int start_errno = 0;
};

StepRun run_toolkit(const std::string& program, const std::vector<std::string>& args, bool owner_pid,
                    std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // A hung toolkit must not hold the start-up for ever: the step is killed
  // once its time is up.
  spec.timeout = limit;
  if (owner_pid) {
    auto env = current_environment();
    // An inherited entry is dropped first, so the child sees exactly one owner entry, carrying
    // this tray's process id.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("QM_DESKTOP_INSTALL_OWNER_PID="); });
    env.push_back("QM_DESKTOP_INSTALL_OWNER_PID=" + std::to_string(::getpid()));
    spec.env = std::move(env);
  }
  // Cleared so that a value left by an earlier call is not blamed on this start. If the start
  // fails without setting errno, ENOEXEC stands in, which keeps `start_errno` non-zero on failure.
  errno = 0;
  StepRun run;
  run.result = run_process(spec);
  if (!run.result) run.start_errno = errno != 0 ? errno : ENOEXEC;
  return run;
}

std::string timed_out(const std::string& what, std::chrono::milliseconds limit) {
  // The cast drops fractions: 120000 ms reads as "120 seconds" and 1500 ms as "1 second".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return what + ": the bundled toolkit did not finish within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

// The message of a failed step: the toolkit's error, its stderr, or
// `fallback`. The toolkit's texts are shown and logged, so secrets it printed
// are masked first.
std::string step_failure(const RegisterAppResult& answer, const ProcessResult& result, const std::string& fallback) {
  if (answer.error_message && !answer.error_message->empty()) return redact_text(*answer.error_message);
  if (auto err = stderr_text(result.err); !err.empty()) return redact_text(err);
  return fallback;
}

// Empties the directory `name` under `parent` but leaves the directory itself for the caller to
// unlink. O_NOFOLLOW makes the open fail if a symbolic link stands in its place, and entries are
// reached through the open descriptor, so renaming a parent path during the walk does not redirect
// the deletion. The first error stops the walk; what was deleted before it stays deleted.
std::expected<void, std::string> remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(std::string(std::strerror(errno)));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(fd);
    return Fail(std::string(std::strerror(saved)));
  }
  // From here the stream owns `fd`: closedir closes it, and the calls in the loop may use it until
  // then.
  std::expected<void, std::string> outcome;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat info {};
    // Links are examined themselves, not followed, so a link to a directory takes the plain unlink
    // branch and its target is untouched.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome = Fail(std::string(std::strerror(errno)));
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      // Children go first, since AT_REMOVEDIR fails on a directory that still has entries. Each
      // level keeps its descriptor open while its subtree is walked.
      outcome = remove_tree_at(fd, entry->d_name);
      if (!outcome) break;
      if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0) {
        outcome = Fail(std::string(std::strerror(errno)));
        break;
      }
    } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
      outcome = Fail(std::string(std::strerror(errno)));
      break;
    }
  }
  ::closedir(dir);
  return outcome;
}

// "/opt/app/tray" gives "/opt/app" and "/tray" gives "/". Text without a slash comes back whole,
// so a caller that needs a directory has to rule that out first.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Releases the desktop install transaction after a failed fresh install.
std::string with_release(const std::string& program, const std::string& message, std::chrono::milliseconds limit) {
  auto released = run_packaged_installation_step(program, {"installation", "abort-desktop-install", "--json"},
                                                 "could not abort desktop install cleanup", limit);
  if (released) return message;
  return message + "; desktop install cleanup also failed to release its transaction: " + released.error();
}

// Undoes the tray's own share: launch at login first, then its directories. The setting is read
// again because a successful disable call alone is not taken as proof; nothing is deleted while it
// is still enabled or cannot be read.
std::expected<void, std::string> clean_fresh_install(const DesktopInstallInputs& inputs) {
  auto enabled = inputs.launch_at_login_enabled();
  if (!enabled) return Fail("could not inspect launch at login: " + enabled.error());
  if (*enabled) {
    if (auto disabled = inputs.disable_launch_at_login(); !disabled) {
      return Fail("could not disable launch at login: " + disabled.error());
    }
  }
  auto again = inputs.launch_at_login_enabled();
  if (!again) return Fail("could not verify launch-at-login cleanup: " + again.error());
  if (*again) return Fail(std::string("launch at login remains enabled after cleanup"));
  const auto dirs = removal_order(inputs.application_dirs);
  // All directories are checked before the first is removed, so one that fails the ownership rule
  // stops the clean-up with every directory still in place.
  for (const auto& dir : dirs) {
    if (auto owned = uninstall_handoff::check_native_data_path(dir); !owned) return Fail(owned.error());
  }
  for (const auto& dir : dirs) {
    if (auto removed = remove_owned_native_path(dir); !removed) {
      return Fail("could not remove " + dir + ": " + removed.error());
    }
  }
  return {};
}

class TrayDesktopInstall final : public DesktopInstall {
 public:
  std::expected<std::optional<std::string>, std::string> run_preflight(Application& app) override {
    auto inputs = desktop_install_inputs(app);
    if (!inputs) return std::unexpected(inputs.error());
    if (is_development_tray(inputs->executable, resolve_state_dir())) return std::optional<std::string>();
    return run_desktop_install_preflight(*inputs);
  }
};

}  // namespace

bool is_development_tray(const std::string& executable, const std::optional<std::string>& state_dir) {
  // Without a directory the registration itself reports the missing program.
  if (executable.find('/') == std::string::npos) return false;
  struct stat info {};
  // lstat also counts a dangling link as present. A failure other than ENOENT, such as a denied
  // directory, does not prove absence and so counts as a package.
  if (::lstat((parent_of(executable) + "/quillmesh").c_str(), &info) == 0 || errno != ENOENT) return false;
  // A package always carries its program; only a developer's set-up, which
  // names its own command-line build in the state directory, runs without.
  return state_dir && ::stat((*state_dir + "/" + std::string(kDevelopmentMarker)).c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

// Success needs three things: a successful exit, a readable answer and `ok` true, so exit code 0
// with {"ok":false} still fails. `context` leads only the start and time-out messages; other
// failures use the toolkit's own error, then its stderr, then the fixed text.
std::expected<void, std::string> run_packaged_installation_step(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const std::string& context,
                                                                std::chrono::milliseconds limit,
                                                                std::optional<std::string>* path_profile) {
  const StepRun run = run_toolkit(program, args, true, limit);
  if (!run.result) return Fail(context + ": " + std::strerror(run.start_errno));
  if (run.result->timed_out) return Fail(timed_out(context, limit));
  const RegisterAppResult answer = read_register_result(run.result->out);
  if (run.result->success() && answer.readable && answer.ok) {
    if (path_profile) *path_profile = answer.path_profile;
    return {};
  }
  return Fail(step_failure(answer, *run.result, "the bundled toolkit could not register the application"));
}

std::expected<std::optional<std::string>, std::string> run_desktop_install_preflight(
    const DesktopInstallInputs& inputs) {
  if (inputs.executable.empty() || inputs.executable.find('/') == std::string::npos) {
    return Fail(std::string("the desktop package does not contain quillmesh"));
  }
  const std::string program = parent_of(inputs.executable) + "/quillmesh";
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Fail(std::string("the desktop package does not contain quillmesh"));
  }

  const auto limit = inputs.step_time_limit;
  const StepRun identity = run_toolkit(program, {"version", "--json"}, false, limit);
  if (!identity.result)
    return Fail("could not start the bundled toolkit: " + std::string(std::strerror(identity.start_errno)));
  if (identity.result->timed_out) return Fail(timed_out("the bundled toolkit version check failed", limit));
  if (!identity.result->success()) return Fail(std::string("the bundled toolkit version check failed"));
  std::optional<std::string> version;
  std::optional<std::string> build;
  // A repeated key could carry a second identity past the check.
  json::ParseOptions strict;
  strict.duplicates = json::DuplicateKeys::error;
  if (auto parsed = json::parse(identity.result->out, strict); parsed) {
    // Two shapes are accepted: an array of exactly two strings, version then build, or an object
    // with the keys `version` and `build`. Both values are set together, so testing `version`
    // alone further down also covers `build`.
    const json::Value* v =
        parsed->is_array() && parsed->as_array().size() == 2 ? &parsed->as_array()[0] : parsed->find("version");
    const json::Value* b =
        parsed->is_array() && parsed->as_array().size() == 2 ? &parsed->as_array()[1] : parsed->find("build");
    if (v != nullptr && v->is_string() && b != nullptr && b->is_string()) {
      version = v->as_string();
      build = b->as_string();
    }
  }
  if (!version) return Fail(std::string("the bundled toolkit returned invalid version JSON"));
  if (*version != inputs.version || *build != inputs.build_sha) {
    return Fail("the bundled toolkit identity does not match the desktop (expected version " + inputs.version +
                ", build " + inputs.build_sha + "; found version " + *version + ", build " + *build + ")");
  }

  const StepRun prepared = run_toolkit(program, {"installation", "prepare-desktop-install", "--json"}, true, limit);
  if (!prepared.result) {
    return Fail("could not start desktop install cleanup: " + std::string(std::strerror(prepared.start_errno)));
  }
  if (prepared.result->timed_out) return Fail(timed_out("desktop install cleanup failed", limit));
  const RegisterAppResult preparation = read_register_result(prepared.result->out);
  if (!prepared.result->success() || !preparation.readable || !preparation.ok) {
    return Fail(step_failure(preparation, *prepared.result, "desktop install cleanup failed"));
  }
  const bool cleaned = preparation.cleaned;
  if (cleaned) {
    if (auto clean = clean_fresh_install(inputs); !clean) return Fail(with_release(program, clean.error(), limit));
  }

  std::optional<std::string> warning;
  // When no registration is asked for, `warning` stays empty. A failed or unknown registration is
  // only kept as the warning, so the completion step below still runs.
  if (preparation.registration) {
    const std::string& kind = *preparation.registration;
    std::expected<void, std::string> registered;
    std::optional<std::string> profile;
    if (kind == "linux-managed") {
      registered = run_packaged_installation_step(program, {"installation", "register-managed-linux", "--json"},
                                                  "could not register managed Linux ownership", limit, &profile);
    } else if (kind == "linux-appimage") {
      registered = run_packaged_installation_step(program, {"installation", "register-appimage", "--json"},
                                                  "could not register AppImage ownership", limit, &profile);
    } else {
      registered = Fail("the desktop install preflight returned an unknown registration: " + kind);
    }
    if (!registered) warning = registered.error();
    // A change to the user's own shell profile is said where it is made.
    if (profile) {
      const std::string line = "[quillmesh-tray] added the Quillmesh PATH block to " + redact_text(*profile) +
                               " so that new terminals find quillmesh\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  // A cleaned install adds the flag that finishes the transaction in this step; if the step fails,
  // the toolkit is asked to abort the transaction instead.
  std::vector<std::string> complete = {"installation", "complete-desktop-install", "--json"};
  if (cleaned) complete.emplace_back("--finish-transaction");
  if (auto completed =
          run_packaged_installation_step(program, complete, "could not record desktop install completion", limit);
      !completed) {
    return Fail(cleaned ? with_release(program, completed.error(), limit) : completed.error());
  }
  return warning;
}

// The ownership rule is applied here again, so direct callers get it too. A link as the final
// component is refused, a regular file is unlinked, a directory is emptied and then removed, and
// other file types are errors.
std::expected<void, std::string> remove_owned_native_path(const std::string& path) {
  if (auto owned = uninstall_handoff::check_native_data_path(path); !owned) return Fail(owned.error());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Fail(std::string(std::strerror(errno)));
  }
  if (S_ISLNK(info.st_mode)) return Fail(std::string("refused a symlink directory target"));
  if (S_ISREG(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(std::string(std::strerror(errno)));
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return Fail(std::string("target is not a regular file or directory"));
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) return Fail(std::string(std::strerror(errno)));
  // Device and inode together identify a directory, so a different one put in its place between
  // the two lstat calls is noticed.
  if (!S_ISDIR(again.st_mode) || again.st_ino != info.st_ino || again.st_dev != info.st_dev) {
    return Fail(std::string("target changed before removal"));
  }
  const auto slash = path.find_last_of('/');
  const std::string parent = parent_of(path);
  const std::string name = path.substr(slash + 1);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return Fail(std::string(std::strerror(errno)));
  auto removed = remove_tree_at(parent_fd, name.c_str());
  if (removed && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
    removed = Fail(std::string(std::strerror(errno)));
  ::close(parent_fd);
  return removed;
}

// The first sort is needed because unique drops only neighbouring duplicates. The stable sort by
// depth then keeps lexical order between equal depths: "/a", "/b/c", "/a/logs", "/a" becomes
// "/a/logs", "/b/c", "/a".
std::vector<std::string> removal_order(std::vector<std::string> dirs) {
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // Counts path components, not slashes, so "/a//b/" has depth 2.
  const auto depth = [](const std::string& path) {
    std::size_t count = 0;
    bool in_component = false;
    for (const char c : path) {
      if (c == '/') {
        in_component = false;
      } else if (!in_component) {
        in_component = true;
        ++count;
      }
    }
    return count;
  };
  std::stable_sort(dirs.begin(), dirs.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return dirs;
}

std::vector<std::string> application_native_dirs() {
  std::vector<std::string> paths;
  const auto home = env_var("HOME");
  const std::string id(kApplicationId);
  const auto base = [&home](const char* variable, const char* fallback) -> std::optional<std::string> {
    // A relative or empty variable is ignored in favour of the home directory; with neither
    // usable, the directory is left out.
    if (auto value = env_var(variable); value && !value->empty() && value->front() == '/') return *value;
    if (home && !home->empty()) return *home + "/" + fallback;
    return std::nullopt;
  };
  const auto data = application_data_dir(home);
  if (data) paths.push_back(*data);
  if (auto config = base("XDG_CONFIG_HOME", ".config")) paths.push_back(*config + "/" + id);
  if (auto cache = base("XDG_CACHE_HOME", ".cache")) paths.push_back(*cache + "/" + id);
  // The logs directory lies inside the data directory; `removal_order` moves it ahead, so it is
  // removed while its parent still stands.
  if (data) paths.push_back(*data + "/logs");
  return paths;
}

std::expected<DesktopInstallInputs, std::string> desktop_install_inputs(shell::Application& app) {
  auto executable = current_executable_path();
  if (!executable) return Fail("could not resolve the desktop executable: " + std::string(std::strerror(ENOENT)));
  DesktopInstallInputs inputs;
  inputs.executable = *executable;
  inputs.version = app_version();
  inputs.build_sha = app_build_sha();
  // Captures `app` by reference, so the inputs must not be used after it is gone.
  inputs.launch_at_login_enabled = [&app] { return app.launch_at_login_enabled(); };
  inputs.disable_launch_at_login = [] { return shell::disable_autostart(std::string(kAutostartName)); };
  inputs.application_dirs = application_native_dirs();
  return inputs;
}

std::shared_ptr<DesktopInstall> make_desktop_install() { return std::make_shared<TrayDesktopInstall>(); }

}  // namespace qm::tray::updates
