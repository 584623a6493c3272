// Grant families whose revocation is still owed: the retained markers beside
// the environment's session file, and the pass that retries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/auth/pending_revocation.hpp"

namespace qm::service {

// A retained marker: the family id of its name and its full path.
using RetainedMarker = PendingRevocationEntry;

// Why a family's revocation is still owed.
struct ReconcileError {
  std::string family;
  std::string class_;  // the outcome code, written as the key "class"
  friend bool operator==(const ReconcileError&, const ReconcileError&) = default;
};

// The result of one retry pass, each list in marker order.
struct ReconcileReport {
  std::vector<std::string> pending;
  std::vector<std::string> revoked;
  std::vector<ReconcileError> errors;
};

// The markers of `dir`, sorted by family id in byte order; empty when the
// directory cannot be opened.
[[nodiscard]] std::vector<RetainedMarker> list_retained_markers(const std::string& dir);

// Retries every marker of `dir` with its own credential and deletes each one
// whose family the service confirms gone.
[[nodiscard]] ReconcileReport reconcile_pending_revocations(const std::string& dir, std::uint32_t timeout_seconds);

}  // namespace qm::service
