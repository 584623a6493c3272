// The service's room presence tool on the double: it checks each report the
// way the service does and keeps the accepted ones for the test to read.
#pragma once

#include <mutex>
#include <vector>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// The reports the presence tool accepted, oldest first, and whether the next
// ones are refused.
class PresenceTool {
 public:
  // Adds "quillmesh_report_room_presence" to `service`; `this` must outlive it.
  void install(ServiceDouble& service);
  [[nodiscard]] std::vector<json::Value> reports() const;
  // From now on every report is answered with a tool error.
  void refuse(bool on);

 private:
  mutable std::mutex m_mutex;
  std::vector<json::Value> m_reports;
  bool m_refuse = false;
};

}  // namespace qm::testing
