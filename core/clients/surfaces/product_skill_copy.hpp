// Which copy of the product's own skill a tool holds: `skills sync` may put
// the registry's copy in place of the built-in bundle, and records it in
// `product-skill.json` of the state directory (its folder, version and the
// SHA-256 of each file). Setup takes a recorded copy whose files are unchanged
// as current, and a removal of the tool removes those files as well.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/clients/client_files.hpp"

namespace qm {

// `product-skill.json` in the state directory ("." when none resolves).
[[nodiscard]] std::string product_skill_record_path();

// Records the registry copy of `client`'s product skill: the files `files`
// (relative names) as they are now under `read_from` (by default `root`),
// recorded as the files of `root`, and `version`.
[[nodiscard]] IoResult<void> record_registry_product_skill(std::string_view client, const std::string& root,
                                                           std::span<const std::string> files, std::string_view version,
                                                           const std::string& read_from = {});

// The staged and retired folders beside `skill_dir` (`.<name>.qm-new.<pid>`,
// `.<name>.qm-old.<pid>`) left by this process or by processes that are gone
// (interrupted or killed in the middle of a swap): removed. Folders of a
// process that still runs are left to it. Returns the paths removed.
std::vector<std::string> clear_stale_skill_copies(const std::string& skill_dir);

// A record entry: the copy's folder `root`, its `version` and the SHA-256
// (hex) of each file by relative name.
[[nodiscard]] json::Object product_skill_entry(std::string_view root, std::string_view version,
                                               const std::map<std::string, std::string>& files);

// The entry of `client` in the record at `record_path`; none when it has none.
[[nodiscard]] std::optional<json::Object> recorded_product_skill_entry(const std::string& record_path,
                                                                       std::string_view client);

// Sets the entry of `client` in the record at `record_path` to `entry`, or
// drops it (none); an entry already so is no write.
[[nodiscard]] IoResult<void> put_product_skill_entry(const std::string& record_path, std::string_view client,
                                                     const std::optional<json::Object>& entry);

// Drops the record of `client` (the built-in bundle is current again); no
// record is no write.
[[nodiscard]] IoResult<void> forget_registry_product_skill(std::string_view client);

// The relative names of the registry copy `client` holds, when the record
// names one in its product skill folder and every recorded file is there with
// the recorded bytes; none otherwise (the built-in bundle is then current).
[[nodiscard]] std::optional<std::vector<std::string>> current_registry_product_skill(const ClientFiles& client);

}  // namespace qm
