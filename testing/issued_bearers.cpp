// Grant records for the bearers of test fixtures.
#include "testing/issued_bearers.hpp"

#include <gtest/gtest.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/state_files.hpp"

namespace qm::testing {

void record_issued_bearer(std::string_view tool, std::string_view token, const std::string& session) {
  const std::string path = session.empty() ? oauth_session_path() : session;
  if (!read_json_object(path)) {
    ASSERT_TRUE(create_directories(parent_path(path)));
    ASSERT_TRUE(write_json_atomic(path, json::Object{}));
  }
  // Recorded as every grant is, so that the one it replaces is retired.
  service::HarnessGrantSet grants = service::read_harness_grants(path).value_or(service::HarnessGrantSet{});
  if (grants.family_id.empty()) grants.family_id = "fam";
  service::ChildResponse child;
  child.grantId = "grant-" + std::string(tool);
  child.expiresAt = "2099-01-01T00:00:00Z";
  child.accessToken = std::string(token);
  grants.grants[std::string(tool)] = service::fingerprint_harness_grant(child);
  ASSERT_TRUE(service::write_harness_grants(path, grants.family_id, grants.grants));
}

}  // namespace qm::testing
