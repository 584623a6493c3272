// The needs-you feed of the service double.
#include "testing/service_double/needs_you.hpp"

#include "testing/service_double/release_feed.hpp"

namespace qm::testing {
namespace {

constexpr std::string_view kPrefix = "/api/workspaces/";
constexpr std::string_view kSuffix = "/needs-you";

// The requested number goes in first and the stored feed's own "schema" member is dropped, so a
// feed put with schema 4 and asked for as 2 says 2. The other members go out as stored, whichever
// schema is asked for.
std::string body_of(const json::Object& feed, int schema) {
  json::Object body;
  body.push_back("schema", schema);
  for (const auto& [key, value] : feed) {
    if (key != "schema") body.push_back(key, value);
  }
  return json::write_compact(body);
}

// The quotes are part of the tag, as If-None-Match carries them too. The digest covers the schema
// number, so one feed has a different tag for each schema.
std::string strong_etag(const std::string& body) { return "\"" + sha256_hex(body).substr(0, 32) + "\""; }

}  // namespace

NeedsYouFeedDouble::NeedsYouFeedDouble(ServiceDouble& service) : m_service(service) {
  m_service.route_prefix("GET", std::string(kPrefix), [this](const DoubleRequest& request) { return answer(request); });
}

void NeedsYouFeedDouble::put_feed(std::string slug, json::Object feed) {
  const std::lock_guard lock(m_mutex);
  m_feeds[std::move(slug)] = std::move(feed);
}

void NeedsYouFeedDouble::set_max_schema(int schema) {
  const std::lock_guard lock(m_mutex);
  m_max_schema = schema;
}

void NeedsYouFeedDouble::set_send_etag(bool on) {
  const std::lock_guard lock(m_mutex);
  m_send_etag = on;
}

// Computes the tag for the highest schema, so with a maximum of 4 it matches an answer to schema=4
// but not one to schema=2. An unknown slug gives an empty string.
std::string NeedsYouFeedDouble::etag_of(const std::string& slug) const {
  const std::lock_guard lock(m_mutex);
  const auto it = m_feeds.find(slug);
  return it == m_feeds.end() ? std::string() : strong_etag(body_of(it->second, m_max_schema));
}

DoubleResponse NeedsYouFeedDouble::answer(const DoubleRequest& request) {
  const auto token = request.bearer();
  if (!token || !m_service.is_valid_bearer(*token)) {
    return DoubleResponse::api_error(401, "invalid_token", "The access token is missing, expired or revoked.");
  }
  std::string_view path = request.path;
  if (!path.ends_with(kSuffix)) return DoubleResponse::api_error(404, "not_found", "Not found.");
  // For "/api/workspaces/acme/needs-you" this takes 30 - 16 - 10 = 4 characters from offset 16,
  // "acme".
  const std::string slug(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  const auto params = request.query_params();
  const auto schema_param = params.find("schema");
  const std::string schema_text = schema_param == params.end() ? "2" : schema_param->second;

  const std::lock_guard lock(m_mutex);
  int schema = 0;
  // The whole text is compared, so "04" is refused and the digit subtraction below sees one
  // character: '3' - '0' is 3.
  if (schema_text == "2" || schema_text == "3" || (schema_text == "4" && m_max_schema >= 4)) {
    schema = schema_text[0] - '0';
  } else {
    return DoubleResponse::api_error(400, "bad_request",
                                     m_max_schema >= 4 ? "schema must be 2, 3 or 4." : "schema must be 2 or 3.");
  }
  const auto feed = m_feeds.find(slug);
  if (feed == m_feeds.end()) return DoubleResponse::api_error(404, "not_found", "Workspace not found.");
  const std::string body = body_of(feed->second, schema);
  const std::string etag = strong_etag(body);
  DoubleResponse response;
  if (m_send_etag) response.headers.emplace_back("ETag", etag);
  response.headers.emplace_back("Cache-Control", "private, no-cache");
  // Both headers are already set here, so a 304 carries them as well. With ETags off, the full
  // body is sent each time.
  if (m_send_etag && request.header("If-None-Match") == etag) {
    response.status = 304;
    return response;
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = body;
  return response;
}

}  // namespace qm::testing
