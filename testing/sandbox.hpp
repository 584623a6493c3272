// A fresh temporary directory with its own HOME and QM_STATE_DIR for one
// test; kept, with its path printed, when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::testing {

class Sandbox {
 public:
  // Creates the directory and points HOME, QM_STATE_DIR and TZ at it.
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Restores the environment; removes the directory unless the test failed.
  ~Sandbox();

  [[nodiscard]] const std::string& root() const { return m_root; }
  [[nodiscard]] const std::string& home() const { return m_home; }
  [[nodiscard]] const std::string& state_dir() const { return m_state; }
  // `root()` joined with `relative`.
  [[nodiscard]] std::string path(std::string_view relative) const;

  // Sets (or, with nothing, unsets) an environment variable until the sandbox ends.
  void set_env(const std::string& name, const std::optional<std::string>& value);

  // Writes `content` to `relative` under the root, creating directories.
  std::string write(std::string_view relative, std::string_view content) const;
  // The content of `relative` under the root; empty when it cannot be read.
  [[nodiscard]] std::string read(std::string_view relative) const;

 private:
  std::string m_root;
  std::string m_home;
  std::string m_state;
  std::map<std::string, std::optional<std::string>> m_saved;
};

// A GoogleTest fixture that owns a Sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
};

}  // namespace qm::testing
