// A session bus of a test's own on which the stand-in notification service is
// not running but can be started on demand, as a desktop's service file lets
// the bus start a real notification server at its first call. The bus ends
// with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "testing/run.hpp"

namespace qm::tray::testing {

class ActivatingSessionBus {
 public:
  // `dir` holds the bus's files and the service's call log; `service_args`
  // are given to the stand-in service when the bus starts it.
  ActivatingSessionBus(const std::string& dir, const std::vector<std::string>& service_args) : m_dir(dir) {
    std::filesystem::create_directories(dir + "/services");
    // The bus splits the line as a shell does; no word here holds a quote.
    std::string exec = std::string(QM_TEST_NOTIFICATION_SERVICE) + " --log '" + log_path() + "'";
    for (const auto& arg : service_args) exec += " '" + arg + "'";
    std::ofstream(dir + "/services/org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" << exec << "\n";
    std::ofstream(dir + "/bus.conf")
        << "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" << dir << "</listen>\n"
        << "  <servicedir>" << dir << "/services</servicedir>\n"
        << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    ProcessSpec spec;
    spec.program = "dbus-daemon";
    spec.args = {"--config-file=" + dir + "/bus.conf", "--nofork", "--print-address=1"};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stdout_file = dir + "/address";
    m_pid = start_process(spec).value_or(-1);
    if (m_pid <= 0) return;
    (void)qm::testing::wait_until(
        [&] {
          std::ifstream in(dir + "/address");
          std::getline(in, m_address);
          return !m_address.empty();
        },
        std::chrono::seconds(20));
  }
  ~ActivatingSessionBus() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  ActivatingSessionBus(const ActivatingSessionBus&) = delete;
  ActivatingSessionBus& operator=(const ActivatingSessionBus&) = delete;

  // The bus address, empty when the bus did not start.
  [[nodiscard]] const std::string& address() const { return m_address; }
  [[nodiscard]] std::string log_path() const { return m_dir + "/notifications.jsonl"; }

  // What the started service logged, one object a line: {"notify":id,
  // "title":…,"body":…} for each answered Notify and {"closed":id} for
  // each CloseNotification.
  [[nodiscard]] std::vector<json::Object> log() const {
    std::vector<json::Object> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::parse(line);
      if (parsed && parsed->is_object()) out.push_back(parsed->as_object());
    }
    return out;
  }
  // The ids shown with `title` that were not closed again.
  [[nodiscard]] std::vector<std::int64_t> open_with_title(const std::string& title) const {
    std::vector<std::int64_t> shown;
    std::vector<std::int64_t> closed;
    for (const auto& entry : log()) {
      if (const auto* id = entry.find("closed")) closed.push_back(*id->to_i64());
      const auto* id = entry.find("notify");
      const auto* text = entry.find("title");
      if (id != nullptr && text != nullptr && text->as_string() == title) shown.push_back(*id->to_i64());
    }
    std::erase_if(shown, [&](std::int64_t id) { return std::find(closed.begin(), closed.end(), id) != closed.end(); });
    return shown;
  }

 private:
  std::string m_dir;
  std::string m_address;
  pid_t m_pid = -1;
};

}  // namespace qm::tray::testing
