// The text of a ledger file made in one buffer sized up front: a hook call
// renders a full ledger of tens of kilobytes, and letting the string double
// its way there copies it several times into fresh pages.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/record.hpp"

namespace qm {

// What a ledger's new text may grow by over its old size before its buffer
// grows again: room for a record appended or rewritten.
inline constexpr std::size_t kLedgerTextSlack = 4096;

// The bytes ledger_record_text() gives for `record` at `path`, built in a
// string with `capacity` bytes reserved.
template <record::HasTable R>
[[nodiscard]] IoResult<std::string> ledger_text_within(const std::string& path, const R& record, std::size_t capacity) {
  std::string text;
  text.reserve(capacity);
  bool replaced = false;
  record::write_text(record, text, 0, replaced);
  // Text that is not UTF-8 takes the general way, which names where it lies.
  if (replaced) return ledger_record_text(path, record);
  text.push_back('\n');
  return text;
}

}  // namespace qm
