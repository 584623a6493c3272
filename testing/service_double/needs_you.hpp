// The service's needs-you feed on the double: GET
// /api/workspaces/<slug>/needs-you?schema=N answers the workspace's feed
// with a strong ETag and 304 to a matching If-None-Match, as the service
// does; a server that only knows schemas 2 and 3 refuses 4 with the
// service's bad-request envelope. Unknown workspaces answer 404 and a bearer
// the double did not issue 401.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

class NeedsYouFeedDouble {
 public:
  // Installs the route on `service`, which must outlive this object.
  explicit NeedsYouFeedDouble(ServiceDouble& service);
  NeedsYouFeedDouble(const NeedsYouFeedDouble&) = delete;
  NeedsYouFeedDouble& operator=(const NeedsYouFeedDouble&) = delete;

  // Sets the feed of `slug`; `schema` is answered as the requested number.
  void put_feed(std::string slug, json::Object feed);
  // The highest schema the server knows (4, or 3 for an older server).
  void set_max_schema(int schema);
  // Whether answers carry an ETag (servers behind some proxies drop it).
  void set_send_etag(bool on);
  // The ETag the feed of `slug` is answered with now.
  [[nodiscard]] std::string etag_of(const std::string& slug) const;

 private:
  DoubleResponse answer(const DoubleRequest& request);

  ServiceDouble& m_service;
  mutable std::mutex m_mutex;
  std::map<std::string, json::Object> m_feeds;
  int m_max_schema = 4;
  bool m_send_etag = true;
};

}  // namespace qm::testing
