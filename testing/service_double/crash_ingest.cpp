// The crash-report ingest of the service double.
#include "testing/service_double/crash_ingest.hpp"

#include <utility>

namespace qm::testing {
namespace {

// Plays a crash-report ingest endpoint on one route of the service double. Each request is
// counted, takes the oldest queued answer if there is one, and then either gets that answer at
// once or goes through the checks for key, size, content type and envelope form, in that order. An
// envelope that passes them is recorded for received(). The mutex guards the queue, the records
// and the counter, and is held only for those short steps, not while a body is parsed.
constexpr std::size_t kMaxEnvelopeBytes = std::size_t{1} << 20U;

DoubleResponse detail(int status, std::string_view text) {
  json::Object body;
  body.push_back("detail", json::Value(text));
  return DoubleResponse::json(status, json::Value(std::move(body)));
}

// The key of "Sentry sentry_version=7,sentry_key=<key>,sentry_client=<name>".
std::optional<std::string> auth_key(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  constexpr std::string_view kScheme = "Sentry ";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  std::optional<std::string> key;
  bool version_seven = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // At the last pair comma is npos, and substr then takes all that is left; the loop ends after
    // that pair.
    const std::string_view pair = text.substr(0, comma);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = pair.substr(0, equals);
      const std::string_view value = pair.substr(equals + 1);
      if (name == "sentry_key") key = std::string(value);
      if (name == "sentry_version") version_seven = value == "7";
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The pairs may come in any order, so the version is judged only after the loop. "Sentry
  // sentry_key=abc,sentry_version=7" gives abc; the same header without the version gives nothing.
  if (!version_seven) return std::nullopt;
  return key;
}

std::optional<json::Value> parse_object_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Splits the body at its first two newlines and takes the payload by its declared length. For
// {"event_id":"a"}, {"type":"event","length":2} and {} on three lines, first is 16, second is 44,
// and the payload is the 2 bytes from offset 45.
std::optional<IngestedEnvelope> parse_envelope(const std::string& body) {
  const std::string_view text = body;
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto header = parse_object_line(text.substr(0, first));
  if (!header) return std::nullopt;
  const json::Value* event_id = header->find("event_id");
  if (event_id == nullptr || !event_id->is_string()) return std::nullopt;
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto item = parse_object_line(text.substr(first + 1, second - first - 1));
  if (!item) return std::nullopt;
  const json::Value* type = item->find("type");
  const json::Value* length = item->find("length");
  if (type == nullptr || !type->is_string() || length == nullptr) return std::nullopt;
  const auto size = length->to_u64();
  const std::size_t start = second + 1;
  // start is at most text.size(), since a newline was found just before it, so the subtraction
  // cannot wrap. The comparison also keeps the cast and the substr below in range.
  if (!size || *size > text.size() - start) return std::nullopt;
  const std::string_view payload_text = text.substr(start, static_cast<std::size_t>(*size));
  const std::string_view rest = text.substr(start + payload_text.size());
  // One closing newline is accepted; anything more, such as a second item, makes the envelope
  // malformed.
  if (!rest.empty() && rest != "\n") return std::nullopt;
  auto payload = json::parse(payload_text);
  if (!payload || !payload->is_object()) return std::nullopt;
  IngestedEnvelope envelope;
  envelope.event_id = event_id->as_string();
  envelope.item_type = type->as_string();
  envelope.payload = std::move(*payload);
  envelope.body = body;
  return envelope;
}

CrashIngestDouble::CrashIngestDouble(ServiceDouble& service, std::string project_id, std::string public_key)
    : m_service(service), m_project_id(std::move(project_id)), m_public_key(std::move(public_key)) {
  m_service.route("POST", "/api/" + m_project_id + "/envelope/",
                  [this](const DoubleRequest& request) { return answer(request); });
}

std::string CrashIngestDouble::endpoint() const { return m_service.base_url() + "/api/" + m_project_id + "/envelope/"; }

void CrashIngestDouble::queue_answer(IngestAnswer answer) {
  const std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

std::vector<IngestedEnvelope> CrashIngestDouble::received() const {
  const std::lock_guard lock(m_mutex);
  return m_received;
}

std::size_t CrashIngestDouble::request_count() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

DoubleResponse CrashIngestDouble::answer(const DoubleRequest& request) {
  std::optional<IngestAnswer> scripted;
  {
    const std::lock_guard lock(m_mutex);
    // Counted before any check, so refused and scripted requests are included.
    ++m_requests;
    if (!m_answers.empty()) {
      scripted = std::move(m_answers.front());
      m_answers.pop_front();
    }
  }
  // Without record, the scripted answer skips every check, even the one for the key. hold wins
  // over location, and location over a plain status; the two extra headers are added only to the
  // plain answer.
  if (scripted && !scripted->record) {
    if (scripted->hold) return DoubleResponse::held();
    if (scripted->location) return DoubleResponse::redirect(*scripted->location, scripted->status);
    DoubleResponse response = detail(scripted->status, "scripted answer");
    if (scripted->rate_limits) response.headers.emplace_back("X-Sentry-Rate-Limits", *scripted->rate_limits);
    if (scripted->retry_after) response.headers.emplace_back("Retry-After", *scripted->retry_after);
    return response;
  }
  const auto key = auth_key(request.header("x-sentry-auth"));
  if (!key || *key != m_public_key) return detail(401, "missing authorization information");
  // A body of exactly 1,048,576 bytes still passes.
  if (request.body.size() > kMaxEnvelopeBytes) return detail(413, "envelope exceeded size limits");
  const auto content_type = request.header("content-type");
  // Only the part before a semicolon is compared, so a charset parameter does not matter; with no
  // semicolon the whole value is compared.
  if (!content_type || content_type->substr(0, content_type->find(';')) != "application/x-sentry-envelope") {
    return detail(415, "unsupported media type");
  }
  auto envelope = parse_envelope(request.body);
  if (!envelope) return detail(400, "invalid envelope");
  envelope->headers = request.headers;
  json::Object body;
  // The id is copied into the reply before the envelope is moved into m_received.
  body.push_back("id", json::Value(envelope->event_id));
  {
    const std::lock_guard lock(m_mutex);
    m_received.push_back(std::move(*envelope));
  }
  DoubleResponse response = DoubleResponse::json(200, json::Value(std::move(body)));
  // Reached only with record set and an accepted envelope. The body with the id stays, while the
  // status and headers come from the script; hold and location are not consulted. A request
  // refused above has used up its queued answer all the same.
  if (scripted) {
    response.status = scripted->status;
    if (scripted->rate_limits) response.headers.emplace_back("X-Sentry-Rate-Limits", *scripted->rate_limits);
    if (scripted->retry_after) response.headers.emplace_back("Retry-After", *scripted->retry_after);
  }
  return response;
}

}  // namespace qm::testing
