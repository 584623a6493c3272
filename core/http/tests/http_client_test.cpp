// Tests of the command's request limits and its waiting line against the
// service double: a request that would wait longer is cut at the deadline,
// or once a service that answers nothing has not begun its answer within
// the answer wait, and only a wait on the thread that asked for the line is
// announced.
#include "core/http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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
// command's waiting for that service; later requests to it are not sent.
// A withdrawal still goes out, with a short wait of its own, and once that
// one has had no answer either nothing more is sent.
TEST_F(CommandLimits, OnlyAServiceThatAnswersNothingIsGivenUpOn) {
  service->route("GET", "/held", [](const DoubleRequest&) { return DoubleResponse::held(); });
  service->route("GET", "/fast", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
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
    // The root was asked too, and kept waiting like the rest.
    EXPECT_EQ(service->count("HEAD", "/"), 1U);
    const std::size_t sent = service->count("GET", "/fast");
    auto client = ServiceHttpClient::create(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->send(ServiceRequest{.url = service->base_url() + "/fast"}).error(), ServiceHttpError::timed_out);
    EXPECT_TRUE(client->last_not_sent());
    std::thread other([&] { EXPECT_EQ(get("/fast").error(), ServiceHttpError::timed_out); });
    other.join();
    EXPECT_EQ(service->count("GET", "/fast"), sent);  // never sent
    // One withdrawal goes out, and is given its short wait, not the
    // client's 30 s; the next one is not sent.
    const std::size_t deletes = service->count("DELETE", "/grant");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->send(ServiceRequest{.method = "DELETE", .url = service->base_url() + "/grant"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(client->last_not_sent());
    EXPECT_TRUE(client->last_cut_after_sending());
    EXPECT_EQ(service->count("DELETE", "/grant"), deletes + 1);
    EXPECT_FALSE(client->send(ServiceRequest{.method = "DELETE", .url = service->base_url() + "/grant"}));
    EXPECT_TRUE(client->last_not_sent());
    EXPECT_EQ(service->count("DELETE", "/grant"), deletes + 1);
    service->set_hung(false);
    service->clear_log();
  }

  // Limits set afresh forget the cut; none leave each request to its client.
  set_command_request_limits({.answer_wait = wait});
  EXPECT_FALSE(command_deadline_cut());
  EXPECT_TRUE(get("/fast"));
  set_command_request_limits({});
  EXPECT_TRUE(get("/fast"));
}

// A service that is there is slow, not gone: while its root answers within
// the answer wait (a slow root too), every request keeps its own limit. But
// a request that waits out its whole limit with no byte of an answer shows
// that the root speaks for nothing behind it (a front whose API hangs): the
// command's later requests to it keep the answer wait, and the first one
// that wait cuts ends the waiting for that service.
TEST_F(CommandLimits, AServiceWhoseRootAnswersKeepsEachLimitUntilARequestWaitsOutItsOwn) {
  service->route("GET", "/held", [](const DoubleRequest&) { return DoubleResponse::held(); });
  service->route("GET", "/fast", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
  service->route("GET", "/slow", [](const DoubleRequest&) { return DoubleResponse::text(200, "late"); });
  const auto wait = std::chrono::milliseconds(1000);
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(1800);
  service->set_fault("GET", "/slow", slow);

  struct Case {
    const char* name;
    std::chrono::milliseconds root_delay;
  };
  // A root that answers only after most of the answer wait still counts.
  for (const Case c : {Case{"a root that answers at once", std::chrono::milliseconds(0)},
                       Case{"a slow root", std::chrono::milliseconds(600)}}) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    service->set_fault("GET", "/slow", slow);
    if (c.root_delay.count() > 0) service->set_fault("HEAD", "/", testing::Fault{.delay = c.root_delay});
    set_command_request_limits({.each = std::chrono::seconds(60), .answer_wait = wait});
    // Answers that each begin later than the answer wait all arrive.
    for (int i = 0; i < 2; ++i) {
      const auto answer = get("/slow");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "late");
    }
    EXPECT_FALSE(command_deadline_cut());
  }

  // The front answers its root, the request behind it nothing: it keeps its
  // own limit, which cuts it without ending the command's waiting.
  service->clear_faults();
  service->set_fault("GET", "/slow", slow);
  set_command_request_limits({.each = std::chrono::seconds(60), .answer_wait = wait});
  auto short_client = ServiceHttpClient::create(std::chrono::milliseconds(2500));
  ASSERT_TRUE(short_client);
  EXPECT_EQ(short_client->send(ServiceRequest{.url = service->base_url() + "/held"}).error(),
            ServiceHttpError::timed_out);
  EXPECT_FALSE(short_client->last_not_sent());
  EXPECT_TRUE(short_client->last_cut_after_sending());
  EXPECT_FALSE(command_deadline_cut());
  // From now on the root's answer counts for nothing: a late answer is cut
  // at the answer wait, and the service is not waited for again.
  const std::size_t probes = service->count("HEAD", "/");
  EXPECT_EQ(get("/slow").error(), ServiceHttpError::timed_out);
  EXPECT_EQ(service->count("HEAD", "/"), probes) << "no probe speaks for the API any more";
  ASSERT_TRUE(command_deadline_cut());
  EXPECT_EQ(*command_deadline_cut(), (DeadlineCut{service->base_url() + "/slow", wait}));
  const std::size_t sent = service->count("GET", "/fast");
  EXPECT_EQ(get("/fast").error(), ServiceHttpError::timed_out);
  EXPECT_EQ(service->count("GET", "/fast"), sent);  // never sent

  // An answer begun resets nothing of that within the command, but a
  // command of its own starts afresh.
  set_command_request_limits({.each = std::chrono::seconds(60), .answer_wait = wait});
  const auto answer = get("/slow");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "late");
}

// The waiting line at five seconds gives the limit that will end the wait:
// the answer wait while the service has answered nothing (and the answer
// wait holds only until it does), else the request's own limit; a wait that
// ends within a second of the line is not announced at all.
TEST_F(CommandLimits, TheStillWaitingLineGivesTheLimitThatEndsTheWait) {
  service->route("GET", "/held", [](const DoubleRequest&) { return DoubleResponse::held(); });
  struct Case {
    const char* name;
    bool hung;                               // the root answers nothing either
    std::chrono::milliseconds client_limit;  // the request's own limit
    std::optional<std::chrono::milliseconds> answer_wait;
    bool announced;
    std::chrono::seconds limit;  // as the line gives it, to the second
    bool until_answered;
  };
  const Case cases[] = {
      {"a silent service, by the answer wait", true, std::chrono::seconds(60), std::chrono::seconds(8), true,
       std::chrono::seconds(8), true},
      {"a service whose root answers, by its own limit", false, std::chrono::seconds(9), std::chrono::seconds(7), true,
       std::chrono::seconds(9), false},
      {"a limit that is over with the line", true, std::chrono::milliseconds(5500), std::nullopt, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->set_hung(c.hung);
    set_command_request_limits({.answer_wait = c.answer_wait});
    // What the line was given; the views in it end with the request.
    struct Seen {
      std::chrono::milliseconds limit;
      bool until_answered;
      std::string purpose;
    };
    std::vector<Seen> seen;
    static std::vector<Seen>* g_seen = nullptr;
    g_seen = &seen;
    set_slow_wait_hook([](const SlowWait& wait) {
      if (wait.still) g_seen->push_back(Seen{wait.limit, wait.until_answered, std::string(wait.purpose)});
    });
    auto client = ServiceHttpClient::create(c.client_limit);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->send(ServiceRequest{.url = service->base_url() + "/held"}));
    set_slow_wait_hook(nullptr);
    ASSERT_EQ(seen.size(), c.announced ? 1U : 0U);
    if (!c.announced) continue;
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(seen[0].limit), c.limit);
    EXPECT_EQ(seen[0].until_answered, c.until_answered);
    EXPECT_EQ(seen[0].purpose, "GET /held");
  }
  service->set_hung(false);
}

// A waiting line names a request by what it does: its own description,
// else the innermost description of the thread that makes it, else what the
// protocol calls it, else its method and path.
TEST_F(CommandLimits, AWaitingLineNamesARequestByWhatItDoes) {
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(1300);
  service->route("POST", "/api/thing", [](const DoubleRequest&) { return DoubleResponse::text(200, "ok"); });
  service->set_fault("POST", "/api/thing", slow);
  struct Case {
    const char* name;
    std::string description;
    std::vector<std::string> scopes;  // outermost first
    std::string purpose;
    std::string shown;
  };
  const Case cases[] = {
      {"the request's own", "the Codex credential", {"setting up the tools"}, "tools/call", "the Codex credential"},
      {"the innermost scope", "", {"setting up the tools", "creating \"notes\""}, "tools/call", "creating \"notes\""},
      {"the protocol's name", "", {}, "quillmesh_create_document", "quillmesh_create_document"},
      {"method and path", "", {}, "", "POST /api/thing"},
  };
  static std::string g_shown;
  set_slow_wait_hook([](const SlowWait& wait) {
    const std::lock_guard lock(g_mutex);
    g_shown = std::string(wait.purpose);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RequestDescription>> scopes;
    for (const std::string& words : c.scopes) scopes.push_back(std::make_unique<RequestDescription>(words));
    auto client = ServiceHttpClient::create(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->send(ServiceRequest{.method = "POST",
                                            .url = service->base_url() + "/api/thing?q=1",
                                            .body = std::string("{}"),
                                            .purpose = c.purpose,
                                            .description = c.description}));
    // Innermost first, as scopes end.
    while (!scopes.empty()) scopes.pop_back();
    const std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_shown, c.shown);
    g_shown.clear();
  }
  EXPECT_EQ(current_request_description(), "");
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
