// Single-document import: the destination folder by id or by name, the
// create request with its idempotency key and single retry, and the report of
// the created document.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <chrono>

#include "cli/commands/docs/docs.hpp"
#include "cli/commands/docs/docs_single.hpp"
#include "core/auth/credentials.hpp"
#include "core/base/casefold.hpp"
#include "core/http/http_client.hpp"
#include "core/import/folder_lookup.hpp"
#include "core/import/markdown_input.hpp"
#include "core/import/pending_create.hpp"
#include "core/import/text_checks.hpp"
#include "core/mcp/connection.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Each call gets this limit on its own: the folder lookup, the create and the create's one retry.
constexpr std::uint64_t kDocumentToolTimeoutSeconds = 60;

// Writes the high nibble first, so 0x0A becomes "0a" and 16 bytes always give 32 characters.
std::string hex_bytes(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Loops because one read may return fewer bytes than asked for. On false the array may be partly
// filled, so the caller must not use what is in it.
bool read_random(std::array<unsigned char, 16>& bytes) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // End of file and a read error both leave the loop here, and the count compared after it turns
    // either into false.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == bytes.size();
}

const json::Value* member(const json::Object& object, std::string_view key) { return object.find(key); }

// A missing key, a value of another type and an empty string all come back as "", so callers need
// only one emptiness test.
std::string non_empty_string(const json::Object& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

// Strips the wrappers from the outside in, then counts hex digits and ignores hyphens. The prefix
// goes before the braces, so "urn:uuid:{...}" can pass, while "{urn:uuid:...}" fails on its "u".
// Grouping is not checked: 32 digits without hyphens pass, 31 digits do not.
bool parse_urn_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    if (text.empty()) return false;
  }
  if (text.starts_with('{') && text.ends_with('}') && text.size() >= 2) {
    if (text.size() == 2) return false;
    text = text.substr(1, text.size() - 2);
  }
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '-') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++digits;
  }
  return digits == 32;
}

// The error value is the exit code. It is 2 for what the user can change (a bad, unknown or
// ambiguous name), 1 for a reply that cannot be used, and the failure kind's own number when the
// call itself failed.
std::expected<std::string, int> resolve_import_folder(std::string_view name, bool refresh_refused, CommandOutput& out) {
  const std::string_view trimmed = trim_unicode_space(name);
  // Checked after trimming, so surrounding spaces do not count towards the limit and a name of
  // spaces alone is refused before anything is sent.
  if (trimmed.empty() || utf8_char_count(trimmed) > kTitleMaxChars || !json::is_valid_utf8(trimmed)) {
    docs_error(out, "folder name must be valid text of 200 characters or fewer.");
    return std::unexpected(2);
  }
  const json::Object arguments{{"name_query", std::string(trimmed)}};
  const std::string what = fmt::format("looking up the folder \"{}\"", trimmed);
  const mcp::ToolCallWatch watch("quillmesh_list_folders", what);
  const auto result = mcp::resolve_mcp_connection("quillmesh_list_folders", json::write_compact(arguments),
                                                  kDocumentToolTimeoutSeconds, refresh_refused);
  stop_if_interrupted();
  if (!result) {
    // A lookup only reads: whether or not it went out, nothing was created.
    out.stderr_text += result.error().no_answer ? unanswered_call_line(what, false) : result.error().message;
    // The numeric values of the failure kinds become exit codes here, so renumbering that enum
    // changes what scripts calling the command see.
    return std::unexpected(static_cast<int>(result.error().kind));
  }
  const auto reply = json::parse(*result);
  if (!reply) {
    docs_error(out, "could not parse the folder lookup response.");
    return std::unexpected(1);
  }
  const json::Value* folders = reply->find("folders");
  if (!reply->is_object() || folders == nullptr || !folders->is_array()) {
    docs_error(out, "folder lookup returned an invalid response.");
    return std::unexpected(1);
  }
  // The key comes from the trimmed, case-folded name, so "  Reports " and "reports" look for the
  // same folder.
  const std::string key = casefold_name(trimmed);
  std::size_t cursor = 0;
  const json::Value* match = find_folder_by_name(folders->as_array(), key, cursor);
  if (match == nullptr) {
    docs_error(out, "no exact folder match found; pass a folder id or an exact folder name.");
    return std::unexpected(2);
  }
  // The cursor is carried over from the first search, so this one goes on behind the first match.
  // A hit means that two folders share the name, and picking one could file the document in the
  // wrong place.
  if (find_folder_by_name(folders->as_array(), key, cursor) != nullptr) {
    docs_error(out, "multiple folders have that name; rerun with a folder id.");
    return std::unexpected(2);
  }
  const json::Value* id = match->find("folder_id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    docs_error(out, "folder lookup returned an invalid folder id.");
    return std::unexpected(1);
  }
  return std::string(id->as_string());
}

// Without random bytes the key is built from the clock and the process id, so that two imports
// running at the same moment still get different keys. The fallback writes all 16 bytes, so
// nothing of a partial random read is left in the key.
std::string new_idempotency_key() {
  std::array<unsigned char, 16> bytes{};
  if (!read_random(bytes)) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is taken as 0 and not cast to a huge
    // unsigned number.
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The nanosecond count fits in 64 bits until the year 2554, so the high half of the 128-bit value is 0.
    const std::uint64_t high = 0;
    const auto low = static_cast<std::uint64_t>(nanos) ^ static_cast<std::uint64_t>(::getpid());
    // Stores both halves with the most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
    // The hex text therefore reads as the number itself, and a low half of 0x1234 ends the key in
    // "1234".
    for (int i = 0; i < 8; ++i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(high >> (56 - 8 * i));
      bytes[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
  }
  return "docs-import-" + hex_bytes(bytes);
}

// Compares the prefix only. For a token without it the import carries no key, and so writes no
// note and makes no second attempt.
bool token_wants_idempotency_key(std::string_view token) { return token.starts_with(kAgentTokenPrefix); }

// Absent optionals are left out of the request, not sent as null, and the folder travels as a list
// of one. The keyless form of this text also feeds the digest of a pending create, so a change in
// field order or content stops notes already stored from matching.
std::string create_document_request_json(std::string_view title, std::string_view content, std::string_view review_mode,
                                         const std::optional<std::string>& folder_id,
                                         const std::optional<std::string>& key) {
  json::Object request{
      {"title", std::string(title)}, {"content_md", std::string(content)}, {"review_mode", std::string(review_mode)}};
  if (folder_id) request.push_back("folder_ids", json::Array{*folder_id});
  if (key) request.push_back("idempotency_key", *key);
  auto text = json::write_compact_checked(request);
  // Title and content were checked as UTF-8, so the request always serialises.
  return text ? *text : json::write_compact(request);
}

// Derives the web address from the stored service url: one ending in "/mcp/" loses the slash, then
// "/mcp", and gets the query appended. With no stored url the result is only the relative part
// starting with "/?".
std::string built_document_link(std::string_view document_id) {
  // Trailing slashes must go first, or "/mcp/" would not match the suffix test that follows.
  std::string base = read_json_string(connection_manifest_path(), "url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/mcp")) base.resize(base.size() - 4);
  return base + "/?" +
         form_urlencode({{"view", "documents"}, {"document", std::string(document_id)}, {"governance", "managed"}});
}

// Takes the first usable source: the reply's "url", then the target inside a Markdown "link", then
// an address built from the id. For "[a](b)" the opening is at 2 and the size is 6, so one
// character from position 4 is taken: "b". "[a]()" yields an empty target and falls through to the
// built address.
std::string document_link(const json::Object& reply, std::string_view document_id) {
  if (std::string url = non_empty_string(reply, "url"); !url.empty()) return url;
  const std::string link = non_empty_string(reply, "link");
  if (!link.empty() && link.back() == ')') {
    const auto open = link.find("](");
    if (open != std::string::npos && open + 2 <= link.size() - 1) {
      std::string target = link.substr(open + 2, link.size() - 1 - (open + 2));
      if (!target.empty()) return target;
    }
  }
  return built_document_link(document_id);
}

// All checks come before the first write to stdout, so a rejected reply leaves only an error and a
// JSON reader never gets half a record.
int report_created_document(std::string_view result_text, bool json_output, CommandOutput& out) {
  const auto reply = json::parse(result_text);
  if (!reply) {
    docs_error(out, "could not parse the document creation response.");
    return 1;
  }
  const json::Object* object = reply->if_object();
  const std::string document_id = object ? non_empty_string(*object, "document_id") : std::string();
  const std::string version_id = object ? non_empty_string(*object, "document_version_id") : std::string();
  // A reply that is no object gives two empty ids and stops here, so past this check the object
  // pointer is not null.
  if (document_id.empty() || version_id.empty()) {
    docs_error(out, "document creation returned an invalid response.");
    return 1;
  }
  const std::string review_mode = non_empty_string(*object, "review_mode");
  // The text output below words everything but "governed" as a working document, so an unknown
  // mode has to be stopped here.
  if (review_mode != "working" && review_mode != "governed") {
    docs_error(out, "document creation returned an invalid review mode.");
    return 1;
  }
  const std::string link = document_link(*object, document_id);
  const json::Value* reused_value = object->find("reused");
  // A missing or non-boolean "reused" counts as false and does not fail the report.
  const bool reused = reused_value != nullptr && reused_value->is_bool() && reused_value->as_bool();
  if (json_output) {
    const json::Object record{{"document_id", document_id},
                              {"document_version_id", version_id},
                              {"governance", "managed"},
                              {"review_mode", review_mode},
                              {"reused", reused},
                              {"schema", 1},
                              {"url", link}};
    out.stdout_text += json::write_compact(record) + "\n";
  } else {
    out.stdout_text +=
        fmt::format("Imported managed {} document {}\n",
                    review_mode == "governed" ? "governed" : "working (not human-reviewed)", document_id);
    out.stdout_text += "Version: " + version_id + "\n";
    out.stdout_text += "Link: " + link + "\n";
  }
  return 0;
}

// Reads the input, settles the folder, picks a key, sends the create and reports it. Returns 2 for
// unusable input, the lookup's own code when the folder cannot be resolved, and otherwise 0 or 1.
int run_single_import(const SingleImportOptions& options, bool refresh_refused, CommandOutput& out, int stdin_fd) {
  auto input = read_markdown_input(options.path, options.title, stdin_fd);
  if (!input) {
    docs_error(out, input.error());
    return 2;
  }
  const std::string quoted_title = fmt::format("\"{}\"", input->title);
  // What an interrupt would tell the user has to follow the state of the create, so this text is
  // replaced at each turn: once the request goes out, after a refusal and after success.
  say_if_interrupted(interrupted_before_sending(quoted_title));
  std::optional<std::string> folder_id;
  if (!options.no_folder) {
    // Text shaped like a UUID is sent exactly as typed, without a lookup. A folder whose name has
    // that shape can therefore be reached only by its id.
    if (parse_urn_uuid(options.folder)) {
      folder_id = options.folder;
    } else {
      auto resolved = resolve_import_folder(options.folder, refresh_refused, out);
      if (!resolved) return resolved.error();
      folder_id = std::move(*resolved);
    }
  }
  const std::string review_mode = options.working ? "working" : "governed";
  // A create that may have reached the service without its answer reaching
  // us left a note with its key: the same document sent again to the same
  // service goes with that key, and the service answers with the document
  // it made instead of making a second.
  std::optional<std::string> key;
  std::string digest;
  bool noted = false;
  // If no credential resolves, or it is not an agent token, the key stays empty. That one fact
  // switches off the note and the retry further down.
  if (const auto token = resolve_session_credential(refresh_refused, std::nullopt);
      token && token_wants_idempotency_key(*token)) {
    const std::string manifest = connection_manifest_path();
    // The digest covers the service url, the workspace and the request without its key. The key
    // cannot be part of it, because the digest is what a stored key is looked up by.
    digest = pending_create_digest(
        read_json_string(manifest, "url"), read_json_string(manifest, "workspace"),
        create_document_request_json(input->title, input->content, review_mode, folder_id, std::nullopt));
    key = pending_create_key(digest, mcp::unix_now_ms());
    // A key found in an earlier note is already on disk, so the callback below must not record it
    // again.
    noted = key.has_value();
    if (!key) key = new_idempotency_key();
  }
  // Built once and used for both attempts, so the retry carries the same bytes and the same key.
  const std::string request = create_document_request_json(input->title, input->content, review_mode, folder_id, key);
  const std::string what = "creating " + quoted_title;
  // The note is written before the create goes out, so that a kill after
  // it is sent still leaves it.
  const mcp::ToolCallWatch watch("quillmesh_create_document", what, [&] {
    if (key && !noted) noted = record_pending_create(digest, *key, input->title, mcp::unix_now_ms());
    say_if_interrupted(interrupted_after_sending(quoted_title));
  });
  auto result =
      mcp::resolve_mcp_connection("quillmesh_create_document", request, kDocumentToolTimeoutSeconds, refresh_refused);
  stop_if_interrupted();
  // A second send is allowed only with a key, since without one it could make a second document.
  // Other kinds of failure are not retried.
  if (!result && key && result.error().kind == mcp::McpFailureKind::protocol) {
    auto second =
        mcp::resolve_mcp_connection("quillmesh_create_document", request, kDocumentToolTimeoutSeconds, refresh_refused);
    stop_if_interrupted();
    // A second failure that has no message would hide the reason, so the first error is kept in
    // that case.
    if (second || !second.error().message.empty()) result = std::move(second);
  }
  const bool may_exist = watch.cut_after_sending();
  if (!result) {
    const mcp::McpError& error = result.error();
    // These two kinds mean that the service did answer and said no, unlike a failure on the way.
    const bool refused = error.kind == mcp::McpFailureKind::rpc_error || error.kind == mcp::McpFailureKind::tool_error;
    // The service's own refusal of a create that never lost its answer: no
    // document was made under the key, and the next import starts afresh.
    if (refused && !may_exist && noted) forget_pending_create(digest, mcp::unix_now_ms());
    if (refused && !may_exist) {
      say_if_interrupted(fmt::format(" after the service refused to create {}; nothing was created.", quoted_title));
    } else if (!may_exist) {
      // The callback may already have switched the interrupt text to "after sending". Nothing can
      // exist at this point, so it is set back.
      say_if_interrupted(interrupted_before_sending(quoted_title));
    }
    out.stderr_text += error.no_answer ? unanswered_call_line(what, may_exist) : error.message;
    if (may_exist) {
      // The service had the request: it may have made the document and only
      // its answer was lost. Importing again without looking could make a
      // second one.
      out.stderr_text += fmt::format(
          "         the service may have created {} before its answer was cut; look for it in Quillmesh on the "
          "web before importing it again.\n",
          quoted_title);
    }
    // When the document may exist, the note stays on disk, and importing the same document again
    // finds its key.
    return 1;
  }
  const int code = report_created_document(*result, options.json, out);
  // The note goes only once the reply has proved usable. After an unreadable reply it stays, so a
  // repeated import is sent with the same key.
  if (code == 0) {
    if (noted) forget_pending_create(digest, mcp::unix_now_ms());
    say_if_interrupted(fmt::format(" after the service created {}; it stays in Quillmesh.", quoted_title));
  }
  return code;
}

}  // namespace qm::cli
