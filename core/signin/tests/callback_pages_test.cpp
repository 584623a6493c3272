// Tests of the callback pages: the kind chosen for an error code, the texts
// and retry button of each kind, and the escaping of the inserted URLs.
#include "core/signin/callback_pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// An empty part is found at position 0 and so counts as contained. An expected text that is left
// blank in a table row would therefore pass unnoticed.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The kind is seen only through the page's "Reference: " line. The rows show that case,
// surrounding blanks and everything from a colon on are ignored, so "access_denied: the user said
// no" reads as "access_denied". Nothing stands before the colon in ":access_denied", which gives
// UNKNOWN. Reference names are not codes themselves: "slow_down" gives RATE_LIMITED, but
// "rate_limited" gives UNKNOWN.
TEST(CallbackPages, ErrorCodesSelectKinds) {
  struct Case {
    std::string_view code;
    std::string_view reference;
  };
  const Case cases[] = {
      {"access_denied", "ACCESS_DENIED"},
      {"Access_Denied", "ACCESS_DENIED"},
      {"  access_denied \t", "ACCESS_DENIED"},
      {"access_denied: the user said no", "ACCESS_DENIED"},
      {"invalid_request", "INVALID_REQUEST"},
      {"invalid_client", "INVALID_CLIENT"},
      {"slow_down", "RATE_LIMITED"},
      {"rate_limited", "UNKNOWN"},
      {"forbidden", "NO_WORKSPACE_ACCESS"},
      {"no_workspace_access", "UNKNOWN"},
      {"not_found", "EXPIRED"},
      {"invalid_grant", "EXPIRED"},
      {"expired", "UNKNOWN"},
      {"invalid_redirect_uri", "UNSUPPORTED"},
      {"unsupported_grant_type", "UNSUPPORTED"},
      {"invalid_client_metadata", "UNSUPPORTED"},
      {"unsupported_response_type", "UNSUPPORTED"},
      {"unsupported", "UNKNOWN"},
      {"", "UNKNOWN"},
      {"   ", "UNKNOWN"},
      {":access_denied", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    const std::string page = render_callback_page(c.code, "http://a/", "http://b/");
    // This is a substring match, so a new reference that merely lengthens an existing one would
    // also satisfy the rows of the shorter one.
    EXPECT_TRUE(contains(page, "Reference: " + std::string(c.reference))) << "code '" << c.code << "'";
  }
}

// One row stands for each of the eight references of the test above. Only the unknown and the
// unsupported application get no retry button.
TEST(CallbackPages, KindTextsAndRetryButton) {
  struct Case {
    std::string_view code;
    std::string_view eyebrow;
    std::string_view title;
    bool retry;
  };
  const Case cases[] = {
      {"access_denied", "Request declined", "Access was not granted", true},
      {"invalid_request", "Request incomplete", "This request could not be completed", true},
      {"invalid_client", "Application unknown", "This application is not recognized", false},
      {"slow_down", "Too many attempts", "Too many attempts", true},
      {"forbidden", "No workspace access", "You do not have access to that workspace", true},
      {"invalid_grant", "Request expired", "This request has expired", true},
      {"unsupported_grant_type", "Not supported", "This application is not supported", false},
      {"nonsense", "Authentication failed", "Something went wrong", true},
  };
  for (const Case& c : cases) {
    const std::string page = render_callback_page(c.code, "http://a/", "http://b/");
    EXPECT_TRUE(contains(page, "<p class=\"eyebrow\">" + std::string(c.eyebrow) + "</p>")) << c.code;
    EXPECT_TRUE(contains(page, "<h1 id=\"auth-title\">" + std::string(c.title) + "</h1>")) << c.code;
    // The whole attribute is searched for, not the bare name, so a mention of retry-button in
    // another form does not count as a button.
    EXPECT_EQ(contains(page, "id=\"retry-button\""), c.retry) << c.code;
    EXPECT_TRUE(contains(page, "<title>Quillmesh authentication failed</title>"));
    EXPECT_TRUE(contains(page, "No credentials were issued"));
    EXPECT_TRUE(contains(page, "<script>"));
    EXPECT_FALSE(contains(page, "{{")) << "an unfilled placeholder is left";
  }
  EXPECT_TRUE(contains(render_callback_page("access_denied", "x", "y"),
                       R"(<div class="actions"><button id="retry-button" type="button" )"
                       R"(class="button button-primary">Try again</button></div>)"));
}

TEST(CallbackPages, UrlsAreEscapedInsideTheScript) {
  const std::string retry = "http://127.0.0.1/authorize?a=1&b=</script><script>alert(1)</script>";
  const std::string cancel = "http://127.0.0.1:5/callback/t/cancel?\"x\"";
  const std::string page = render_callback_page("access_denied", retry, cancel);
  EXPECT_TRUE(contains(page, R"(const retryUrl = "http://127.0.0.1/authorize?a=1\u0026b=\u003c/script\u003e)"
                             R"(\u003cscript\u003ealert(1)\u003c/script\u003e";)"));
  EXPECT_TRUE(contains(page, R"(const cancelUrl = "http://127.0.0.1:5/callback/t/cancel?\"x\"";)"));
  // The only closing script tag is the page's own.
  const std::size_t first = page.find("</script>");
  // This has to stop the test: npos + 1 wraps to 0, and the next search would then start at the
  // beginning of the page.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(page.find("</script>", first + 1), std::string::npos);
  EXPECT_FALSE(contains(page, "&b="));

  // The result includes the surrounding quotes, so it can stand as a complete string literal.
  EXPECT_EQ(json_for_inline_script("a<b>&c\"\\"), R"("a\u003cb\u003e\u0026c\"\\")");
}

TEST(CallbackPages, SuccessPageHasNoScriptAndTheFonts) {
  const std::string page = render_success_page();
  EXPECT_FALSE(contains(page, "<script"));
  EXPECT_TRUE(contains(page, "<title>Quillmesh authentication complete</title>"));
  EXPECT_TRUE(contains(page, "Authentication complete"));
  EXPECT_TRUE(contains(page, "OAuth 2.1 · Model Context Protocol"));
  EXPECT_FALSE(contains(page, "{{"));
  EXPECT_TRUE(contains(page, callback_font_css()));

  const std::string& css = callback_font_css();
  const std::size_t newline = css.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // Exactly one newline also means that none follows the second rule.
  EXPECT_EQ(css.find('\n', newline + 1), std::string::npos) << "two rules, one line each";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(css.rfind("@font-face{font-family:\"Geist\";font-style:normal;font-weight:100 900;font-display:swap;"
                      "src:url(\"data:font/woff2;base64,d09GMg",
                      0),
            0U)
      << "the first rule carries a WOFF2 file (signature wOF2)";
  EXPECT_TRUE(contains(css.substr(newline + 1), "@font-face{font-family:\"Geist Mono\";"));
  EXPECT_TRUE(css.ends_with("\") format(\"woff2\")}"));
  // Equal addresses show that repeated calls hand out one string instead of building the large
  // text again.
  EXPECT_EQ(&callback_font_css(), &css);
}

}  // namespace
}  // namespace qm
