/*
 * Retries the revocations still owed from earlier runs and reports the result as text or JSON.
 * cmd_auth_reconcile refuses unknown flags before it touches anything, runs the service's retry on
 * each profile folder under `envs` and last on the state directory, then merges and sorts the
 * results. The owed grants of deselected tools follow as a separate step that needs a valid
 * session. A revocation that stays owed is a line in the report and not a failure: once the flags
 * are accepted, the exit code is 0.
 */
#include "cli/commands/auth/auth_reconcile.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>

#include "cli/commands/common/json_output.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/setup/pending_grant_revocation.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

namespace {

// Each profile may spend this long on an OAuth refresh and the service.
constexpr std::uint32_t kProfileBudgetSeconds = 20;

// Decides which entries of `envs` count as profiles: 1 to 64 ASCII characters, the first a letter
// or digit. `prod.eu-1` passes, while `..` and `.tmp` fail on their first character.
bool is_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::vector<std::string> profile_dirs(const std::string& envs) {
  std::vector<std::string> dirs;
  DirectoryListing listing(envs);
  // An `envs` folder that cannot be opened, for instance because it does not exist, gives an empty
  // list and no error; the caller still goes on to the state directory.
  if (!listing.is_open()) return dirs;
  while (auto name = listing.next_name()) {
    if (!is_profile_name(*name)) continue;
    const std::string path = join_path(envs, *name);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a profile too; a plain file
    // does not.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(path);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

struct HarnessRetryLines {
  std::string text;
};

// The deselected tools' grants that earlier runs could not revoke, retried
// with the active session; a line for each that went and each still owed.
HarnessRetryLines retry_owed_grant_revocations() {
  HarnessRetryLines out;
  // With nothing owed, no access token is asked for, so this step needs no session.
  if (pending_grant_revocations().empty()) return out;
  const std::string url = read_json_string(connection_manifest_path(), "url");
  const CredentialResult token = oauth_session_access_token(oauth_session_path(), url, false, std::nullopt);
  if (!token) {
    // Without a token no revocation is attempted; each owed grant is listed with the reason.
    for (const std::string& key : pending_grant_revocations()) {
      out.text += fmt::format("harness_revocation_pending: {} (no valid session; sign in again)\n", key);
    }
    return out;
  }
  const GrantRevocationRetry retry = retry_pending_grant_revocations(url, *token);
  for (const std::string& key : retry.revoked) out.text += fmt::format("revoked: harness credential of {}\n", key);
  for (const std::string& key : retry.pending) out.text += fmt::format("harness_revocation_pending: {}\n", key);
  return out;
}

}  // namespace

CommandOutput cmd_auth_reconcile(const std::vector<std::string_view>& args) {
  // Searched for before the words are checked, so that in `--bad --json` the error about `--bad`
  // already takes the JSON form.
  const bool json_mode = has_word(args, "--json");
  for (const auto word : args) {
    if (word == "--json") continue;
    CommandOutput error = usage_error(fmt::format("error: unknown flag for auth reconcile: {}\n", word));
    return json_mode ? json_error_output(error) : error;
  }

  service::ReconcileReport report;
  // A sign-in that was rolled back leaves the session it could not withdraw
  // in the state directory itself.
  std::vector<std::string> dirs = profile_dirs(join_path(state_dir_or_dot(), "envs"));
  // Added after the profiles were sorted, so the state directory is handled last.
  dirs.push_back(state_dir_or_dot());
  for (const std::string& dir : dirs) {
    // The budget applies to each folder and not to the whole command: ten profiles and the state
    // directory may take up to 11 × 20 = 220 seconds.
    auto one = service::reconcile_pending_revocations(dir, kProfileBudgetSeconds);
    report.pending.insert(report.pending.end(), one.pending.begin(), one.pending.end());
    report.revoked.insert(report.revoked.end(), one.revoked.begin(), one.revoked.end());
    report.errors.insert(report.errors.end(), one.errors.begin(), one.errors.end());
  }
  std::sort(report.pending.begin(), report.pending.end());
  std::sort(report.revoked.begin(), report.revoked.end());
  // The class breaks ties, so several errors of one family come out in a fixed order.
  std::sort(report.errors.begin(), report.errors.end(), [](const auto& a, const auto& b) {
    return a.family != b.family ? a.family < b.family : a.class_ < b.class_;
  });

  const HarnessRetryLines harness = retry_owed_grant_revocations();

  if (json_mode) {
    const auto texts = [](const std::vector<std::string>& list) {
      json::Array out;
      for (const auto& item : list) out.emplace_back(item);
      return json::Value(std::move(out));
    };
    json::Array errors;
    for (const auto& error : report.errors) {
      errors.emplace_back(json::Object{{"family", json::Value(error.family)}, {"class", json::Value(error.class_)}});
    }
    json::Object doc;
    doc.push_back("pending", texts(report.pending));
    doc.push_back("revoked", texts(report.revoked));
    doc.push_back("errors", json::Value(std::move(errors)));
    return CommandOutput{
        .stdout_text = to_pretty_json_line(json::Value(std::move(doc))), .stderr_text = {}, .exit_code = 0};
  }
  std::string text;
  for (const auto& family : report.revoked) text += fmt::format("revoked: {}\n", family);
  for (const auto& error : report.errors) {
    text += fmt::format("family_revocation_pending: {} ({})\n", error.family, error.class_);
  }
  text += harness.text;
  if (text.empty()) text = "No family revocations are pending.\n";
  return CommandOutput{.stdout_text = std::move(text), .stderr_text = {}, .exit_code = 0};
}

std::optional<CommandOutput> handle_auth_reconcile(const CommandCall& call) { return cmd_auth_reconcile(call.rest(2)); }

}  // namespace qm::cli
