// The record of the registry copies of the product skill.
#include "core/clients/surfaces/product_skill_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/state/environment_snapshot.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The file's bytes when it is a regular file reached without a final link.
std::optional<std::string> regular_file_text(const std::string& path) {
  struct stat st {};
  // `lstat` does not follow a final link, so a link to a regular file is refused too; links among
  // the parent folders are still followed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A missing record, or one whose "copies" is not an object, reads as no copies at all, so callers
// need no separate case for it. The result is a copy and outlives `record`.
json::Object copies_of(const std::optional<json::Object>& record) {
  const json::Value* copies = record ? record->find("copies") : nullptr;
  return copies != nullptr && copies->is_object() ? copies->as_object() : json::Object{};
}

// Writes the record whole from `copies`: other top-level members of the old file are not carried
// over, and callers must pass the entries of every client they want kept.
IoResult<void> write_copies(json::Object copies, const std::string& record_path = product_skill_record_path()) {
  json::Object record;
  record.push_back("schema", 1);
  record.push_back("copies", std::move(copies));
  return write_json_atomic(record_path, record);
}

}  // namespace

std::string product_skill_record_path() { return join_path(state_dir_or_dot(), "product-skill.json"); }

IoResult<void> record_registry_product_skill(std::string_view client, const std::string& root,
                                             std::span<const std::string> files, std::string_view version,
                                             const std::string& read_from) {
  std::map<std::string, std::string> digests;
  // The bytes may be hashed in another folder than the one recorded. The entry then matches only
  // once the same bytes lie under `root`.
  const std::string& source = read_from.empty() ? root : read_from;
  for (const std::string& name : files) {
    const auto text = regular_file_text(join_path(source, name));
    // A link, a folder or an unreadable file is reported as ENOENT as well. Returning here, before
    // the record is touched, leaves the earlier entry as it was.
    if (!text) return std::unexpected(IoError::with_message(ENOENT, "the skill file " + name + " is not in place"));
    digests[name] = sha256_digest_hex(*text);
  }
  return put_product_skill_entry(product_skill_record_path(), client, product_skill_entry(root, version, digests));
}

json::Object product_skill_entry(std::string_view root, std::string_view version,
                                 const std::map<std::string, std::string>& files) {
  json::Object digests;
  // The map iterates in name order, so the same files give the same object whatever order they
  // were hashed in.
  for (const auto& [name, digest] : files) digests.push_back(name, json::Value(digest));
  json::Object copy;
  copy.push_back("root", std::string(root));
  copy.push_back("version", std::string(version));
  copy.push_back("files", std::move(digests));
  return copy;
}

std::optional<json::Object> recorded_product_skill_entry(const std::string& record_path, std::string_view client) {
  const json::Object copies = copies_of(read_json_object(record_path));
  const json::Value* entry = copies.find(client);
  // An entry that is not an object reads as none here, though `put_product_skill_entry` still sees
  // it as present and can drop or replace it.
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  return entry->as_object();
}

IoResult<void> put_product_skill_entry(const std::string& record_path, std::string_view client,
                                       const std::optional<json::Object>& entry) {
  const json::Object copies = copies_of(read_json_object(record_path));
  const json::Value* now = copies.find(client);
  // With an entry given, nothing is written if an equal one is stored; with none given, nothing is
  // written if the client has none.
  if (entry ? now != nullptr && *now == json::Value(*entry) : now == nullptr) return {};
  json::Object kept;
  bool placed = false;
  // Rebuilds the list in its old order: other clients are copied over, a replaced entry keeps its
  // place, and a dropped one is simply not copied.
  for (const auto& [key, value] : copies) {
    if (key != client) {
      kept.push_back(key, value);
    } else if (entry) {
      kept.push_back(key, json::Value(*entry));
      placed = true;
    }
  }
  if (entry && !placed) kept.push_back(std::string(client), json::Value(*entry));
  return write_copies(std::move(kept), record_path);
}

IoResult<void> forget_registry_product_skill(std::string_view client) {
  return put_product_skill_entry(product_skill_record_path(), client, std::nullopt);
}

std::vector<std::string> clear_stale_skill_copies(const std::string& skill_dir) {
  const std::string parent = parent_path(skill_dir);
  // For a skill folder named `quillmesh` the prefix is `.quillmesh.qm-`. The entry
  // `.quillmesh.qm-new.4312` leaves `new.4312`, and cutting four characters, the length of both
  // "new." and "old.", leaves the pid 4312.
  const std::string prefix = "." + std::string(file_name(skill_dir)) + ".qm-";
  std::vector<std::string> removed;
  DirectoryListing listing(parent.empty() ? "." : parent);
  if (!listing.is_open()) return removed;
  while (auto name = listing.next_name()) {
    const std::string_view entry = *name;
    if (!entry.starts_with(prefix)) continue;
    std::string_view rest = entry.substr(prefix.size());
    if (!rest.starts_with("new.") && !rest.starts_with("old.")) continue;
    rest.remove_prefix(4);
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The whole rest must be a positive number: `4312x` or an empty rest is not a name of this
    // scheme, and the entry stays.
    if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) continue;
    // Folders with this process's own pid are removed without a probe, so call this only while the
    // process has no swap of its own under way. For other pids, any probe result but `absent`
    // keeps the folder.
    if (pid != static_cast<long>(::getpid()) && probe_pid(static_cast<pid_t>(pid)) != PidProbe::absent) continue;
    const std::string path = join_path(parent, entry);
    remove_tree_quietly(path);
    removed.push_back(path);
  }
  return removed;
}

std::optional<std::vector<std::string>> current_registry_product_skill(const ClientFiles& client) {
  // `copy`, `root` and `files` below point into this object, so it has to stay alive until the
  // return.
  const json::Object copies = copies_of(read_json_object(product_skill_record_path()));
  const json::Value* copy = copies.find(client.name);
  if (copy == nullptr || !copy->is_object()) return std::nullopt;
  const json::Value* root = copy->as_object().find("root");
  const json::Value* files = copy->as_object().find("files");
  // A record made for another folder says nothing about this one, for instance after the tool's
  // skill folder has moved.
  if (root == nullptr || !root->is_string() || !same_path_lexically(root->as_string(), client.skill_dir)) {
    return std::nullopt;
  }
  // An empty file list would pass the loop below unchecked and return a set, empty result, which
  // setup would take as a current copy and so skip the bundle.
  if (files == nullptr || !files->is_object() || files->as_object().empty()) return std::nullopt;
  std::vector<std::string> names;
  // One missing, linked or edited file rejects the whole copy, and setup then plans the built-in
  // bundle. Extra files in the folder are not noticed, and the version is not compared.
  for (const auto& [name, digest] : files->as_object()) {
    const auto text = regular_file_text(join_path(client.skill_dir, name));
    if (!digest.is_string() || !text || sha256_digest_hex(*text) != digest.as_string()) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

}  // namespace qm
