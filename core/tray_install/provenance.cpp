// The provenance line codec, its inference rules and the owned-path list.
#include "core/tray_install/provenance.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace qm {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string infer_asset_kind(std::string_view asset) {
  if (asset.size() >= 9 && ends_with(asset, ".AppImage")) return "appimage";
  if (asset.size() < 4) return "unknown";
  const std::string_view tail = asset.substr(asset.size() - 4);
  if (tail == ".rpm") return "rpm";
  if (tail == ".deb") return "deb";
  if (tail == ".zip") return "macos-zip";
  return "unknown";
}

std::string first_list_entry(std::string_view list) {
  const std::size_t semi = list.find(';');
  return std::string(semi == std::string_view::npos ? list : list.substr(0, semi));
}

// The fields in their written order, by name; `selected_asset` is added by the renderer.
using FieldRef = std::pair<const char*, std::string TrayProvenance::*>;
constexpr std::array<FieldRef, 21> kFields{{
    {"version", &TrayProvenance::version},
    {"os", &TrayProvenance::os},
    {"arch", &TrayProvenance::arch},
    {"format", &TrayProvenance::format},
    {"asset_kind", &TrayProvenance::asset_kind},
    {"asset", &TrayProvenance::asset},
    {"sha256", &TrayProvenance::sha256},
    {"tag", &TrayProvenance::tag},
    {"root", &TrayProvenance::root},
    {"files", &TrayProvenance::files},
    {"desktop_entry", &TrayProvenance::desktop_entry},
    {"app_bundle", &TrayProvenance::app_bundle},
    {"executable", &TrayProvenance::executable},
    {"icons", &TrayProvenance::icons},
    {"owned_files", &TrayProvenance::owned_files},
    {"created", &TrayProvenance::created},
    {"build_sha", &TrayProvenance::build_sha},
    {"release_date", &TrayProvenance::release_date},
    {"channel", &TrayProvenance::channel},
    {"packaging_formats", &TrayProvenance::packaging_formats},
    {"installed_at", &TrayProvenance::installed_at},
}};

std::optional<char> unstorable_char(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7F) return c;
  }
  return std::nullopt;
}

std::string describe_char(char c) {
  if (c == '"') return "a double quote";
  if (c == '\\') return "a backslash";
  return "a control character";
}

}  // namespace

TrayProvenance build_tray_provenance(const TrayProvenanceInput& in) {
  TrayProvenance r;
  r.version = in.version;
  r.os = in.os;
  r.arch = in.arch;
  r.asset = in.asset;
  r.sha256 = in.sha256;
  r.tag = in.tag;
  r.root = in.root;
  r.files = in.files;
  r.desktop_entry = in.desktop_entry;
  r.app_bundle = in.app_bundle;
  r.icons = in.icons;
  r.created = in.created;
  r.build_sha = in.build_sha;
  r.release_date = in.release_date;
  r.channel = in.channel;
  r.packaging_formats = in.packaging_formats;
  r.installed_at = in.installed_at;

  r.asset_kind = in.asset_kind.empty() ? infer_asset_kind(in.asset) : in.asset_kind;
  if (!in.format.empty()) {
    r.format = in.format;
  } else if (in.os == "linux") {
    r.format = r.asset_kind == "appimage" ? "appimage" : "native";
  } else if (in.os == "macos") {
    r.format = "macos";
  } else {
    r.format = "unknown";
  }
  if (!in.executable.empty()) {
    r.executable = in.executable;
  } else if (in.os == "linux") {
    r.executable = in.root + "/" + in.files;
  }
  if (!in.owned_files.empty()) {
    r.owned_files = in.owned_files;
  } else {
    std::string owned;
    for (const std::string* part : {&r.executable, &r.desktop_entry, &r.app_bundle, &r.icons}) {
      if (part->empty()) continue;
      if (!owned.empty()) owned += ';';
      owned += *part;
    }
    r.owned_files = owned;
  }
  return r;
}

std::string render_tray_provenance(const TrayProvenance& record) {
  std::string out = "{\n  \"schema\": 2,\n";
  for (const auto& [name, member] : kFields) {
    const std::string& value = record.*member;
    if (std::string_view(name) == "installed_at") {
      out += fmt::format("  \"{}\": \"{}\"\n", name, value);
      continue;
    }
    out += fmt::format("  \"{}\": \"{}\",\n", name, value);
    if (std::string_view(name) == "asset") out += fmt::format("  \"selected_asset\": \"{}\",\n", value);
  }
  out += "}\n";
  return out;
}

std::string tray_provenance_field(std::string_view text, std::string_view key) {
  const std::string needle = fmt::format("\"{}\"", key);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find(needle);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + needle.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    const std::string_view rest = line.substr(i + 1);
    const std::size_t open = rest.find('"');
    if (open == std::string_view::npos) return {};
    const std::size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(open + 1, close - open - 1));
  }
  return {};
}

TrayProvenance parse_tray_provenance(std::string_view text) {
  TrayProvenance r;
  for (const auto& [name, member] : kFields) r.*member = tray_provenance_field(text, name);
  return r;
}

std::string tray_provenance_format(const TrayProvenance& record) {
  if (!record.format.empty()) return record.format;
  const std::string_view kind =
      record.asset_kind.empty() ? std::string_view(record.asset) : std::string_view(record.asset_kind);
  if ((kind.size() >= 9 && ends_with(kind, ".AppImage")) || kind == "appimage") return "appimage";
  if ((kind.size() >= 4 && (ends_with(kind, ".rpm") || ends_with(kind, ".deb"))) || kind == "rpm" || kind == "deb") {
    return "native";
  }
  return "macos";
}

std::string tray_provenance_executable(const TrayProvenance& record) {
  const std::string format = tray_provenance_format(record);
  if (format == "appimage" || format == "native" || format == "linux") {
    if (record.root.empty() || record.files.empty()) return {};
    return record.root + "/" + first_list_entry(record.files);
  }
  return record.executable;
}

std::vector<std::string> split_provenance_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> provenance_owned_paths(const TrayProvenance& record) {
  std::vector<std::string> out;
  for (const std::string& name : split_provenance_list(record.files)) out.push_back(record.root + "/" + name);
  if (!record.desktop_entry.empty()) out.push_back(record.desktop_entry);
  for (std::string& icon : split_provenance_list(record.icons)) out.push_back(std::move(icon));
  return out;
}

std::optional<std::string> find_unstorable_provenance_value(const TrayProvenance& record) {
  for (const auto& [name, member] : kFields) {
    if (const auto c = unstorable_char(record.*member)) {
      return fmt::format(
          "the tray provenance value {} holds {}, which the provenance record cannot store — refusing to "
          "install.",
          name, describe_char(*c));
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_unstorable_list_element(std::string_view field, std::string_view element) {
  if (const auto c = unstorable_char(element)) {
    return fmt::format(
        "the tray provenance value {} holds {}, which the provenance record cannot store — refusing to install.", field,
        describe_char(*c));
  }
  if (element.find(';') != std::string_view::npos) {
    return fmt::format("the tray provenance list {} would hold a path with a \";\": {} — refusing to install.", field,
                       element);
  }
  return std::nullopt;
}

}  // namespace qm
