// Starts the built tray program as the whole-program tests run it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/process/process.hpp"
#include "testing/run.hpp"

namespace qm::tray::testing {

// The built tray has no `quillmesh` beside it, as a package would: it starts
// as a developer's build only with the development marker in its state
// directory. A marker the test wrote itself is kept; this one names no
// program, so the command-line program is still looked up as without it.
inline void mark_development_state() {
  const char* state = std::getenv("QM_STATE_DIR");
  if (state == nullptr || *state == '\0') return;
  const std::string marker = std::string(state) + "/dev-cli.json";
  struct stat info {};
  if (::stat(marker.c_str(), &info) == 0) return;
  ::mkdir(state, 0700);
  std::ofstream(marker) << R"({"path":"/nonexistent/development/quillmesh"})";
}

// The tray with `args`, its standard output left alone and its standard
// error written to `error_file` when one is named; -1 when it cannot start.
inline pid_t start_tray_program(std::vector<std::string> args, std::optional<std::string> error_file) {
  mark_development_state();
  ProcessSpec spec;
  spec.program = QM_TRAY_PROGRAM;
  spec.args = std::move(args);
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  if (error_file) spec.stderr_file = std::move(*error_file);
  return start_process(spec).value_or(-1);
}

// The tray's StatusNotifierItem on the session bus, called as a panel calls it
// (through gdbus, a separate client).
struct TrayItemCaller {
  std::string item;  // the bus name the item registered with the watcher

  // A method call on `path`; its printed answer.
  std::string call(const std::string& path, const std::string& method, std::vector<std::string> args = {}) const {
    std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", item,
                                  "--object-path", path,   "--method",  method};
    argv.insert(argv.end(), args.begin(), args.end());
    qm::testing::RunSpec run;
    run.argv = std::move(argv);
    return qm::testing::run(run).out;
  }
  // The whole menu, as GetLayout prints it.
  std::string layout() const {
    return call("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "int32 -1", "@as []"});
  }
  // Clicks the menu item labelled `label`; false when the menu has none.
  // A menu that changed its shape between the read and the click has new
  // item numbers and refuses the old one: the click is made again on the
  // menu as it is now.
  bool click(const std::string& label) const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string menu = layout();
      const auto at = menu.find("'" + label + "'");
      if (at == std::string::npos) return false;
      const auto open_at = menu.rfind("<(", at);
      const std::string id = menu.substr(open_at + 2, menu.find(',', open_at) - open_at - 2);
      if (call("/MenuBar", "com.canonical.dbusmenu.Event", {id, "'clicked'", "<0>", "uint32 0"}) == "()\n") return true;
    }
    return false;
  }
};

}  // namespace qm::tray::testing
