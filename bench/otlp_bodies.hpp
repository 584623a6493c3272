// The OTLP/HTTP JSON bodies of the relay benchmarks: log records as the
// stock OpenTelemetry logs exporter serialises them.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace qm::bench {

// One OTLP log record as the stock JSON logs exporter serialises it.
inline std::string log_record(int i, std::size_t body_size) {
  return fmt::format(
      R"({{"timeUnixNano":"1797350901707000000","observedTimeUnixNano":"1797350901707000000","severityNumber":9,)"
      R"("severityText":"INFO","body":{{"stringValue":"{}"}},"attributes":[{{"key":"event.name","value":)"
      R"({{"stringValue":"api_request"}}}},{{"key":"session.id","value":{{"stringValue":"sess-1"}}}},)"
      R"({{"key":"request.id","value":{{"stringValue":"req-{}"}}}},{{"key":"model","value":)"
      R"({{"stringValue":"claude-sonnet-4"}}}},{{"key":"input_tokens","value":{{"stringValue":"1200"}}}},)"
      R"({{"key":"output_tokens","value":{{"stringValue":"345"}}}}],"droppedAttributesCount":0,)"
      R"("flags":1,"traceId":"","spanId":""}})",
      std::string(body_size, 'x'), i);
}

inline std::string logs_body(int records, std::size_t body_size) {
  std::string list;
  for (int i = 0; i < records; ++i) {
    if (i > 0) list += ',';
    list += log_record(i, body_size);
  }
  return fmt::format(
      R"({{"resourceLogs":[{{"resource":{{"attributes":[{{"key":"service.name","value":{{"stringValue":"claude-code"}}}},)"
      R"({{"key":"service.version","value":{{"stringValue":"2.1.0"}}}}],"droppedAttributesCount":0}},)"
      R"("scopeLogs":[{{"scope":{{"name":"com.anthropic.claude_code.events","version":"2.1.0"}},"logRecords":[{}]}}]}}]}})",
      list);
}

// As large as a body may be: `records` records, their bodies grown to just
// under 261,000 bytes in all.
inline std::string largest_logs_body(int records) {
  std::size_t record_body = 2100;
  while (logs_body(records, record_body).size() > 261000) record_body -= 10;
  return logs_body(records, record_body);
}

}  // namespace qm::bench
