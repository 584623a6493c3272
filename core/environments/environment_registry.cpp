// Environment registry, active pointer and shared helpers.
#include "core/environments/environment_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/utf8_check.hpp"
#include "core/environments/dry_run.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The variable's value when set and valid UTF-8 (possibly empty).
std::optional<std::string> utf8_var(const char* name) {
  // Bytes that are not UTF-8 count as unset, so the callers' `value_or` picks the built-in URL. An
  // empty value is still a value and is returned as it is.
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string builtin_url(std::string_view origin) { return std::string(origin) + "/mcp"; }

// The first line of `active`: absent when the file cannot be read as UTF-8;
// an empty line for an empty file.
std::optional<std::string> read_pointer_line() {
  auto bytes = read_file(active_pointer_path());
  if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view line = *bytes;
  // Everything after the first line feed is ignored: "prod\nignored\n" gives "prod".
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  // Exactly one carriage return is dropped, so "staging\r\n" gives "staging". Spaces stay in the
  // line and make the name invalid for both pointer readers.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

const json::Value* registry_entry_url(const json::Object& entry) {
  if (const json::Value* mcp = entry.find("mcpUrl")) return mcp;
  return entry.find("url");
}

}  // namespace

std::string production_mcp_url_as_set() {
  // `value_or` replaces only an absent value, so a variable set to "" yields "" here and not the
  // built-in URL.
  return utf8_var("QM_ENV_PRODUCTION_URL").value_or(builtin_url(kProductionServerOrigin));
}

std::string staging_mcp_url_as_set() {
  return utf8_var("QM_ENV_STAGING_URL").value_or(builtin_url(kStagingServerOrigin));
}

bool is_plain_http_url(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c <= 0x20 || c == 0x7F) return false;
  }
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

std::string environment_registry_path() { return join_path(state_dir_or_current(), "environments.json"); }

std::string active_pointer_path() { return join_path(state_dir_or_current(), "active"); }

std::string environment_mcp_url(std::string_view name, const std::string& fallback_manifest) {
  // Built-in names are answered before the registry is opened, so a registry entry called
  // "staging" cannot redirect the built-in one.
  if (name == "production") return production_mcp_url_as_set();
  if (name == "staging") return staging_mcp_url_as_set();
  if (const auto registry = read_json_object(environment_registry_path())) {
    const json::Value* environments = registry->find("environments");
    const json::Value* entry = environments ? environments->find(name) : nullptr;
    if (entry && entry->is_object()) {
      const json::Value* url = registry_entry_url(entry->as_object());
      // A URL that is not a string falls through to the manifest below, while an empty string is
      // returned. Only the wanted entry is looked at, so a fault in another entry does not matter
      // here as it does in `read_environment_registry`.
      if (url && url->is_string()) return std::string(url->as_string());
    }
  }
  return read_json_string(fallback_manifest, "url");
}

std::string MalformedRegistry::describe() const {
  // `profile_manifest_mcp_url` leaves the problem empty for an invalid name; advice to fix the
  // file would then be misplaced, so the path stands alone.
  if (problem.empty()) return path;
  return fmt::format("{}: {}; fix or remove it (the environments you signed in to keep their own settings)", path,
                     problem);
}

std::expected<std::vector<RegistryEntry>, MalformedRegistry> read_environment_registry() {
  const std::string path = environment_registry_path();
  const auto malformed = [&](std::string problem) {
    return std::unexpected(MalformedRegistry{path, std::move(problem)});
  };
  // Only a registry that is not there is an empty one: a file that cannot be
  // read, or is not text, is named with its fault, so that the environments
  // it holds are not taken for unknown ones.
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::vector<RegistryEntry>{};
    return malformed(fmt::format("it cannot be read ({})", std::strerror(bytes.error().code)));
  }
  // The text check comes before the parser, so bad bytes are reported as an encoding fault and not
  // as a JSON one.
  if (const auto bad = utf8_error_text(*bytes)) return malformed(fmt::format("it is not UTF-8 text ({})", *bad));
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    return malformed(fmt::format("it is not valid JSON (line {}, column {}: {})", parsed.error().line,
                                 parsed.error().column, parsed.error().message));
  }
  if (!parsed->is_object()) return malformed("it is not a JSON object");
  const json::Value* environments = parsed->find("environments");
  if (!environments || !environments->is_object()) return malformed("it has no \"environments\" object");
  std::vector<RegistryEntry> entries;
  for (const auto& [name, value] : environments->as_object()) {
    // A name is shown only as far as a usable one could go.
    const std::string shown = json::is_valid_utf8(name) && name.size() <= 64 ? std::string(name) : std::string("?");
    // The first bad entry refuses the whole file, even when good entries were already collected,
    // so a caller never gets a partial list. The name is tested before its value because the later
    // messages quote it.
    if (!is_valid_environment_name(name)) {
      return malformed(fmt::format("'{}' is not a usable environment name (letters, digits, '.', '_' and '-')", shown));
    }
    if (!value.is_object()) return malformed(fmt::format("environment '{}' is not an object", shown));
    const json::Value* url = registry_entry_url(value.as_object());
    if (!url || !url->is_string()) return malformed(fmt::format("environment '{}' has no \"mcpUrl\" text", shown));
    if (!is_plain_http_url(url->as_string())) {
      return malformed(fmt::format("the \"mcpUrl\" of environment '{}' is not an http or https URL", shown));
    }
    entries.push_back(RegistryEntry{name, std::string(url->as_string())});
  }
  return entries;
}

std::expected<std::optional<std::string>, MalformedRegistry> profile_manifest_mcp_url(std::string_view name) {
  // The name is checked before it becomes part of a profile path, which keeps out names such as
  // ".." and "a/b".
  if (!is_valid_environment_name(name)) return std::unexpected(MalformedRegistry{environment_registry_path(), {}});
  // The built-ins need no registry, so they resolve even when that file is malformed. These
  // accessors are not the `_as_set` ones: with QM_ENV_PRODUCTION_URL set to "", "production" gives
  // the built-in URL here but "" from `environment_mcp_url`.
  if (name == "staging") return staging_mcp_url();
  if (name == "production") return production_mcp_url();
  auto registry = read_environment_registry();
  // A malformed registry ends the lookup even if the profile manifest holds a usable URL, since
  // the registry might have named this environment with another one.
  if (!registry) return std::unexpected(registry.error());
  for (const RegistryEntry& entry : *registry) {
    if (entry.name == name) return entry.mcp_url;
  }
  const auto manifest = environment_manifest_path(state_dir_or_current(), name);
  const std::string url = read_json_string(*manifest, "url");
  // A bad URL in a manifest makes the environment unknown, whereas a bad one in the registry is an
  // error.
  if (!url.empty() && is_plain_http_url(url)) return url;
  return std::optional<std::string>{};
}

std::optional<std::string> read_active_environment_name() {
  auto line = read_pointer_line();
  if (!line || !is_valid_environment_name(*line)) return std::nullopt;
  return line;
}

std::expected<std::optional<std::string>, std::string> load_active_environment_pointer() {
  auto line = read_pointer_line();
  // A missing pointer file and one that is not UTF-8 both end here as success without a name; only
  // a line that was read and found invalid is an error.
  if (!line) return std::optional<std::string>{};
  if (!is_valid_environment_name(*line)) {
    return std::unexpected("invalid persisted environment pointer in " + active_pointer_path() +
                           "; remove it and run 'quillmesh env list' to recover.");
  }
  return line;
}

bool write_active_pointer(std::string_view name) {
  // `read_pointer_line` strips this line feed again. The name is not checked here, so callers pass
  // a valid one; the readers would reject anything else.
  const std::string content = std::string(name) + "\n";
  return write_file_atomic(active_pointer_path(), content, AtomicWriteOptions{.create_parent = false}).has_value();
}

WorkspaceSelection read_workspace_selection() {
  return WorkspaceSelection{read_json_string(legacy_manifest_path(), "workspace"),
                            read_active_environment_raw(state_dir_or_current())};
}

bool is_quiet() { return env_var("QM_QUIET") == "1"; }

void push_quiet_ok_line(std::string& out, std::string_view text) {
  if (is_quiet()) return;
  out += "  ok   ";
  out += text;
  out += '\n';
}

void push_quiet_line(std::string& out, std::string_view text) {
  if (is_quiet()) return;
  out += text;
  out += '\n';
}

void push_quiet_detail_line(std::string& out, std::string_view text) {
  if (is_quiet()) return;
  out += "  ";
  out += text;
  out += '\n';
}

// Errors and warnings do not ask `is_quiet()`, so they appear even with QM_QUIET=1.
void push_error_line(std::string& err, std::string_view message) {
  err += "error: ";
  err += message;
  err += '\n';
}

void push_warn_line(std::string& err, std::string_view message) {
  err += "  warn ";
  err += message;
  err += '\n';
}

bool copy_file_atomically(const std::string& source, const std::string& destination) {
  struct stat st {};
  // `stat` follows symbolic links, so a link to a regular file is copied as that file's content.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // This comes before the read and the write, so a dry run neither fails on an unreadable source
  // nor creates the destination's parent.
  if (is_dry_run()) return true;
  auto bytes = read_file(source);
  if (!bytes) return false;
  // The mask drops the file type bits and keeps the permissions: a mode of 0100640 becomes 0640.
  const AtomicWriteOptions options{.mode = static_cast<mode_t>(st.st_mode & 07777), .create_parent = true};
  return write_file_atomic(destination, *bytes, options).has_value();
}

std::string legacy_manifest_path() { return join_path(state_dir_or_current(), "manifest.json"); }

std::string state_dir_or_current() { return state_dir_or_dot(); }

std::string grok_config_path() { return join_path(join_path(home_dir(), ".grok"), "config.toml"); }

std::string opencode_config_path() {
  std::string dir;
  if (auto value = env_var("OPENCODE_CONFIG_DIR")) {
    dir = *value;
  } else if (auto xdg = env_var("XDG_CONFIG_HOME")) {
    dir = join_path(*xdg, "opencode");
  } else {
    dir = join_path(join_path(home_dir(), ".config"), "opencode");
  }
  return join_path(dir, "opencode.json");
}

std::string canonical_client_list(const std::vector<std::string>& keys) {
  static constexpr std::string_view kOrder[] = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  std::string out;
  // Walking the fixed order, not the input, both sorts and removes duplicates: {"codex", "claude",
  // "mystery"} gives "claude,codex". A key missing from `kOrder` is dropped silently, so a new
  // client has to be added there.
  for (const std::string_view key : kOrder) {
    bool present = false;
    for (const std::string& given : keys) present = present || given == key;
    if (!present) continue;
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

}  // namespace qm
