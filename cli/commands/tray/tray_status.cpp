// `tray status`: the exact `tray status --json` form is the status object
// the tray reads; every other form is the command's own report below.
#include "cli/commands/tray/tray_status.hpp"

#include "cli/commands/tray/tray_install.hpp"
#include "cli/commands/tray/tray_uninstall.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/commands/common/json_output.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/release/checksum.hpp"
#include "core/release/download.hpp"
#include "core/release/tray_release.hpp"
#include "core/tray_install/distro.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/launchers.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/release_origin.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm::cli {

CommandOutput collect_tray_install_status_output() {
  CommandOutput out;
  out.stdout_text = to_pretty_json_line(json::Value(collect_tray_install_status()));
  return out;
}

json::Object tray_install_status_object() {
  // Read back from the printed form, as the tray reads it.
  const auto parsed = json::parse(collect_tray_install_status_output().stdout_text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  return {};
}

namespace {

// An install killed part way is rolled back first, so that the status
// describes what is really installed; a running install is left alone.
void recover_killed_install(TrayReport& report) {
  if (auto layout = current_tray_layout()) {
    if (auto lock = TrayInstallLock::acquire(*layout, false)) (void)recover_interrupted_tray_install(*layout, report);
  }
  // A removal that was killed part way is finished: it was asked for.
  finish_interrupted_tray_uninstall(report);
}

}  // namespace

std::optional<CommandOutput> handle_tray_status_json(const CommandCall& /*call*/) {
  // The object is the whole standard output: what the recovery says goes to
  // standard error.
  TrayReport recovery;
  recover_killed_install(recovery);
  CommandOutput out = collect_tray_install_status_output();
  out.stderr_text = std::move(recovery.err);
  return out;
}

namespace {

constexpr std::size_t kFeedFileMaxBytes = std::size_t{1} << 20;

std::optional<std::string> utf8_non_empty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A private scratch directory "qm-tray.XXXXXX" in TMPDIR (else /tmp).
std::optional<std::string> create_scratch_dir() {
  const std::string base = utf8_non_empty("TMPDIR").value_or("/tmp");
  std::string pattern = join_path(base, "qm-tray.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

// Every white-space character removed (Unicode sense); invalid bytes stay.
std::string without_whitespace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    n = std::min(n, text.size() - i);
    const std::string_view one = text.substr(i, n);
    if (!trim_unicode_whitespace(one).empty() || !json::is_valid_utf8(one)) out.append(one);
    i += n;
  }
  return out;
}

struct Status {
  bool installed = false;
  std::string provenance = "missing";
  TrayProvenance record;
  std::string format, executable, asset_kind, path, health;
  std::string latest, latest_build_sha, latest_release_date, latest_channel, latest_packaging_format,
      latest_packaging_formats;
  bool update_available = false, native_migration_available = false, repair_available = false;
  std::vector<std::string> launchers;
  [[nodiscard]] bool latest_known() const { return !latest.empty(); }
};

bool is_regular_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void read_feed(Status& s) {
  const auto base = tray_release_feed_base("", "");
  if (!base) return;
  const auto scratch = create_scratch_dir();
  if (!scratch) return;
  const std::string meta_file = join_path(*scratch, "RELEASE-METADATA.json");
  bool taken = false;
  // The same deadline per feed read as the JSON form: a hung feed never
  // holds the text form for minutes.
  if (!fetch_to_file(*base + "/RELEASE-METADATA.json", meta_file, tray_feed_timeout())) {
    if (auto bytes = read_file(meta_file, kFeedFileMaxBytes)) {
      // One object, not the array form.
      const std::string_view body = trim_unicode_whitespace(*bytes);
      if (body.starts_with('{')) {
        if (auto meta = parse_release_metadata(*bytes); meta && is_valid_release_metadata(*meta, "stable")) {
          s.latest = meta->version;
          s.latest_build_sha = meta->build_sha;
          s.latest_release_date = meta->release_date;
          s.latest_channel = meta->channel;
          s.latest_packaging_format = meta->packaging_format;
          for (const auto& f : meta->formats) {
            if (!s.latest_packaging_formats.empty()) s.latest_packaging_formats += ",";
            s.latest_packaging_formats += f;
          }
          taken = true;
        }
      }
    }
  }
  if (!taken) {
    const std::string version = fetch_latest_tray_version(*base, *scratch);
    if (version != "unknown") s.latest = version;
  }
  std::error_code ec;
  std::filesystem::remove_all(*scratch, ec);
}

std::expected<Status, std::string> gather() {
  auto layout = current_tray_layout();
  if (!layout) return std::unexpected(layout.error());
  Status s;
  const std::string provenance_path = tray_provenance_path(*layout);
  const auto record = read_layout_provenance(*layout);
  s.installed = record.has_value();
  if (record) {
    s.record = *record;
    s.format = tray_provenance_format(*record);
    s.executable = tray_provenance_executable(*record);
    s.asset_kind = record->asset_kind.empty() ? s.format : record->asset_kind;
    s.path = record->app_bundle.empty() ? s.executable : record->app_bundle;
    s.health = installed_tray_is_intact(*layout) ? "ok" : "broken";
  }
  if (auto found = find_unmanaged_tray_launchers(s.executable)) s.launchers = std::move(*found);
  read_feed(s);

  if (is_regular_followed(provenance_path)) {
    const auto bytes = read_file(provenance_path);
    const bool readable = bytes && json::is_valid_utf8(*bytes);
    s.provenance =
        readable && !trim_unicode_whitespace(parse_tray_provenance(*bytes).version).empty() ? "recorded" : "unreadable";
  } else if (record) {
    s.provenance = trim_unicode_whitespace(record->version).empty() ? "unreadable" : "recorded";
  }

  if (s.installed && s.latest_known()) {
    s.update_available = s.latest != record->version || (!s.latest_build_sha.empty() && !record->build_sha.empty() &&
                                                         s.latest_build_sha != record->build_sha);
  }
  const std::string os = tray_target_os();
  const std::string arch = machine_arch();
  if (s.installed && s.format == "appimage" && os == "linux" && arch == "x86_64") {
    s.native_migration_available = detect_distro_family() != DistroFamily::Unknown;
  }
  s.repair_available =
      s.installed && os == "linux" && (s.native_migration_available || s.health == "broken" || !s.launchers.empty());
  return s;
}

std::string render_json(const Status& s) {
  std::string out = "{\n";
  const auto text = [&](std::string_view key, std::string_view value) {
    out += "  \"" + std::string(key) + "\": \"" + json_escape(value) + "\",\n";
  };
  const auto flag = [&](std::string_view key, bool value) {
    out += "  \"" + std::string(key) + "\": " + (value ? "true" : "false") + ",\n";
  };
  const TrayProvenance& r = s.record;
  flag("installed", s.installed);
  text("provenance", s.provenance);
  text("version", r.version);
  text("build_sha", r.build_sha);
  text("release_date", r.release_date);
  text("channel", r.channel);
  text("health", s.health);
  text("format", s.format);
  text("asset_kind", s.asset_kind);
  text("packaging_format", s.asset_kind);
  text("packaging_formats", r.packaging_formats);
  text("path", s.path);
  text("executable", s.executable);
  text("icons", r.icons);
  text("installed_at", r.installed_at);
  text("latest", s.latest);
  text("latest_build_sha", s.latest_build_sha);
  text("latest_release_date", s.latest_release_date);
  text("latest_channel", s.latest_channel);
  text("latest_packaging_format", s.latest_packaging_format);
  text("latest_packaging_formats", s.latest_packaging_formats);
  flag("update_available", s.update_available);
  flag("latest_known", s.latest_known());
  flag("native_migration_available", s.native_migration_available);
  flag("repair_available", s.repair_available);
  out += "  \"unmanaged_launchers\": [";
  for (std::size_t i = 0; i < s.launchers.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + json_escape(s.launchers[i]) + "\"";
  }
  out += "]\n}\n";
  return out;
}

void render_text(const Status& s, TrayReport& report) {
  const TrayProvenance& r = s.record;
  const auto or_unknown = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
  report.info("Quillmesh tray app");
  if (s.installed) {
    // A broken install is installed, but not "ok".
    const std::string installed =
        "installed: " + or_unknown(r.version) + " (" + or_unknown(s.format) + "; " + s.health + ")";
    if (s.health == "broken") {
      report.warn(installed);
    } else {
      report.ok(installed);
    }
    report.info("  path:       " + s.path);
    if (!s.asset_kind.empty()) report.info("  asset:      " + s.asset_kind);
    if (!r.build_sha.empty()) report.info("  build:      " + r.build_sha);
    if (!r.channel.empty()) report.info("  channel:    " + r.channel);
    report.info("  installed:  " + or_unknown(r.installed_at));
  } else {
    report.warn("not installed \u2014 install with: quillmesh tray install");
  }
  if (s.latest_known()) {
    report.info("  latest:     " + s.latest);
    if (!s.latest_build_sha.empty()) report.info("  latest build: " + s.latest_build_sha);
    if (!s.latest_channel.empty()) report.info("  latest channel: " + s.latest_channel);
    if (!s.latest_packaging_format.empty()) report.info("  latest packaging: " + s.latest_packaging_format);
    if (s.update_available) report.info("  update:     available \u2014 run: quillmesh tray install");
  } else {
    report.info("  latest:     unknown (release channel unreachable)");
  }
  if (s.native_migration_available) {
    report.warn("renderer: bundled WebKitGTK (can fail at EGL on this host) \u2014 a native package is available");
    report.info("  migrate:    quillmesh tray install --format native");
  }
  if (s.repair_available) report.info("  repair:     quillmesh tray repair");
  for (const auto& line : s.launchers) {
    if (!line.empty()) report.warn("unmanaged launcher: " + line + " (left untouched)");
  }
}

}  // namespace

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string fetch_latest_tray_version(std::string_view base, const std::string& scratch_dir) {
  const std::string file = join_path(scratch_dir, "VERSION.fetch");
  std::string text;
  if (!fetch_to_file(std::string(base) + "/VERSION", file, tray_feed_timeout())) {
    if (auto bytes = read_file(file, kFeedFileMaxBytes)) {
      std::string_view line = *bytes;
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      text = without_whitespace(line);
    }
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return is_valid_feed_version(text) ? text : "unknown";
}

CommandOutput cmd_tray_status(const std::vector<std::string_view>& words) {
  bool json_form = false;
  for (const auto w : words) json_form = json_form || w == "--json";
  TrayReport report = TrayReport::for_process();
  const auto fail = [&](const std::string& text, int code) {
    CommandOutput out;
    if (json_form) {
      out.stderr_text = "error: " + text + "\n";
      out.exit_code = code;
      return json_error_output(out);
    }
    report.error(text);
    out.stdout_text = std::move(report.out);
    out.stderr_text = std::move(report.err);
    out.exit_code = code;
    return out;
  };
  for (const auto w : words) {
    if (w != "--json") return fail("unknown flag for tray status: " + std::string(w), 2);
  }
  TrayReport recovery = TrayReport::for_process();
  recover_killed_install(recovery);
  auto status = gather();
  if (!status) return fail(status.error(), 1);
  CommandOutput out;
  if (json_form) {
    out.stdout_text = render_json(*status);
    out.stderr_text = std::move(recovery.err);
    return out;
  }
  report.err = std::move(recovery.err) + report.err;
  report.out = std::move(recovery.out) + report.out;
  render_text(*status, report);
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  return out;
}

std::optional<CommandOutput> handle_tray_status(const CommandCall& call) { return cmd_tray_status(call.rest(2)); }

}  // namespace qm::cli
