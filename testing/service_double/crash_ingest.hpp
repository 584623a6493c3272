// The crash-report ingest service on the double: POST
// /api/<project>/envelope/ takes one envelope (envelope header, item
// headers, payloads) as the real ingest does. A missing or wrong
// "x-sentry-auth" key answers 401, a body that does not parse as an
// envelope 400, one over 1 MiB 413; an accepted envelope answers 200 with
// its id and is recorded. Tests queue answers of their own (status,
// rate-limit and retry-after headers, a redirect, a held connection).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// One envelope the ingest accepted.
struct IngestedEnvelope {
  std::string event_id;
  std::string item_type;
  json::Value payload;
  std::string body;  // the request body as received
  std::vector<std::pair<std::string, std::string>> headers;
};

// An answer the ingest gives instead of its own, once.
struct IngestAnswer {
  int status = 200;
  std::optional<std::string> rate_limits;  // "x-sentry-rate-limits"
  std::optional<std::string> retry_after;  // "retry-after"
  std::optional<std::string> location;     // answers a redirect to this
  bool hold = false;                       // never answers
  bool record = false;                     // records the envelope as accepted as well
};

class CrashIngestDouble {
 public:
  // Installs the route on `service`, which must outlive this object.
  CrashIngestDouble(ServiceDouble& service, std::string project_id, std::string public_key);
  CrashIngestDouble(const CrashIngestDouble&) = delete;
  CrashIngestDouble& operator=(const CrashIngestDouble&) = delete;

  // "<base>/api/<project>/envelope/".
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] const std::string& public_key() const { return m_public_key; }

  void queue_answer(IngestAnswer answer);
  [[nodiscard]] std::vector<IngestedEnvelope> received() const;
  // Every request that reached the route, accepted or not.
  [[nodiscard]] std::size_t request_count() const;

 private:
  DoubleResponse answer(const DoubleRequest& request);

  ServiceDouble& m_service;
  std::string m_project_id;
  std::string m_public_key;
  mutable std::mutex m_mutex;
  std::deque<IngestAnswer> m_answers;
  std::vector<IngestedEnvelope> m_received;
  std::size_t m_requests = 0;
};

// Parses one envelope body with a single item; nothing when it is malformed.
[[nodiscard]] std::optional<IngestedEnvelope> parse_envelope(const std::string& body);

}  // namespace qm::testing
