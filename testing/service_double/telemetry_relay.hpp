// The service's side of the local telemetry relay on the double: relay
// provisioning and credential revocation under /api/telemetry/v1/relay/config,
// and the ingest endpoint that receives uploaded usage events. It checks what
// it receives as the service does and keeps it for the test to read.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// The path of the ingest endpoint.
inline constexpr std::string_view kRelayIngestPath = "/api/telemetry/v1/ingest";

// One upload the ingest accepted.
struct RelayUpload {
  std::string idempotency_key;
  std::string user_agent;
  json::Value body;
};

class TelemetryRelayService {
 public:
  // Adds the routes to `service`; `this` must outlive it.
  void install(ServiceDouble& service);

  // The workspace id issued when the request carries no usable workspace header.
  static constexpr std::string_view kDefaultWorkspace = "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e";

  // Replaces the provisioning answer: the handler gets the request and the
  // answer the double would give, and returns the one to send.
  void set_provision_override(std::function<DoubleResponse(const DoubleRequest&, const json::Object&)> handler);
  // The next ingest answers use these statuses, one per request, before the usual checks.
  void script_ingest_statuses(std::vector<int> statuses);
  // Issues an ingest credential as provisioning would, without the request.
  [[nodiscard]] std::string issue_ingest_credential();
  // Makes every ingest credential issued so far invalid (answers 401).
  void expire_ingest_credentials();

  [[nodiscard]] std::vector<RelayUpload> uploads() const;
  // How many uploads the ingest has kept, without copying them.
  [[nodiscard]] std::size_t upload_count() const;
  // The credential ids issued and the ones revoked.
  [[nodiscard]] std::vector<std::string> issued_credential_ids() const;
  [[nodiscard]] std::set<std::string> revoked_credential_ids() const;

 private:
  DoubleResponse provision(const ServiceDouble& service, const DoubleRequest& request);
  DoubleResponse revoke(const ServiceDouble& service, const DoubleRequest& request);
  DoubleResponse ingest(const DoubleRequest& request);

  mutable std::mutex m_mutex;
  std::function<DoubleResponse(const DoubleRequest&, const json::Object&)> m_override;
  std::deque<int> m_scripted;
  std::map<std::string, std::string> m_credentials;  // ingest token to credential id
  std::vector<std::string> m_issued;
  std::set<std::string> m_revoked;
  std::set<std::string> m_seen_keys;
  std::vector<RelayUpload> m_uploads;
};

}  // namespace qm::testing
