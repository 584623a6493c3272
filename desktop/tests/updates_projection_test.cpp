// The application update record: reading the command-line status document,
// the version relationship, the stored form and the notice ledger.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/updates/update_projection.hpp"
#include "desktop/updates/update_records.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates {
namespace {

const std::string kBuildA(40, 'a');
const std::string kBuildB(40, 'b');

// A status document as `quillmesh update status --json` prints it.
json::Object status_document() {
  return json::Object{
      {"schema", json::Value(1)},
      {"installation_owner", json::Value("linux-deb")},
      {"update_mechanism", json::Value("app-owned-updater")},
      {"update_action_kind", json::Value("apply-automatically")},
      {"freshness", json::Value("fresh")},
      {"installed_version", json::Value("1.2.0")},
      {"installed_build_sha", json::Value(kBuildA)},
      {"latest_version", json::Value("1.3.0")},
      {"latest_build_sha", json::Value(kBuildB)},
      {"update_available", json::Value(true)},
      {"automatic_apply_supported", json::Value(true)},
      {"application_updates_enabled", json::Value(true)},
      {"check_supported", json::Value(true)},
      {"automatic_apply_default", json::Value(true)},
      {"automatic_apply_setting_visible", json::Value(true)},
      {"application_updates_recorded", json::Value(true)},
      {"default_enabled_notice", json::Value(false)},
      {"checked_at", json::Value("2026-12-16T10:00:00Z")},
      {"health", json::Value("ok")},
  };
}

std::string text_of(const json::Object& object) { return json::write_compact(json::Value(object)); }

TEST(UpdateStatus, RefusesDocumentsWithTheFirstFailedCheck) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string message;
  };
  const auto with = [](std::function<void(json::Object&)> change) {
    return [change] {
      json::Object doc = status_document();
      change(doc);
      return text_of(doc);
    };
  };
  const auto fixed = [](std::string text) { return [text] { return text; }; };
  const std::vector<Case> cases = {
      {"empty output", fixed(""), "update status is not valid JSON"},
      {"two objects", [] { return text_of(status_document()) + "{}"; }, "update status is not valid JSON"},
      {"repeated key", [] { return "{\"schema\":1,\"schema\":1}"; }, "update status is not valid JSON"},
      {"top-level array", fixed("[1]"), "update status uses an unsupported schema"},
      {"schema 1.0", with([](json::Object& d) { d.set("schema", json::Value(json::Number{"1.0"})); }),
       "update status uses an unsupported schema"},
      {"schema 2", with([](json::Object& d) { d.set("schema", json::Value(2)); }),
       "update status uses an unsupported schema"},
      {"schema as text", with([](json::Object& d) { d.set("schema", json::Value("1")); }),
       "update status uses an unsupported schema"},
      {"capital owner", with([](json::Object& d) { d.set("installation_owner", json::Value("Standalone")); }),
       "update status names an unknown installation owner"},
      {"mechanism snap", with([](json::Object& d) { d.set("update_mechanism", json::Value("snap")); }),
       "update status names an unknown update mechanism"},
      {"unknown action", with([](json::Object& d) { d.set("update_action_kind", json::Value("reboot")); }),
       "update status names an unknown update action"},
      {"unknown freshness", with([](json::Object& d) { d.set("freshness", json::Value("old")); }),
       "update status names an unknown freshness"},
      {"quoted boolean", with([](json::Object& d) { d.set("update_available", json::Value("true")); }),
       "update status is missing update_available"},
      {"freshness and health missing", with([](json::Object& d) {
         d.erase("freshness");
         d.erase("health");
       }),
       "update status is missing freshness"},
      {"installed version a number", with([](json::Object& d) { d.set("installed_version", json::Value(12)); }),
       "update status is missing installed_version"},
      {"health missing", with([](json::Object& d) { d.erase("health"); }), "update status is missing health"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_update_status(c.text(), "1.2.0", kBuildA);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.message) << c.name;
  }
}

TEST(UpdateStatus, ReadsOptionalKeysWithTheirDefaultsAndRedaction) {
  json::Object doc = status_document();
  doc.set("update_action_kind", json::Value("repair"));
  doc.set("installation_owner", json::Value("unknown"));
  doc.set("unmanaged_launchers", json::Value(json::Array{json::Value("/usr/bin/old?token=secret1234567890abcdef"),
                                                         json::Value(3), json::Value(), json::Value("/opt/b")}));
  doc.set("automatic_apply_unsupported_reason", json::Value());
  doc.set("diagnostic", json::Value(7));
  doc.set("provenance", json::Value("deb"));
  doc.set("ignored_key", json::Value("x"));
  auto parsed = parse_update_status(text_of(doc), "1.2.0", kBuildA);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->unmanaged_launchers.size(), 2u);
  EXPECT_EQ(parsed->unmanaged_launchers[1], "/opt/b");
  EXPECT_EQ(parsed->automatic_apply_unsupported_reason, std::nullopt);
  EXPECT_EQ(parsed->diagnostic, "");
  EXPECT_EQ(parsed->provenance, "deb");
  EXPECT_EQ(parsed->update_action_kind, "repair");
  EXPECT_FALSE(parsed->checking);

  doc.set("automatic_apply_unsupported_reason", json::Value(""));
  doc.set("unmanaged_launchers", json::Value("/usr/bin/one"));
  parsed = parse_update_status(text_of(doc), "1.2.0", kBuildA);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->automatic_apply_unsupported_reason, std::optional<std::string>(""));
  EXPECT_TRUE(parsed->unmanaged_launchers.empty());
}

TEST(UpdateStatus, DerivesTheRelationshipAndWhatFollowsFromIt) {
  struct Case {
    const char* name;
    std::string running, running_build, installed, installed_build, latest, latest_build, freshness, mechanism;
    bool document_available;
    std::string relationship;
    bool available;
    bool restart;
    std::string action;
  };
  const std::string a = kBuildA;
  const std::string b = kBuildB;
  const std::vector<Case> cases = {
      {"installed newer than running", "0.5.92", a, "0.5.93", b, "0.5.93", b, "fresh", "app-owned-updater", false,
       "restart-required", false, true, "restart"},
      {"all the same release", "1.2", a, "1.2", a, "1.2", a, "fresh", "app-owned-updater", false, "up-to-date", false,
       false, "apply-automatically"},
      {"installed build unknown", "1.2", a, "1.2", "", "1.2", a, "fresh", "app-owned-updater", false, "unavailable",
       false, false, "apply-automatically"},
      {"numeric order of versions", "1.2", a, "1.2", a, "1.10", b, "fresh", "app-owned-updater", false,
       "update-available", true, false, "apply-automatically"},
      {"stale ignores the document", "1.2", a, "1.2", a, "1.3", b, "stale", "app-owned-updater", true, "unavailable",
       false, false, "apply-automatically"},
      {"apt trusts the document when stale", "1.2", a, "1.2", a, "1.2", a, "stale", "apt", true, "update-available",
       true, false, "apply-automatically"},
      {"unparsable installed version", "0.5.92", a, "nightly", a, "0.5.92", a, "fresh", "apt", true,
       "installation-inconsistent", false, false, "apply-automatically"},
      {"dnf restart is not overridden", "1.1", a, "1.2", a, "1.2", a, "fresh", "dnf", true, "restart-required", false,
       true, "restart"},
      {"same version other running build", "1.2", b, "1.2", a, "1.2", a, "fresh", "app-owned-updater", false,
       "restart-required", false, true, "restart"},
      {"running newer than installed", "1.3", a, "1.2", a, "1.2", a, "fresh", "app-owned-updater", false,
       "installation-inconsistent", false, false, "apply-automatically"},
  };
  for (const auto& c : cases) {
    json::Object doc = status_document();
    doc.set("installed_version", json::Value(c.installed));
    doc.set("installed_build_sha", json::Value(c.installed_build));
    doc.set("latest_version", json::Value(c.latest));
    doc.set("latest_build_sha", json::Value(c.latest_build));
    doc.set("freshness", json::Value(c.freshness));
    doc.set("update_mechanism", json::Value(c.mechanism));
    doc.set("update_available", json::Value(c.document_available));
    const auto p = parse_update_status(text_of(doc), c.running, c.running_build);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error();
    EXPECT_EQ(p->version_relationship, c.relationship) << c.name;
    EXPECT_EQ(p->update_available, c.available) << c.name;
    EXPECT_EQ(p->restart_required, c.restart) << c.name;
    EXPECT_EQ(p->update_action_kind, c.action) << c.name;
    EXPECT_EQ(p->running_version, c.running) << c.name;
  }
}

TEST(UpdateStatus, AutomaticUpdatesNeedAutomaticApplySupport) {
  json::Object doc = status_document();
  doc.set("automatic_apply_supported", json::Value(false));
  const auto p = parse_update_status(text_of(doc), "1.2.0", kBuildA);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->application_updates_enabled);
}

TEST(UpdateProjection, WritesTheInitialRecordAndReadsItBack) {
  const ApplicationUpdateProjection initial = initial_application_update_projection();
  const std::string text = serialize_application_update_projection(initial);
  EXPECT_EQ(text.find("\n"), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 38u);
  EXPECT_EQ(doc["automatic_apply_unsupported_reason"], "the installation owner has not been verified");
  EXPECT_TRUE(doc["deferred_since"].is_null());
  EXPECT_EQ(doc["checking"], true);
  EXPECT_EQ(doc.begin().key(), "schema");

  ApplicationUpdateProjection full = initial;
  full.deferred_since = 1'700'000'000;
  full.unmanaged_launchers = {"/a \"quoted\"", "/b"};
  full.automatic_apply_unsupported_reason = std::nullopt;
  full.diagnostic = "line\nbreak";
  auto back = parse_application_update_projection(serialize_application_update_projection(full));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);

  auto empty = parse_application_update_projection("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, initial);
  auto extra = parse_application_update_projection(R"({"health":"ok","later_key":[1]})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->health, "ok");
}

TEST(UpdateProjection, RefusesBadStoredRecords) {
  struct Case {
    const char* text;
    const char* needle;
  };
  const std::vector<Case> cases = {
      {R"({"update_mechanism":"snap"})", "unknown variant `snap`"},
      {R"({"health":"a","health":"b"})", "duplicate field `health`"},
      {R"({"checking":"yes"})", "expected a boolean"},
      {R"({"deferred_since":-1})", "expected u64"},
      {R"({"unmanaged_launchers":[1]})", "expected a string"},
      {R"([])", "struct ApplicationUpdateProjection"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_application_update_projection(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().find(c.needle), std::string::npos) << c.text << ": " << parsed.error();
  }
}

TEST(UpdateProjection, NoticeTexts) {
  ApplicationUpdateProjection p;
  p.update_action_kind = "apt-upgrade";
  EXPECT_EQ(update_notice_text(UpdateNoticeKind::update_available, p).body,
            "Open Updates to review the APT upgrade command.");
  p.update_action_kind = "restart";
  EXPECT_EQ(update_notice_text(UpdateNoticeKind::update_available, p).body, "Open Updates to review and apply it.");
  EXPECT_EQ(update_notice_text(static_cast<UpdateNoticeKind>(9), p).title, "Quillmesh update available");
  // The automatic-updates notice names where the switch is, in the user's words.
  const std::string automatic = update_notice_text(UpdateNoticeKind::automatic_on, p).body;
  EXPECT_NE(automatic.find("Settings \u203A Advanced \u203A Updates"), std::string::npos) << automatic;
  EXPECT_EQ(automatic.find("app-owned"), std::string::npos) << automatic;
  EXPECT_EQ(update_notice_text(UpdateNoticeKind::needs_attention, p).title, "Quillmesh update needs attention");
}

using UpdateRecords = qm::testing::SandboxTest;

TEST_F(UpdateRecords, StateFileKeepsTheStateWithoutItsPathsAndFallsBackWhenDamaged) {
  const auto path = application_update_state_path(sandbox.state_dir());
  ASSERT_TRUE(path.has_value());
  ApplicationUpdateProjection p;
  p.health = "ok";
  p.checked_at = "2026-12-16T10:00:00Z";
  p.path = "/opt/Quillmesh";
  p.executable = "/opt/Quillmesh/quillmesh-tray";
  p.unmanaged_launchers = {"/usr/bin/quillmesh-old"};
  write_application_update_state(path, p);

  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto doc = qm::testing::read_with_independent_parser("json", *path);
  EXPECT_EQ(doc["path"], "");
  EXPECT_EQ(doc["executable"], "");
  EXPECT_TRUE(doc["unmanaged_launchers"].empty());
  EXPECT_EQ(doc["health"], "ok");
  EXPECT_EQ(sandbox.read("state/application-updates/state.json").find('\n'), std::string::npos);

  const ApplicationUpdateProjection loaded = load_application_update_state(path);
  EXPECT_EQ(loaded.checked_at, p.checked_at);
  EXPECT_EQ(loaded.path, "");

  for (const char* damaged : {R"({"schema":2,"health":"ok"})", R"({"health":"ok"} x)", "not json"}) {
    sandbox.write("state/application-updates/state.json", damaged);
    EXPECT_EQ(load_application_update_state(path), initial_application_update_projection()) << damaged;
  }
  EXPECT_EQ(load_application_update_state(std::nullopt), initial_application_update_projection());
}

TEST_F(UpdateRecords, LedgerKeysAndTheirLimit) {
  ApplicationUpdateProjection p;
  p.installation_owner = "linux-deb";
  p.installed_version = "1.2.0";
  p.installed_build_sha = kBuildA;
  p.latest_version = "1.3.0";
  p.latest_build_sha = "";
  EXPECT_EQ(notice_key(UpdateNoticeKind::update_available, p), "candidate:linux-deb:1.3.0:" + kBuildA);
  EXPECT_EQ(notice_key(UpdateNoticeKind::waiting, p), notice_key(UpdateNoticeKind::update_available, p));
  EXPECT_EQ(notice_key(UpdateNoticeKind::needs_attention, p).substr(0, 13), "apply-failed:");

  ApplicationUpdateNoticeLedger ledger;
  for (int i = 0; i < 129; ++i) EXPECT_TRUE(record_notice_key(ledger, "k" + std::to_string(i)));
  EXPECT_FALSE(record_notice_key(ledger, "k128"));
  ASSERT_EQ(ledger.delivered.size(), 128u);
  EXPECT_EQ(ledger.delivered.front(), "k1");
  EXPECT_EQ(ledger.delivered.back(), "k128");

  const auto path = application_update_notice_ledger_path(sandbox.state_dir());
  write_notice_ledger(path, ledger);
  const auto doc = qm::testing::read_with_independent_parser("json", *path);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["delivered"].size(), 128u);
  EXPECT_EQ(load_notice_ledger(path).delivered, ledger.delivered);

  struct Case {
    const char* text;
    std::size_t keys;
  };
  for (const Case& c : {Case{R"({"delivered":["a"],"other":1})", 1}, Case{R"({"delivered":["a"],"delivered":[]})", 0},
                        Case{"{}", 0}, Case{R"({"delivered":["a",2]})", 0}, Case{R"({"delivered":[]} [])", 0}}) {
    sandbox.write("state/application-update-notices.json", c.text);
    EXPECT_EQ(load_notice_ledger(path).delivered.size(), c.keys) << c.text;
  }
}

}  // namespace
}  // namespace qm::tray::updates
