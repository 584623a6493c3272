// The message resource's layout and the formatter, checked against the
// results that @fluent/bundle (the reference implementation) gives for every
// message and count; fluent_oracle.mjs produced data/fluent_oracle_results.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/presentation/messages.hpp"

namespace qm::tray {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The window's messages and the tray's are one resource: the front end's
// file is the compiled-in text byte for byte.
TEST(MessageResource, IsTheFrontEndsFileByteForByte) {
  std::ifstream file(QM_TRAY_TEST_DATA "/../../frontend/src/messages/en-US.ftl", std::ios::binary);
  ASSERT_TRUE(file.good());
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), message_resource());
}

TEST(MessageResource, FollowsTheLayoutRules) {
  const std::string_view text = message_resource();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('#'), std::string_view::npos) << "no comments";
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos) << "one empty line between messages";
  // Every message: one line, or the five-line select block (nine plus the
  // nested one for mixed-attention-review), then one empty line.
  const auto lines = lines_of(text);
  std::size_t messages = 0;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& head = lines[i];
    ++messages;
    if (head.find(" = ") != std::string::npos) {
      i += 1;
    } else {
      ASSERT_TRUE(head.ends_with(" =")) << head;
      const bool nested = head == "mixed-attention-review =";
      const std::size_t height = nested ? 11 : 5;
      ASSERT_LE(i + height, lines.size());
      EXPECT_TRUE(lines[i + 1] == "    { $count ->" || (nested && lines[i + 1] == "    { $items ->")) << head;
      if (!nested) {
        EXPECT_TRUE(lines[i + 2].starts_with("        [one] ")) << head;
        EXPECT_TRUE(lines[i + 3].starts_with("       *[other] ")) << head;
      }
      EXPECT_EQ(lines[i + height - 1], "    }") << head;
      i += height;
    }
    if (i < lines.size()) {
      EXPECT_EQ(lines[i], "") << "after message " << messages;
      ++i;
    }
  }
  EXPECT_EQ(messages, 34u);
  EXPECT_NE(text.find("        [one] { $items } needs-you item and { $threads ->\n"
                      "            [one] { $threads } room update\n"
                      "           *[other] { $threads } room updates\n"
                      "        } \xE2\x80\x94 open Quillmesh to review.\n"),
            std::string_view::npos);
}

std::string read_golden() {
  std::ifstream in(std::string(QM_TRAY_TEST_DATA) + "/fluent_oracle_results.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(MessageResource, FormatsEveryCaseAsTheReferenceBundle) {
  auto golden = json::parse(read_golden());
  ASSERT_TRUE(golden.has_value());
  auto bundle = MessageBundle::parse(message_resource());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();

  std::vector<std::string> golden_ids;
  for (const auto& id : golden->find("ids")->as_array()) golden_ids.push_back(std::string(id.as_string()));
  EXPECT_EQ(bundle->ids(), golden_ids);

  std::size_t checked = 0;
  for (const auto& item : golden->find("results")->as_array()) {
    const std::string id(item.find("id")->as_string());
    MessageArgs args;
    for (const auto& [name, value] : item.find("args")->as_object()) {
      if (value.is_string()) {
        args.emplace(name, std::string(value.as_string()));
      } else {
        args.emplace(name, static_cast<std::int64_t>(*value.to_u64()));
      }
    }
    const json::Value& text = *item.find("text");
    const auto formatted = localize_message(id, args);
    SCOPED_TRACE(id + " " + json::write_compact(*item.find("args")));
    if (text.is_null()) {
      EXPECT_FALSE(formatted.has_value()) << *formatted;
    } else {
      ASSERT_TRUE(formatted.has_value());
      EXPECT_EQ(*formatted, text.as_string());
    }
    ++checked;
  }
  EXPECT_GT(checked, 34u * 3);
}

TEST(MessageLookup, EdgeCases) {
  struct Case {
    std::string id;
    MessageArgs args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"blocking-item-count", {{"count", 1}}, "one item"},
      {"new-thread-activity", {{"count", 1}}, "New room activity"},
      {"mixed-attention-review",
       {{"items", 2}, {"threads", 1}},
       "2 needs-you items and 1 room update \xE2\x80\x94 open Quillmesh to review."},
      {"workspace-needs-you", {{"count", 2}}, std::nullopt},
      {"workspace-needs-you", {{"count", 2}, {"workspace", "A & B"}}, "A & B \xC2\xB7 2 items need you"},
      {"no-such-message", {{"count", 1}}, std::nullopt},
      {"needs-you", {{"count", 3}}, "3 items need you"},
      {"skills-installed-tab-count", {{"count", 1}}, "Installed \xC2\xB7 1"},
      {"stale-attention-items", {{"count", 1}, {"reason", "timeout"}}, "1 item \xE2\x80\x94 feed stale (timeout)"},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_message(c.id, c.args), c.expected) << c.id;
}

TEST(MessageLookup, NeedsYouUsesTheResourceAndItsFallback) {
  EXPECT_EQ(format_needs_you(0), "0 items need you");
  EXPECT_EQ(format_needs_you(1), "1 item needs you");
  EXPECT_EQ(format_needs_you(2), "2 items need you");
}

TEST(MessageBundleParse, RejectsFaultyResources) {
  const std::vector<std::string> faulty{
      "a = one\n\na = two\n",
      "a =\n    { $count ->\n        [one] x\n        [other] y\n    }\n",
      "a = { $count\n",
      "a = { b }\n",
      "= value\n",
  };
  for (const auto& text : faulty) EXPECT_FALSE(MessageBundle::parse(text).has_value()) << text;
  auto fine = MessageBundle::parse("a = x { \"lit\" } { 7 }\nb =\n    continued\n    lines\n");
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(fine->format("a", {}), "x lit 7");
  EXPECT_EQ(fine->format("b", {}), "continued\nlines");
}

TEST(MessageLookupThreads, ConcurrentFirstLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = format_needs_you(i); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i == 1 ? "1 item needs you" : std::to_string(i) + " items need you");
  }
}

}  // namespace
}  // namespace qm::tray

namespace qm::tray {
namespace {

// Writes the resource to QM_TRAY_WRITE_MESSAGE_RESOURCE for fluent_oracle.sh.
TEST(MessageResource, WritesItselfForTheOracle) {
  const char* path = std::getenv("QM_TRAY_WRITE_MESSAGE_RESOURCE");
  if (path == nullptr) GTEST_SKIP() << "only for fluent_oracle.sh";
  std::ofstream(path, std::ios::binary) << message_resource();
}

}  // namespace
}  // namespace qm::tray
