// A file: release feed of the command-line program signed with the real
// minisign tool, and release binaries that answer `version --json` the way a
// healthy (or a broken) toolkit does.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "testing/sandbox.hpp"

namespace qm::testing {

// How a release binary behaves when it is probed.
enum class ProbeAnswer { healthy, exits_nonzero, wrong_build_sha, slow, hangs };

// The command a hanging release blocks in. It names this test process, so a
// test that looks for it finds its own release and no other program's sleep.
inline std::string hanging_release_command() { return "sleep 600." + std::to_string(::getpid()); }

// A shell script that prints the version record of `version` and `build_sha`.
inline std::string release_binary(const std::string& version, const std::string& build_sha,
                                  ProbeAnswer answer = ProbeAnswer::healthy) {
  const std::string reported = answer == ProbeAnswer::wrong_build_sha ? std::string(40, 'f') : build_sha;
  const std::string status = answer == ProbeAnswer::exits_nonzero ? "3" : "0";
  // A slow release answers after half a second; a hanging one never, and
  // it leaves a child of its own behind.
  const std::string wait = answer == ProbeAnswer::slow ? std::string("  sleep 0.5\n")
                           : answer == ProbeAnswer::hangs
                               ? "  " + hanging_release_command() + " &\n  " + hanging_release_command() + "\n"
                               : std::string();
  return fmt::format(
      "#!/bin/sh\n"
      "# release {}\n"
      "if [ \"$1\" = version ]; then\n"
      "{}"
      "  printf '{{\"version\":\"%s\",\"build_sha\":\"%s\"}}\\n' '{}' '{}'\n"
      "  exit {}\n"
      "fi\n"
      "exit 0\n",
      version, wait, version, reported, status);
}

class CliFeed {
 public:
  CliFeed(Sandbox& sandbox, std::string dir = "feed")
      : m_sandbox(sandbox), m_dir(std::move(dir)), m_tool(sandbox), m_current(m_tool.generate("current")) {}

  // The flat feed's base URL.
  [[nodiscard]] std::string url() const { return "file://" + m_sandbox.path(m_dir); }
  [[nodiscard]] const MinisignTool::KeyPair& current_key() const { return m_current; }
  [[nodiscard]] const MinisignTool& tool() const { return m_tool; }

  // Pins the current key through the environment and points the feed at this directory.
  void pin() {
    m_sandbox.set_env("QM_CLI_RELEASE_BASE_URL", url());
    m_sandbox.set_env("QM_CLI_SIGNING_KEY_ID", m_current.key_id);
    m_sandbox.set_env("QM_CLI_SIGNING_PUBKEY", m_current.public_key);
  }

  // The manifest text of a release whose asset has `asset` as its bytes;
  // `signed_size` and `signed_digest_of` replace what the manifest claims.
  [[nodiscard]] static std::string manifest_text(const std::string& version, const std::string& build_sha,
                                                 std::uint64_t sequence, const std::string& asset,
                                                 const std::string& key_id, std::optional<std::uint64_t> signed_size,
                                                 const std::optional<std::string>& signed_digest_of) {
    json::Array assets;
    assets.emplace_back(json::Object{
        {"name", "quillmesh-linux-x86_64"},
        {"target", "linux-x86_64"},
        {"platform", "linux"},
        {"architecture", "x86_64"},
        {"build_sha", build_sha},
        {"size", static_cast<unsigned long long>(signed_size.value_or(asset.size()))},
        {"sha256", sha256_hex(signed_digest_of.value_or(asset))},
    });
    json::Object manifest{
        {"schema", 1},
        {"product", "quillmesh"},
        {"version", version},
        {"tag", "v" + version},
        {"sequence", static_cast<unsigned long long>(sequence)},
        {"created_at", "2026-12-01T00:00:00Z"},
        {"build_sha", build_sha},
        {"signing_key_id", key_id},
        {"assets", std::move(assets)},
    };
    return json::write_pretty(manifest) + "\n";
  }

  struct Release {
    std::string version = "0.6.0";
    std::string build_sha = std::string(40, 'a');
    std::uint64_t sequence = 1;
    ProbeAnswer answer = ProbeAnswer::healthy;
    std::optional<std::uint64_t> signed_size;       // the manifest claims this size
    std::optional<std::string> signed_digest_of;    // the manifest claims the digest of these bytes
    const MinisignTool::KeyPair* signer = nullptr;  // the current key when null
    const MinisignTool::KeyPair* next_signer = nullptr;
    std::optional<std::string> asset;  // the asset's bytes instead of a release script
  };

  // A stand-in curl in `<root>/stallbin` that serves this feed's files for
  // any https base and stalls on the release asset as a silent server does:
  // it writes a few bytes, writes its process id to `<root>/stall.started`,
  // then waits (at most 20 s) for `<root>/stall.release` and fails as a
  // timed-out curl does. Returns the directory to put first on PATH and the
  // https base to use.
  [[nodiscard]] std::pair<std::string, std::string> stalling_downloader() const {
    const std::string started = m_sandbox.path("stall.started");
    const std::string release = m_sandbox.path("stall.release");
    const std::string script = m_sandbox.write(
        "stallbin/curl",
        "#!/bin/sh\nout=''; url=''\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift 2;; --) url=\"$2\"; shift 2;; *) shift;; "
        "esac; done\n"
        "name=${url##*/}\n"
        "if [ \"$name\" = quillmesh-linux-x86_64 ]; then\n"
        "  printf 'part' > \"$out\"; echo $$ > '" +
            started +
            "'\n"
            "  i=0; while [ $i -lt 200 ] && [ ! -e '" +
            release +
            "' ]; do sleep 0.1; i=$((i+1)); done\n"
            "  echo 'curl: (28) Operation timed out' >&2; exit 28\n"
            "fi\n"
            "cp '" +
            m_sandbox.path(m_dir) + "'/\"$name\" \"$out\" 2>/dev/null || { echo 'curl: (22) 404' >&2; exit 22; }\n");
    ::chmod(script.c_str(), 0755);
    return {m_sandbox.path("stallbin"), "https://feed.invalid/cli"};
  }

  // Publishes `release`; returns the asset's bytes.
  std::string publish(const Release& release) {
    const MinisignTool::KeyPair& signer = release.signer ? *release.signer : m_current;
    const std::string asset =
        release.asset ? *release.asset : release_binary(release.version, release.build_sha, release.answer);
    const std::string manifest = manifest_text(release.version, release.build_sha, release.sequence, asset,
                                               signer.key_id, release.signed_size, release.signed_digest_of);
    m_sandbox.write(m_dir + "/cli-manifest.json", manifest);
    m_sandbox.write(m_dir + "/cli-manifest.json.minisig", m_tool.sign(signer, manifest));
    if (release.next_signer) {
      m_sandbox.write(m_dir + "/cli-manifest.json.minisig.next", m_tool.sign(*release.next_signer, manifest));
    }
    m_sandbox.write(m_dir + "/quillmesh-linux-x86_64", asset);
    return asset;
  }

 private:
  Sandbox& m_sandbox;
  std::string m_dir;
  MinisignTool m_tool;
  MinisignTool::KeyPair m_current;
};

}  // namespace qm::testing
