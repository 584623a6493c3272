// Tests of the skill registry listing: its first line, the entry lookup and
// the error detail of unsuccessful answers.
#include "core/skills/registry_listing.hpp"

#include <gtest/gtest.h>

namespace qm::skills {
namespace {

// One line ending, LF or CRLF, may follow the exact text, and the end of the body will do as well.
// At most one carriage return is dropped: "qm-skills 1\r\r\n" still holds one after that and is
// refused, just like a trailing space.
TEST(RegistryListing, FirstLineMustBeExact) {
  struct Case {
    std::string_view body;
    bool accepted;
  };
  const Case cases[] = {
      {"qm-skills 1\n", true},    {"qm-skills 1\r\nskill\ta\n", true},
      {"qm-skills 1", true},      {"qm-skills 1 \n", false},
      {"qm-skills 2\n", false},   {"", false},
      {"\nqm-skills 1\n", false}, {"qm-skills 1\r\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_skill_listing(c.body), c.accepted) << c.body;
}

TEST(RegistryListing, FindsTheFirstEntryOfTheSlug) {
  const std::string listing =
      "qm-skills 1\r\n"
      "skills\tdeploy\t9\n"
      "skill\n"
      "skill\tdeploy-tools\t3\n"
      "skill\tdeploy\r\n"
      "skill\tdeploy\t2.0\th2\n"
      "skill\treview\t1.0\t-\tinstalled\t\tReview\n";
  // Three lines are passed over first: "skills" is another first field, the bare "skill" has no
  // slug, and "deploy-tools" is longer than the slug asked for.
  const auto deploy = find_listing_entry(listing, "deploy");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(*deploy, (std::vector<std::string>{"skill", "deploy"}));  // the two-field line, first wins
  // This entry ends at index 1, so a state column past its end reads as empty.
  EXPECT_EQ(entry_client_state(*deploy, "claude"), "");

  const auto review = find_listing_entry(listing, "review");
  ASSERT_TRUE(review);
  // Indexes 0 to 6, with the empty field counted. Claude's state is at 4 and Codex's at 5;
  // OpenClaw's would be at 16, past the end.
  EXPECT_EQ(review->size(), 7U);
  EXPECT_EQ(entry_client_state(*review, "claude"), "installed");
  EXPECT_EQ(entry_client_state(*review, "codex"), "");  // adjacent tabs: an empty field
  EXPECT_EQ(entry_client_state(*review, "openclaw"), "");
  EXPECT_EQ(entry_client_state(*review, "nobody"), "");

  EXPECT_FALSE(find_listing_entry(listing, "deplo"));  // a prefix does not match
  EXPECT_FALSE(find_listing_entry(listing, "qm-skills"));
  EXPECT_FALSE(find_listing_entry(listing, "Deploy"));  // byte comparison
}

TEST(RegistryListing, StateColumnsOfEveryClient) {
  std::vector<std::string> entry;
  // Each cell names its own index, so a client reading the wrong column shows which one it took.
  for (int i = 0; i < 18; ++i) entry.push_back("c" + std::to_string(i));
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"claude", "c4"}, {"codex", "c5"}, {"opencode", "c10"}, {"grok", "c12"}, {"hermes", "c14"}, {"openclaw", "c16"}};
  for (const auto& [client, value] : expected) EXPECT_EQ(entry_client_state(entry, client), value) << client;
}

TEST(RegistryListing, ErrorDetail) {
  struct Case {
    std::string_view body;
    std::string_view detail;
  };
  // The prefix is "error: " with its space and in lower case; other bodies give the fallback. A
  // bare prefix gives an empty detail, not the fallback.
  const Case cases[] = {
      {"error: registry is down\nmore\n", "registry is down"},
      {"error:broken", "error:broken"},
      {"<html><body>500</body></html>", "HTTP 500"},
      {"", "HTTP 500"},
      {"Error: capital", "HTTP 500"},
      {"error: \r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_error_detail(c.body, "HTTP 500"), c.detail) << c.body;

  // A secret in the server's line is redacted before it is shown.
  const std::string detail = registry_error_detail("error: bad token qma_abcdefghijklmnopqrstuvwxyz0123456789", "x");
  EXPECT_EQ(detail.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << detail;
  EXPECT_TRUE(detail.starts_with("bad token ")) << detail;
}

}  // namespace
}  // namespace qm::skills
