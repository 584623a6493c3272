// The tray install status collector.
#include "core/tray_install/install_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/version.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/http/http_client.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/adopted_appimage.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/updates/update_notice.hpp"

namespace qm {

namespace {

// Builds the tray status object from three sources: the install record in the state directory, the
// release feed, and the files and processes on the machine. collect_tray_install_status drives it
// all: it reads the record, checks the recorded files, asks the feed, scans for launchers and
// processes, and then writes the keys. Most helpers answer a failure with an empty or false value,
// so a source that cannot be read leaves gaps instead of stopping the report. The code keeps no
// state of its own between calls. The constant is the limit passed to its plain file reads: 1 <<
// 20 bytes, or 1 MiB.
constexpr std::size_t kFeedFileMaxBytes = std::size_t{1} << 20;

// stat follows symbolic links, so a link to a regular file passes. A path that is missing or
// cannot be examined counts as not regular.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One execute bit for owner, group or others is enough: mode 0644 fails, 0744 passes. It does not
// test whether the current user may run the file.
bool has_exec_bit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A key that is absent and one that holds something other than a string both give empty text, so
// callers need only test for empty.
std::string text_of(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A variable that counts: set and valid UTF-8 (and, when asked, not empty).
std::optional<std::string> utf8_var(const char* name, bool non_empty) {
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  if (non_empty && value->empty()) return std::nullopt;
  return value;
}

// The pieces are views into `text`, so the string behind it must outlive them. Empty pieces are
// kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece, which is why callers
// skip empty entries.
std::vector<std::string_view> split_semicolons(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(';', start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? text.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// A relative entry is taken under `root`; an absolute one is used as it stands.
std::string under_root(std::string_view root, std::string_view entry) {
  if (entry.starts_with('/')) return std::string(entry);
  return join_path(root, entry);
}

// What the feed offers. An empty `latest` means that no release is known, and the other fields may
// still be filled then.
struct Feed {
  std::string latest, build_sha, release_date, channel, packaging_format, packaging_formats;
  // The channel answered, but its VERSION file names no valid release.
  bool unusable_version = false;
};

// Every check comes before the first write to `feed`, so a rejected record leaves it unchanged. An
// accepted record may still lack a version, since absent fields simply become empty.
bool accept_metadata(std::string_view body, Feed& feed) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Object& meta = parsed->as_object();
  const json::Value* schema = meta.find("schema");
  // The schema is the integer 1, written as such: 1.0 or 1e0 is another record.
  if (!schema || !schema->is_number() || schema->as_number().text != "1") return false;
  if (text_of(meta, "channel") != "stable") return false;
  feed.latest = text_of(meta, "version");
  feed.build_sha = text_of(meta, "build_sha");
  feed.release_date = text_of(meta, "release_date");
  feed.channel = text_of(meta, "channel");
  feed.packaging_format = text_of(meta, "packaging_format");
  // The array becomes one comma-separated text, with items that are not strings left out: ["a", 3,
  // "b"] gives "a,b".
  if (const json::Value* formats = meta.find("formats"); formats && formats->is_array()) {
    for (const auto& item : formats->as_array()) {
      if (!item.is_string()) continue;
      if (!feed.packaging_formats.empty()) feed.packaging_formats += ',';
      feed.packaging_formats += item.as_string();
    }
  }
  return true;
}

// Sets only the release and its flag, so fields already taken from the metadata stay as they are.
// The flag separates a VERSION file with no valid release from a feed that gave no answer.
void take_version_text(std::string_view body, Feed& feed) {
  feed.latest = version_file_release(body);
  feed.unusable_version = feed.latest.empty();
}

}  // namespace

std::chrono::seconds tray_feed_timeout() {
  auto text = utf8_var("QM_TRAY_DOWNLOAD_TIMEOUT", false).value_or(std::string());
  std::string_view digits = text;
  // One leading plus sign is allowed, so "+30" means 30 seconds; a bare "+" leaves no digits and
  // gives the default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::chrono::seconds(5);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::chrono::seconds(5);
    // Checked before multiplying, so that value * 10 + 9 still fits in 64 bits and a very long
    // digit string falls back to 5 instead of wrapping round to a small number.
    if (value > (UINT64_MAX - 9) / 10) return std::chrono::seconds(5);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Whole seconds as milliseconds must fit the client's limit.
  if (value > 1'000'000'000ULL) return std::chrono::seconds(5);
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

namespace {

// The feed base: QM_TRAY_BASE_URL, else the server origin's release path.
std::optional<std::string> feed_base() {
  // An explicit base is used whole, not cut down to its origin. Trailing slashes go because the
  // callers append "/" and a file name.
  if (auto base = utf8_var("QM_TRAY_BASE_URL", true)) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    return base;
  }
  const std::string manifest = connection_manifest_path();
  const std::string m = read_json_string(manifest, "url");
  std::optional<std::string> candidate;
  // With an active environment, its own URL decides, and the connection manifest's URL counts only
  // when it is the same. If the environment's URL has no valid origin, the manifest is not used
  // instead; the choice passes to the environment variables below.
  if (auto active = read_active_environment_name()) {
    const std::string e =
        environment_mcp_url(*active, join_path(state_dir_or_dot(), "envs/" + *active + "/manifest.json"));
    if (parse_server_origin(m) && m == e) {
      candidate = m;
    } else if (parse_server_origin(e)) {
      candidate = e;
    }
  } else if (parse_server_origin(m)) {
    candidate = m;
  }
  if (!candidate) candidate = utf8_var("QM_MCP_URL", true);
  if (!candidate) candidate = utf8_var("QUILLMESH_MCP_URL", true);
  if (!candidate) return std::nullopt;
  // Only the origin of the chosen URL is kept, so its path plays no part in the feed address. A
  // variable's value is first checked here, and one without a valid origin means no feed.
  const auto origin = parse_server_origin(*candidate);
  if (!origin) return std::nullopt;
  return *origin + "/tray/releases/latest/download";
}

// Tries the metadata record first and the plain VERSION file only if that yields no release. Both
// the directory and the HTTP branch follow this order.
Feed read_feed() {
  Feed feed;
  const auto base = feed_base();
  if (!base) return feed;
  if (base->starts_with("file://")) {
    const std::string dir = base->substr(7);
    if (auto meta = read_file(join_path(dir, "RELEASE-METADATA.json"), kFeedFileMaxBytes)) {
      if (!accept_metadata(*meta, feed)) feed = {};
    }
    if (feed.latest.empty()) {
      if (auto version = read_file(join_path(dir, "VERSION"), kFeedFileMaxBytes)) take_version_text(*version, feed);
    }
    return feed;
  }
  auto client = service::ServiceHttpClient::create(tray_feed_timeout());
  if (!client) return feed;
  spawn_update_check_once();
  service::ServiceRequest request;
  request.url = *base + "/RELEASE-METADATA.json";
  if (auto reply = client->send(request)) {
    if (!accept_metadata(reply->body, feed)) feed = {};
  }
  // Metadata accepted without a version also arrives here; its build and date then stay beside the
  // release read from VERSION. This second request follows the first, so a slow server can cost up
  // to two timeouts.
  if (feed.latest.empty()) {
    request.url = *base + "/VERSION";
    if (auto reply = client->send(request); reply && reply->status >= 200 && reply->status < 300) {
      take_version_text(reply->body, feed);
    }
  }
  return feed;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first variable that is set wins: the family itself, then the os-release content, then the
// path of the file to read. A variable set to empty text still counts as an answer, so an empty
// family is returned as empty. A file that cannot be read ends as "unknown".
std::string distro_family() {
  if (auto family = utf8_var("QM_TRAY_DISTRO_FAMILY", false)) return *family;
  std::string text;
  if (auto content = utf8_var("QM_TRAY_OS_RELEASE_CONTENT", false)) {
    text = *content;
  } else {
    const std::string file = utf8_var("QM_TRAY_OS_RELEASE_FILE", false).value_or("/etc/os-release");
    text = read_file(file, kFeedFileMaxBytes).value_or(std::string());
  }
  return tray_status_distro_family(text);
}

// Directories from the override are searched as given and replace the defaults entirely. The
// defaults are the user's own applications directory, then "applications" under each system data
// directory; this order carries through to the reported launchers.
std::vector<std::string> launcher_dirs() {
  std::vector<std::string> dirs;
  if (auto listed = utf8_var("QM_TRAY_LAUNCHER_DIRS", false)) {
    for (auto& d : split_path_variable(*listed, false)) dirs.push_back(d);
    return dirs;
  }
  dirs.push_back(join_path(home_dir(), ".local/share/applications"));
  const std::string data = non_empty_var("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  for (auto& d : split_path_variable(data, false)) dirs.push_back(join_path(d, "applications"));
  return dirs;
}

}  // namespace

std::string version_file_release(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Every white-space character goes, wherever it stands in the line: a
  // character is white space when trimming it leaves nothing.
  std::string kept;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto lead = static_cast<unsigned char>(line[i]);
    // The length of a UTF-8 character follows from its first byte: 0xE2 starts three bytes, for
    // example. A stray continuation byte counts as one, so the loop always moves forward.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A character cut off at the end of the line would otherwise move `i` past the end.
    n = std::min(n, line.size() - i);
    const std::string_view character = line.substr(i, n);
    if (!trim_unicode_whitespace(character).empty()) kept.append(character);
    i += n;
  }
  // A line of "1.4 .2" becomes "1.4.2" and passes. Characters outside the allowed set are kept
  // above, so they make the whole line invalid here instead of vanishing from it.
  return is_valid_feed_version(kept) ? kept : std::string();
}

bool is_valid_feed_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string tray_status_distro_family(std::string_view os_release) {
  const std::string text = lower_ascii(os_release);
  // The Fedora words are tried first, so a text that holds words of both groups gives "fedora".
  // The search covers the whole text, not just the ID fields: a line such as ID_LIKE="rhel" is
  // enough.
  for (const char* word : {"fedora", "rhel", "centos", "rocky", "almalinux"}) {
    if (text.find(word) != std::string::npos) return "fedora";
  }
  for (const char* word : {"debian", "ubuntu", "linuxmint"}) {
    if (text.find(word) != std::string::npos) return "debian";
  }
  return "unknown";
}

std::vector<std::string> find_unmanaged_tray_launchers(std::string_view executable, std::string_view managed_entry) {
  std::vector<std::string> found;
  for (const std::string& dir : launcher_dirs()) {
    DirectoryListing listing(dir);
    std::vector<std::string> names;
    while (auto name = listing.next_name()) names.push_back(std::move(*name));
    // Directory order is arbitrary; sorting gives the same report each time for the same files.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!name.ends_with(".desktop")) continue;
      const std::string path = join_path(dir, name);
      // This compares path text, not files, so the managed entry must be spelled as join_path
      // builds it here.
      if (path == managed_entry) continue;
      const auto text = read_file(path, kFeedFileMaxBytes);
      if (!text) continue;
      // The test for an empty executable matters: searching for empty text succeeds in every file,
      // and every launcher would be reported.
      const bool refers = text->find("quillmesh-tray") != std::string::npos ||
                          (!executable.empty() && text->find(executable) != std::string::npos);
      if (refers) found.push_back(path);
    }
  }
  return found;
}

json::Object collect_tray_install_status() {
  const std::string provenance_path = join_path(state_dir_or_dot(), "tray/install.provenance");
  const bool installed = is_regular(provenance_path);
  // A record that exists but cannot be parsed becomes an empty object. It still counts as
  // installed, and its blank version later marks it "unreadable".
  const json::Object prov = installed ? read_json_object(provenance_path).value_or(json::Object{}) : json::Object{};
  auto p = [&](std::string_view key) { return text_of(prov, key); };

  const std::string os = p("os");
  const std::string root = p("root");
  const std::string files = p("files");
  std::string executable = p("executable");
  // A Linux record without an executable falls back to the first name in `files`: root "/opt/t"
  // with files "bin/a;lib/b" gives "/opt/t/bin/a".
  if (executable.empty() && os == "linux") {
    executable = lossy_utf8(join_path(root, files.substr(0, files.find(';'))));
  }

  std::string health;
  if (installed) {
    // The execute bit is required only for a record whose `os` is "linux"; the file checks that
    // follow apply to every system. Without a record, `health` stays empty.
    bool ok = os != "linux" || has_exec_bit(executable);
    for (auto entry : split_semicolons(files)) {
      if (!ok) break;
      if (!entry.empty() && !is_regular(under_root(root, entry))) ok = false;
    }
    ok = ok && (p("app_bundle").empty() || is_dir(p("app_bundle")));
    ok = ok && (p("desktop_entry").empty() || is_regular(p("desktop_entry")));
    // The views point into `icons`, which must outlive the loop.
    const std::string icons = p("icons");
    for (auto entry : split_semicolons(icons)) {
      if (ok && !entry.empty() && !is_regular(std::string(entry))) ok = false;
    }
    health = ok ? "ok" : "broken";
    // A record that cannot be read names no files to check: nothing says
    // the install is whole.
    if (trim_unicode_whitespace(p("version")).empty()) health = "unreadable";
  }

  // The format comes from the first of three fields that is filled. The asset kind then borrows
  // that result if it is itself empty, so a record naming just one of them still fills both.
  std::string format = p("format");
  if (format.empty()) format = p("packaging_format");
  if (format.empty()) format = p("asset_kind");
  std::string asset_kind = p("asset_kind");
  if (asset_kind.empty()) asset_kind = format;

  const Feed feed = read_feed();
  const std::string version = p("version");
  const std::string build_sha = p("build_sha");
  bool update_available = false;
  // The install command refuses a record it cannot read, so no update of it
  // is offered.
  if (installed && health != "unreadable" && !feed.latest.empty()) {
    // Releases are compared for equality, not order, so any different release in the feed counts
    // as an update. With equal releases, a different build counts only when both sides name one: a
    // missing build says nothing.
    update_available =
        feed.latest != version || (!feed.build_sha.empty() && !build_sha.empty() && feed.build_sha != build_sha);
  }

  // The system and architecture here come from the variables or the defaults, not from the `os`
  // recorded at install time.
  const std::string os_name = utf8_var("QM_TRAY_OS", false).value_or("linux");
  const std::string arch = utf8_var("QM_TRAY_ARCH", false).value_or(std::string(kBuildArchitecture));
  bool native_migration = false;
  // Moving to a native package is offered only for an AppImage install on 64-bit x86 Linux, and
  // only in the two known distribution families.
  if (installed && format == "appimage" && os_name == "linux" && (arch == "amd64" || arch == "x86_64")) {
    const std::string family = distro_family();
    native_migration = family == "fedora" || family == "debian";
  }
  // A record that cannot be read names no desktop entry: the managed entry
  // is still the install's own, never an unmanaged launcher.
  std::string managed_entry = p("desktop_entry");
  if (managed_entry.empty()) {
    if (const auto layout = current_tray_layout()) {
      managed_entry = join_path(layout->applications_dir, kTrayDesktopEntryName);
    }
  }
  const std::vector<std::string> launchers = find_unmanaged_tray_launchers(executable, managed_entry);
  const bool readable = installed && !trim_unicode_whitespace(version).empty();
  // A repair refuses an install whose record cannot be read, so none is offered.
  const bool repair = readable && os_name == "linux" && (health == "broken" || native_migration || !launchers.empty());

  std::string provenance_word = "missing";
  if (installed) provenance_word = readable ? "recorded" : "unreadable";

  const auto add_pids = [](json::Array& to, const std::vector<std::string>& pids) {
    for (const std::string& pid : pids) {
      long long number = 0;
      const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
      // The whole text must be a number that fits: "12x" or an overflowing value is dropped, not
      // reported in part.
      if (ec == std::errc() && end == pid.data() + pid.size()) to.emplace_back(number);
    }
  };
  json::Array running_pids;
  if (installed && !executable.empty()) add_pids(running_pids, find_tray_pids_of(tray_target_os(), executable));
  // A tray started again from the user's own AppImage that the install
  // adopted runs the release that file is: it is a running tray of this
  // installation all the same.
  std::optional<std::string> adopted_image;
  json::Array adopted_pids;
  if (const auto layout = current_tray_layout(); installed && layout) {
    adopted_image = adopted_tray_appimage(*layout);
    if (adopted_image) add_pids(adopted_pids, find_tray_pids_of(tray_target_os(), *adopted_image));
    // The adopted processes are added to the general list and also kept apart, because both lists
    // are reported below.
    for (const json::Value& pid : adopted_pids) running_pids.push_back(pid);
  }

  json::Array launcher_values;
  for (const auto& l : launchers) launcher_values.emplace_back(l);
  const std::string app_bundle = p("app_bundle");

  json::Object out;
  // The keys are pushed in the order of kTrayInstallStatusKeys; a change to one list needs the
  // same change in the other.
  out.push_back("installed", installed);
  out.push_back("provenance", provenance_word);
  out.push_back("version", version);
  out.push_back("build_sha", build_sha);
  out.push_back("release_date", p("release_date"));
  out.push_back("channel", p("channel"));
  out.push_back("health", health);
  out.push_back("format", format);
  out.push_back("asset_kind", asset_kind);
  out.push_back("packaging_format", asset_kind);
  out.push_back("packaging_formats", p("packaging_formats"));
  out.push_back("path", app_bundle.empty() ? executable : app_bundle);
  out.push_back("executable", executable);
  out.push_back("icons", p("icons"));
  out.push_back("installed_at", p("installed_at"));
  out.push_back("latest", feed.latest);
  out.push_back("latest_build_sha", feed.build_sha);
  out.push_back("latest_release_date", feed.release_date);
  out.push_back("latest_channel", feed.channel);
  out.push_back("latest_packaging_format", feed.packaging_format);
  out.push_back("latest_packaging_formats", feed.packaging_formats);
  out.push_back("update_available", update_available);
  out.push_back("latest_known", !feed.latest.empty());
  out.push_back("latest_unusable", feed.unusable_version);
  out.push_back("native_migration_available", native_migration);
  out.push_back("repair_available", repair);
  out.push_back("unmanaged_launchers", std::move(launcher_values));
  // This must come before the next line, which moves the list away.
  out.push_back("running", !running_pids.empty());
  out.push_back("running_pids", std::move(running_pids));
  // These two keys appear only when there is an adopted AppImage and are not in
  // kTrayInstallStatusKeys, so a reader must accept their absence.
  if (adopted_image) {
    out.push_back("adopted_appimage", *adopted_image);
    out.push_back("adopted_appimage_running_pids", std::move(adopted_pids));
  }
  return out;
}

}  // namespace qm
