// A whole self-update of a 10 MB toolkit binary from a file: feed signed with
// minisign (download, verification, staging, backup, swap, health probe and
// floor), beside the verification alone (signature and sequence of the
// manifest, size and SHA-256 of the binary), so its share can be read off.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/release/checksum.hpp"
#include "core/release/cli_release.hpp"
#include "core/self_update/self_update.hpp"

namespace {

namespace fs = std::filesystem;

// Holds in memory what was also written under root, so the verification benchmark needs no file
// reads. ready stays false on each early return in feed(), and callers must test it before using
// the other fields.
struct Feed {
  std::string root;
  std::string manifest;
  std::string signature;
  std::string asset;
  qm::PinnedSigningKey key;
  bool ready = false;
};

// Steps over index newlines, then returns the text up to the next one, without it. A last line
// with no newline is returned whole, because substr clamps the count. The text must hold at least
// index newlines: npos + 1 wraps to 0, which would start again at the first line.
std::string read_line(const std::string& text, int index) {
  std::size_t pos = 0;
  for (int i = 0; i < index; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

// The feed, made once: a key pair and signature from the minisign program.
const Feed& feed() {
  // A local static runs the lambda on the first call only, so both benchmarks share one key pair,
  // one scratch directory and one set of environment variables, whichever of them runs first.
  static const Feed made = [] {
    Feed f;
    char pattern[] = "/tmp/qm-bench-self-update.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return f;
    f.root = pattern;
    fs::create_directories(f.root + "/feed");
    fs::create_directories(f.root + "/tmp");
    const std::string pub = f.root + "/key.pub";
    const std::string sec = f.root + "/key.sec";
    // -W makes a secret key without a password, so neither this call nor the signing below stops
    // to ask for one.
    auto generated = qm::run_process({.program = "minisign", .args = {"-G", "-W", "-p", pub, "-s", sec}});
    if (!generated || !generated->success()) return f;
    const std::string pub_text = qm::read_file(pub).value_or("");
    const std::string comment = read_line(pub_text, 0);
    // The key id is the last word of the public key file's comment line, hence the search for the
    // last space; the key itself is the second line.
    f.key = qm::PinnedSigningKey{comment.substr(comment.rfind(' ') + 1), read_line(pub_text, 1)};

    // A shell script stands in for the binary. Called with "version" it prints the version and
    // build_sha that the manifest also states; otherwise it just exits with 0. The padding added
    // next consists of shell comments after the exit, so it adds size without changing behaviour.
    // Whole lines are added until the size reaches 10 MiB, so it can end slightly above that.
    f.asset =
        "#!/bin/sh\nif [ \"$1\" = version ]; then\n  printf '{\"version\":\"9.9.9\",\"build_sha\":\"%s\"}\\n' "
        "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'\nfi\nexit 0\n";
    while (f.asset.size() < (10U << 20)) f.asset += "# padding to the size of a real toolkit binary ..........\n";
    // Size and digest are taken from the padded asset, so this has to come after the padding loop.
    qm::json::Array assets;
    assets.emplace_back(qm::json::Object{{"name", "quillmesh-linux-x86_64"},
                                         {"target", "linux-x86_64"},
                                         {"platform", "linux"},
                                         {"architecture", "x86_64"},
                                         {"build_sha", std::string(40, 'b')},
                                         {"size", static_cast<unsigned long long>(f.asset.size())},
                                         {"sha256", qm::sha256_hex(f.asset)}});
    qm::json::Object manifest{{"schema", 1},
                              {"product", "quillmesh"},
                              {"version", "9.9.9"},
                              {"tag", "v9.9.9"},
                              {"sequence", 7},
                              {"created_at", "2026-12-01T00:00:00Z"},
                              {"build_sha", std::string(40, 'b')},
                              {"signing_key_id", f.key.key_id},
                              {"assets", std::move(assets)}};
    // The same string is written to disk, signed there and kept for the in-memory check.
    // Formatting it again with any difference would invalidate the signature.
    f.manifest = qm::json::write_pretty(manifest) + "\n";
    const std::string manifest_path = f.root + "/feed/cli-manifest.json";
    (void)qm::write_file_atomic(manifest_path, f.manifest);
    (void)qm::write_file_atomic(f.root + "/feed/quillmesh-linux-x86_64", f.asset);
    // Signs the file on disk, so the manifest must have been written by now. -t sets the trusted
    // comment and -x the path of the signature.
    auto signed_ = qm::run_process(
        {.program = "minisign",
         .args = {"-S", "-s", sec, "-m", manifest_path, "-t", "bench", "-x", manifest_path + ".minisig"}});
    if (!signed_ || !signed_->success()) return f;
    f.signature = qm::read_file(manifest_path + ".minisig").value_or("");
    ::setenv("QM_STATE_DIR", (f.root + "/state").c_str(), 1);
    ::setenv("TMPDIR", (f.root + "/tmp").c_str(), 1);
    ::setenv("QM_CLI_RELEASE_BASE_URL", ("file://" + f.root + "/feed").c_str(), 1);
    ::setenv("QM_CLI_SIGNING_KEY_ID", f.key.key_id.c_str(), 1);
    ::setenv("QM_CLI_SIGNING_PUBKEY", f.key.public_key.c_str(), 1);
    ::unsetenv("QM_CLI_SIGNING_KEY_ID_NEXT");
    // Set last, once the environment points the updater at the scratch state directory, feed and
    // key.
    f.ready = true;
    return f;
  }();
  return made;
}

void BM_WholeSelfUpdate10MB(benchmark::State& state) {
  const Feed& f = feed();
  if (!f.ready) state.SkipWithError("the minisign program is needed to sign the feed");
  for (auto _ : state) {
    // Removing the state left by the previous iteration lets each update start afresh. The timer
    // is paused so that the deletion does not count.
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(f.root + "/state", ignored);
    state.ResumeTiming();
    const auto outcome = qm::run_self_update_outcome("https://ignored.example", qm::SelfUpdateReport{});
    if (outcome.exit_code != 0) state.SkipWithError("the self-update failed");
  }
}
// Real time, because CPU time of this process would miss the child processes and the waiting for
// them.
BENCHMARK(BM_WholeSelfUpdate10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerificationOf10MB(benchmark::State& state) {
  const Feed& f = feed();
  if (!f.ready) state.SkipWithError("the minisign program is needed to sign the feed");
  const std::vector<qm::CliSignaturePair> pairs{{f.signature, f.key}};
  const qm::CliTarget target{"linux", "x86_64"};
  for (auto _ : state) {
    auto manifest = qm::verify_cli_manifest(f.manifest, pairs, 0);
    if (!manifest) {
      state.SkipWithError("the manifest did not verify");
      // SkipWithError does not leave the loop by itself, and the lines below dereference the
      // manifest.
      break;
    }
    // The target must match the platform and architecture that feed() put in the manifest, as the
    // result is dereferenced unchecked. The lookup is timed along with the verification.
    auto asset = qm::find_cli_asset_for_target(manifest->assets, target);
    benchmark::DoNotOptimize(qm::verify_cli_asset_download(*asset, target, f.asset));
  }
}
BENCHMARK(BM_VerificationOf10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
