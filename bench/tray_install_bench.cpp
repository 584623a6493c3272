// A tray install of an AppImage release from a file:// feed, at 5 MB and
// 50 MB: the whole install, and its three stages on their own (verification
// of the asset against SHA256SUMS, extraction of the toolkit from the image,
// and the managed install transaction), each with the growth of the peak
// resident set it caused, so that growth with the payload size shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/release/checksum.hpp"
#include "core/tray_install/appimage_toolkit.hpp"
#include "core/tray_install/file_digest.hpp"
#include "core/tray_install/install.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/release_install.hpp"

namespace {

namespace fs = std::filesystem;

// The same name is used for the file in the feed, its SHA256SUMS line and the install requests, so
// a change here reaches all three together.
constexpr const char* kAsset = "Quillmesh-Tray-linux-x86_64.AppImage";
// Printed by the toolkit script, written to the release metadata and passed to the install
// transaction, so the three agree on one build.
constexpr const char* kBuild = "0123456789abcdef0123456789abcdef01234567";

// The other fields are complete only once `ready` is true; a feed whose build stopped halfway
// keeps it false.
struct Feed {
  std::string root;
  std::string asset;   // the AppImage in the feed
  std::string digest;  // its SHA256SUMS entry
  bool ready = false;
};

long peak_rss_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // This is a high-water mark, in KiB on Linux, and it never falls. A difference of two readings
  // therefore shows only growth beyond the highest point reached earlier in the process, and can
  // be 0 for a stage that uses less than something before it.
  return usage.ru_maxrss;
}

// Writes `megabytes` of incompressible bytes to `path` in 1 MiB pieces.
void write_noise(const std::string& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::string piece(1U << 20, '\0');
  // A fixed seed gives the same bytes on every run. It must not be zero, since the shifts and XORs
  // below would then yield zeros for ever.
  std::uint32_t state = 2463534242U;
  for (std::size_t i = 0; i < megabytes; ++i) {
    for (char& c : piece) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    // One 1 MiB buffer is refilled and written each time, so memory use stays flat whatever the
    // size: 5 pieces make 5,242,880 bytes.
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

// One sandbox for every size: HOME, the state directory and the local
// program directory live in it, so the installs touch nothing else.
const std::string& sandbox() {
  // The initialiser runs once, on the first call, and sets the environment as well as making the
  // directory. Code that depends on those variables has to run after it. If the directory cannot
  // be made the path is empty, and feed() then returns a feed that is not ready.
  static const std::string root = [] {
    char pattern[] = "/tmp/qm-bench-tray-install.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string();
    const std::string dir = pattern;
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("QM_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("QM_LOCAL_BIN", (dir + "/home/.local/bin").c_str(), 1);
    ::setenv(qm::kUnsignedMirrorVariable, "1", 1);
    ::setenv("QM_QUIET", "1", 1);
    // Cleared so that settings from the calling shell do not carry over into the installs.
    for (const char* name : {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_TRAY_OS"}) {
      ::unsetenv(name);
    }
    fs::create_directories(dir + "/home");
    return dir;
  }();
  return root;
}

// The feed of `megabytes`: a runtime, a squashfs image with the toolkit
// stand-in and a tray program of that size, the metadata and SHA256SUMS.
const Feed& feed(std::size_t megabytes) {
  static std::map<std::size_t, Feed> feeds;
  // The lookup inserts an entry that is not ready when the size is new. References into a std::map
  // stay valid as others are added, so callers may keep the result. A finished feed is returned as
  // it is; a failed one is tried again on the next call.
  Feed& f = feeds[megabytes];
  if (f.ready || sandbox().empty()) return f;
  f.root = sandbox() + "/feed-" + std::to_string(megabytes);
  // The tree and the bare image lie beside the feed directory, not in it, so the feed holds just
  // the asset, the metadata and SHA256SUMS.
  const std::string tree = f.root + "-appdir";
  fs::create_directories(tree + "/usr/bin");
  fs::create_directories(f.root);
  // A shell script that prints its version and build as JSON when called with `version`, and exits
  // with 0 for other arguments too.
  const std::string toolkit = tree + "/usr/bin/quillmesh";
  (void)qm::write_file_atomic(toolkit,
                              std::string("#!/bin/sh\nif [ \"$1\" = version ]; then printf '{\"version\":\"9.0.0\","
                                          "\"build\":\"") +
                                  kBuild + "\"}'; fi\nexit 0\n",
                              qm::AtomicWriteOptions{.mode = 0755});
  write_noise(tree + "/usr/bin/quillmesh-tray", megabytes);
  const std::string image = f.root + "-image";
  // With -noD and -noF the data and fragment blocks are stored uncompressed, so the image size
  // follows the payload and little time goes into compression.
  const auto built =
      qm::run_process({.program = "mksquashfs",
                       .args = {tree, image, "-root-owned", "-noappend", "-no-progress", "-quiet", "-noD", "-noF"}});
  if (!built || !built->success()) return f;
  f.asset = f.root + "/" + kAsset;
  {
    // The image is appended to the bytes of /bin/true, so the squashfs data starts at an offset
    // equal to that program's size. The enclosing block closes the stream before the file is
    // hashed below; otherwise buffered bytes could be missing from the digest.
    std::ofstream out(f.asset, std::ios::binary);
    out << std::ifstream("/bin/true", std::ios::binary).rdbuf() << std::ifstream(image, std::ios::binary).rdbuf();
  }
  const auto digest = qm::digest_file(f.asset);
  if (!digest) return f;
  f.digest = digest->sha256;
  // Serialised once and kept, so that the text hashed for SHA256SUMS is byte for byte the text
  // written to the file.
  const std::string metadata = qm::json::write_compact(
      qm::json::Value(qm::json::Object{{"schema", 1},
                                       {"version", "9.0.0"},
                                       {"build_sha", kBuild},
                                       {"release_date", "2026-12-01T10:00:00Z"},
                                       {"channel", "stable"},
                                       {"packaging_format", "multi-platform"},
                                       {"formats", qm::json::Array{"appimage", "deb", "rpm", "macos-zip"}}}));
  (void)qm::write_file_atomic(f.root + "/RELEASE-METADATA.json", metadata);
  (void)qm::write_file_atomic(f.root + "/SHA256SUMS",
                              f.digest + "  " + kAsset + "\n" + qm::sha256_hex(metadata) + "  RELEASE-METADATA.json\n");
  // Set last, after each step that can return early.
  f.ready = true;
  return f;
}

// The counter is shared by all prefixes and benchmarks and never reset, so names do not repeat:
// `staging-1`, `staging-2`, then perhaps `work-3`.
std::string fresh_dir(const char* what) {
  static int count = 0;
  const std::string dir = sandbox() + "/" + what + "-" + std::to_string(++count);
  fs::create_directories(dir);
  return dir;
}

void BM_WholeAppImageInstall(benchmark::State& state) {
  // The argument is the payload in megabytes. Building the feed happens here, outside the timed
  // loop and before the first memory reading, so neither figure includes it.
  const Feed& f = feed(static_cast<std::size_t>(state.range(0)));
  // An error raised before the loop makes the loop run zero times; the lines after it still
  // execute.
  if (!f.ready) state.SkipWithError("could not build the feed (mksquashfs is needed)");
  const long before = peak_rss_kb();
  for (auto _ : state) {
    // Making and deleting the staging directory is kept out of the time.
    state.PauseTiming();
    const std::string staging = fresh_dir("staging");
    state.ResumeTiming();
    qm::TrayReport report;
    const int code = qm::install_tray_release({.staging = staging,
                                               .platform = "linux",
                                               .arch = "x86_64",
                                               .format = "appimage",
                                               .asset = kAsset,
                                               .asset_kind = "appimage",
                                               .base_url = "file://" + f.root,
                                               .family = qm::DistroFamily::Unknown,
                                               .no_relaunch = true},
                                              report);
    if (code != 0) state.SkipWithError(("the install failed: " + report.err).c_str());
    state.PauseTiming();
    // Only staging is removed. HOME and the state directory stay as they are, so later iterations
    // meet whatever an earlier install left there.
    fs::remove_all(staging);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
// The small size is registered before the large one, since a peak set by 50 MB would hide the
// growth at 5 MB. Wall-clock time is used so that waiting, such as on child processes or the disk,
// counts too.
BENCHMARK(BM_WholeAppImageInstall)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerificationStage(benchmark::State& state) {
  const Feed& f = feed(static_cast<std::size_t>(state.range(0)));
  if (!f.ready) state.SkipWithError("could not build the feed (mksquashfs is needed)");
  const long before = peak_rss_kb();
  for (auto _ : state) {
    const auto digest = qm::digest_file(f.asset);
    // Compared with the digest recorded when the feed was built; SHA256SUMS itself is not read or
    // parsed here.
    if (!digest || digest->sha256 != f.digest) state.SkipWithError("the asset did not verify");
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_VerificationStage)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractionStage(benchmark::State& state) {
  const Feed& f = feed(static_cast<std::size_t>(state.range(0)));
  if (!f.ready) state.SkipWithError("could not build the feed (mksquashfs is needed)");
  // One directory serves all iterations, so each extraction after the first goes into a directory
  // already used.
  const std::string work = fresh_dir("work");
  const long before = peak_rss_kb();
  for (auto _ : state) {
    if (!qm::extract_appimage_toolkit(f.asset, work)) state.SkipWithError("the toolkit was not extracted");
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_ExtractionStage)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitStage(benchmark::State& state) {
  const Feed& f = feed(static_cast<std::size_t>(state.range(0)));
  if (!f.ready) state.SkipWithError("could not build the feed (mksquashfs is needed)");
  // Asked for after feed(), which has called sandbox() and so pointed HOME and the other locations
  // into the sandbox.
  const auto layout = qm::current_tray_layout();
  if (!layout) state.SkipWithError("no managed tray layout");
  const std::string work = fresh_dir("work");
  // Extracted once before the loop, so the timing covers the transaction alone.
  const auto toolkit = qm::extract_appimage_toolkit(f.asset, work);
  if (!toolkit) state.SkipWithError("the toolkit was not extracted");
  qm::TrayInstallRequest plan;
  if (layout && toolkit) {
    plan.version = "9.0.0";
    plan.arch = "x86_64";
    plan.asset = kAsset;
    plan.sha256 = f.digest;
    plan.format = "appimage";
    plan.asset_kind = "appimage";
    plan.appimage_source = f.asset;
    plan.executable = layout->install_root + "/Quillmesh-Tray.AppImage";
    plan.toolkit_source = *toolkit;
    plan.toolkit = layout->install_root + "/quillmesh";
    // The base names of `executable` and `toolkit`, separated by a semicolon; they need to change
    // together with those paths.
    plan.files = "Quillmesh-Tray.AppImage;quillmesh";
    plan.desktop_entry = layout->applications_dir + "/quillmesh-tray.desktop";
    plan.build_sha = kBuild;
    plan.channel = "stable";
    plan.installed_at = "2026-12-01T10:00:00Z";
  }
  const long before = peak_rss_kb();
  for (auto _ : state) {
    state.PauseTiming();
    // Each transaction gets an empty journal directory of its own. These are not deleted one by
    // one but go with the sandbox at the end of main.
    const std::string journal = fresh_dir("journal");
    state.ResumeTiming();
    // The layout is tested first, so it is not dereferenced when absent.
    if (!layout || !qm::run_tray_install_transaction(*layout, journal, plan, {})) {
      state.SkipWithError("the transaction failed");
    }
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_CommitStage)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks because the feeds are shared between them. If a filter selected
  // none, this call creates the sandbox only to remove it. A failed removal is ignored.
  if (!sandbox().empty()) {
    std::error_code ignored;
    fs::remove_all(sandbox(), ignored);
  }
  return 0;
}
