// The revisioned settings families over loopback HTTP (libcurl) through the
// administration serve loop, on a real settings store: the frame's order of
// refusals, the revision rule, the measured client texts at their limits,
// the announcement reset and each family's stored values.
#include "admin/settings/settings_families.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "open_nap_tls/certificate_status.h"
#include "open_nap_tls/self_signed.h"
#include "settings_fixture.h"

namespace brellix::admin {
namespace {

using SettingsFamilies = SettingsRoutesTest;

constexpr std::string_view kLoginNotice = "/api/v1/admin/settings/login-notice";
constexpr std::string_view kAnnouncement = "/api/v1/admin/settings/announcement";
constexpr std::string_view kMotd = "/api/v1/admin/settings/motd";
constexpr std::string_view kConsent = "/api/v1/admin/settings/consent";
constexpr std::string_view kLevelNames = "/api/v1/admin/settings/level-names";
constexpr std::string_view kLocal2Global = "/api/v1/admin/settings/local2global";
constexpr std::string_view kLeechHistory = "/api/v1/admin/settings/leech-history";

std::string notice_body(std::string_view sender, std::string_view body, bool enabled = true) {
  return nlohmann::json{{"enabled", enabled}, {"sender", sender}, {"body", body}}.dump();
}

TEST_F(SettingsFamilies, EachFamilyAnswersItsSavedValuesUnderTheNextRevision) {
  struct Case {
    std::string_view path;
    std::string body;
    std::string members;  // the answer after "revision"
  };
  const Case cases[] = {
      {kLevelNames, R"({"roleDisplayNames":["Guest","Member","Admin","Moderator","Elite"," "]})",
       R"("roleDisplayNames":["Guest","Member","Admin","Moderator","Elite"," "])"},
      {kAnnouncement, R"([true,65535,4294967295,"Herald","hi"])",
       R"("enabled":true,"intervalDays":65535,"maxDeliveries":4294967295,"sender":"Herald","body":"hi",)"
       R"("sentPayload":{"size":9,"limit":8192})"},
      {kConsent,
       R"({"enabled":true,"body":"Type {phrase}","acceptPhrase":"yes","chatBlock":false,"transferBlock":true,)"
       R"("mistypeBanEnabled":false,"mistypeBanAttempts":0,"mistypeBanHours":0,"retentionDays":3})",
       R"("enabled":true,"body":"Type {phrase}","acceptPhrase":"yes","chatBlock":false,"transferBlock":true,)"
       R"("mistypeBanEnabled":false,"mistypeBanAttempts":0,"mistypeBanHours":0,"retentionDays":3,)"
       R"("sentPayload":{"size":19,"limit":8192})"},
      {kLocal2Global, R"({"moderatorOnly":true,"externalAddress":"203.0.113.9"})",
       R"("moderatorOnly":true,"externalAddress":"203.0.113.9")"},
      {kLocal2Global, R"({"moderatorOnly":false})", R"("moderatorOnly":false,"externalAddress":null)"},
      {kLeechHistory, R"({"enabled":true})", R"("enabled":true)"},
      {kMotd, R"({"body":";hidden\r\nab\n\u3042\n"})",
       R"("body":";hidden\r\nab\n\u3042\n","sentPayload":{"size":3,"limit":8192})"},
      {kMotd, R"({"body":";only comments"})", R"("body":";only comments")"},
      {kLoginNotice, notice_body("LoginIMBot", "a\nb"),
       R"("enabled":true,"sender":"LoginIMBot","body":"a\nb",)"
       R"("sentPayload":{"size":15,"limit":8192})"},
      {kLoginNotice, notice_body("LoginIMBot", "", true), R"("enabled":true,"sender":"LoginIMBot","body":"")"},
  };
  for (const auto& c : cases) {
    const auto before = revision();
    auto answer = put(c.path, c.body, std::to_string(before));
    const std::string expected = "{\"revision\":" + std::to_string(before + 1) + "," + c.members + "}";
    // The JSON writer escapes U+3042 differently from the request; compare
    // parsed.
    EXPECT_EQ(answer.status, 200) << c.path << " " << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false), nlohmann::json::parse(expected)) << c.path;
    auto read = get(c.path);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, answer.body) << c.path;
    EXPECT_EQ(control_->published_revision(), before + 1) << c.path;
  }
  const auto saved = stored();
  EXPECT_EQ(saved.role_display_names[5], " ");
  EXPECT_TRUE(saved.leech_history_persistence);
  EXPECT_EQ(saved.announcement_sender, "Herald");
  EXPECT_EQ(saved.consent.accept_phrase, "yes");
  EXPECT_FALSE(saved.local2global_external_address.has_value());
}

TEST_F(SettingsFamilies, RefusalsComeInTheFrameOrder) {
  const std::string good = notice_body("LoginIMBot", "hi");
  const std::string rev = current();

  principal_->store(false);
  EXPECT_EQ(put(kLoginNotice, good, rev).status, 401);
  EXPECT_EQ(get(kLoginNotice).status, 401);
  principal_->store(true);

  // The body is judged before the revision.
  auto bad_body = put(kLoginNotice, R"({"enabled":true})", std::nullopt);
  EXPECT_EQ(bad_body.status, 422);
  EXPECT_EQ(bad_body.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(put(kLoginNotice, "{", std::nullopt).status, 400);

  // (Blanks around the value are the HTTP parser's to strip, so they are not
  // sent here.)
  for (const std::string if_match : {"W/\"1\"", "-1", "1, 2", "1 2", "18446744073709551616", "x"}) {
    auto answer = put(kLoginNotice, good, if_match);
    EXPECT_EQ(answer.status, 428) << if_match;
    EXPECT_EQ(answer.body, R"({"error":"if_match_required"})");
  }
  EXPECT_EQ(put(kLoginNotice, good, std::nullopt).status, 428);

  // The setter's refusal (a sender with a space), then the payload limit.
  EXPECT_EQ(put(kLoginNotice, notice_body("Login Bot", "hi"), rev).body,
            R"({"error":"invalid_login_notice_settings"})");
  auto too_large = put(kLoginNotice, notice_body("LoginIMBot", std::string(8182, 'x')), rev);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, R"({"error":"payload_too_large","limit":8192,"size":8193})");
  EXPECT_EQ(revision(), std::stoull(rev));

  // Stale, then a revision with no successor.
  EXPECT_EQ(put(kLoginNotice, good, std::to_string(std::stoull(rev) + 1)).body, R"({"error":"revision_conflict"})");
  auto overflow = put(kLoginNotice, good, "18446744073709551615");
  EXPECT_EQ(overflow.status, 503);
  EXPECT_EQ(overflow.body, R"({"error":"login_notice_settings_unavailable"})");

  // Quoted and "+" forms read as the revision.
  EXPECT_EQ(put(kLoginNotice, good, "\"" + rev + "\"").status, 200);
  EXPECT_EQ(put(kLoginNotice, good, "+" + current()).status, 200);

  // A snapshot that cannot be loaded.
  exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  EXPECT_EQ(get(kMotd).body, R"({"error":"motd_settings_unavailable"})");
  auto unavailable = put(kLevelNames, R"({"roleDisplayNames":["a","b","c","d","e","f"]})", rev);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"level_names_unavailable"})");
}

TEST_F(SettingsFamilies, MeasuredTextsPassAtTheLimitAndFailOneByteOver) {
  struct Case {
    std::string_view path;
    std::string body;
    long status;
    std::uint64_t size;
  };
  // "LoginIMBot " is 11 bytes, "Announcement " 13; each line end counts two.
  const Case cases[] = {
      {kLoginNotice, notice_body("LoginIMBot", std::string(8181, 'x')), 200, 8192},
      {kLoginNotice, notice_body("LoginIMBot", std::string(8179, 'x') + "\r"), 200, 8192},
      {kLoginNotice, notice_body("LoginIMBot", std::string(8180, 'x') + "\n"), 400, 8193},
      {kAnnouncement,
       nlohmann::json{{"enabled", true},
                      {"intervalDays", 1},
                      {"maxDeliveries", 1},
                      {"sender", "Announcement"},
                      {"body", std::string(8179, 'x')}}
           .dump(),
       200, 8192},
      {kAnnouncement,
       nlohmann::json{{"enabled", true},
                      {"intervalDays", 1},
                      {"maxDeliveries", 1},
                      {"sender", "Announcement"},
                      {"body", std::string(8180, 'x')}}
           .dump(),
       400, 8193},
      {kMotd, nlohmann::json{{"body", "short\r\n" + std::string(8192, 'x') + "\n;" + std::string(9000, 'x')}}.dump(),
       200, 8192},
      {kMotd, nlohmann::json{{"body", std::string(8193, 'x')}}.dump(), 400, 8193},
  };
  for (const auto& c : cases) {
    auto answer = put(c.path, c.body, current());
    ASSERT_EQ(answer.status, c.status) << c.path << " " << answer.body.substr(0, 200);
    auto document = nlohmann::json::parse(answer.body);
    if (c.status == 200) {
      EXPECT_EQ(document["sentPayload"]["size"], c.size) << c.path;
    } else {
      EXPECT_EQ(document["size"], c.size) << c.path;
    }
  }
  // Off, the text is neither measured nor refused.
  auto off = put(kLoginNotice, notice_body("LoginIMBot", std::string(100'000, 'x'), false), current());
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(off.body).contains("sentPayload"));
}

TEST(MotdPayloadMeasure, LinesAreMeasuredAsSent) {
  struct Case {
    std::string_view motd;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {";a\n;bb\n", std::nullopt},
      {"\n", 0},
      {"abc\r\nde", 3},
      {"ab\r", 3},                      // a CR not before LF stays in the line
      {"\xe3\x81\x82\xe3\x81\x82", 6},  // UTF-8 6, CP932 4
      {"\xf0\x9f\x98\x80", 4},          // no CP932 form
      {";long comment\nx", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(measure_motd_payload_bytes(c.motd), c.size) << c.motd;
}

TEST_F(SettingsFamilies, AChangedAnnouncementBodyRestartsDelivery) {
  auto announce = [&](std::string_view sender, std::string_view body, bool enabled) {
    return put(kAnnouncement,
               nlohmann::json{
                   {"enabled", enabled}, {"intervalDays", 6}, {"maxDeliveries", 1}, {"sender", sender}, {"body", body}}
                   .dump(),
               current());
  };
  ASSERT_EQ(announce("Announcement", "first", true).status, 200);
  const auto first_revision = stored().announcement_revision;
  exec(
      "INSERT INTO announcement_delivery (subject_key, sent_count, "
      "last_sent_at) VALUES (x'01', 1, 5)");

  ASSERT_EQ(announce("Herald", "first", true).status, 200);
  EXPECT_EQ(number("SELECT count(*) FROM announcement_delivery"), 1);
  EXPECT_EQ(stored().announcement_revision, first_revision);

  ASSERT_EQ(announce("Herald", "first!", false).status, 200);
  EXPECT_EQ(number("SELECT count(*) FROM announcement_delivery"), 0);
  EXPECT_EQ(stored().announcement_revision, first_revision + 1);

  struct Refused {
    std::string body;
    long status;
  };
  const Refused refused[] = {
      {R"({"enabled":false,"intervalDays":0,"maxDeliveries":1,"sender":"A","body":""})", 422},
      {R"({"enabled":false,"intervalDays":1,"maxDeliveries":0,"sender":"A","body":""})", 422},
      {R"({"enabled":false,"intervalDays":65536,"maxDeliveries":1,"sender":"A","body":""})", 422},
      {R"({"enabled":false,"intervalDays":1,"maxDeliveries":-1,"sender":"A","body":""})", 422},
  };
  for (const auto& r : refused) {
    auto answer = put(kAnnouncement, r.body, current());
    EXPECT_EQ(answer.status, r.status) << r.body;
  }
  EXPECT_EQ(put(kAnnouncement, refused[0].body, current()).body, R"({"error":"invalid_announcement_settings"})");
}

TEST_F(SettingsFamilies, DocumentRulesOfTheFamilies) {
  struct Case {
    std::string_view path;
    std::string body;
    long status;
    std::string_view error;  // the JSON error code, or empty for a body-reader refusal
  };
  const Case cases[] = {
      {kLevelNames, R"({"roleDisplayNames":["a","b","c","d","e"]})", 422, ""},
      // A seventh name is input after the array's end: a syntax refusal.
      {kLevelNames, R"({"roleDisplayNames":["a","b","c","d","e","f","g"]})", 400, ""},
      {kLevelNames, R"({"roleDisplayNames":["Admin","ADMIN","c","d","e","f"]})", 422, "invalid_level_names"},
      {kLevelNames, R"({"roleDisplayNames":["a\tb","b","c","d","e","f"]})", 422, "invalid_level_names"},
      {kLevelNames, R"({"roleDisplayNames":["a\u0085","b","c","d","e","f"]})", 422, "invalid_level_names"},
      {kLocal2Global, R"({"moderatorOnly":true,"externalAddress":"1.2.3"})", 422, ""},
      {kLocal2Global, R"({"moderatorOnly":true,"externalAddress":"01.2.3.4"})", 422, ""},
      {kLocal2Global, R"({"moderatorOnly":true,"externalAddress":null,"extra":1})", 422, ""},
      {kConsent,
       R"({"enabled":true,"body":"  ","acceptPhrase":"yes","chatBlock":true,"transferBlock":true,)"
       R"("mistypeBanEnabled":false,"mistypeBanAttempts":1,"mistypeBanHours":1,"retentionDays":1})",
       422, "invalid_consent_settings"},
      {kLeechHistory, R"({"enabled":1})", 422, ""},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    auto answer = put(c.path, c.body, std::to_string(before));
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.error.empty()) {
      EXPECT_TRUE(answer.body.starts_with(c.status == 400 ? "Failed to parse the request body as JSON"
                                                          : "Failed to deserialize the JSON body"))
          << answer.body;
    } else {
      EXPECT_EQ(answer.body, R"({"error":")" + std::string(c.error) + "\"}") << c.body;
    }
  }
  EXPECT_EQ(revision(), before);
  // Swapping two names is accepted.
  EXPECT_EQ(put(kLevelNames, R"([["Leech","User","Admin","Moderator","Elite","Console"]])", current()).status, 200);
}

TEST_F(SettingsFamilies, OfTwoPutsWithOneRevisionOneIsSaved) {
  for (int round = 0; round < 10; ++round) {
    const std::string rev = current();
    std::atomic<int> saved = 0;
    std::atomic<int> conflicts = 0;
    auto send = [&](std::string_view path, std::string body) {
      auto answer = put(path, body, rev);
      if (answer.status == 200) ++saved;
      if (answer.status == 412) ++conflicts;
    };
    std::thread a(send, kMotd, R"({"body":"a"})");
    std::thread b(send, kLeechHistory, R"({"enabled":true})");
    a.join();
    b.join();
    EXPECT_EQ(saved.load(), 1);
    EXPECT_EQ(conflicts.load(), 1);
    EXPECT_EQ(revision(), std::stoull(rev) + 1);
  }
}

TEST_F(SettingsFamilies, TheCertificateViewFollowsTheSwitch) {
  constexpr std::string_view kTls = "/api/v1/admin/settings/zozi-diz-tls";
  constexpr std::string_view kView = "/api/v1/admin/settings/zozi-diz-tls/certificate";
  // No TLS state handed over yet.
  EXPECT_EQ(get(kView).body, R"({"state":"not_ready","certificate":null})");

  ::testing::internal::CaptureStderr();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto certificate = open_nap_tls::load_or_create_self_signed_certificate(database_, now);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(certificate);
  auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(
      *certificate, std::make_shared<open_nap_tls::AdminCertificateState>());
  auto enabled = std::make_shared<std::atomic<bool>>(stored().open_nap_tls_enabled);
  **control_->open_nap_tls_link.lock() = [enabled](bool on) { enabled->store(on); };
  open_nap_tls::ClientTlsState tls{enabled, resolver};
  **control_->client_tls_link.lock() = [tls](std::int64_t at) {
    return open_nap_tls::client_tls_certificate_status(tls, at);
  };

  ASSERT_EQ(put(kTls, R"({"enabled":true})", current()).status, 200);
  auto ready = nlohmann::json::parse(get(kView).body);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["certificate"]["kind"], "self_signed");
  EXPECT_EQ(ready["certificate"]["fingerprint"], certificate->fingerprint);
  EXPECT_EQ(ready["certificate"]["notAfter"], open_nap_tls::format_utc_timestamp(certificate->not_after));

  auto off = put(kTls, R"({"enabled":false})", current());
  EXPECT_EQ(off.body, "{\"revision\":" + current() + R"(,"enabled":false})");
  EXPECT_EQ(get(kView).body, R"({"state":"disabled","certificate":null})");

  // The view loads no settings: it answers while they cannot be loaded.
  exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  EXPECT_EQ(get(kView).status, 200);
  principal_->store(false);
  EXPECT_EQ(get(kView).status, 401);
}

std::string names(std::string_view server, std::string_view display) {
  return nlohmann::json{{"serverName", server}, {"displayName", display}}.dump();
}

TEST_F(SettingsFamilies, ServerNameIsTrimmedAndCheckedWhenNotLinked) {
  auto saved = put(kServerName, names("  nap.example  ", "  two  words "), current());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"revision\":" + current() + R"(,"serverName":"nap.example","displayName":"two__words"})");
  EXPECT_EQ(get(kServerName).body, saved.body);
  EXPECT_EQ(put(kServerName, names("nap.example", "   "), current()).status, 200);
  EXPECT_EQ(stored().display_name, "");

  std::string japanese;
  for (int i = 0; i < 253; ++i) japanese += "\xe3\x81\x82";
  struct Case {
    std::string server;
    std::string display;
    long status;
  };
  const Case cases[] = {
      {"", "d", 422},
      {"   ", "d", 422},
      {"na\"p", "d", 422},
      {"na\tp", "d", 422},
      {"\xf0\x9f\x98\x80", "d", 422},
      {std::string(70'000, 'n'), "d", 422},
      {"nap", std::string(253, 'd'), 200},
      {"nap", std::string(254, 'd'), 422},
      {"nap", japanese, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(put(kServerName, names(c.server, c.display), current()).status, c.status)
        << c.server.substr(0, 20) << "/" << c.display.size();
  }
}

TEST_F(SettingsFamilies, ServerNameFollowsTheLinkedHosts) {
  link_hosts({"one.example", "two.example"});
  const auto before = revision();

  // Outside the hosts: 409 before the revision is looked at.
  for (const std::string name : {"three.example", "two.example.", ""}) {
    auto refused = put(kServerName, names(name, ""), std::nullopt);
    EXPECT_EQ(refused.status, 409) << name;
    EXPECT_EQ(refused.body,
              R"({"error":"server_name_linked_to_pellar","fqdn":"one.example","hosts":["one.example","two.example"]})");
  }
  EXPECT_EQ(put(kServerName, names("two.example", ""), std::nullopt).status, 428);
  EXPECT_EQ(revision(), before);

  // The primary in capitals: saved as sent, no primary change.
  ASSERT_EQ(put(kServerName, names("ONE.example", ""), current()).status, 200);
  EXPECT_EQ(stored().server_fqdn, "ONE.example");
  EXPECT_EQ(stored_primary(), "one.example");

  // Another host: saved, then made primary as the link stores it, and the
  // 409 now names it.
  ASSERT_EQ(put(kServerName, names(" Two.Example ", ""), current()).status, 200);
  EXPECT_EQ(stored_primary(), "two.example");
  EXPECT_EQ(put(kServerName, names("three.example", ""), std::nullopt).body,
            R"({"error":"server_name_linked_to_pellar","fqdn":"two.example","hosts":["one.example","two.example"]})");

  // The primary update fails (the link's stored state refuses the write):
  // the name stays saved, the answer is 503.
  exec("CREATE TRIGGER refuse_link_write BEFORE UPDATE ON app_settings WHEN old.section = 'pellar' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ::testing::internal::CaptureStderr();
  auto failed = put(kServerName, names("one.example", ""), current());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"error":"server_name_settings_unavailable"})");
  EXPECT_NE(lines.find("BRELLIX_PELLAR_PRIMARY_UNSAVED error=Storage"), std::string::npos) << lines;
  EXPECT_EQ(stored().server_fqdn, "one.example");
  EXPECT_EQ(stored_primary(), "two.example");

  // An unreadable link: 503, nothing saved.
  exec("DROP TRIGGER refuse_link_write");
  exec("UPDATE app_settings SET json_value = 'not a document' WHERE section = 'pellar'");
  const auto after = revision();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(put(kServerName, names("one.example", ""), current()).status, 503);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_PELLAR_LINK_UNREADABLE"), std::string::npos);
  EXPECT_EQ(revision(), after);
}

}  // namespace
}  // namespace brellix::admin
