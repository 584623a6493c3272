// The telemetry relay descriptor.
#include "core/telemetry/relay_descriptor.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// Whether the JSON writer copies `text` between its quotes as it is:
// printable ASCII other than '"' and '\\'. Eight bytes are looked at a
// time: a byte is not plain when it is below 0x20, from 0x80 up, or one of
// the two that are escaped.
bool plain_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The high bit of each byte of `w` that is below `n` (exactly, for n <= 0x80),
  // or that has its own high bit set.
  const auto special = [](std::uint64_t w) {
    const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - n * kOnes) & ~x; };
    return (below(w, 0x20) | below(w ^ ('"' * kOnes), 1) | below(w ^ ('\\' * kOnes), 1) | w) & kHighs;
  };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    if (special(w) != 0) return false;
  }
  if (n == 0) return true;
  // The last bytes, with spaces in the rest of the word.
  std::uint64_t w = 0x20 * kOnes;
  std::memcpy(&w, p, n);
  return special(w) == 0;
}

// The canonical text as it is written: into a buffer grown by doubling and
// cut to its length at the end, so that a character costs a store.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::size_t room) { m_out.resize(std::max<std::size_t>(room, 64)); }

  void put(char c) {
    make_room(1);
    m_out[m_at++] = c;
  }
  void put(std::string_view text) {
    make_room(text.size());
    std::memcpy(m_out.data() + m_at, text.data(), text.size());
    m_at += text.size();
  }
  // A string literal: printable ASCII other than '"' and '\\' as it is,
  // anything else through the JSON writer's escaping.
  void put_text(std::string_view text) {
    if (!plain_text(text)) {
      std::string escaped;
      json::write_string(text, escaped);
      return put(escaped);
    }
    make_room(text.size() + 2);
    m_out[m_at] = '"';
    std::memcpy(m_out.data() + m_at + 1, text.data(), text.size());
    m_out[m_at + 1 + text.size()] = '"';
    m_at += text.size() + 2;
  }
  [[nodiscard]] std::size_t size() const { return m_at; }
  std::string finish() && {
    m_out.resize(m_at);
    return std::move(m_out);
  }

 private:
  void make_room(std::size_t n) {
    if (m_at + n > m_out.size()) m_out.resize(std::max(m_out.size() * 2, m_at + n));
  }

  std::string m_out;
  std::size_t m_at = 0;
};

struct ObjectMember {
  std::string_view key;
  const json::Value* value;
  std::size_t position;  // in the object
};

bool by_key(const ObjectMember& a, const ObjectMember& b) { return a.key < b.key; }

constexpr std::size_t kOnStack = 32;

// The key order of one object shape: its keys in the object's own order,
// the position of each member in key order, and the text that goes before
// each member's value in key order (a comma but for the first, the quoted
// key and a colon). While an object of the shape is being written, the
// shape is in use and stays as it is.
struct KeyOrder {
  std::vector<std::string> keys;
  std::array<std::size_t, kOnStack> order{};
  std::string heads;
  std::array<std::size_t, kOnStack + 1> head_at{};
  bool in_use = false;

  [[nodiscard]] bool matches(std::span<const ObjectMember> members) const {
    return keys.size() == members.size() &&
           std::equal(keys.begin(), keys.end(), members.begin(),
                      [](const std::string& key, const ObjectMember& m) { return key == m.key; });
  }
  [[nodiscard]] std::string_view head(std::size_t i) const {
    return std::string_view(heads).substr(head_at[i], head_at[i + 1] - head_at[i]);
  }
};

// The key order of `members` (at most `kOnStack`, not in key order), or
// null when every kept order is in use. The orders of the last few object
// shapes written on this thread are kept: a payload's events share one
// shape, and finding its order again costs less than sorting and quoting
// its keys.
KeyOrder* key_order(std::span<const ObjectMember> members) {
  thread_local std::array<KeyOrder, 4> known;
  thread_local std::size_t next = 0;
  for (KeyOrder& shape : known) {
    if (!shape.in_use && shape.matches(members)) return &shape;
  }
  KeyOrder* free = nullptr;
  for (std::size_t tried = 0; tried < known.size() && !free; ++tried) {
    KeyOrder& candidate = known[next++ % known.size()];
    if (!candidate.in_use) free = &candidate;
  }
  if (!free) return nullptr;
  std::array<ObjectMember, kOnStack> sorted;
  std::copy(members.begin(), members.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(members.size()), by_key);
  KeyOrder& shape = *free;
  shape.keys.assign(members.size(), std::string());
  CanonicalWriter heads(64);
  for (std::size_t i = 0; i < members.size(); ++i) {
    shape.keys[sorted[i].position] = std::string(sorted[i].key);
    shape.order[i] = sorted[i].position;
    shape.head_at[i] = heads.size();
    if (i > 0) heads.put(',');
    heads.put_text(sorted[i].key);
    heads.put(':');
  }
  shape.head_at[members.size()] = heads.size();
  shape.heads = std::move(heads).finish();
  return &shape;
}

void write_sorted(const json::Value& value, CanonicalWriter& out) {
  switch (value.type()) {
    case json::Type::null:
      return out.put("null");
    case json::Type::boolean:
      return out.put(value.as_bool() ? "true" : "false");
    case json::Type::number:
      return out.put(value.as_number().text);
    case json::Type::string:
      return out.put_text(value.as_string());
    case json::Type::array: {
      const json::Array& a = value.as_array();
      out.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.put(',');
        write_sorted(a[i], out);
      }
      return out.put(']');
    }
    case json::Type::object:
      break;
  }
  // The members in key order, listed on the stack for the usual small
  // object; objects built in key order are not sorted again.
  const json::Object& o = value.as_object();
  std::array<ObjectMember, kOnStack> small;  // filled up to the object's size below
  std::vector<ObjectMember> large;
  const std::span<ObjectMember> members =
      o.size() <= kOnStack ? std::span(small.data(), o.size()) : (large.resize(o.size()), std::span(large));
  std::size_t at = 0;
  for (const auto& [k, v] : o) {
    members[at] = {k.view(), &v, at};
    ++at;
  }
  out.put('{');
  const bool in_order = std::is_sorted(members.begin(), members.end(), by_key);
  if (!in_order && members.size() <= kOnStack) {
    if (KeyOrder* shape = key_order(members)) {
      // Held while the members' values, which may hold objects, are written.
      struct Hold {
        KeyOrder& shape;
        explicit Hold(KeyOrder& s) : shape(s) { shape.in_use = true; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { shape.in_use = false; }
      } hold(*shape);
      for (std::size_t i = 0; i < members.size(); ++i) {
        out.put(shape->head(i));
        write_sorted(*members[shape->order[i]].value, out);
      }
      return out.put('}');
    }
  }
  if (!in_order) std::sort(members.begin(), members.end(), by_key);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.put(',');
    out.put_text(members[i].key);
    out.put(':');
    write_sorted(*members[i].value, out);
  }
  out.put('}');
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
  // A thread writes texts of about one size again and again (a relay
  // connection its payloads): room for the last one spares the copies of growing.
  constexpr std::size_t kMostReserved = std::size_t{1} << 20;
  thread_local std::size_t last_size = 0;
  CanonicalWriter out(std::min(last_size, kMostReserved));
  write_sorted(value, out);
  std::string text = std::move(out).finish();
  last_size = text.size();
  return text;
}

}  // namespace qm
