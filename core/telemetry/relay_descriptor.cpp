// The telemetry relay descriptor.
#include "core/telemetry/relay_descriptor.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "core/base/net_address.hpp"

namespace qm {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool token_of_length(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), is_token_char);
}

std::optional<std::string_view> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : std::nullopt;
}

bool is_listen_port(const json::Value* v) {
  const auto n = v ? v->if_number() : std::nullopt;
  if (!n || n->text.empty() || n->text.size() > 5) return false;
  if (!std::all_of(n->text.begin(), n->text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long port = std::stol(std::string(n->text));
  return port >= 1 && port <= 65535;
}

bool is_expires_at_shape(std::string_view t) {
  return t.size() >= 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t.back() == 'Z';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

void write_sorted(const json::Value& value, std::string& out) {
  if (const json::Object* o = value.if_object()) {
    // The members in key order, listed on the stack for the usual small
    // object; objects built in key order are not sorted again.
    constexpr std::size_t kOnStack = 32;
    std::array<const json::Object::Member*, kOnStack> small{};
    std::vector<const json::Object::Member*> large;
    const std::span<const json::Object::Member*> members =
        o->size() <= kOnStack ? std::span(small.data(), o->size()) : (large.resize(o->size()), std::span(large));
    std::size_t at = 0;
    for (const auto& m : *o) members[at++] = &m;
    const auto by_key = [](const auto* a, const auto* b) { return a->first < b->first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) std::sort(members.begin(), members.end(), by_key);
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(members[i]->first, out);
      out.push_back(':');
      write_sorted(members[i]->second, out);
    }
    out.push_back('}');
    return;
  }
  if (const json::Array* a = value.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      write_sorted((*a)[i], out);
    }
    out.push_back(']');
    return;
  }
  json::write_compact(value, out);
}

}  // namespace

bool is_telemetry_client(std::string_view text) { return text == "claude" || text == "codex" || text == "grok"; }

bool is_relay_nonce(std::string_view text) { return token_of_length(text, 32, 128); }

bool is_uuid_text(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

bool is_device_identity_hash(std::string_view text) { return token_of_length(text, 16, 128); }

bool is_ingest_credential(std::string_view text) {
  if (!text.starts_with(kIngestCredentialPrefix)) return false;
  const std::string_view rest = text.substr(kIngestCredentialPrefix.size());
  return rest.size() >= 32 && std::all_of(rest.begin(), rest.end(), is_token_char);
}

bool validate_relay_clients(const json::Array& clients) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto name = clients[i].if_string();
    if (!name || !is_telemetry_client(*name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (clients[j].as_string() == *name) return false;
    }
  }
  return true;
}

bool is_acceptable_ingest_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (auto user = url_part(url.get(), CURLUPART_USER); user && !user->empty()) return false;
  if (url_part(url.get(), CURLUPART_PASSWORD)) return false;
  if (*scheme == "https") return true;
  return *scheme == "http" && is_loopback_host(*host);
}

bool validate_relay_descriptor(const json::Value& value) {
  const json::Object* o = value.if_object();
  if (!o) return false;
  auto exact = [&](std::string_view key, std::string_view expected) {
    const auto s = string_member(*o, key);
    return s && *s == expected;
  };
  auto form = [&](std::string_view key, bool (*check)(std::string_view)) {
    const auto s = string_member(*o, key);
    return s && check(*s);
  };
  if (!exact("owner", kRelayOwner)) return false;
  if (!exact("schemaVersion", kRelaySchemaVersion)) return false;
  if (!exact("listenHost", kRelayListenHost)) return false;
  if (!is_listen_port(o->find("listenPort"))) return false;
  if (!form("workspaceId", is_uuid_text)) return false;
  if (!form("deviceIdentityHash", is_device_identity_hash)) return false;
  if (!form("nonce", is_relay_nonce)) return false;
  if (!form("ingestCredential", is_ingest_credential)) return false;
  if (!form("expiresAt", is_expires_at_shape)) return false;
  if (!form("ingestUrl", is_acceptable_ingest_url)) return false;
  const json::Value* clients = o->find("clients");
  const json::Array* list = clients ? clients->if_array() : nullptr;
  if (!list || list->empty() || list->size() > 3) return false;
  return validate_relay_clients(*list);
}

std::string serialize_relay_json(const json::Value& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

}  // namespace qm
