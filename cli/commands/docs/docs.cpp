// The `docs` group: dispatch, the choice of mode, the option grammar of both
// modes and their usage errors.
#include "cli/commands/docs/docs.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/environment_switch/switch_recovery.hpp"
#include "core/http/http_client.hpp"
#include "core/import/plan_output.hpp"

namespace qm::cli {
namespace {

// Runs the docs command group: the subcommand is picked first, then a scan of the words chooses
// between recursive and one-document import, and the parser of that mode fills an options struct.
// A parser that refuses has already appended its message to the shared output, so the caller just
// returns 2. Accepted options go on to the plan, apply or single-import function, whose return
// value becomes the exit code. The interruption helpers stand apart: they keep the words for an
// interrupted command and build sentences that say whether a request was sent.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  quillmesh docs import PATH|- [--folder F | --no-folder] [--recursive [--select Q]] [--json]\n"
    "  quillmesh docs import --repo OWNER/NAME [--ref R] [--path SUB] [--json]\n"
    "  quillmesh docs import PATH --recursive --apply --plan PLAN_ID [--source-id SOURCE_ID] [--json]\n"
    "  quillmesh docs import --repo OWNER/NAME --apply --plan PLAN_ID [--ref R] [--path SUB] [--json]\n"
    "\n"
    "`-` reads UTF-8 Markdown from stdin and requires --title. A destination is\n"
    "always explicit: choose one folder or intentionally use --no-folder.\n";

// A recursive option that takes a value: its flag, its field, and its messages.
struct ValueOption {
  std::string_view flag;
  // A pointer to member lets one loop in the recursive parser fill whichever field belongs to the
  // matched flag.
  std::string RecursiveImportOptions::*field;
  std::string_view missing;
};

// A new option with a value needs a row here and a larger array size. If its value is a separate
// word that may look like a mode flag, is_recursive_import must skip it too.
constexpr std::array<ValueOption, 6> kValueOptions = {{
    {"--plan", &RecursiveImportOptions::plan, "--plan needs a plan id."},
    {"--repo", &RecursiveImportOptions::repo, "--repo needs OWNER/NAME."},
    {"--path", &RecursiveImportOptions::subpath, "--path needs a repository-relative subdirectory."},
    {"--ref", &RecursiveImportOptions::ref, "--ref needs a Git ref."},
    {"--source-id", &RecursiveImportOptions::source_id, "--source-id needs a source id."},
    {"--select", &RecursiveImportOptions::select, "--select needs a vault selection query."},
}};

// Returns the exit code so that a caller can report and leave in one statement; the parsers ignore
// it and return no options instead.
int usage_failure(CommandOutput& out, std::string_view message) {
  docs_error(out, message);
  return 2;
}

bool is_repo_part(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Exactly one slash with a non-empty part on each side: "a/b" passes, while "a", "/b" and "a/b/c"
// do not.
bool is_owner_name(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = repo.substr(0, slash);
  const std::string_view name = repo.substr(slash + 1);
  return name.find('/') == std::string_view::npos && is_repo_part(owner) && is_repo_part(name);
}

}  // namespace

std::string_view docs_usage() { return kUsage; }

void docs_error(CommandOutput& out, std::string_view message) {
  out.stderr_text += "error: ";
  out.stderr_text += message;
  out.stderr_text += "\n";
}

namespace {
// The words last given to the guard; the command's own thread alone sets them.
std::string g_interrupted_words;
}  // namespace

void say_if_interrupted(std::string rest) {
  // The copy has to be taken before the move on the next line, which gives the string away.
  g_interrupted_words = rest;
  set_interrupted_exit_words(std::move(rest));
}

// The reference is to the shared string, so its text changes with the next say_if_interrupted
// call; copy it to restore the words later.
const std::string& interrupted_words_now() { return g_interrupted_words; }

// The leading space is part of the result, which is meant to be appended to a sentence already
// begun.
std::string interrupted_before_sending(std::string_view what) {
  return fmt::format(" before {} was sent to the service; nothing was created.", what);
}

// Begins with a semicolon for the same reason, and says "may have" because a request that was sent
// can take effect without its answer arriving.
std::string interrupted_after_sending(std::string_view created) {
  return fmt::format(
      "; the service may have created {} before the interruption; look for it in Quillmesh on the web before "
      "importing it again.",
      created);
}

void stop_if_interrupted() {
  // Does nothing unless a guard is installed and the requests were interrupted. The guarded
  // signals are held before control is yielded, since the argument is evaluated first.
  if (!signal_guard_installed() || !service::requests_interrupted()) return;
  yield_to_signal_guard(hold_guarded_signals());
}

// The flag decides what can be promised: after sending, the result is unknown; before it, nothing
// was created and the same command can be repeated.
std::string unanswered_call_line(std::string_view what, bool cut_after_sending) {
  if (cut_after_sending) return fmt::format("error: the answer to the request {} never arrived.\n", what);
  return fmt::format(
      "error: the service did not answer, so the request {} was never sent; nothing was created. Run the same "
      "command again when the service answers.\n",
      what);
}

// Decides the mode without checking the grammar, so a malformed line is still refused by the
// parser of the mode it seems to mean. A lone --apply or --plan does not select the recursive
// mode.
bool is_recursive_import(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The word after one of these flags is its value and must not be read as a mode flag: in
    // "--title --recursive a.md" the title is "--recursive" and the import stays a one-document
    // import. The flags that decide the mode need no skipping, as they return at once.
    if (word == "--ref" || word == "--plan" || word == "--path" || word == "--title" || word == "--folder" ||
        word == "--source-id") {
      ++i;
      continue;
    }
    if (word == "--") return false;
    if (word == "--repo" || word == "--select" || word == "--recursive" || word.starts_with("--repo=") ||
        word.starts_with("--select=")) {
      return true;
    }
  }
  return false;
}

// Checks words one at a time; rules that join several options, such as the choice of one
// destination, are left to cmd_docs_import.
std::optional<SingleImportOptions> parse_single_import(const std::vector<std::string_view>& words, CommandOutput& out) {
  SingleImportOptions options;
  const auto refuse = [&out](std::string_view message) -> std::optional<SingleImportOptions> {
    usage_failure(out, message);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--folder") {
      if (i + 1 >= words.size()) return refuse("--folder needs a folder id or name.");
      if (!options.folder.empty()) return refuse("--folder may be provided only once.");
      // The next word is taken as the value whatever it looks like, and the index moves past it so
      // that it is not read again.
      options.folder = std::string(words[++i]);
    } else if (word.starts_with("--folder=")) {
      if (!options.folder.empty()) return refuse("--folder may be provided only once.");
      // 9 is the length of "--folder=", as 8 is that of "--title=" below.
      options.folder = std::string(word.substr(9));
    } else if (word == "--title") {
      if (i + 1 >= words.size()) return refuse("--title needs a value.");
      options.title = std::string(words[++i]);
    } else if (word.starts_with("--title=")) {
      // Unlike the folder, a title may be repeated, and the last one wins.
      options.title = std::string(word.substr(8));
    } else if (word == "--json") {
      options.json = true;
    } else if (word == "--working") {
      options.working = true;
    } else if (word == "--no-folder") {
      options.no_folder = true;
    } else if (word.starts_with("--")) {
      return refuse("unknown flag for docs import: " + std::string(word));
    } else if (!word.empty()) {
      if (!options.path.empty()) return refuse("docs import accepts exactly one path or '-'.");
      options.path = std::string(word);
    }
  }
  return options;
}

// Reads all words first and checks the combinations afterwards, so the order of the options does
// not matter. Each refusal leaves one message in the output and returns no options.
std::optional<RecursiveImportOptions> parse_recursive_import(const std::vector<std::string_view>& words,
                                                             CommandOutput& out) {
  RecursiveImportOptions options;
  const auto refuse = [&out](std::string_view message) -> std::optional<RecursiveImportOptions> {
    usage_failure(out, message);
    return std::nullopt;
  };
  // Returns the refusal text, or nothing when the value was stored. A field that is not empty is
  // what marks an option as already given.
  const auto store = [](std::string& field, std::string_view flag,
                        std::string_view value) -> std::optional<std::string> {
    if (!field.empty()) return std::string(flag) + " may be provided only once.";
    field = std::string(value);
    return std::nullopt;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!options_ended && word.starts_with("--")) {
      if (word == "--") {
        // From here on a word that begins with two dashes is taken as the directory path.
        options_ended = true;
        continue;
      }
      if (word == "--json") {
        options.json = true;
        continue;
      }
      if (word == "--apply") {
        options.apply = true;
        continue;
      }
      if (word == "--recursive") {
        options.recursive = true;
        continue;
      }
      // These flags are valid in the other mode, so they get an explanation of their own instead
      // of the unknown-flag message.
      if (word == "--folder" || word == "--no-folder" || word == "--title" || word == "--working") {
        return refuse("--folder, --no-folder, --title, and --working are available only for one-document import.");
      }
      bool matched = false;
      for (const ValueOption& option : kValueOptions) {
        std::string& field = options.*option.field;
        if (word == option.flag) {
          if (i + 1 >= words.size()) return refuse(option.missing);
          const std::string_view value = words[++i];
          if (option.flag == "--select" && value.empty()) {
            return refuse("--select needs a non-empty vault selection query.");
          }
          if (auto refusal = store(field, option.flag, value)) return refuse(*refusal);
          matched = true;
          break;
        }
        // The character after the flag must be an equals sign: "--ref=main" matches --ref with the
        // value "main", but "--reference" does not. The size test keeps that index in range.
        if (word.size() > option.flag.size() && word.starts_with(option.flag) && word[option.flag.size()] == '=') {
          const std::string_view value = word.substr(option.flag.size() + 1);
          if (!field.empty()) return refuse(std::string(option.flag) + " may be provided only once.");
          if (option.flag == "--select" && value.empty()) {
            return refuse("--select needs a non-empty vault selection query.");
          }
          field = std::string(value);
          matched = true;
          break;
        }
      }
      if (!matched) return refuse("unknown recursive import flag: " + std::string(word));
      continue;
    }
    if (word.empty()) continue;
    if (!options.path.empty()) return refuse("recursive import accepts exactly one directory path.");
    options.path = std::string(word);
  }

  const bool has_path = !options.path.empty();
  const bool has_repo = !options.repo.empty();
  constexpr std::string_view kOneSource =
      "recursive import needs exactly one source: a local directory path or --repo OWNER/NAME.";
  if (options.recursive) {
    // Equal values mean both sources or neither, and one message covers the two cases.
    if (has_path == has_repo) return refuse(kOneSource);
  } else {
    // Without --recursive a repository is the only possible source, because a repository import
    // does not need that flag.
    if (!has_repo) return refuse("local directory import needs --recursive.");
    if (has_path) return refuse(kOneSource);
  }
  if (!has_repo) {
    if (!options.ref.empty() || !options.subpath.empty()) return refuse("--ref and --path require --repo.");
    // The selection shapes the plan, and applying works from the accepted plan, so the two are not
    // combined.
    if (!options.select.empty() && options.apply) {
      return refuse("--select applies during planning; apply uses the accepted plan.");
    }
  } else {
    if (!is_owner_name(options.repo)) return refuse("--repo must use the OWNER/NAME form.");
    if (!options.source_id.empty()) return refuse("--source-id is available only for a local directory import.");
    if (options.ref.find('\0') != std::string::npos || options.ref.size() > 500) {
      return refuse("--ref is invalid or exceeds 500 bytes.");
    }
    // The check returns true for a refusal and has written its message by then; going through
    // refuse here would print a second one.
    if (validate_repo_subpath(options.subpath, out)) return std::nullopt;
    if (!options.select.empty())
      return refuse("--select imports an Obsidian vault from a local directory, not --repo.");
  }
  // Planning has an empty plan and no --apply, applying has both set; in each case the two sides
  // differ. They are equal exactly when one flag was given without the other.
  if (options.plan.empty() == options.apply) {
    return refuse("recursive apply requires both --apply and --plan; planning accepts neither flag.");
  }
  if (!options.source_id.empty() && !is_uuid_shape(options.source_id)) return refuse("--source-id must be a UUID.");
  if (!options.plan.empty() && !is_uuid_shape(options.plan)) return refuse("--plan must be a UUID.");
  return options;
}

// True means refused, the reverse of what a validator often returns. An empty path passes, so
// --path can be left out.
bool validate_repo_subpath(std::string_view text, CommandOutput& out) {
  // A colon in second place catches drive forms such as "C:dir"; backslashes are refused outright,
  // so the loop below has to split at forward slashes only.
  bool refused = text.starts_with('/') || text.find('\\') != std::string_view::npos ||
                 text.find('\0') != std::string_view::npos || (text.size() >= 2 && text[1] == ':');
  std::string_view rest = text;
  while (!refused) {
    const auto slash = rest.find('/');
    // Whole segments are compared: "docs/../x" is refused at its second segment, while "a..b" is
    // an ordinary name. Without a further slash the substring is the rest of the text.
    if (rest.substr(0, slash) == "..") refused = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (refused) docs_error(out, "--path must be a repository-relative path without parent traversal.");
  return refused;
}

int cmd_docs_import(const std::vector<std::string_view>& words, bool refresh_refused, CommandOutput& out,
                    int stdin_fd) {
  if (is_recursive_import(words)) {
    const auto options = parse_recursive_import(words, out);
    if (!options) return 2;
    return options->apply ? apply_document_import(*options, refresh_refused, out)
                          : plan_document_import(*options, refresh_refused, out);
  }
  const auto options = parse_single_import(words, out);
  if (!options) return 2;
  // This refusal adds the usage text to its error line; the more specific ones below print the
  // error line alone.
  if (options->path.empty()) {
    docs_error(out, "docs import needs a Markdown path or '-'.");
    out.stderr_text += kUsage;
    return 2;
  }
  // Both destination checks are needed: this one refuses two choices, the next refuses none, so a
  // document is not put outside a folder by mere omission.
  if (!options->folder.empty() && options->no_folder) {
    return usage_failure(out, "choose exactly one destination: --folder or --no-folder.");
  }
  if (options->folder.empty() && !options->no_folder) {
    return usage_failure(out, "a destination is required: use --folder or --no-folder.");
  }
  if (options->path == "-" && options->title.empty()) return usage_failure(out, "stdin import requires --title.");
  if (options->path != "-") {
    // Zeroed so that after a failed stat the folder test below is false and the general message is
    // used. stat follows symbolic links, so a link to a regular file is accepted.
    struct stat st {};
    if (::stat(options->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A folder is imported as a whole only when asked for.
      if (S_ISDIR(st.st_mode)) {
        return usage_failure(out, fmt::format("{} is a folder: 'quillmesh docs import {} --recursive' imports it "
                                              "(without --folder, --no-folder, --title or --working).",
                                              options->path, options->path));
      }
      return usage_failure(out, fmt::format("Markdown input must be a readable file: {} is not one.", options->path));
    }
  }
  return run_single_import(*options, refresh_refused, out, stdin_fd);
}

int cmd_docs(const std::vector<std::string_view>& words, bool refresh_refused, CommandOutput& out, int stdin_fd) {
  // The empty test comes first because front() needs at least one word. Asking for help is a
  // success and goes to standard output, whereas an unknown subcommand prints the same usage to
  // standard error with code 2.
  if (words.empty() || words.front() == "help") {
    out.stdout_text += kUsage;
    return 0;
  }
  if (words.front() == "import") {
    const std::vector<std::string_view> rest(words.begin() + 1, words.end());
    return cmd_docs_import(rest, refresh_refused, out, stdin_fd);
  }
  docs_error(out, "unknown docs command: " + std::string(words.front()));
  out.stderr_text += kUsage;
  return 2;
}

std::optional<CommandOutput> handle_docs(const CommandCall& call) {
  CommandOutput out;
  // The functions below return their exit code and only append to the texts, so the code is stored
  // here once they are done.
  out.exit_code = cmd_docs(call.rest(1), call.no_refresh, out);
  return out;
}

}  // namespace qm::cli
