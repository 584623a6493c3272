/*
 * Checks the rules that reduce a server URL to its origin, together with the smaller validators
 * for host names, ports, slugs and room ids. check_server_origin reports which rule failed, while
 * parse_server_origin gives just the origin or nothing, and the refusal table runs both on each
 * URL. The cases are independent of each other and share no state.
 */
#include "core/state/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qm::OriginError;

// The origin is the input without its path, otherwise unchanged: upper case in the host and the
// leading zero in :0443 are kept. The path may be absent, "/" or "/mcp". Plain http passes only
// for loopback hosts, which include all of 127.x.x.x, localhost in any case and both spellings of
// ::1.
TEST(ParseServerOrigin, AcceptsMcpUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://mesh.example.com/mcp", "https://mesh.example.com"},
      {"https://Mesh.Example.COM", "https://Mesh.Example.COM"},
      {"https://mesh.example.com/", "https://mesh.example.com"},
      {"https://mesh.example.com:0443/mcp", "https://mesh.example.com:0443"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"http://127.44.0.9/mcp", "http://127.44.0.9"},
      {"http://localhost:3000/mcp", "http://localhost:3000"},
      {"http://LocalHost/mcp", "http://LocalHost"},
      {"http://[::1]:8080/mcp", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[0:0:0:0:0:0:0:1]"},
      {"https://[::1]:8443/mcp", "https://[::1]:8443"},
      {"https://10.0.0.5:8443", "https://10.0.0.5:8443"},
  };
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(qm::parse_server_origin(url), std::optional<std::string>(origin)) << url;
  }
}

TEST(ParseServerOrigin, RefusesWithTheRuleThatFailed) {
  const std::vector<std::pair<std::string, OriginError>> cases = {
      {"", OriginError::empty},
      {"https://user:pw@mesh.example.com/mcp", OriginError::secret},
      {"https://mesh.example.com/mcp#frag", OriginError::secret},
      {"https://mesh.example.com/mcp?token=qm_abc", OriginError::secret},
      {"https://mesh.example.com /mcp", OriginError::control_or_space},
      {"https://mesh.example.com/mcp\t", OriginError::control_or_space},
      {"https://mesh\u00a0example.com", OriginError::control_or_space},
      {"https://mesh.example.com\u3000", OriginError::control_or_space},
      {"https://mesh.example.com\x7f", OriginError::control_or_space},
      {"https://mesh.example.com\xff", OriginError::control_or_space},
      {"HTTPS://mesh.example.com", OriginError::scheme},
      {"ftp://mesh.example.com", OriginError::scheme},
      {"mesh.example.com/mcp", OriginError::scheme},
      {"https://user@mesh.example.com", OriginError::authority},
      {"https://mesh.example.com:0", OriginError::authority},
      {"https://mesh.example.com:65536", OriginError::authority},
      {"https://mesh.example.com:", OriginError::authority},
      {"https://-mesh.example.com", OriginError::authority},
      {"https://mesh-.example.com", OriginError::authority},
      {"https://mesh..example.com", OriginError::authority},
      {"https://mesh%2eexample.com", OriginError::authority},
      {"https://[::1", OriginError::authority},
      {"https://[1:::2]", OriginError::authority},
      {"https://[::1]x", OriginError::authority},
      {"https:///mcp", OriginError::authority},
      {"https://mesh.example.com/mcp/", OriginError::path},
      {"https://mesh.example.com/api", OriginError::path},
      {"https://mesh.example.com/mcp?x=1", OriginError::path},
      {"http://mesh.example.com/mcp", OriginError::plain_http_remote},
      {"http://192.168.1.5:8787", OriginError::plain_http_remote},
      {"http://128.0.0.1", OriginError::plain_http_remote},
      {"http://127.0.0.01", OriginError::plain_http_remote},
      {"http://127.0.0.1.example.com", OriginError::plain_http_remote},
      {"http://localhost.example.com", OriginError::plain_http_remote},
      {"http://[::2]", OriginError::plain_http_remote},
  };
  for (const auto& [url, error] : cases) {
    const auto result = qm::check_server_origin(url);
    // The error may be read only from a failed result, so an accepted URL ends the test here.
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), error) << url;
    EXPECT_FALSE(qm::parse_server_origin(url)) << url;
  }
  // The message has to name loopback, the one case in which plain http is allowed.
  EXPECT_NE(qm::origin_error_text(OriginError::plain_http_remote).find("loopback"), std::string::npos);
}

TEST(AuthorityParts, Limits) {
  EXPECT_TRUE(qm::is_valid_host_name(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(qm::is_valid_host_name(std::string(64, 'a')));
  const std::string label(63, 'a');
  // Three labels of 63 with their dots take 192 bytes, so a last label of 61 reaches 253. A last
  // label of 62 is a legal length by itself, so only the limit on the total can refuse it.
  EXPECT_TRUE(qm::is_valid_host_name(label + "." + label + "." + label + "." + std::string(61, 'b')));   // 253 bytes
  EXPECT_FALSE(qm::is_valid_host_name(label + "." + label + "." + label + "." + std::string(62, 'b')));  // 254 bytes
  EXPECT_FALSE(qm::is_valid_host_name("a_b"));
  // Leading zeros are allowed, but the text may have at most five digits: 00080 passes and 000080
  // does not, though both mean 80.
  EXPECT_TRUE(qm::is_valid_port("00080"));
  EXPECT_TRUE(qm::is_valid_port("65535"));
  EXPECT_FALSE(qm::is_valid_port("000080"));
  EXPECT_FALSE(qm::is_valid_port("+80"));
  // An embedded IPv4 tail is part of the accepted syntax; a zone suffix such as %eth0 is not.
  EXPECT_TRUE(qm::is_valid_ipv6_literal("::ffff:127.0.0.1"));
  EXPECT_FALSE(qm::is_valid_ipv6_literal("12345"));
  EXPECT_FALSE(qm::is_valid_ipv6_literal("fe80::1%eth0"));
  EXPECT_FALSE(qm::is_valid_authority(std::string(256, 'a')));
}

// A slug starts with a lowercase letter or digit and has at most 64 characters. Unlike a host
// label, it may end with a hyphen.
TEST(Slug, Rule) {
  for (const std::string& slug : std::vector<std::string>{"a", "a-b", "0-team", "team-", std::string(64, 'x')}) {
    EXPECT_TRUE(qm::is_valid_slug(slug)) << slug;
  }
  for (const std::string& slug : std::vector<std::string>{"", "-a", "A", "a_b", "a.b", "é", std::string(65, 'x')}) {
    EXPECT_FALSE(qm::is_valid_slug(slug)) << slug;
  }
}

// The id is put into the query without escaping, so characters that would change its meaning, such
// as & and =, must be refused. A single dot is fine but two in a row are not, and the longest id
// is 160 characters.
TEST(RoomViewQuery, AcceptsPlainIdsOnly) {
  EXPECT_EQ(qm::room_view_query("room-1.a:b@c_d~e"), std::optional<std::string>("?view=rooms&id=room-1.a:b@c_d~e"));
  EXPECT_EQ(qm::room_view_query(std::string(160, 'r')), "?view=rooms&id=" + std::string(160, 'r'));
  for (const std::string& id : std::vector<std::string>{"", "a..b", "a/b", "a&b=c", "a b", std::string(161, 'r')}) {
    EXPECT_FALSE(qm::room_view_query(id)) << id;
  }
}

}  // namespace
