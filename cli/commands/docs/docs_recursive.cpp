// Recursive import: planning a local directory, vault or repository at the
// service, reading stored plans back, and the apply exchange of an accepted
// plan with its receipt.
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/commands/docs/docs.hpp"
#include "core/import/inventory.hpp"
#include "core/import/plan_output.hpp"
#include "core/import/source_cache.hpp"
#include "core/import/untrusted_content.hpp"
#include "core/mcp/connection.hpp"

namespace qm::cli {
namespace {

// Passed to each tool call on its own, not shared by a whole command. A first import of a
// directory can make three calls (register the source, create the plan, read it back), each given
// its own 120 seconds.
constexpr std::uint64_t kImportToolTimeoutSeconds = 120;

// A missing member, a null and a member of another type all come back as empty text. Callers that
// must tell these apart look the member up themselves, as the apply does for `status`.
std::string string_member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

// One call of the import family: the tool, what it does as the waiting line
// and a failure name it ("planning the import of /notes"), and, for a call
// that makes something at the service, the rest of the signal guard's line
// once it has been sent.
struct ImportCall {
  // A view, so the name must outlive the call; the callers here pass string literals.
  std::string_view tool;
  std::string what;
  // Empty marks a call that only reads. Besides the guard's line, this decides whether a lost
  // answer is reported as work the service may already have done.
  std::optional<std::string> interrupted_words;
};

// A tool call of the import family: the parsed result, or the exit code
// after the failure was written to `out`.
std::expected<json::Value, int> call_import_tool(const ImportCall& call, const json::Object& arguments,
                                                 bool refresh_refused, CommandOutput& out) {
  // Kept because the watch below may replace the guard's words once the request goes out. If the
  // call then fails without having created anything, the earlier words are true again and are put
  // back.
  const std::string words_before = interrupted_words_now();
  const mcp::ToolCallWatch watch(std::string(call.tool), call.what, [&] {
    if (call.interrupted_words) say_if_interrupted(*call.interrupted_words);
  });
  const auto result = mcp::resolve_mcp_connection(call.tool, json::write_compact(arguments), kImportToolTimeoutSeconds,
                                                  refresh_refused);
  // Comes before the result is looked at: after a signal the cut request would look like an
  // ordinary failure, and its error text would be printed beside the guard's closing line.
  stop_if_interrupted();
  // Both conditions are needed: a read leaves nothing behind even when cut after sending, and a
  // creating call leaves nothing behind if it was not cut after sending.
  if (!result) {
    // Only a call that makes something can have left something behind.
    const bool may_have_acted = call.interrupted_words && watch.cut_after_sending();
    // When the service may have acted, the words set at sending stay, so a later signal still
    // tells the user to look there first.
    if (!may_have_acted) say_if_interrupted(words_before);
    out.stderr_text +=
        result.error().no_answer ? unanswered_call_line(call.what, watch.cut_after_sending()) : result.error().message;
    if (may_have_acted) {
      // The request reached the service; only its answer was lost.
      out.stderr_text += fmt::format(
          "         the service had the request ({}) and may have done it before its answer was cut; look in "
          "Quillmesh on the web before running it again.\n",
          call.tool);
    }
    // Exit code 2 stands for a setup failure, 1 for any other failure of the call.
    return std::unexpected(result.error().kind == mcp::McpFailureKind::setup ? 2 : 1);
  }
  auto parsed = json::parse(*result);
  if (!parsed) {
    docs_error(out, "the import tool returned an invalid response.");
    return std::unexpected(1);
  }
  // Moved because `*parsed` is an lvalue here; returning it plainly would copy the whole document
  // tree.
  return std::move(*parsed);
}

// The stored plan `plan_id`, without the service's untrusted-content wrappers
// unless `keep_wrappers`.
std::expected<json::Value, int> fetch_import_plan(const std::string& plan_id, bool refresh_refused, bool keep_wrappers,
                                                  CommandOutput& out) {
  // No words are given for the guard, since reading creates nothing; a signal during this call
  // prints the line the caller set before it.
  auto plan = call_import_tool({"quillmesh_get_document_import_plan", "reading import plan " + plan_id, std::nullopt},
                               json::Object{{"plan_id", plan_id}, {"include_content", false}}, refresh_refused, out);
  if (!plan) return plan;
  if (!keep_wrappers) unwrap_untrusted_content(*plan);
  // An answer that is not an object is treated like one without an id. Such an answer passes only
  // if the requested id was empty too, so a caller with a real id never gets a plan that fails to
  // name it.
  const json::Value* id = plan->is_object() ? plan->find("plan_id") : nullptr;
  const bool matches = id == nullptr ? plan_id.empty() : (id->is_string() && id->as_string() == plan_id);
  if (!matches) {
    docs_error(out, "the import-plan response did not match the requested plan.");
    return std::unexpected(1);
  }
  return plan;
}

// What an import plans from: the directory or the repository.
std::string import_source_words(const RecursiveImportOptions& options) {
  return options.repo.empty() ? options.path : options.repo;
}

// Creates the plan with `arguments`, reads it back and prints it.
int create_and_show_plan(const json::Object& arguments, const std::optional<CapUsage>& caps,
                         const RecursiveImportOptions& options, bool refresh_refused, CommandOutput& out) {
  const std::string plan_of = "an import plan of " + import_source_words(options);
  // For the directory /notes the failure line speaks of "planning the import of /notes", while the
  // guard's line says the service may have created "an import plan of /notes".
  auto created =
      call_import_tool({"quillmesh_plan_document_import", "planning the import of " + import_source_words(options),
                        interrupted_after_sending(plan_of)},
                       arguments, refresh_refused, out);
  if (!created) return created.error();
  const std::string plan_id = string_member(*created, "plan_id");
  // Checked before the id is used in messages and in the next request. It also keeps an empty id
  // away from the read-back, where a response without an id would count as a match.
  if (!is_uuid_shape(plan_id)) {
    docs_error(out, "plan creation returned an invalid plan id.");
    return 1;
  }
  say_if_interrupted(
      fmt::format(" after the service created import plan {}; it waits for review in Quillmesh on the "
                  "web.",
                  plan_id));
  // The plan already exists at the service at this point, so a failed read-back still prints its
  // id, and the exit code is that of the failed read. JSON output keeps the untrusted-content
  // wrappers; the printed text has them removed.
  auto plan = fetch_import_plan(plan_id, refresh_refused, options.json, out);
  if (!plan) {
    out.stderr_text += "Plan ID: " + plan_id + "\n";
    out.stderr_text += "Read this stored plan with the same command after the transport recovers.\n";
    return plan.error();
  }
  if (options.json) {
    out.stdout_text += json::write_compact(import_json_output("plan", *plan, caps, std::nullopt, nullptr)) + "\n";
  } else {
    out.stdout_text += print_import_plan(*plan, caps);
  }
  return 0;
}

// The entries of the plan request; the decoded texts move into it, so that
// they are held once.
json::Array inventory_entries_json(std::vector<InventoryEntry>&& entries) {
  json::Array array;
  array.reserve(entries.size());
  for (InventoryEntry& entry : entries) {
    // A missing hash is sent as an explicit null, whereas a missing decoded text leaves its member
    // out altogether.
    json::Object item{{"relative_path", std::move(entry.relative_path)},
                      {"entry_type", std::move(entry.entry_type)},
                      {"byte_length", entry.byte_length},
                      {"raw_content_hash", entry.raw_content_hash ? json::Value(std::move(*entry.raw_content_hash))
                                                                  : json::Value(nullptr)}};
    if (entry.decoded_utf8) item.push_back("decoded_utf8", std::move(*entry.decoded_utf8));
    array.emplace_back(std::move(item));
  }
  entries.clear();
  return array;
}

// The last path component: "/home/me/Notes" gives "Notes". A root of "/" or one ending in a slash
// leaves nothing after the last slash and takes the fallback, as does a name that is not valid
// UTF-8 and could not go into the JSON request.
std::string vault_display_name(const std::string& root) {
  const auto slash = root.rfind('/');
  const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
  return name.empty() || !json::is_valid_utf8(name) ? std::string("Obsidian vault") : name;
}

// The source identity of a local directory: given, cached, or registered now.
std::expected<std::string, int> local_source_identity(const RecursiveImportOptions& options,
                                                      const ImportInventory& inventory, std::string_view kind,
                                                      bool refresh_refused, CommandOutput& out) {
  // An id given by the user wins over the cache and is returned as it is, without being stored.
  if (!options.source_id.empty()) return options.source_id;
  const std::string key = import_source_cache_key(inventory.root, kind);
  if (auto cached = cached_import_source(key)) return *cached;
  // A cache that could not take the new identity is refused before anything is
  // registered, so no source is left orphaned at the service.
  if (import_source_cache_shape() == SourceCacheShape::invalid_sources) {
    docs_error(out, "the local import-source cache is invalid.");
    return std::unexpected(2);
  }
  // Only a vault is registered under its own directory name; a plain directory gets the fixed
  // label.
  const std::string display_name =
      kind == "obsidian_vault" ? vault_display_name(inventory.root) : std::string("Local directory");
  const json::Object arguments{{"source_kind", std::string(kind)}, {"display_name", display_name}};
  const std::string source = fmt::format("the import source \"{}\"", display_name);
  auto registered =
      call_import_tool({"quillmesh_register_import_source", "registering " + source, interrupted_after_sending(source)},
                       arguments, refresh_refused, out);
  if (!registered) return std::unexpected(registered.error());
  const std::string source_id = string_member(*registered, "source_id");
  if (!is_uuid_shape(source_id)) {
    docs_error(out, "source registration returned an invalid source id.");
    return std::unexpected(1);
  }
  // Stored before the guard's words change, because the new words promise that the same command
  // will find this source again. Until then a signal still reports that the source may have been
  // created.
  if (auto stored = store_import_source(key, source_id); !stored) {
    docs_error(out, stored.error() == SourceCacheError::invalid
                        ? "the local import-source cache is invalid."
                        : "the local import-source cache could not be written.");
    return std::unexpected(2);
  }
  // The cache holds the new source: planning again uses it.
  say_if_interrupted(
      fmt::format(" before the import plan of {} was sent to the service; the import source it "
                  "registered is kept, and the same command plans it.",
                  options.path));
  return source_id;
}

}  // namespace

int plan_document_import(const RecursiveImportOptions& options, bool refresh_refused, CommandOutput& out) {
  say_if_interrupted(interrupted_before_sending("the import of " + import_source_words(options)));
  // A repository is described to the service by name alone: no local files are collected, no
  // source is registered, and there are no cap figures to show.
  if (!options.repo.empty()) {
    json::Object source{{"kind", "github_repo"}, {"repository", options.repo}};
    if (!options.ref.empty()) source.push_back("requested_ref", options.ref);
    if (!options.subpath.empty()) source.push_back("subdirectory", options.subpath);
    return create_and_show_plan(json::Object{{"source", std::move(source)}}, std::nullopt, options, refresh_refused,
                                out);
  }
  auto inventory = collect_import_files(options.path);
  if (!inventory) {
    out.stderr_text += import_root_error_line(inventory.error());
    return 2;
  }
  bool vault = false;
  // Only a directory named .obsidian directly under the root makes a vault; "work/.obsidian" or a
  // plain file of that name does not.
  for (const InventoryEntry& entry : inventory->entries) {
    if (entry.relative_path == ".obsidian" && entry.entry_type == "directory") vault = true;
  }
  const std::string_view kind = vault ? "obsidian_vault" : "local_directory";
  auto source_id = local_source_identity(options, *inventory, kind, refresh_refused, out);
  if (!source_id) return source_id.error();
  if (inventory->root.empty() || inventory->root.front() != '/') {
    out.stderr_text += import_root_error_line(ImportRootError{.kind = ImportRootError::Kind::not_a_directory});
    return 2;
  }
  // Runs after the source identity is settled, since registering can wait on the service while
  // files are being edited. A change since collection ends the run with 2 before any plan is sent.
  if (!fingerprints_unchanged(inventory->fingerprints)) {
    out.stderr_text +=
        import_root_error_line(ImportRootError{.kind = ImportRootError::Kind::changed_during_collection});
    return 2;
  }
  // The entries are moved out here, so `inventory->entries` must not be read afterwards; the other
  // members stay usable. The kind in this request is the same for a vault, which differs only in
  // its cache key and registration.
  json::Object source{{"kind", "local_directory"},
                      {"source_id", *source_id},
                      {"source_revision", inventory->revision},
                      {"entries", inventory_entries_json(std::move(inventory->entries))}};
  const CapUsage caps = inventory->caps;
  json::Object arguments{{"source", std::move(source)}};
  if (!options.select.empty()) arguments.push_back("select", options.select);
  return create_and_show_plan(arguments, caps, options, refresh_refused, out);
}

int apply_document_import(const RecursiveImportOptions& options, bool refresh_refused, CommandOutput& out) {
  say_if_interrupted(fmt::format(" before import plan {} was applied; nothing was created.", options.plan));
  auto plan = fetch_import_plan(options.plan, refresh_refused, options.json, out);
  if (!plan) return plan.error();
  // Refused before the apply is sent, so a mismatch changes nothing at the service.
  if (!options.source_id.empty() && string_member(*plan, "source_id") != options.source_id) {
    docs_error(out, "--source-id does not match the stored plan source.");
    return 2;
  }
  // Three states: empty for a repository, where nothing is compared, otherwise whether the
  // directory differs from the plan. JSON output receives all three; the printed receipt treats
  // empty as unchanged.
  std::optional<bool> local_changed;
  if (options.repo.empty()) {
    constexpr std::string_view kChanged =
        "warning: the local directory changed after planning; apply uses the accepted staged snapshot. Create a new "
        "plan to import local changes.\n";
    // The comparison only warns and never stops the apply, because the apply request carries the
    // plan id and no local content. A directory that cannot be collected counts as changed and
    // gets both warnings.
    const auto inventory = collect_import_files(options.path);
    if (!inventory) {
      out.stderr_text +=
          "warning: the local directory could not be compared; the accepted snapshot remains authoritative.\n";
      out.stderr_text += kChanged;
      local_changed = true;
    } else if (inventory->revision == string_member(*plan, "source_revision")) {
      local_changed = false;
    } else {
      out.stderr_text += kChanged;
      local_changed = true;
    }
  }
  const std::string status = string_member(*plan, "status");
  const json::Value* status_value = plan->find("status");
  // Needed beside `status`, whose empty text could also mean a missing or non-string member; those
  // cases end at the general "not accepted" message.
  const bool is_string_status = status_value != nullptr && status_value->is_string();
  // "applied" passes as well, so that repeating the command after a lost answer reaches the
  // service again and can read the receipt.
  if (!is_string_status || (status != "accepted" && status != "applied")) {
    // In JSON mode the refusal is told by the status object and exit code 2, without an error
    // line.
    if (options.json) {
      out.stdout_text +=
          json::write_compact(import_json_output("status", *plan, std::nullopt, local_changed, nullptr)) + "\n";
      return 2;
    }
    out.stdout_text += print_import_plan(*plan, std::nullopt);
    if (is_string_status && (status == "expired" || status == "failed")) {
      out.stderr_text += "error: this plan is terminal and cannot be applied.\n";
    } else if (is_string_status && status == "draft") {
      out.stderr_text += "error: a human must accept this plan at the review URL before apply.\n";
    } else {
      out.stderr_text += "error: this plan is not accepted and cannot be applied.\n";
    }
    return 2;
  }
  // An apply sent again resumes or reads the stored receipt, so the line
  // says to send it again rather than to look first.
  auto applied = call_import_tool(
      {"quillmesh_apply_document_import_plan", "applying import plan " + options.plan,
       fmt::format("; the service may have applied import plan {} before the interruption; run the same apply "
                   "command again to resume it or read its receipt.",
                   options.plan)},
      json::Object{{"plan_id", options.plan}}, refresh_refused, out);
  // Only on success: after a failure the call has already left the guard with the right words,
  // either restored or still warning that the plan may have been applied.
  if (applied) {
    say_if_interrupted(fmt::format(
        " after the service answered the apply of import plan {}; run the same apply command again to read its "
        "receipt.",
        options.plan));
  }
  if (!applied) {
    out.stderr_text += "Plan ID: " + options.plan + "\n";
    out.stderr_text += "Retry this exact apply command to resume or read the stored receipt.\n";
    return applied.error();
  }
  const json::Value* receipt = applied->is_object() ? applied->find("receipt") : nullptr;
  if (receipt == nullptr) {
    docs_error(out, "apply returned an invalid receipt.");
    return 1;
  }
  // The plan shown with the receipt is the copy read before the apply, so its status can still say
  // "accepted".
  if (options.json) {
    out.stdout_text +=
        json::write_compact(import_json_output("receipt", *plan, std::nullopt, local_changed, receipt)) + "\n";
  } else {
    out.stdout_text += print_apply_receipt(*plan, *receipt, local_changed.value_or(false));
  }
  // Only a receipt status of exactly "failed" gives 1; any other value, or none, gives 0.
  return string_member(*receipt, "status") == "failed" ? 1 : 0;
}

}  // namespace qm::cli
