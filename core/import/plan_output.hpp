// How a stored import plan and an apply receipt are shown: the JSON result
// document of the recursive modes and the text printouts, with the small
// text helpers they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/import/inventory.hpp"

namespace qm {

// `text` as a JSON string literal.
[[nodiscard]] std::string json_quote(std::string_view text);

// Whether `text` is 36 bytes with "-" at positions 8, 13, 18 and 23 and an
// ASCII hex digit everywhere else.
[[nodiscard]] bool is_uuid_shape(std::string_view text);

// The result document of `kind` ("plan", "status" or "receipt") for `plan`,
// the local `caps`, the local change state and the apply `receipt`.
[[nodiscard]] json::Value import_json_output(std::string_view kind, const json::Value& plan,
                                             const std::optional<CapUsage>& caps, std::optional<bool> local_changed,
                                             const json::Value* receipt);

// The text form of `plan`, with the cap line from `caps` when given.
[[nodiscard]] std::string print_import_plan(const json::Value& plan, const std::optional<CapUsage>& caps);

// The text form of an apply's `receipt` for `plan`.
[[nodiscard]] std::string print_apply_receipt(const json::Value& plan, const json::Value& receipt, bool local_changed);

}  // namespace qm
