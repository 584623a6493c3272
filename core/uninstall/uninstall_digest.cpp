// The uninstall plan digest.
#include "core/uninstall/uninstall_digest.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// The format of the hashed byte strings; a change of what is hashed moves it.
constexpr std::uint64_t kDigestFormat = 2;

// Wraps one running SHA-256. The bytes of successive add calls form a single stream, so the order
// of the calls is part of the result.
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&m_state); }
  void add(std::string_view bytes) {
    crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  // A path's bytes with invalid UTF-8 as U+FFFD, so the digest is the same on every run.
  void add_path(std::string_view path) { add(lossy_utf8(path)); }
  // The length is given explicitly because a view built from the literal alone would stop at the
  // zero byte and add nothing for false.
  void add_flag(bool value) { add(value ? std::string_view("\x01", 1) : std::string_view("\x00", 1)); }
  // Finishes the hash, so it is called once and nothing may be added afterwards.
  [[nodiscard]] std::string hex() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&m_state, out.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : out) {
      // The high half of the byte comes first: 0x3F gives "3" and then "f".
      text += kHex[b >> 4];
      text += kHex[b & 0xF];
    }
    return text;
  }

 private:
  crypto_hash_sha256_state m_state{};
};

}  // namespace

// The texts go into the digest as JSON when this list is passed on, so rewording or reordering an
// item makes an earlier confirmation stale.
std::vector<InventoryItem> native_uninstall_items() {
  const auto item = [](std::string target, std::string label) {
    return InventoryItem{.classification = "native_removable",
                         .target = std::move(target),
                         .label = std::move(label),
                         .path_key = false,
                         .path = std::nullopt};
  };
  return {
      item("tray process and tray-owned child processes", "The running Quillmesh application and its helper processes"),
      item("WebView localStorage and native application data", "Saved application data"),
      item("native caches, notification preferences, history, and diagnostics",
           "Caches, notification preferences, history, and diagnostics"),
      item("native launch-at-login state", "The launch-at-login entry")};
}

std::string uninstall_plan_digest(const UninstallPlan& plan, const std::vector<InventoryItem>& native_items) {
  Sha256 hash;
  std::array<char, 8> format{};
  // Writes the number as eight bytes, lowest first, whatever the byte order of the machine: 2
  // becomes 02 followed by seven zero bytes.
  for (std::size_t i = 0; i < format.size(); ++i) format[i] = static_cast<char>((kDigestFormat >> (8 * i)) & 0xFF);
  hash.add(std::string_view(format.data(), format.size()));

  const InstallationRecord& record = plan.record;
  hash.add(install_owner_text(record.owner));
  hash.add_path(record.executable_path);
  if (plan.program_root_digest)
    hash.add(std::string_view(reinterpret_cast<const char*>(plan.program_root_digest->data()),
                              plan.program_root_digest->size()));
  hash.add_path(record.install_root);
  // Of the contents, only their presence is hashed: a file to be created adds 00 01, an edited one
  // 01 01 and a deleted one 01 00.
  for (const auto& change : plan.client_changes.changes) {
    hash.add_path(change.path);
    hash.add(change.label);
    hash.add_flag(change.before.has_value());
    hash.add_flag(change.after.has_value());
  }
  if (plan.purge) {
    // The length 17 covers the 16 characters and the zero byte, which a plain literal conversion
    // would drop.
    hash.add(std::string_view("purge-state-root\0", 17));
    hash.add(state_dir_or_dot());
  }
  for (const auto* list : {&plan.local_targets, &plan.program_targets}) {
    for (const auto& step : *list) {
      // The user's own state may change between the dry run and the apply.
      if (is_state_owned_path(uninstall_step_path(step))) continue;
      // The line holds the label and the path but not the expected content, so an edit of a target
      // file does not change this part.
      hash.add(describe_uninstall_step(step));
    }
  }
  if (record.previous_installation) {
    hash.add(install_owner_text(record.previous_installation->owner));
    hash.add_path(record.previous_installation->executable_path);
    hash.add_path(record.previous_installation->install_root);
  }
  json::Array items;
  for (const auto& item : native_items) items.push_back(inventory_item_json(item));
  hash.add(json::write_compact(json::Value(std::move(items))));
  return hash.hex();
}

}  // namespace qm
