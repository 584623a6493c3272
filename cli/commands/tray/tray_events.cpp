/*
 * Runs the wake-signal stream for the connected server. The command checks its words, starts the
 * parent watch, derives a socket URL from the connection manifest and resolves a credential, and
 * only then enters the stream, whose result becomes the exit code. Each step returns its own error
 * text, so a failure never reaches the later ones.
 */
#include "cli/commands/tray/tray_events.hpp"

#include "core/auth/credentials.hpp"
#include "core/service/parent_lifetime.hpp"
#include "core/service/wake_stream.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

CommandOutput error_exit(std::string message, std::int32_t code) {
  CommandOutput out;
  out.stderr_text = "error: " + message + "\n";
  out.exit_code = code;
  return out;
}

// Changes A to Z only, whatever the locale, and leaves the bytes of non-ASCII text alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the authority of `rest` (the URL after "://") names a port.
bool names_port(std::string_view rest) {
  // The authority ends at the first '/', '?' or '#', so a colon in the path or query is not taken
  // for a port. Without any of them the whole rest is the authority.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // Colons inside an IPv6 literal come before its ']': "[::1]" names no port, while "[::1]:8080"
  // does.
  return colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
}

}  // namespace

std::optional<std::string> wake_socket_url_for(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  std::string socket_scheme;
  if (scheme == "http") {
    socket_scheme = "ws";
  } else if (scheme == "https") {
    socket_scheme = "wss";
  } else {
    return std::nullopt;
  }
  const auto parsed = wake::parse_socket_url(socket_scheme + std::string(url.substr(colon)));
  if (!parsed) return std::nullopt;
  std::string out = socket_scheme + "://";
  // A host with a colon in it is an IPv6 address and needs its brackets, or its last group would
  // read as a port.
  out += parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : ascii_lower(parsed->host);
  // A port the URL names is kept, the scheme's default one too.
  if (names_port(url.substr(colon + 3))) out += ":" + parsed->port;
  out += wake::kWakeSocketPath;
  return out;
}

CommandOutput cmd_tray_events(const std::vector<std::string_view>& words, bool refresh_forbidden) {
  if (words.empty() || words[0] != "watch") {
    return error_exit("unknown tray events subcommand: " + std::string(words.empty() ? "" : words[0]) +
                          " (try 'quillmesh tray events watch --help')",
                      2);
  }
  bool once = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--once") {
      once = true;
    } else if (words[i] != "--json") {
      // --json is accepted but changes nothing here; only --once is passed on.
      return error_exit("unknown flag for tray events watch: " + std::string(words[i]), 2);
    }
  }
  // Started before the manifest and the credential are read, so a watcher that cannot follow its
  // parent ends with code 1 and opens no stream.
  if (auto failure = spawn_parent_lifetime_watch()) {
    return error_exit("could not monitor the watcher parent: " + *failure, 1);
  }
  const std::string url = read_json_string(connection_manifest_path(), "url");
  if (url.empty()) {
    return error_exit("not connected — run 'quillmesh login --server https://<host>/mcp' first.", 2);
  }
  const auto socket_url = wake_socket_url_for(url);
  if (!socket_url) return error_exit("could not derive the wake-signal socket URL from the connected server.", 2);
  // The credential is only tested here, so that a missing login is reported with code 2 before the
  // stream starts; the stream call gets the refresh rule, not the credential.
  const CredentialResult credential = resolve_session_credential(refresh_forbidden, std::nullopt);
  if (!credential) return error_exit(wake::wake_stream_auth_error(credential.error()), 2);
  CommandOutput out;
  out.exit_code = wake::wake_signal_stream(*socket_url, once, refresh_forbidden);
  return out;
}

std::optional<CommandOutput> handle_tray_events_watch(const CommandCall& call) {
  return cmd_tray_events(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
