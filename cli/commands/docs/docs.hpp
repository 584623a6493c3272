// The `docs` command group: `docs import` of one Markdown document from a
// file or standard input, and the recursive import of a local directory,
// vault or hosted repository as a stored plan that is later applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The options of a single-document import; empty texts were not given.
struct SingleImportOptions {
  std::string path;
  std::string folder;
  std::string title;
  bool no_folder = false;
  bool working = false;
  bool json = false;
};

// The options of a recursive import or apply; empty texts were not given.
struct RecursiveImportOptions {
  std::string path;
  std::string plan;
  std::string source_id;
  std::string repo;
  std::string ref;
  std::string subpath;
  std::string select;
  bool recursive = false;
  bool apply = false;
  bool json = false;
};

// The usage text of the group.
[[nodiscard]] std::string_view docs_usage();

// Whether the words after `import` choose the recursive mode.
[[nodiscard]] bool is_recursive_import(const std::vector<std::string_view>& words);

// Runs `docs` with the words after it, appending to `out`; returns the exit
// code. `stdin_fd` is where "-" reads the document from.
int cmd_docs(const std::vector<std::string_view>& words, bool refresh_refused, CommandOutput& out, int stdin_fd = 0);

// Runs `docs import` with the words after `import`.
int cmd_docs_import(const std::vector<std::string_view>& words, bool refresh_refused, CommandOutput& out,
                    int stdin_fd = 0);

// The parsed single-document options, or the usage error already written to `out`.
[[nodiscard]] std::optional<SingleImportOptions> parse_single_import(const std::vector<std::string_view>& words,
                                                                     CommandOutput& out);

// The parsed and checked recursive options, or the usage error already written to `out`.
[[nodiscard]] std::optional<RecursiveImportOptions> parse_recursive_import(const std::vector<std::string_view>& words,
                                                                           CommandOutput& out);

// Writes "error: <message>" and a line feed to standard error of `out`.
void docs_error(CommandOutput& out, std::string_view message);

// What the signal guard says should a signal end the import now: `rest`
// follows "interrupted by SIG<name>" on its closing line.
void say_if_interrupted(std::string rest);

// The words `say_if_interrupted` was given last.
[[nodiscard]] const std::string& interrupted_words_now();

// The rest of that line before anything that could create something was sent
// (`what`: "\"notes\"", "the import plan"): " before <what> was sent to the
// service; nothing was created."
[[nodiscard]] std::string interrupted_before_sending(std::string_view what);

// The rest of that line once a call that creates `created` (as "\"notes\"")
// was sent: "; the service may have created <created> before the
// interruption; look for it in Quillmesh on the web before importing it again."
[[nodiscard]] std::string interrupted_after_sending(std::string_view created);

// Parks the calling thread once a signal has cut this command's requests, so
// that nothing more is sent or printed: the guard ends the process with its
// line. Returns at once otherwise.
void stop_if_interrupted();

// The first line of an import call whose answer never came whole, named
// `what` as the waiting line names it ("creating \"notes\""): that the answer
// was lost when the call went out (`cut_after_sending`), else that nothing
// was created and what to run.
[[nodiscard]] std::string unanswered_call_line(std::string_view what, bool cut_after_sending);

// The single-document run once its options passed their checks.
int run_single_import(const SingleImportOptions& options, bool refresh_refused, CommandOutput& out, int stdin_fd);

// Planning of a recursive import (`plan_document_import`).
int plan_document_import(const RecursiveImportOptions& options, bool refresh_refused, CommandOutput& out);

// The apply exchange of an accepted plan.
int apply_document_import(const RecursiveImportOptions& options, bool refresh_refused, CommandOutput& out);

// Whether `text` is refused as a repository subdirectory; the refusal is written to `out`.
[[nodiscard]] bool validate_repo_subpath(std::string_view text, CommandOutput& out);

// The command-table handler of `docs` and `docs import`.
[[nodiscard]] std::optional<CommandOutput> handle_docs(const CommandCall& call);

}  // namespace qm::cli
