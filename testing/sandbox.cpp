// Sandbox directories for tests.
#include "testing/sandbox.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm::testing {

// Builds a unique directory tree for one test and redirects the environment to it, then undoes
// both when the object ends. The constructor makes its changes through set_env, which saves the
// value each variable had before its first change, and the destructor replays that map, so
// variables a test sets later are restored as well. Relative names given to write and read are
// resolved against the root by path.
Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-test-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and templ
  // holds the real name afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("could not create a sandbox directory");
  m_root = templ;
  m_home = m_root + "/home";
  m_state = m_root + "/state";
  std::filesystem::create_directories(m_home);
  set_env("HOME", m_home);
  set_env("QM_STATE_DIR", m_state);
  set_env("TZ", std::string("UTC"));
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = info && info->result() && info->result()->Failed();
  if (failed) {
    std::cerr << "sandbox kept: " << m_root << "\n";
    return;
  }
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

std::string Sandbox::path(std::string_view relative) const { return join_path(m_root, relative); }

void Sandbox::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change is saved: if HOME goes from A to B to C, the map still holds A.
  if (!m_saved.contains(name)) {
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string Sandbox::write(std::string_view relative, std::string_view content) const {
  const std::string full = path(relative);
  const auto written = write_file_atomic(full, content);
  if (!written) throw std::runtime_error(written.error().message);
  return full;
}

std::string Sandbox::read(std::string_view relative) const {
  auto bytes = read_file(path(relative));
  return bytes ? *bytes : std::string();
}

}  // namespace qm::testing
