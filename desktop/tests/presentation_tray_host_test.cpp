// The tray host monitor: its transitions, lines, tasks and back-off on a
// scripted probe and a fake clock, and the probe itself against a private
// dbus-daemon whose watcher name is owned, released, and whose bus is killed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "core/base/process/process.hpp"
#include "desktop/presentation/tray_host_monitor.hpp"

namespace qm::tray {
namespace {

using std::chrono::seconds;

// The hooks below hold this by reference, so a test declares it before the monitor, and it then
// outlives it.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<TrayHostTask> tasks;
  // Delays the monitor asked to sleep for. The hook notes them and returns at once, so minutes of
  // back-off take no real time.
  std::vector<seconds> delays;
};

// The returned hooks record what the monitor does, and the probe decides the state it sees. A test
// may still replace a single hook, as the private bus test does with sleep.
TrayHostMonitorHooks recording_hooks(Recorder& recorder, std::function<TrayHostState()> probe) {
  TrayHostMonitorHooks hooks;
  hooks.probe = std::move(probe);
  hooks.sleep = [&recorder](seconds delay) { recorder.delays.push_back(delay); };
  hooks.write_line = [&recorder](const std::string& line) { recorder.lines.push_back(line); };
  hooks.post = [&recorder](TrayHostTask task) { recorder.tasks.push_back(task); };
  return hooks;
}

// The 11 scripted states cover a long loss, a return, a second loss and moves between the two
// fallback states.
TEST(TrayHostMonitorPasses, MissingHostBacksOffAndReportsOncePerLoss) {
  using S = TrayHostState;
  std::deque<S> script{S::watcher_missing, S::watcher_missing, S::watcher_missing, S::watcher_missing,
                       S::watcher_missing, S::available,       S::available,       S::watcher_missing,
                       S::bus_unavailable, S::bus_unavailable, S::watcher_missing};
  // Taken before the run, because the probe pops a state from the script at each call.
  const std::size_t passes = script.size();
  Recorder recorder;
  auto shared = std::make_shared<std::atomic<std::uint8_t>>(0);
  TrayHostMonitor monitor(shared, recording_hooks(recorder, [&script] {
                            const S next = script.front();
                            script.pop_front();
                            return next;
                          }));
  std::size_t done = 0;
  // The predicate counts as it is asked: it says yes 11 times, once for each scripted state, so
  // the probe does not read the front of an empty deque.
  monitor.run([&] { return done++ < passes; });

  // The wait grows 2, 5, 10, 30 and stays at 30 while one fallback state lasts, and it is 30 while
  // the host is available. A change of state starts it over, even between two fallback states:
  // bus_unavailable gives 2 and 5, then watcher_missing gives 2 again.
  EXPECT_EQ(recorder.delays,
            (std::vector<seconds>{seconds(2), seconds(5), seconds(10), seconds(30), seconds(30), seconds(30),
                                  seconds(30), seconds(2), seconds(2), seconds(5), seconds(2)}));
  // Eleven passes give five lines: one for the first state and one for each change. Repeats of a
  // state are silent.
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n",
                                "[quillmesh-tray] tray_host_state=available; tray host available\n",
                                "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n",
                                "[quillmesh-tray] tray_host_state=bus_unavailable; window fallback active\n",
                                "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n",
                            }));
  // Two losses are reported; the changes between the fallback states and the
  // return of the host only rebuild the menu.
  EXPECT_EQ(recorder.tasks, (std::vector<TrayHostTask>{TrayHostTask::report_missing, TrayHostTask::rebuild_menu,
                                                       TrayHostTask::report_missing, TrayHostTask::rebuild_menu,
                                                       TrayHostTask::rebuild_menu}));
  EXPECT_EQ(shared->load(), static_cast<std::uint8_t>(S::watcher_missing));
}

TEST(TrayHostMonitorPasses, AvailableFromTheStartRebuildsTheMenuOnly) {
  Recorder recorder;
  // Starts at 1 because available is stored as 0: the check at the end then shows that a pass
  // wrote the value.
  auto shared = std::make_shared<std::atomic<std::uint8_t>>(1);
  TrayHostMonitor monitor(shared, recording_hooks(recorder, [] { return TrayHostState::available; }));
  EXPECT_EQ(monitor.pass(), seconds(30));
  EXPECT_EQ(monitor.pass(), seconds(30));
  // The first pass counts as a change though no host was lost before it, and the second adds
  // neither a task nor a line.
  EXPECT_EQ(recorder.tasks, std::vector<TrayHostTask>{TrayHostTask::rebuild_menu});
  EXPECT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(shared->load(), 0u);
}

// A dbus-daemon of the test's own, ended with SIGKILL.
class PrivateBus {
 public:
  // With --nofork the spawned pid is the daemon's own, which kill() relies on. If the spawn fails,
  // the address stays empty, and the test asserts on that.
  PrivateBus() {
    ProcessSpec spec;
    spec.program = "dbus-daemon";
    spec.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    spec.capture_stderr = false;
    auto child = spawn_piped_process(spec);
    if (!child) return;
    m_pid = child->pid;
    char buffer[512];
    ssize_t got = 0;
    // One read may bring just part of the address, so the loop goes on to the newline. It also
    // ends on end of file or an error, when read gives 0 or less.
    while (m_address.find('\n') == std::string::npos &&
           (got = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0) {
      m_address.append(buffer, static_cast<std::size_t>(got));
    }
    if (const auto end = m_address.find('\n'); end != std::string::npos) m_address.resize(end);
  }
  ~PrivateBus() { kill(); }
  void kill() {
    // Makes a second call harmless, as when the destructor follows an explicit kill. It also
    // matters because a pid of -1 would send the signal to every process the user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // Stays readable after kill(), so a probe can be pointed at a bus that has died.
  [[nodiscard]] const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

// Opens a connection of its own, not GLib's shared one, and the caller must unref it. The message
// bus flag makes GLib send the Hello call that a bus demands first. Null on failure.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Calls a bus method that answers with one number. A failed call gives 0, which cannot be taken
// for success, since RequestName and ReleaseName both answer 1 when they succeed.
std::uint32_t bus_call(GDBusConnection* connection, const char* method, GVariant* args) {
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  method, args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 0;
  std::uint32_t result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result;
}

TEST(TrayHostBus, ProbesAPrivateBusThroughOwnedReleasedAndKilled) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  GDBusConnection* watcher = connect(bus.address());
  ASSERT_NE(watcher, nullptr);

  // The monitor's passes with the world changed during each "sleep".
  Recorder recorder;
  std::size_t pass = 0;
  auto hooks = recording_hooks(recorder, [&bus] { return probe_tray_host(bus.address()); });
  hooks.sleep = [&](seconds delay) {
    recorder.delays.push_back(delay);
    // Counts sleeps from 0, so case 0 runs after the first probe and shapes what the second one
    // finds. Sleep 2 changes nothing, which lets the back-off grow from 2 to 5 before the bus
    // dies.
    switch (pass++) {
      case 0:  // the host starts
        EXPECT_EQ(bus_call(watcher, "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u)), 1u);
        break;
      case 1:  // and goes away again
        EXPECT_EQ(bus_call(watcher, "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")), 1u);
        break;
      case 3:  // the bus dies
        bus.kill();
        break;
      default:
        break;
    }
  };
  // No shared state is passed here: the monitor also runs with a null pointer.
  TrayHostMonitor monitor(nullptr, std::move(hooks));
  std::size_t passes = 0;
  monitor.run([&] { return passes++ < 6; });
  g_object_unref(watcher);

  EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n",
                                "[quillmesh-tray] tray_host_state=available; tray host available\n",
                                "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n",
                                "[quillmesh-tray] tray_host_state=bus_unavailable; window fallback active\n",
                            }));
  EXPECT_EQ(recorder.tasks, (std::vector<TrayHostTask>{TrayHostTask::report_missing, TrayHostTask::rebuild_menu,
                                                       TrayHostTask::report_missing, TrayHostTask::rebuild_menu}));
  // By pass: missing 2, available 30, missing 2 and 5, bus gone 2 and 5.
  EXPECT_EQ(recorder.delays,
            (std::vector<seconds>{seconds(2), seconds(30), seconds(2), seconds(5), seconds(2), seconds(5)}));
  EXPECT_EQ(probe_tray_host(std::string("unix:path=/nonexistent/bus")), TrayHostState::bus_unavailable);
}

}  // namespace
}  // namespace qm::tray
