/*
 * Finds out whether a newer application version is available, by asking whichever channel owns the
 * installation. check_application_update_availability picks the path by owner: APT, DNF, Homebrew,
 * or the release manifest for an AppImage record; other owners get a refusal or the caller's hints
 * back. The package manager paths run external programs and turn their exit status and output into
 * a yes or no answer, while the manifest path and the hints leave the answer open. Each result
 * also says how fresh its data is, and failures come back as message text.
 */
#include "core/self_update/app_update_availability.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>
#include <cctype>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/http/http_client.hpp"
#include "core/release/tray_release.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/tray_install/distro.hpp"
#include "core/tray_install/install_status.hpp"

namespace qm {

namespace {

// Nothing is returned when the program could not be run; a program that ran and failed still gives
// a result, so callers must check the exit status as well. Without env the spec's environment
// stays unset.
std::optional<ProcessResult> run_captured(std::string program, std::vector<std::string> args,
                                          std::optional<std::vector<std::string>> env = std::nullopt) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  return run_process(spec);
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n\f\v", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n\f\v", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

// Fixed when compiled, not probed at run time. On other processors the "unknown" result makes
// tray_release_asset_name return nothing, which ends the check with an error.
const char* host_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Prefers the specific reason in the trust record and falls back to a general one.
std::string refusal_reason(const ApplicationUpdateTrust& trust) {
  return trust.capability.automatic_apply_unsupported_reason.value_or(
      "no trusted application update feed is available");
}

// The build hint is passed on only with a no, when the latest version is the one the caller knows.
// With a yes the build is left empty, since the package manager reports no build for the new
// version.
ApplicationUpdateAvailability answered(std::string latest, bool yes, std::string_view build_hint,
                                       UpdateFreshness freshness) {
  return ApplicationUpdateAvailability{.latest_version = std::move(latest),
                                       .latest_build = yes ? std::string() : std::string(build_hint),
                                       .answer = yes ? UpdateAnswer::yes : UpdateAnswer::no,
                                       .freshness = freshness};
}

std::expected<ApplicationUpdateAvailability, std::string> check_apt(std::string_view installed_hint,
                                                                    std::string_view build_hint) {
  // The caller's version is only a fallback: it stays in use when dpkg-query fails or prints
  // nothing usable.
  std::string installed(installed_hint);
  if (auto query = run_captured("dpkg-query", {"--show", "--showformat=${Version}", std::string(kNativeTrayPackage)});
      query && query->success() && json::is_valid_utf8(query->out) && !trim_ascii(query->out).empty()) {
    installed = std::string(trim_ascii(query->out));
  }
  auto policy = run_captured("apt-cache", {"policy", std::string(kNativeTrayPackage)});
  if (!policy) return std::unexpected(fmt::format("could not query APT: {}", program_start_failure("apt-cache")));
  if (policy->exit_code != 0 || policy->term_signal != 0) {
    return std::unexpected(std::string("APT could not check Quillmesh"));
  }
  // Takes the first line that starts with "Candidate:" after trimming, as apt-cache indents it.
  // For "  Candidate: 1.4.0" the text from offset 10 on, trimmed, is "1.4.0".
  std::optional<std::string> candidate;
  std::string_view rest = policy->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_ascii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("Candidate:")) {
      candidate = std::string(trim_ascii(line.substr(10)));
      break;
    }
  }
  // APT prints "(none)" when it knows the package but has no version to install, so that word must
  // not pass for a version.
  if (!candidate || candidate->empty() || *candidate == "(none)") {
    return std::unexpected(std::string("APT has no Quillmesh candidate"));
  }
  // dpkg does the comparison because Debian versions have their own ordering, with epochs and
  // revisions. It exits with 0 when the candidate is greater than the installed version, which
  // becomes the yes.
  auto compared = run_captured("dpkg", {"--compare-versions", *candidate, "gt", installed});
  if (!compared) {
    return std::unexpected(fmt::format("could not compare APT package versions: {}", program_start_failure("dpkg")));
  }
  // apt-cache reads the local package lists without downloading, so the answer is only as recent
  // as those lists.
  return answered(*candidate, compared->success(), build_hint,
                  apt_lists_fresh() ? UpdateFreshness::fresh : UpdateFreshness::stale);
}

std::expected<ApplicationUpdateAvailability, std::string> check_dnf(std::string_view installed,
                                                                    std::string_view build_hint) {
  // --refresh makes DNF renew its metadata first, which is why both answers below are marked
  // fresh.
  auto check = run_captured("dnf", {"--refresh", "--quiet", "check-update", std::string(kNativeTrayPackage)});
  if (!check) return std::unexpected(fmt::format("could not query DNF: {}", program_start_failure("dnf")));
  // check-update exits with 0 when there is nothing to update and 100 when there is, so 100 must
  // not be treated as a failure.
  if (check->term_signal != 0 || check->timed_out || (check->exit_code != 0 && check->exit_code != 100)) {
    return std::unexpected(std::string("DNF could not check Quillmesh"));
  }
  if (check->exit_code == 100) {
    auto version = parse_dnf_update_version(lossy_utf8(check->out));
    if (!version) return std::unexpected(std::string("DNF reported an update without a version"));
    return answered(std::move(*version), true, build_hint, UpdateFreshness::fresh);
  }
  // No update was listed, so the installed version is also the latest one.
  return answered(std::string(installed), false, build_hint, UpdateFreshness::fresh);
}

// The first line of the public VERSION file, or why it could not be read.
std::expected<std::string, std::string> read_public_feed_version() {
  const std::string origin = application_update_platform().public_release_origin;
  HttpRequest request;
  request.method = "GET";
  request.url = origin + "/tray/releases/latest/download/VERSION";
  // A plain GET of a public file, with a short limit so that a slow server does not hold up the
  // update check for long.
  request.carries_secret = false;
  request.timeout = std::chrono::seconds(5);
  auto reply = http_send(request);
  if (!reply) {
    // A client error is reported as a configuration problem, other kinds as a failure to read the
    // feed.
    if (reply.error().kind == HttpErrorKind::client) {
      return std::unexpected(fmt::format("could not configure the release feed check: {}", reply.error().message));
    }
    return std::unexpected(fmt::format("could not read the release feed: {}", reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("could not read the release feed: HTTP {}", reply->status));
  }
  const std::string_view body = reply->body;
  // Without a newline find returns npos and the whole body is used. Trimming also removes the CR
  // of a CRLF ending.
  const std::string version(trim_ascii(body.substr(0, body.find('\n'))));
  if (!is_valid_feed_version(version))
    return std::unexpected(std::string("the release feed returned an invalid version"));
  return version;
}

// False as well when the two versions cannot be ordered, so a version that does not compare never
// counts as outdated.
bool older(std::string_view a, std::string_view b) {
  const auto order = compare_versions(a, b);
  return order && *order == std::strong_ordering::less;
}

// Compares what the local Cask offers with the public feed and refreshes Homebrew only when the
// Cask lags behind. With 1.4.0 installed, a Cask at 1.4.0 and a feed at 1.5.0, an update runs. If
// the Cask then offers 1.5.0 the answer is a fresh yes; if it still says 1.4.0 the answer is
// 1.5.0, yes, but stale.
std::expected<ApplicationUpdateAvailability, std::string> check_homebrew(const InstallationRecord& record,
                                                                         std::string_view installed,
                                                                         std::string_view build_hint) {
  // The record is validated before use because the brew path in it is about to be executed.
  if (auto valid = validate_installation_record(record); !valid) {
    return std::unexpected(display_install_ownership_error(valid.error()));
  }
  if (!record.homebrew) return std::unexpected(std::string("the Homebrew owner record is incomplete"));
  auto cask = probe_homebrew_update(*record.homebrew, installed, true);
  if (!cask) return std::unexpected(cask.error());
  auto feed = read_public_feed_version();
  // An unreadable feed is not an error: the Cask's own answer stands. The test of feed must come
  // first, as older dereferences it.
  if (!feed || !older(*cask, *feed)) {
    // The answer is yes when the versions differ at all, without asking which is newer.
    return answered(*cask, *cask != installed, build_hint, UpdateFreshness::fresh);
  }
  ProcessSpec refresh;
  // An explicit update through the recorded executable. Its result is ignored, because the second
  // probe shows whether it helped.
  refresh.program = record.homebrew->brew_executable;
  refresh.args = {"update"};
  std::vector<std::string> env = current_environment();
  env.emplace_back("HOMEBREW_NO_AUTO_UPDATE=1");
  refresh.env = std::move(env);
  (void)run_process(refresh);
  // Probes without automatic refresh, since the update has just run. If this probe fails, the
  // earlier Cask version is kept.
  if (auto again = probe_homebrew_update(*record.homebrew, installed, false)) cask = std::move(again);
  // The release is out but the Cask does not offer it yet, so the feed's version is reported and
  // marked stale.
  if (older(*cask, *feed)) return answered(*feed, *feed != installed, build_hint, UpdateFreshness::stale);
  return answered(*cask, *cask != installed, build_hint, UpdateFreshness::fresh);
}

std::expected<ApplicationUpdateAvailability, std::string> check_signed_feed(const InstallationRecord& record,
                                                                            const ApplicationUpdateTrust& trust) {
  // Checked before the package is inspected or anything is fetched, so an unsupported installation
  // is refused with its reason and no network use.
  if (!trust.capability.automatic_apply_supported) return std::unexpected(refusal_reason(trust));
  const auto& platform = application_update_platform();
  auto packaging = platform.verify_managed_linux_package();
  if (!packaging) return std::unexpected(packaging.error());
  // Stays "appimage" unless the package is reported as native, in which case the distribution
  // family decides between rpm and deb.
  std::string format = "appimage";
  if (*packaging == "native") {
    switch (detect_distro_family()) {
      case DistroFamily::Rpm:
        format = "rpm";
        break;
      case DistroFamily::Deb:
        format = "deb";
        break;
      case DistroFamily::Unknown:
        // A native package of unknown family has no matching asset, and falling back to the
        // AppImage would name a file of another package type.
        return std::unexpected(std::string("the native Linux package family is unavailable"));
    }
  }
  const std::string arch = host_architecture();
  // The format is always explicit here, never "auto", so the family has no effect on the asset
  // name.
  const DistroFamily family = format == "rpm" ? DistroFamily::Rpm : DistroFamily::Deb;
  auto asset = tray_release_asset_name("linux", arch, format, family);
  if (!asset) return std::unexpected(std::string("the managed Linux package asset is unavailable"));
  auto release = platform.fetch_application_update_manifest("linux", arch, format, *asset, record.channel);
  if (!release) return std::unexpected(release.error());
  // The answer stays open because the installed version is not compared here; the manifest's
  // version and build are handed back for that.
  return ApplicationUpdateAvailability{.latest_version = release->version,
                                       .latest_build = release->build_sha,
                                       .answer = UpdateAnswer::open,
                                       .freshness = UpdateFreshness::fresh};
}

}  // namespace

std::string_view update_freshness_text(UpdateFreshness freshness) {
  switch (freshness) {
    case UpdateFreshness::fresh:
      return "fresh";
    case UpdateFreshness::stale:
      return "stale";
    case UpdateFreshness::unknown:
      break;
  }
  // Reached for unknown and for a value outside the enumeration, so the result is always valid
  // text.
  return "unknown";
}

std::expected<ApplicationUpdateAvailability, std::string> check_application_update_availability(
    const std::optional<InstallationRecord>& record, const ApplicationUpdateTrust& trust,
    std::string_view installed_version, std::string_view latest_hint, std::string_view latest_build_hint) {
  // Without a record there is no way to tell which channel to ask, so this is an error and not a
  // no.
  if (!record) return std::unexpected(std::string("the installation owner is unavailable"));
  switch (record->owner) {
    case InstallOwner::WindowsNsis:
    case InstallOwner::MacosApp:
      // These owners have no check here, so the result is always an error carrying the refusal
      // reason.
      return std::unexpected(refusal_reason(trust));
    case InstallOwner::MacosHomebrew:
      return check_homebrew(*record, installed_version, latest_build_hint);
    case InstallOwner::LinuxDeb:
      return check_apt(installed_version, latest_build_hint);
    case InstallOwner::LinuxRpm:
      return check_dnf(installed_version, latest_build_hint);
    case InstallOwner::LinuxAppimage:
      return check_signed_feed(*record, trust);
    case InstallOwner::Standalone:
      // Leaves the switch for the return below, which echoes the caller's hints without running a
      // program or a request.
      break;
  }
  return ApplicationUpdateAvailability{.latest_version = std::string(latest_hint),
                                       .latest_build = std::string(latest_build_hint),
                                       .answer = UpdateAnswer::open,
                                       .freshness = UpdateFreshness::fresh};
}

// Returns the version the Cask would update to, or installed_version when Homebrew lists nothing
// outdated. Callers can therefore compare the result with the installed version to see whether
// there is an update.
std::expected<std::string, std::string> probe_homebrew_update(const HomebrewInstallation& homebrew,
                                                              std::string_view installed_version, bool refresh) {
  std::vector<std::string> env;
  for (auto& entry : current_environment()) {
    // Both settings are removed from the inherited environment so that the one added below is the
    // only one in force.
    if (entry.starts_with("HOMEBREW_NO_AUTO_UPDATE=") || entry.starts_with("HOMEBREW_AUTO_UPDATE_SECS=")) continue;
    env.push_back(std::move(entry));
  }
  // With refresh, Homebrew may update itself if its last update is more than 21600 seconds, or 6
  // hours, old. Without it no automatic update takes place.
  env.emplace_back(refresh ? "HOMEBREW_AUTO_UPDATE_SECS=21600" : "HOMEBREW_NO_AUTO_UPDATE=1");
  auto run = run_captured(homebrew.brew_executable, {"outdated", "--cask", "--json=v2", std::string(kHomebrewCask)},
                          std::move(env));
  if (!run)
    return std::unexpected(
        fmt::format("could not query Homebrew: {}", program_start_failure(homebrew.brew_executable)));
  if (run->exit_code != 0 || run->term_signal != 0) {
    return std::unexpected(std::string("Homebrew could not check the Quillmesh Cask"));
  }
  auto parsed = json::parse(run->out);
  if (!parsed) return std::unexpected(std::string("Homebrew returned malformed update data"));
  // Only one Cask was asked for, so the first entry is enough. A missing list, an empty one or an
  // entry without a string version falls through to the installed version.
  if (const json::Value* casks = parsed->find("casks"); casks != nullptr && casks->is_array()) {
    const auto& list = casks->as_array();
    if (!list.empty()) {
      if (const json::Value* current = list.front().find("current_version"); current && current->is_string()) {
        return std::string(current->as_string());
      }
    }
  }
  return std::string(installed_version);
}

// Judges the age of the APT lists by the modification time of their directory. A directory that
// cannot be read counts as not fresh.
bool apt_lists_fresh() {
  struct stat st {};
  if (::stat(application_update_platform().apt_lists_dir.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A time in the future, as after a clock change, says nothing about age. Without this test the
  // difference below would be negative and pass as fresh.
  if (modified > now) return false;
  // 86400 seconds are 24 hours, and an age of exactly that still counts as fresh.
  return now - modified <= std::chrono::seconds(86400);
}

// Reads DNF's table of name.arch, version and repository, and returns the version from the first
// row for this package.
std::optional<std::string> parse_dnf_update_version(std::string_view output) {
  // The dot ends the name, so a package whose name merely begins with this one does not match,
  // while any architecture after the dot does.
  const std::string prefix = std::string(kNativeTrayPackage) + ".";
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Stops after two fields, as the repository column is not needed. Runs of blanks count as one
    // separator, and a line with fewer than two fields is passed over.
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
      const std::size_t start = i;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 2 && fields[0].starts_with(prefix)) return std::string(fields[1]);
  }
  // No row matched; check_dnf turns this into an error, because exit code 100 had promised an
  // update.
  return std::nullopt;
}

}  // namespace qm
