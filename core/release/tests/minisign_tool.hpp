// Key pairs and signatures made by the real minisign program inside a test's
// sandbox, and small text helpers for altering signature files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm::testing {

// The line `index` (0-based) of a LF-separated text.
inline std::string line_of(const std::string& text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

// `text` with its line `index` replaced; every line ends in LF afterwards.
inline std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTool {
 public:
  struct KeyPair {
    std::string key_id;      // as minisign prints it: 16 upper-case hexadecimal digits
    std::string public_key;  // the base64 line of the .pub file
    std::string secret_path;
  };

  explicit MinisignTool(const Sandbox& sandbox) : m_sandbox(sandbox) {}

  // A password-less key pair named `name`.
  KeyPair generate(const std::string& name) const {
    const std::string pub = m_sandbox.path("keys/" + name + ".pub");
    const std::string sec = m_sandbox.path("keys/" + name + ".sec");
    m_sandbox.write("keys/.keep", "");
    const auto result = run_process({.program = "minisign", .args = {"-G", "-W", "-p", pub, "-s", sec}});
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "minisign not started");
    const std::string text = m_sandbox.read("keys/" + name + ".pub");
    const std::string comment = line_of(text, 0);
    return {comment.substr(comment.rfind(' ') + 1), line_of(text, 1), sec};
  }

  // The signature file text of `data` by `key` with `comment` as trusted
  // comment; `legacy` makes minisign sign the raw data.
  std::string sign(const KeyPair& key, const std::string& data, const std::string& comment = "test release",
                   bool legacy = false) const {
    const std::string file = m_sandbox.write("signing/data.bin", data);
    std::vector<std::string> args{"-S", "-s", key.secret_path, "-m", file, "-t", comment, "-x", file + ".minisig"};
    if (legacy) args.insert(args.begin() + 1, "-l");
    const auto result = run_process({.program = "minisign", .args = args});
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "minisign not started");
    return m_sandbox.read("signing/data.bin.minisig");
  }

  // Whether the minisign program itself accepts `signature` for `data`.
  bool accepts(const std::string& data, const std::string& signature, const std::string& public_key) const {
    const std::string file = m_sandbox.write("checking/data.bin", data);
    m_sandbox.write("checking/data.bin.minisig", signature);
    const auto result = run_process({.program = "minisign", .args = {"-V", "-q", "-m", file, "-P", public_key}});
    return result && result->success();
  }

 private:
  const Sandbox& m_sandbox;
};

}  // namespace qm::testing
