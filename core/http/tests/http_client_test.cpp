// Tests of the command's request limits and its waiting line against the
// service double: a request that would wait longer is cut at the deadline,
// or once a service that answers nothing has not begun its answer within
// the answer wait, and only a wait on the thread that asked for the line is
// announced.
#include "core/http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/service_double/service_double.hpp"

namespace qm::service {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

std::mutex g_mutex;
std::vector<std::string> g_announced;

void remember(const SlowWait& wait) {
  const std::lock_guard lock(g_mutex);
  if (!wait.still) g_announced.emplace_back(wait.url);
}

std::vector<std::string> announced() {
  const std::lock_guard lock(g_mutex);
  return g_announced;
}

class CommandLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << (started ? "" : started.error());
    service = std::move(*started);
    const std::lock_guard lock(g_mutex);
    g_announced.clear();
  }
  void TearDown() override {
    set_command_request_limits({});
    set_slow_wait_hook(nullptr);
  }

  std::expected<ServiceResponse, ServiceHttpError> get(const std::string& path) {
    auto client = ServiceHttpClient::create(std::chrono::seconds(30));
    if (!client) return std::unexpected(ServiceHttpError::transport);
    ServiceRequest request;
    request.url = service->base_url() + path;
    return client->send(request);
  }

  std::unique_ptr<testing::ServiceDouble> service;
};

TEST_F(CommandLimits, TheDeadlineCutsAWaitAndRefusesLaterRequests) {
  service->route("GET", "/slow", [](const DoubleRequest&) { return DoubleResponse::held(); });
  service->route("GET", "/fast", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
  EXPECT_FALSE(command_deadline_cut());
  set_command_request_limits({.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500)});
  // Before the deadline a request is answered as usual.
  const auto fast = get("/fast?token=secret");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "ok");
  EXPECT_FALSE(command_deadline_cut());

  // The client's own limit is 30 s: the command's deadline ends the wait.
  EXPECT_EQ(get("/slow?token=secret").error(), ServiceHttpError::timed_out);
  ASSERT_TRUE(command_deadline_cut());
  EXPECT_EQ(command_deadline_cut()->url, service->base_url() + "/slow");
  const std::size_t sent = service->count("GET", "/fast");
  EXPECT_EQ(get("/fast").error(), ServiceHttpError::timed_out);
  EXPECT_EQ(service->count("GET", "/fast"), sent);  // never sent

  // A new deadline starts afresh.
  set_command_request_limits({.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  EXPECT_FALSE(command_deadline_cut());
  EXPECT_TRUE(get("/fast"));
  set_command_request_limits({});
  EXPECT_TRUE(get("/fast"));
}

// A service that accepts and never answers is waited for once: the first
// request whose answer has not begun within the answer wait, from a service
// that does not answer even a plain request for its root, ends the
// command's waiting for that service; later requests to it are not sent,
// but a rollback's DELETE. A service that is there is slow, not gone: its
// first request, and every later one, keeps its own limit, and a request its
// own limit cuts leaves the next one to be sent.
TEST_F(CommandLimits, OnlyAServiceThatAnswersNothingIsGivenUpOn) {
  service->route("GET", "/held", [](const DoubleRequest&) { return DoubleResponse::held(); });
  service->route("GET", "/fast", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
  service->route("GET", "/slow", [](const DoubleRequest&) { return DoubleResponse::text(200, "late"); });
  const auto wait = std::chrono::milliseconds(1000);

  struct Case {
    const char* name;
    CommandRequestLimits limits;
  };
  const Case cases[] = {
      {"answer wait alone", {.answer_wait = wait}},
      {"beside a long whole-command deadline",
       {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60), .answer_wait = wait}},
      {"beside a long limit per request", {.each = std::chrono::seconds(60), .answer_wait = wait}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_command_request_limits(c.limits);
    service->set_hung(true);
    EXPECT_EQ(get("/held?code=abc").error(), ServiceHttpError::timed_out);
    ASSERT_TRUE(command_deadline_cut());
    EXPECT_EQ(*command_deadline_cut(), (DeadlineCut{service->base_url() + "/held", wait}));
    const std::size_t sent = service->count("GET", "/fast");
    auto client = ServiceHttpClient::create(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->send(ServiceRequest{.url = service->base_url() + "/fast"}).error(), ServiceHttpError::timed_out);
    EXPECT_TRUE(client->last_not_sent());
    std::thread other([&] { EXPECT_EQ(get("/fast").error(), ServiceHttpError::timed_out); });
    other.join();
    EXPECT_EQ(service->count("GET", "/fast"), sent);  // never sent
    // The withdrawal goes out, and is waited for as long.
    const std::size_t deletes = service->count("DELETE", "/grant");
    EXPECT_FALSE(client->send(ServiceRequest{.method = "DELETE", .url = service->base_url() + "/grant"}));
    EXPECT_FALSE(client->last_not_sent());
    EXPECT_TRUE(client->last_cut_after_sending());
    EXPECT_EQ(service->count("DELETE", "/grant"), deletes + 1);
    service->set_hung(false);
  }

  // The first request of the command is slow, its service there: it keeps
  // its own limit, which cuts it without ending the command's waiting.
  set_command_request_limits({.each = std::chrono::seconds(60), .answer_wait = wait});
  auto short_client = ServiceHttpClient::create(std::chrono::milliseconds(2500));
  ASSERT_TRUE(short_client);
  EXPECT_EQ(short_client->send(ServiceRequest{.url = service->base_url() + "/held"}).error(),
            ServiceHttpError::timed_out);
  EXPECT_FALSE(short_client->last_not_sent());
  EXPECT_TRUE(short_client->last_cut_after_sending());
  // Answers that each begin later than the answer wait all arrive.
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(1800);
  service->set_fault("GET", "/slow", slow);
  for (int i = 0; i < 2; ++i) {
    const auto answer = get("/slow");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "late");
  }
  const auto next = get("/fast");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  // Limits set afresh forget the cut; none leave each request to its client.
  set_command_request_limits({.answer_wait = wait});
  EXPECT_FALSE(command_deadline_cut());
  EXPECT_TRUE(get("/fast"));
  set_command_request_limits({});
  EXPECT_TRUE(get("/fast"));
}

TEST_F(CommandLimits, OnlyAWaitOfASecondOnTheAskingThreadIsAnnounced) {
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(1600);
  service->route("GET", "/slow", [](const DoubleRequest&) { return DoubleResponse::text(200, "late"); });
  service->set_fault("GET", "/slow", slow);
  service->route("GET", "/fast", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
  set_slow_wait_hook(&remember);

  EXPECT_TRUE(get("/fast"));
  EXPECT_TRUE(announced().empty());
  // Another thread's request (a background check) at the same time says
  // nothing.
  std::thread other([&] { EXPECT_TRUE(get("/slow")); });
  const auto late = get("/slow?code=abc");
  other.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  // Shown without the query, which may carry anything.
  EXPECT_EQ(announced(), std::vector<std::string>{service->base_url() + "/slow"});

  set_slow_wait_hook(nullptr);
  EXPECT_TRUE(get("/slow"));
  EXPECT_EQ(announced().size(), 1U);
}

}  // namespace
}  // namespace qm::service
