// Machine identity: a stable, random, non-personal id of this machine, from
// QM_MACHINE_ID or the file `machine-id` in the state directory, created on
// first use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qm {

inline constexpr std::string_view kMachineIdFileName = "machine-id";
// The size cap of the machine-id file; a larger file holds no id.
inline constexpr std::size_t kMachineIdMaxBytes = 4096;

// Whether `text` is a machine id: 16 to 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_machine_id(std::string_view text);

// The machine id of QM_MACHINE_ID (exactly as set) or of `state_dir`/machine-id
// (spaces, carriage returns and line feeds removed); creates nothing.
[[nodiscard]] std::optional<std::string> read_machine_id(std::string_view state_dir);

// The machine id, creating and storing a new random one (mode 0600) when none
// can be read. Threads and processes that create one at the same time all end
// with the one that was stored first.
[[nodiscard]] IoResult<std::string> load_machine_identity(std::string_view state_dir);

// A fresh random id of 32 lower-case hexadecimal digits.
[[nodiscard]] std::string generate_machine_id();

}  // namespace qm
