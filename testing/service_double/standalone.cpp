// The standalone service double program.
#include "testing/service_double/standalone.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/base/fs/atomic_file.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/presence.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/service_double/skill_registry.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm::testing {
namespace {

// Turns a command line into a running ServiceDouble and then steers it from standard input.
// parse_options fills a ProgramOptions, and run_service_double_program blocks the stop signals,
// starts the server, applies the options, installs the routes and prints the base URL last, so a
// caller that has read the URL finds the setup complete. After that one loop polls standard input
// and a signal descriptor and hands each complete line to World::run. World keeps its own lists of
// feed items and rooms and republishes a whole list after each change; the other control words
// switch modes or faults directly on the double.
constexpr std::string_view kUsage =
    "usage: quillmesh-service-double [--port N] [--mcp-era modern|modern-only|legacy] [--mcp-format json|sse]\n"
    "                                [--authorize approve|deny|never] [--tool NAME=TEXT]...\n"
    "                                [--feed PREFIX=DIR]...\n"
    "                                [--workspace SLUG=ID]... [--skill SLUG=VERSION]...\n"
    "Serves the Quillmesh service protocols on 127.0.0.1, prints the base URL on the first line of\n"
    "standard output, logs requests to standard error, and stops when standard input closes or on SIGTERM.\n"
    "Each --skill puts a one-file skill of that version into the skill registry.\n"
    "Each --workspace has a needs-you feed, empty at first. Lines on standard input change what it serves:\n"
    "  item SLUG TITLE         adds a proposal titled TITLE to the needs-you feed of workspace SLUG\n"
    "  item SLUG {JSON}        adds that needs-you item as it is\n"
    "  clear SLUG              empties the needs-you feed of workspace SLUG\n"
    "  room {JSON}             adds an agent-room membership entry to the joined rooms\n"
    "  session                 prints the access token of a new signed-in session on standard output\n"
    "  harness-grants          prints one line: the tokens of the live harness grants\n"
    "  hang                    from now on reads every request and never answers it\n"
    "  headonly                answers every HEAD request at once and holds every other one, as a front\n"
    "                          whose API hangs, until 'answer'\n"
    "  answer                  answers again after 'hang' or 'headonly'\n"
    "  fault METHOD PATH STATUS that route answers STATUS until 'unfault'\n"
    "  delay METHOD PATH SECONDS that route does what it asks, then holds its answer SECONDS\n"
    "  unfault                 every route answers as before again\n"
    "  revoked-answer CODE     refuses revoked tokens at the session API with CODE: token_revoked (the\n"
    "                          default), or invalid_token as a service that forgets revocations\n";

// The initial values apply when an option is absent. The pair lists keep command-line order and
// repeated names, so what a duplicate means is decided where a list is applied.
struct ProgramOptions {
  ServiceDouble::Options server;
  McpEra era = McpEra::modern;
  McpReplyFormat format = McpReplyFormat::json;
  AuthorizeMode authorize = AuthorizeMode::approve;
  std::vector<std::pair<std::string, std::string>> tools;
  std::vector<std::pair<std::string, std::string>> feeds;  // URL prefix, directory
  std::vector<std::pair<std::string, std::string>> workspaces;
  std::vector<std::pair<std::string, std::string>> skills;  // slug, version
};

// The options, or the usage error text.
std::expected<ProgramOptions, std::string> parse_options(int argc, char** argv) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help travels as an error with empty text, which the caller tells from a real mistake: it
    // then prints the usage on standard output and exits with 0.
    if (arg == "--help" || arg == "-h") return std::unexpected(std::string());
    // Every option below takes a value, so a last argument without one stops here and argv[++i]
    // stays inside argc. This runs before the name is known, hence the double wording of the
    // message.
    if (i + 1 >= argc) return std::unexpected("error: " + std::string(arg) + " needs a value or is not an option\n");
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      unsigned port = 0;
      // The whole value must be consumed: "80x" parses 80 but leaves end at the x and is refused.
      // "70000" parses too, and the range check stops it before the cast to 16 bits would cut it
      // down.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        return std::unexpected("error: --port needs a number from 0 to 65535\n");
      }
      options.server.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--mcp-era" && (value == "modern" || value == "legacy" || value == "modern-only")) {
      // The condition above admits three words only, so the last branch can only be modern-only.
      options.era = value == "modern" ? McpEra::modern : value == "legacy" ? McpEra::legacy : McpEra::modern_only;
    } else if (arg == "--mcp-format" && (value == "json" || value == "sse")) {
      options.format = value == "json" ? McpReplyFormat::json : McpReplyFormat::event_stream;
    } else if (arg == "--authorize" && (value == "approve" || value == "deny" || value == "never")) {
      options.authorize = value == "approve" ? AuthorizeMode::approve
                          : value == "deny"  ? AuthorizeMode::deny
                                             : AuthorizeMode::never_answer;
    } else if (arg == "--tool" && value.find('=') != std::string_view::npos && value.find('=') > 0) {
      // The split is at the first '=', so the text may hold more of them: "echo=a=b" is tool echo
      // with text "a=b". The name must not be empty, but the text may be.
      const auto eq = value.find('=');
      options.tools.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    } else if (arg == "--feed" && value.starts_with('/') && value.find('=') != std::string_view::npos) {
      const auto eq = value.find('=');
      // The leading '/' already rules out an empty prefix. The directory is not looked at here;
      // one that cannot be opened ends the program later, when the feeds are loaded.
      options.feeds.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    } else if (arg == "--workspace" && value.find('=') != std::string_view::npos && value.find('=') > 0 &&
               value.find('=') + 1 < value.size()) {
      const auto eq = value.find('=');
      // Both sides must be present: in "acme=" the '=' is at 4 and 4 + 1 equals the size of 5, so
      // it is refused.
      options.workspaces.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    } else if (arg == "--skill" && value.find('=') != std::string_view::npos && value.find('=') > 0 &&
               value.find('=') + 1 < value.size()) {
      const auto eq = value.find('=');
      options.skills.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    } else {
      // A known option with a value outside its list also ends here, such as "--mcp-era old",
      // which is why the message names both.
      return std::unexpected("error: unknown option or value: " + std::string(arg) + " " + std::string(value) + "\n");
    }
  }
  return options;
}

// What the control lines change: the needs-you feeds of the workspaces and
// the joined agent rooms.
class World {
 public:
  // Publishes an empty feed for each workspace and an empty room list, so these routes have
  // content before the first control line. The service is kept by reference and must outlive this
  // object.
  World(ServiceDouble& service, const std::vector<std::pair<std::string, std::string>>& workspaces)
      : m_service(service), m_feed(service), m_rooms(service) {
    m_presence.install(service);
    for (const auto& [slug, id] : workspaces) {
      // The entry has to exist before publish looks it up. A slug given twice keeps the later id.
      m_workspaces[slug] = Workspace{id, {}};
      publish(slug);
    }
    m_rooms.set_entries(json::Array{});
    // No onboarding or import wake is pending: the claim answers so, as the
    // service does, and the claim-failure report is accepted.
    for (const char* family : {"onboarding-v3", "document-import"}) {
      // For the first family the routes become /api/desktop/onboarding-v3/wakes/claim and the same
      // with /claim-failure.
      const std::string base = std::string("/api/desktop/") + family + "/wakes";
      service.api_route("POST", base + "/claim", [](const DoubleRequest&) {
        return DoubleResponse::json(200, json::Object{{"wake", nullptr}});
      });
      service.api_route("POST", base + "/claim-failure",
                        [](const DoubleRequest&) { return DoubleResponse::json(200, json::Object{}); });
    }
  }

  // Runs one control line; the error text for a line it cannot run.
  std::expected<void, std::string> run(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Only the first space splits, so "item acme Fix the door" gives the word "item" and the rest
    // "acme Fix the door". Without a space the word is the whole line and the rest is empty.
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Blank lines are skipped without an error.
    if (word.empty()) return {};
    if (word == "session") {
      std::printf("%s\n", m_service.issue_session().access_token.c_str());
      // Standard output is fully buffered when it is a pipe, so without the flush the reader would
      // wait for a token that is still in the buffer.
      std::fflush(stdout);
      return {};
    }
    if (word == "harness-grants") {
      // One line: the live harness grants' tokens, separated by spaces.
      std::string tokens;
      // The separator is chosen while tokens is still unchanged, so the first token gets none.
      // With no live grants an empty line is printed, and the reader still gets its one line.
      for (const std::string& token : m_service.live_harness_grants()) tokens += (tokens.empty() ? "" : " ") + token;
      std::printf("%s\n", tokens.c_str());
      std::fflush(stdout);
      return {};
    }
    if (word == "hang" || word == "answer") {
      // Both words also end the head-only mode: "answer" has to undo either mode, and "hang" after
      // "headonly" must hold HEAD requests as well.
      m_service.set_hung(word == "hang");
      m_service.set_head_only_front(false);
      return {};
    }
    if (word == "headonly") {
      // A front that answers HEAD at once while the API behind it hangs.
      m_service.set_head_only_front(true);
      return {};
    }
    if (word == "fault") {
      // "fault METHOD PATH STATUS": that route answers STATUS until "unfault".
      const std::string text(rest);
      // Each width in the format is one less than its buffer, 15 for 16 and 511 for 512, which
      // leaves room for the terminating zero.
      char method[16] = {};
      char path[512] = {};
      int status = 0;
      // sscanf needs terminated text, and rest is a view into a longer buffer, hence the copy.
      // "GET /api/skills 503" converts three fields; without the number only two convert and the
      // line is refused.
      if (std::sscanf(text.c_str(), "%15s %511s %d", method, path, &status) != 3) {
        return std::unexpected(std::string("fault needs METHOD PATH STATUS"));
      }
      m_service.set_fault(method, path, Fault{.status = status});
      return {};
    }
    if (word == "delay") {
      // "delay METHOD PATH SECONDS": the route runs, its answer comes late.
      const std::string text(rest);
      char method[16] = {};
      char path[512] = {};
      double seconds = 0;
      // Fractions are accepted, and a delay below 0 or above 3600 seconds is refused along with
      // lines that lack a field.
      if (std::sscanf(text.c_str(), "%15s %511s %lf", method, path, &seconds) != 3 || seconds < 0 || seconds > 3600) {
        return std::unexpected(std::string("delay needs METHOD PATH SECONDS"));
      }
      // The cast drops what is below a millisecond: 1.5 becomes 1500 ms, and 0.0004 becomes 0.
      m_service.set_fault(method, path,
                          Fault{.answer_delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000))});
      return {};
    }
    if (word == "unfault") {
      m_service.clear_faults();
      return {};
    }
    if (word == "revoked-answer" && (rest == "token_revoked" || rest == "invalid_token")) {
      // Sets the flag both ways, so "token_revoked" restores the default after "invalid_token".
      m_service.set_forgets_revocations(rest == "invalid_token");
      return {};
    }
    if (word == "room") {
      auto entry = json::parse(rest);
      // Text that does not parse and JSON that is not an object are refused alike, before the list
      // is touched.
      if (!entry || !entry->is_object()) return std::unexpected(std::string("room needs one JSON object"));
      m_room_entries.push_back(std::move(*entry));
      // set_entries is given the complete list each time, so the entries are gathered here. No
      // control word removes one.
      m_rooms.set_entries(m_room_entries);
      return {};
    }
    // The words left take a workspace slug first. It is looked up before the word itself is
    // checked, so any line that gets this far needs a known workspace.
    const auto gap = rest.find(' ');
    const std::string slug(rest.substr(0, gap));
    const auto found = m_workspaces.find(slug);
    if (found == m_workspaces.end()) return std::unexpected("no workspace " + slug + " (add it with --workspace)");
    if (word == "clear") {
      // Only the items go; the workspace keeps its id, and m_items keeps counting, so a later
      // generated item does not reuse an earlier number.
      found->second.items = json::Array{};
      publish(slug);
      return {};
    }
    if (word != "item") return std::unexpected("unknown control line: " + std::string(word));
    const std::string_view text = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
    if (text.empty()) return std::unexpected(std::string("item needs a title or a JSON item"));
    json::Value item;
    // A leading '{' selects the JSON form, so a plain title cannot begin with that character. The
    // object is taken as given, with no id or workspace filled in.
    if (text.front() == '{') {
      auto parsed = json::parse(text);
      if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the item is not a JSON object"));
      item = std::move(*parsed);
    } else {
      // One counter serves all workspaces, so generated ids differ across feeds too: item-1 in
      // one, then item-2 in another. Items given as JSON do not advance it.
      const std::string id = "item-" + std::to_string(++m_items);
      item = json::Object{{"type", "proposal"},
                          {"itemId", id},
                          {"workspaceId", found->second.id},
                          {"title", std::string(text)},
                          {"createdAt", now_text()},
                          {"deepLinkPath", "?view=inbox&item=" + id + "&type=proposal"},
                          {"actionReason", "decider"}};
    }
    found->second.items.push_back(std::move(item));
    publish(slug);
    return {};
  }

 private:
  // The copy that control lines edit; publish rebuilds the served feed from it.
  struct Workspace {
    std::string id;
    json::Array items;
  };

  // Gives UTC such as "2030-01-31T08:05:09Z". That is 20 characters and a terminator, well within
  // the buffer.
  static std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  // Sends the whole feed, with the count taken from the items so that the two agree. The slug must
  // already be in m_workspaces, or at() throws; the callers insert or find it first.
  void publish(const std::string& slug) {
    const Workspace& workspace = m_workspaces.at(slug);
    m_feed.put_feed(slug, json::Object{{"workspaceId", workspace.id},
                                       {"items", workspace.items},
                                       {"digests", json::Array{}},
                                       {"needsYouCount", static_cast<std::int64_t>(workspace.items.size())}});
  }

  ServiceDouble& m_service;
  NeedsYouFeedDouble m_feed;
  AgentRoomsDouble m_rooms;
  PresenceTool m_presence;
  // Used only by the constructor, run and publish and by no route handler here, so it has no lock;
  // control lines must keep coming from one thread.
  std::map<std::string, Workspace> m_workspaces;
  json::Array m_room_entries;
  std::uint64_t m_items = 0;
};

}  // namespace

int run_service_double_program(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(options.error().c_str(), stderr);
    // fputs needs terminated text; data() serves because kUsage views a complete string literal.
    std::fputs(kUsage.data(), options.error().empty() ? stdout : stderr);
    return options.error().empty() ? 0 : 2;
  }
  // Writing to a connection or pipe whose reader has gone then fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals stay blocked in every thread (the server's threads
  // start with this mask) and are read from a descriptor, so no handler ever
  // runs: ThreadSanitizer holds a handler back while the thread is inside
  // its runtime and may run it only when a blocking call returns, and the
  // stop would never come.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A signal reaches the descriptor only while it is blocked, so the mask above must come first.
  // SFD_CLOEXEC keeps the descriptor out of programs this process might execute.
  const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("error: could not read the stop signals");
    return 1;
  }

  ServiceDouble::Options server_options = options->server;
  server_options.log_to_stderr = true;
  // Declared first so that it outlives the routes that point at it.
  TelemetryRelayService telemetry;
  auto service = ServiceDouble::start(server_options);
  if (!service) {
    std::fprintf(stderr, "error: %s\n", service.error().c_str());
    return 1;
  }
  auto& double_ = **service;
  double_.set_mcp_era(options->era);
  double_.set_mcp_reply_format(options->format);
  double_.set_authorize_mode(options->authorize);
  telemetry.install(double_);
  // The skill registry every real service answers, empty until a test puts
  // skills in it; without it the skills check reads the missing route as
  // another environment's.
  SkillRegistryDouble registry(double_);
  for (const auto& [slug, version] : options->skills) {
    RegistrySkill skill;
    skill.slug = slug;
    skill.version = version;
    // A label built from slug and version, not a digest of the content: "notes=1.2" gives
    // "sha256-notes-1.2", so it changes whenever the version does.
    skill.content_hash = "sha256-" + slug + "-" + version;
    skill.display_name = slug;
    const std::string skill_md = "---\nname: " + slug + "\ndescription: The " + slug + " skill, version " + version +
                                 ".\n---\n\n# " + slug + "\n\nFollow the steps of " + slug + ".\n";
    skill.content = skill_content_text(version, skill.content_hash, {{"SKILL.md", skill_md}});
    registry.put(std::move(skill));
  }
  World world(double_, options->workspaces);
  for (const auto& [name, text] : options->tools) {
    // The tool ignores its arguments and returns the fixed text, of which the handler holds its
    // own copy.
    double_.add_tool(name, [text](const json::Value&, const DoubleRequest&) { return ToolResult::text(text); });
  }
  // Release feeds: every file under the directory, served below the prefix.
  for (const auto& [prefix, dir] : options->feeds) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A directory that cannot be opened sets ec and gives an empty range, so the check after the
    // loop reports it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      // Read whole: the feeds carry releases of programs tens of megabytes each.
      auto bytes = read_file(entry.path().string(), kUnlimitedRead);
      if (!bytes) {
        std::fprintf(stderr, "error: could not read the feed file %s\n", entry.path().c_str());
        return 1;
      }
      // Keys are relative to the feed directory: with /srv/rel, the file /srv/rel/a/b.zip is
      // stored as "a/b.zip".
      files[std::filesystem::relative(entry.path(), dir).string()] = std::move(*bytes);
    }
    if (ec) {
      std::fprintf(stderr, "error: could not read the feed directory %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    double_.publish_files(prefix, files);
  }
  // A stop signal sent since is waiting on the descriptor.
  std::printf("%s\n", double_.base_url().c_str());
  std::fflush(stdout);

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  char buffer[4096];
  std::string pending;
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before standard input, so a stop wins over control lines that arrived with it. The
    // signal need not be read, as the program is leaving.
    if (fds[1].revents != 0) break;
    // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the read
    // below then returns 0 and ends the loop.
    if (fds[0].revents != 0) {
      const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0 && !(got < 0 && errno == EINTR)) break;
      // A line may arrive in pieces: "cle" waits here until "ar acme" and its newline follow. Text
      // without a newline when input closes is not run.
      if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        // The view points into pending, so the line must have run before the erase below. A line
        // that fails is reported and the loop goes on.
        if (auto ran = world.run(std::string_view(pending).substr(0, end)); !ran) {
          std::fprintf(stderr, "quillmesh-service-double: %s\n", ran.error().c_str());
        }
        pending.erase(0, end + 1);
      }
    }
  }
  std::fputs("quillmesh-service-double: stopping\n", stderr);
  // The server's threads read the world's feeds and rooms: join them before
  // the world below goes away.
  service->reset();
  return 0;
}

}  // namespace qm::testing
