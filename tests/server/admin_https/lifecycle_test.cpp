// The administration certificate lifecycle against the fake service:
// switching with its cooldown and busy answers, request runs, state runs,
// downloads with each validation failure, installs into both listeners'
// stores, the status and the schedule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <thread>

#include "admin_https/check_task.h"
#include "admin_https/exchange.h"
#include "admin_https/lifecycle.h"
#include "admin_https/store.h"
#include "observability/operation_log.h"
#include "open_nap_tls/certificate_status.h"
#include "open_nap_tls/self_signed.h"
#include "runtime/shutdown.h"
#include "runtime/task_set.h"
#include "server/pellar_link/link_fixture.h"
#include "support/time_text.h"
#include "testkit/wait.h"
#include "testkit/manual_clock.h"

namespace brellix::admin_https {
namespace {

// The key the store presents to a handshake that names no host.
features::AdminCertifiedKeyHandle presented(features::AdminCertificateStore& store, std::int64_t now) {
  std::shared_lock lock(store.mutex);
  if (!store.content || !store.content->resolver) return nullptr;
  return features::resolve_admin_certificate(*store.content->resolver, std::nullopt, now);
}

using brellix::testing::FakePellarService;
using brellix::testing::FakeReply;
using Result = AdminCertificateResult;

// What a scheduled tick did: nothing (none) or a result; an error fails.
std::optional<Result> tick(AdminHttps& https, std::int64_t now) {
  auto ran = run_scheduled_check(https, now);
  EXPECT_TRUE(ran);
  return ran.value_or(std::nullopt);
}

FakeReply reply(std::uint16_t status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return FakeReply{status, std::move(body), std::move(headers), {}, false};
}

std::string certificate_path(std::string_view host) { return "/api/v1/hosts/" + std::string(host) + "/certificate"; }

class AdminHttpsTest : public pellar_link::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    store_ = std::make_shared<features::AdminCertificateStore>();
    client_ = std::make_shared<open_nap_tls::AdminCertificateState>();
    build();
  }

  // The lifecycle over the fixture's stores, as a start builds it; its
  // checks record their operation events through `recorder` when given one.
  void build(observability::OperationRecorder recorder = nullptr) {
    AdminAccessLink access;
    access.exposure = [this] { return exposure_; };
    access.replace_https_host_names = [this](std::vector<std::string> names) { host_names_ = std::move(names); };
    access.https_usability_changed = [this] { ++usability_calls_; };
    https_ = new_admin_https(*database_, link_, store_, client_, access, now_, std::move(recorder));
  }

  // The service's host list: each host with the given `certificate` member
  // text, or without that member when it is empty.
  void list_hosts(const std::vector<std::pair<std::string, std::string>>& hosts) {
    std::string body = R"({"hosts":[)";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) body += ",";
      body += R"({"fqdn":")" + hosts[i].first + R"(","status":"active")";
      if (!hosts[i].second.empty()) body += R"(,"certificate":)" + hosts[i].second;
      body += "}";
    }
    service_.script("GET", "/api/v1/hosts", reply(200, body + R"(],"limit":5})"));
  }

  void enable() {
    ASSERT_TRUE(update_admin_https_state(*database_, [](settings::Stored& state) { state.enabled = true; }));
    store_->https_wanted = true;
  }

  settings::Stored stored_state() {
    auto state = load_admin_https_state(*database_);
    EXPECT_TRUE(state);
    return state.value_or(settings::Stored{});
  }
  const settings::StoredHost* entry(const settings::Stored& state, std::string_view host) {
    for (const auto& e : state.hosts) {
      if (e.host == host) return &e;
    }
    return nullptr;
  }

  std::int64_t now_ = std::time(nullptr);
  std::string exposure_ = "external";
  std::vector<std::string> host_names_;
  int usability_calls_ = 0;
  std::shared_ptr<features::AdminCertificateStore> store_;
  std::shared_ptr<open_nap_tls::AdminCertificateState> client_;
  std::shared_ptr<AdminHttps> https_;
};

TEST_F(AdminHttpsTest, SwitchingOnNeedsALinkedPrimaryAndShareTheManualCooldown) {
  auto refused = set_admin_https_enabled(*https_, true, now_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AdminHttpsError::Kind::NotLinked);
  EXPECT_FALSE(*read_admin_https_value(*database_));

  link_with({"a.example.net"});
  list_hosts({{"a.example.net", "null"}});
  ::testing::internal::CaptureStderr();
  auto on = set_admin_https_enabled(*https_, true, now_);
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(on) << describe(on.error());
  EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS enabled=true\n"), std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS host=a.example.net result=not_requested\n"), std::string::npos);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->serving, "refused");
  EXPECT_EQ(on->quota.required, 1u);
  ASSERT_EQ(on->hosts.size(), 1u);
  EXPECT_EQ(on->remote->status, "not_requested");
  EXPECT_TRUE(store_->https_wanted);
  EXPECT_GT(usability_calls_, 0);
  EXPECT_EQ(service_.requests_to("/api/v1/hosts").size(), 1u);

  // The switch claimed the cooldown: a check 30 s later is too soon.
  auto soon = check_certificates_now(*https_, now_ + 30);
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error(), (AdminHttpsError{AdminHttpsError::Kind::TooSoon, 30}));
  EXPECT_EQ(apply_certificates_now(*https_, now_ + 59).error().retry_after, 1u);
  // Switching on again within the minute skips its check but succeeds.
  ASSERT_TRUE(set_admin_https_enabled(*https_, true, now_ + 40));
  EXPECT_EQ(service_.requests_to("/api/v1/hosts").size(), 1u);

  exposure_ = "lan";
  EXPECT_EQ(admin_https_status(*https_, now_)->serving, "not_external");
  auto off = set_admin_https_enabled(*https_, false, now_ + 50);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->serving, "off");
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(store_->https_wanted);

  // Off: a manual check answers disabled, and still spends the cooldown.
  EXPECT_EQ(check_certificates_now(*https_, now_ + 60).error().kind, AdminHttpsError::Kind::Disabled);
  EXPECT_EQ(check_certificates_now(*https_, now_ + 61).error().kind, AdminHttpsError::Kind::TooSoon);
}

TEST_F(AdminHttpsTest, ACheckWhileAnotherRunsIsBusyAndBadCredentialsSendNothing) {
  link_with({"a.example.net", "b.example.net"});
  enable();
  {
    auto held = https_->try_lock_check();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(run_certificate_check(*https_, now_, false).error().kind, AdminHttpsError::Kind::Busy);
    EXPECT_EQ(tick(*https_, now_), std::optional<Result>());
  }

  link_->with_status([](pellar_link::RuntimeStatus& status) { status.result_code = 2; });
  service_.clear_log();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_certificate_check(*https_, now_, true), Result::PellarBadCredentials);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_ADMIN_HTTPS host=a.example.net result=pellar_bad_credentials\n"
            "BRELLIX_ADMIN_HTTPS host=b.example.net result=pellar_bad_credentials\n");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(stored_state().last_result->code, "pellar_bad_credentials");

  // A refused account at the service halts the link.
  link_->with_status([](pellar_link::RuntimeStatus& status) { status.result_code.reset(); });
  service_.script("GET", "/api/v1/hosts", reply(401, ""));
  EXPECT_EQ(run_certificate_check(*https_, now_, false), Result::PellarBadCredentials);
  EXPECT_EQ(pellar_link::link_halt_word(*link_), "badauth");
}

TEST_F(AdminHttpsTest, RequestRunsStopAtRateLimitsAndCountAcceptedRequests) {
  link_with({"a.example.net", "b.example.net", "c.example.net"});
  enable();
  service_.script("POST", certificate_path("a.example.net"), reply(429, "", {{"Retry-After", "3600"}}));
  auto limited = run_certificate_check(*https_, now_, true);
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, Result::ApplyLimited);
  auto state = stored_state();
  EXPECT_EQ(state.apply_not_before, now_ + 3600);
  for (const auto* host : {"a.example.net", "b.example.net", "c.example.net"}) {
    EXPECT_EQ(entry(state, host)->last_result->code, "apply_limited");
  }
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(admin_https_status(*https_, now_)->apply_not_before, support::format_utc_timestamp(now_ + 3600));

  service_.clear_log();
  service_.script("POST", certificate_path("a.example.net"), reply(429, "", {{"Retry-After", "120"}}));
  EXPECT_EQ(run_certificate_check(*https_, now_ + 1, true), Result::PellarRateLimited);
  state = stored_state();
  EXPECT_EQ(entry(state, "a.example.net")->last_result->code, "pellar_rate_limited");
  EXPECT_EQ(entry(state, "b.example.net")->last_result->code, "apply_limited");  // untouched this run
  EXPECT_FALSE(state.apply_not_before);
  EXPECT_EQ(service_.requests().size(), 1u);

  service_.script("POST", certificate_path("a.example.net"), reply(202, R"({"status":"pending"})"));
  service_.script("POST", certificate_path("b.example.net"), reply(200, R"({"status":"pending"})"));
  service_.script("POST", certificate_path("c.example.net"), reply(202, R"({"status":"failed"})"));
  EXPECT_EQ(run_certificate_check(*https_, now_ + 2, true), Result::Applied);
  state = stored_state();
  EXPECT_EQ(state.requests, (std::vector<std::int64_t>{now_ + 2, now_ + 2}));
  EXPECT_EQ(entry(state, "a.example.net")->remote->status, "pending");
  EXPECT_EQ(entry(state, "c.example.net")->remote->status, "failed");
  EXPECT_EQ(admin_https_status(*https_, now_ + 2)->quota.recent, 2u);
  EXPECT_EQ(admin_https_status(*https_, now_ + 2)->quota.required, 0u);
  // Pending hosts are looked at again a minute later.
  EXPECT_EQ(next_check_at(state), now_ + 2 + 60);
}

TEST_F(AdminHttpsTest, TheHostListDecidesEachHostsState) {
  link_with({"a.example.net", "b.example.net", "c.example.net", "d.example.net"});
  enable();
  list_hosts({{"a.example.net", "null"}, {"b.example.net", ""}, {"c.example.net", R"({"status":"pending"})"}});
  // d is not listed at all.
  auto checked = run_certificate_check(*https_, now_, false);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, Result::PellarUnavailable);
  const auto state = stored_state();
  EXPECT_EQ(entry(state, "a.example.net")->last_result->code, "not_requested");
  EXPECT_EQ(entry(state, "a.example.net")->remote->status, "not_requested");
  EXPECT_EQ(entry(state, "b.example.net")->last_result->code, "pellar_unavailable");
  EXPECT_FALSE(entry(state, "b.example.net")->remote);
  EXPECT_EQ(entry(state, "c.example.net")->last_result->code, "pending");
  EXPECT_EQ(entry(state, "d.example.net")->last_result->code, "pellar_rejected");

  // A host that left the link loses its entry at the next check.
  link_with({"a.example.net"});
  ASSERT_TRUE(run_certificate_check(*https_, now_ + 1, false));
  EXPECT_EQ(stored_state().hosts.size(), 1u);
}

TEST_F(AdminHttpsTest, DownloadsAreValidatedBeforeTheyAreStored) {
  link_with({"a.example.net"});
  enable();
  struct Case {
    FakePellarService::Issued flavour;
    std::string reason;
  };
  const Case cases[] = {
      {FakePellarService::Issued::Expired, "Expired"},
      {FakePellarService::Issued::NotYetValid, "NotYetValid"},
      {FakePellarService::Issued::WrongHost, "WrongHost"},
      {FakePellarService::Issued::MismatchedKey, "Rejected"},
  };
  for (const auto& c : cases) {
    service_.script("POST", certificate_path("a.example.net"), reply(200, R"({"status":"issued"})"));
    service_.script("GET", certificate_path("a.example.net"),
                    reply(200, service_.issue_certificate("a.example.net", c.flavour).body));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(download_certificate(*https_, "a.example.net", std::nullopt, {"op@example.net", "s3cret-pass"}, now_),
              Result::InvalidCertificate);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "BRELLIX_ADMIN_HTTPS_INVALID_CERTIFICATE host=a.example.net reason=" + c.reason + "\n"),
              std::string::npos);
    EXPECT_FALSE(entry(stored_state(), "a.example.net")->certificate);
  }
  service_.script("GET", certificate_path("a.example.net"), reply(200, R"({"status":"issued","certificate":"x","private_key":"y"})"));
  EXPECT_EQ(download_certificate(*https_, "a.example.net", std::nullopt, {"op@example.net", "s3cret-pass"}, now_),
            Result::InvalidCertificate);
  service_.script("GET", certificate_path("a.example.net"), reply(200, R"({"status":"failed","error":"dns\u0001 broke"})"));
  EXPECT_EQ(download_certificate(*https_, "a.example.net", std::nullopt, {"op@example.net", "s3cret-pass"}, now_),
            Result::Failed);
  EXPECT_EQ(entry(stored_state(), "a.example.net")->remote->error, "dns broke");
}

TEST_F(AdminHttpsTest, AnIssuedCertificateIsStoredSealedAndInstalledIntoBothStores) {
  link_with({"a.example.net", "b.example.net"});
  enable();
  const auto issued = service_.issue_certificate("a.example.net");
  service_.script("POST", certificate_path("a.example.net"), reply(200, R"({"status":"issued"})"));
  service_.script("GET", certificate_path("a.example.net"), reply(200, issued.body));
  service_.script("POST", certificate_path("b.example.net"), reply(202, R"({"status":"pending"})"));
  ::testing::internal::CaptureStderr();
  auto applied = apply_certificates_now(*https_, now_);
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, Result::Received);
  EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS host=a.example.net result=received\n"), std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS host=b.example.net result=applied\n"), std::string::npos);

  const auto state = stored_state();
  const auto& certificate = *entry(state, "a.example.net")->certificate;
  EXPECT_EQ(certificate.fingerprint, issued.fingerprint);
  EXPECT_EQ(certificate.received_at, now_);
  // Neither the chain nor the key is stored in the clear.
  const auto text = **read_admin_https_value(*database_);
  EXPECT_EQ(text.find("BEGIN"), std::string::npos);
  EXPECT_EQ(*open_admin_https_secret(*admin_https_cipher(*database_), certificate.key), issued.key_pem);

  // Both listeners serve it; the host names follow.
  EXPECT_EQ(client_->installed_fingerprint("a.example.net"), issued.fingerprint);
  EXPECT_TRUE(client_->pick_installed_certificate(now_));
  ASSERT_NE(presented(*store_, now_), nullptr);
  EXPECT_EQ(features::certified_key_common_name(*presented(*store_, now_)), "a.example.net");
  EXPECT_EQ(host_names_, (std::vector<std::string>{"a.example.net"}));
  auto status = admin_https_status(*https_, now_);
  EXPECT_EQ(status->serving, "https");
  EXPECT_EQ(status->certificate->host, "a.example.net");
  EXPECT_EQ(status->certificate->received_at, support::format_utc_timestamp(now_));

  // The service lists the same fingerprint: current, without a download.
  service_.clear_log();
  list_hosts({{"a.example.net", R"({"status":"issued","fingerprint":")" + issued.fingerprint + R"("})"},
              {"b.example.net", R"({"status":"pending"})"}});
  EXPECT_EQ(run_certificate_check(*https_, now_ + 100, false), Result::Pending);
  EXPECT_EQ(entry(stored_state(), "a.example.net")->last_result->code, "current");
  EXPECT_TRUE(service_.requests_to(certificate_path("a.example.net")).empty());

  // Stored but not installed (a fresh start before any install): the same
  // certificate downloads again as received and is installed.
  client_->install_certificate_set(open_nap_tls::InstalledCertificateSet{});
  EXPECT_EQ(download_certificate(*https_, "a.example.net", certificate, {"op@example.net", "s3cret-pass"}, now_ + 200),
            Result::Received);

  // A restart restores both stores from the document.
  store_ = std::make_shared<features::AdminCertificateStore>();
  client_ = std::make_shared<open_nap_tls::AdminCertificateState>();
  build();
  EXPECT_TRUE(store_->https_wanted);
  EXPECT_EQ(client_->installed_fingerprint("a.example.net"), issued.fingerprint);
  EXPECT_EQ(features::https_availability(*store_, now_), features::HttpsAvailability::Usable);
}

TEST_F(AdminHttpsTest, AnUnreadableDocumentRefusesHttpsUntilItReadsAgain) {
  {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(open_nap_tls::upsert_settings_section_value(*connection, kAdminHttpsSection, R"({"enabled":1})", "t"));
  }
  ::testing::internal::CaptureStderr();
  build();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_ADMIN_HTTPS_DEGRADED stage=restore result=storage_failed\n"),
            std::string::npos);
  EXPECT_TRUE(store_->https_refused);
  EXPECT_EQ(admin_https_status(*https_, now_).error().kind, AdminHttpsError::Kind::Unavailable);
  {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(open_nap_tls::upsert_settings_section_value(*connection, kAdminHttpsSection, R"({"enabled":false})", "t"));
  }
  EXPECT_EQ(tick(*https_, now_), std::optional<Result>());
  EXPECT_FALSE(store_->https_refused);
}

TEST_F(AdminHttpsTest, TheScheduledTickChecksWhenDueOrWhenALinkedHostIsNew) {
  link_with({"a.example.net"});
  enable();
  list_hosts({{"a.example.net", "null"}});
  EXPECT_EQ(tick(*https_, now_), std::optional<Result>(Result::NotRequested));
  // Not due again for a day.
  EXPECT_EQ(tick(*https_, now_ + 10), std::optional<Result>());
  link_with({"a.example.net", "b.example.net"});
  list_hosts({{"a.example.net", "null"}, {"b.example.net", "null"}});
  EXPECT_EQ(tick(*https_, now_ + 20), std::optional<Result>(Result::NotRequested));
  EXPECT_EQ(stored_state().hosts.size(), 2u);
}

// Recorded runs write one operation event per host whose outcome the log
// keeps: received at info, a refused request at error; current is not logged.
TEST_F(AdminHttpsTest, RecordedRunsWriteTheCertificateEvents) {
  brellix::testing::TempDir logs;
  observability::OperationLogConfig config;
  config.logs_dir = logs.path() / "logs";
  config.run_dir = logs.path() / "run";
  auto log = observability::OperationLog::start(config);
  ASSERT_TRUE(log);
  auto subscriber = (*log)->feed().subscribe();
  build(*log);
  link_with({"a.example.net", "b.example.net", "c.example.net"});
  enable();
  const auto issued = service_.issue_certificate("a.example.net");
  service_.script("POST", certificate_path("a.example.net"), reply(200, R"({"status":"issued"})"));
  service_.script("GET", certificate_path("a.example.net"), reply(200, issued.body));
  service_.script("POST", certificate_path("b.example.net"), reply(422, R"({"error":"bad_name"})"));
  service_.script("POST", certificate_path("c.example.net"), reply(200, R"({"status":"pending"})"));
  ASSERT_TRUE(run_certificate_check(*https_, now_, true));
  std::vector<std::string> seen;
  (void)brellix::testing::wait_until([&] {
    while (auto item = subscriber.try_take()) {
      if (!std::holds_alternative<observability::OperationFeedItem>(*item)) continue;
      const auto event = nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
      if (event["messageKey"] != "system.admin_certificate") continue;
      seen.push_back(event["host"].get<std::string>() + " " + event["outcome"].get<std::string>() + " " +
                     event["level"].get<std::string>());
    }
    return seen.size() >= 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a.example.net received info", "b.example.net pellar_rejected error",
                                            "c.example.net applied info"}));
  (*log)->shutdown(std::chrono::seconds(5));
}

// Checks that install, status reads and both listeners' certificate choices
// running at once: every reader sees a whole set (ThreadSanitizer runs this).
TEST_F(AdminHttpsTest, ChecksStatusReadsAndHandshakeChoicesRunTogether) {
  link_with({"a.example.net"});
  enable();
  const auto issued = service_.issue_certificate("a.example.net");
  service_.script("POST", certificate_path("a.example.net"), reply(200, R"({"status":"issued"})"));
  service_.script("GET", certificate_path("a.example.net"), reply(200, issued.body));
  auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(std::nullopt, client_);
  std::atomic<bool> done{false};
  std::atomic<int> issued_choices{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (resolver->select_current_certificate(now_).first == open_nap_tls::CertificateChoice::Issued) ++issued_choices;
        auto config = features::current_admin_tls_config(*store_);
        if (config) (void)features::resolve_admin_certificate(*config->resolver(), "a.example.net", now_);
        (void)admin_https_status(*https_, now_);
      }
    });
  }
  std::int64_t at = now_;
  EXPECT_EQ(run_certificate_check(*https_, at, true), Result::Received);
  for (int round = 0; round < 5; ++round) {
    // A fresh install each round: the client state is emptied, then refilled.
    client_->install_certificate_set(open_nap_tls::InstalledCertificateSet{});
    install_certificates(*https_, stored_state(), at += 1);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(client_->installed_fingerprint("a.example.net"), issued.fingerprint);
  EXPECT_EQ(resolver->select_current_certificate(now_).first, open_nap_tls::CertificateChoice::Issued);
  // The client listener's certificate view names the issued one.
  const auto view = open_nap_tls::client_tls_certificate_status(
      open_nap_tls::ClientTlsState{std::make_shared<const std::atomic<bool>>(true), resolver}, now_);
  ASSERT_TRUE(view.certificate);
  EXPECT_EQ(view.certificate->kind, "pellar");
  EXPECT_EQ(view.certificate->fingerprint, issued.fingerprint);
}

// The check task on the manual clock: the first check after the initial
// delay, a new linked host checked at once on the link's wake-up, and the
// end at the stop signal.
TEST_F(AdminHttpsTest, TheCheckTaskRunsAfterItsDelayAndWhenTheLinkedHostsChange) {
  using namespace std::chrono_literals;
  link_with({"a.example.net"});
  enable();
  list_hosts({{"a.example.net", "null"}, {"b.example.net", "null"}});
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler;
  runtime::ShutdownSignal stop;
  runtime::TaskSet tasks(scheduler.executor());
  tasks.spawn(run_admin_https_check(https_, CheckTaskContext{&clock, &scheduler.blocking_pool(), stop.subscribe()}, 30s));
  const auto listed = [&](std::size_t count) {
    return brellix::testing::wait_until([&] { return service_.requests_to("/api/v1/hosts").size() >= count; });
  };
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  // The wake-ups do not cut the initial delay short.
  link_->hosts_changed_wakeup().notify();
  const auto asked = [&] { return !service_.requests().empty(); };
  EXPECT_TRUE(brellix::testing::stays_false(asked));
  clock.advance(29s);
  EXPECT_TRUE(brellix::testing::stays_false(asked));
  clock.advance(1s);
  ASSERT_TRUE(listed(1));

  // A new linked host: the wake-up makes the check run at once.
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  link_with({"a.example.net", "b.example.net"});
  link_->hosts_changed_wakeup().notify();
  ASSERT_TRUE(listed(2));
  // The request is seen before the check records its result.
  EXPECT_TRUE(brellix::testing::wait_until([&] {
    const auto state = stored_state();
    const auto* b = entry(state, "b.example.net");
    return b != nullptr && b->last_result && b->last_result->code == "not_requested";
  }));

  stop.raise();
  auto joined = scheduler.block_on(tasks.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 1u);
}

TEST(AdminHttpsResults, TheOverallWordFollowsTheFixedPriority) {
  EXPECT_EQ(overall_result({}), Result::NotLinked);
  EXPECT_EQ(overall_result({{"a", Result::Received}, {"b", Result::PellarRateLimited}}), Result::PellarRateLimited);
  EXPECT_EQ(overall_result({{"a", Result::PellarRateLimited}, {"b", Result::PellarBadCredentials}}),
            Result::PellarBadCredentials);
  EXPECT_EQ(overall_result({{"a", Result::Current}, {"b", Result::NotRequested}}), Result::NotRequested);
  EXPECT_EQ(overall_result({{"a", Result::Pending}, {"b", Result::Applied}}), Result::Applied);
  EXPECT_EQ(overall_result({{"a", Result::Suspended}, {"b", Result::PellarRejected}}), Result::Suspended);
}

TEST(AdminHttpsCheckTask, TheNextCheckWaitsBetweenHalfAMinuteAndAnHour) {
  using std::chrono::seconds;
  EXPECT_EQ(next_check_delay(std::nullopt, 1000), seconds(3600));
  EXPECT_EQ(next_check_delay(990, 1000), seconds(30));
  EXPECT_EQ(next_check_delay(1010, 1000), seconds(30));
  EXPECT_EQ(next_check_delay(1000 + 600, 1000), seconds(600));
  EXPECT_EQ(next_check_delay(1000 + 2 * 86'400, 1000), seconds(3600));
}

}  // namespace
}  // namespace brellix::admin_https
