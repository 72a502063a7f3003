// The update check: the version compare, the query encoding, the reply
// document, the request against a fake endpoint over real HTTPS (refusals,
// status, redirect, the body cap), the offline setting, and the hourly task
// with its notice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "reachability/update_check.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "server/reachability/reachability_fixtures.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/wait.h"
#include "testkit/manual_clock.h"

namespace brellix::reachability {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

TEST(UpdateCheck, VersionsCompareByNumericParts) {
  struct Case {
    std::string_view release;
    bool newer;
  };
  const Case cases[] = {
      {"1.1.10", true}, {"1.1.7", true},      {"1.2", true},    {"2.0.0-beta", true}, {"1.2.0-beta", true},
      {"+2", true},     {"1.1.6.1", true},    {"1.1.6", false}, {"1.1.6.0", false},   {"1.1", false},
      {"", false},      {"v2.0", false},      {"1.1.5", false}, {"0.9.99", false},
      {"1.1.18446744073709551616", false},  // a part over 64 bits counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.release, "1.1.6"), c.newer) << c.release;
  EXPECT_TRUE(is_newer_version("1.1.10", "1.1.9"));
}

TEST(UpdateCheck, QueryValuesArePercentEncoded) {
  EXPECT_EQ(percent_encode_query_value("brellix-server_1.2"), "brellix-server_1.2");
  EXPECT_EQ(percent_encode_query_value("a b~c/é"), "a%20b%7Ec%2F%C3%A9");
  EXPECT_EQ(update_check_url("https://updates.example/check//", kRunningIdentity),
            "https://updates.example/check?product=brellix-server&version=1.1.6&os=windows&arch=x86_64");
}

TEST(UpdateCheck, TheReplyDocumentReads) {
  struct Case {
    std::string_view body;
    bool reads;
    std::optional<std::string_view> version;
  };
  const Case cases[] = {
      {"{}", true, std::nullopt},
      {R"( {"latest":null} )", true, std::nullopt},
      {R"({"latest":{"version":"1.1.7"}})", true, "1.1.7"},
      {R"({"other":[1,{"a":2}],"latest":{"version":"2","extra":true}})", true, "2"},
      {R"([{"version":"3","released":"r"}])", true, "3"},
      {R"({"latest":["4","r","u"]})", true, "4"},
      {"[null]", true, std::nullopt},
      {"[]", false, std::nullopt},
      {R"([{"version":"3"},1])", false, std::nullopt},
      {R"({"latest":{"released":"r"}})", false, std::nullopt},
      {R"({"latest":{"version":"1","version":"2"}})", false, std::nullopt},
      {R"({"latest":null,"latest":null})", false, std::nullopt},
      {R"({"latest":{"version":"1","notes":null}})", false, std::nullopt},
      {R"({"latest":["1","2","3","4","5","6"]})", false, std::nullopt},
      {R"({} x)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_check_response(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    if (!read) continue;
    EXPECT_EQ(read->has_value(), c.version.has_value()) << c.body;
    if (*read && c.version) {
      EXPECT_EQ((*read)->version, *c.version) << c.body;
    }
  }
  auto full = read_check_response(R"({"latest":{"version":"1.2","released":"2026-11-01","url":"https://x/<b>",)"
                                  R"("sha256":"ab","notes":"line\nnext"}})");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, (ReleaseNotice{"1.2", "2026-11-01", "https://x/<b>", "ab", "line\nnext"}));
}

TEST(UpdateCheck, OnlyANewerReleaseIsOffered) {
  std::vector<std::string> urls;
  std::string body;
  UpdateFetch fetch = [&](const std::string& url) -> std::optional<std::string> {
    urls.push_back(url);
    return body;
  };
  body = R"({"latest":{"version":"1.1.7"}})";
  auto offered = build_update_check_request("https://u.example/", kRunningIdentity, fetch);
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (ReleaseNotice{"1.1.7", "", "", "", ""}));
  body = R"({"latest":{"version":"1.1.6.0"}})";
  EXPECT_FALSE(build_update_check_request("https://u.example", kRunningIdentity, fetch));
  body = "not json";
  EXPECT_FALSE(build_update_check_request("https://u.example", kRunningIdentity, fetch));
  EXPECT_EQ(urls[0], urls[1]);
  EXPECT_FALSE(build_update_check_request("https://u.example", kRunningIdentity,
                                          [](const std::string&) { return std::optional<std::string>(); }));
}

class UpdateFetchTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::FakePellarService endpoint_{dir_.path()};
  UpdateFetch fetch_ = https_update_fetch(endpoint_.ca_file().string(), 3s);
};

TEST_F(UpdateFetchTest, TheFetchIsHttpsOnlyVerifiedAndBounded) {
  endpoint_.script("GET", "/check", FakeReply{200, R"({"latest":{"version":"9"}})", {}, {}, false});
  const std::string url = update_check_url(endpoint_.root() + "/check/", kRunningIdentity);
  std::optional<std::string> body;
  EXPECT_EQ(captured_stderr([&] { body = fetch_(url); }), "");
  EXPECT_EQ(body, R"({"latest":{"version":"9"}})");
  ASSERT_EQ(endpoint_.requests().size(), 1u);
  EXPECT_EQ(endpoint_.requests()[0].target, "/check?product=brellix-server&version=1.1.6&os=windows&arch=x86_64");

  // Plain http: refused before any connection.
  EXPECT_EQ(captured_stderr([&] { EXPECT_FALSE(fetch_("http://127.0.0.1:1/check")); }),
            "BRELLIX_UPDATE_CHECK_REJECTED not-https\n");
  EXPECT_EQ(captured_stderr([&] { EXPECT_FALSE(fetch_("HTTPS://127.0.0.1:1/check")); }),
            "BRELLIX_UPDATE_CHECK_REJECTED not-https\n");

  struct Case {
    std::string_view name;
    FakeReply reply;
    std::string_view line;  // the start of the line written
  };
  const Case cases[] = {
      {"status", FakeReply{503, "busy", {}, {}, false}, "BRELLIX_UPDATE_CHECK_DEGRADED error=HTTP status 503"},
      {"redirect", FakeReply{302, "", {{"Location", "https://127.0.0.1:1/"}}, {}, false},
       "BRELLIX_UPDATE_CHECK_DEGRADED error=HTTP status 302"},
      {"over the cap", FakeReply{200, std::string(kUpdateReplyLimit + 1, ' '), {}, {}, false},
       "BRELLIX_UPDATE_CHECK_DEGRADED error=the reply body is over 65536 bytes"},
      {"silent", FakeReply{200, "", {}, {}, true}, "BRELLIX_UPDATE_CHECK_DEGRADED error="},
      {"not utf-8", FakeReply{200, "\xff\xfe", {}, {}, false}, ""},
  };
  for (const auto& c : cases) {
    endpoint_.script("GET", "/check", c.reply);
    std::string lines = captured_stderr([&] { EXPECT_FALSE(fetch_(url)) << c.name; });
    EXPECT_TRUE(lines.starts_with(c.line)) << c.name << ": " << lines;
    if (c.line.empty()) {
      EXPECT_EQ(lines, "") << c.name;
    }
  }
  // Exactly at the cap it still reads.
  endpoint_.script("GET", "/check", FakeReply{200, std::string(kUpdateReplyLimit, ' '), {}, {}, false});
  EXPECT_TRUE(fetch_(url));

  // Another CA than the endpoint's: refused.
  testing::TempDir other_dir;
  testing::FakePellarService other(other_dir.path());
  std::string lines = captured_stderr([&] { EXPECT_FALSE(https_update_fetch(other.ca_file().string(), 3s)(url)); });
  EXPECT_TRUE(lines.starts_with("BRELLIX_UPDATE_CHECK_DEGRADED error=")) << lines;
}

TEST(UpdateCheck, TheOfflineSettingKeepsTheEndpointUncontacted) {
  ::setenv("BRELLIX_UPDATE_CHECK_OFFLINE", "", 1);
  std::optional<UpdateFetch> fetch;
  EXPECT_EQ(captured_stderr([&] { fetch = make_update_fetch(); }),
            "BRELLIX_UPDATE_CHECK_OFFLINE BRELLIX_UPDATE_CHECK_OFFLINE is set; the update endpoint is never "
            "contacted\n");
  EXPECT_FALSE(fetch);
  ::unsetenv("BRELLIX_UPDATE_CHECK_OFFLINE");
  EXPECT_EQ(captured_stderr([&] { fetch = make_update_fetch(); }), "");
  EXPECT_TRUE(fetch);
}

class UpdateTaskTest : public ::testing::Test {
 protected:
  void start(std::optional<UpdateFetch> fetch) {
    tasks_.spawn(run_update_check_task(UpdateCheckTaskContext{&clock_, &scheduler_.blocking_pool(), stop_.subscribe(),
                                                              settings_.database(), notice_, std::move(fetch),
                                                              kRunningIdentity},
                                       30s));
  }
  bool fetched(std::size_t count) {
    return brellix::testing::wait_until([&] { return fetches_.load() >= count; });
  }
  void stop() {
    stop_.send(true);
    ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  }

  SettingsDatabase settings_;
  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::TaskSet tasks_{scheduler_.executor()};
  runtime::WatchSender<bool> stop_ = runtime::make_watch(false).first;
  std::shared_ptr<ReleaseNoticeCell> notice_ = std::make_shared<ReleaseNoticeCell>();
  std::atomic<std::size_t> fetches_{0};
  std::mutex body_mutex_;
  std::string body_ = R"({"latest":{"version":"1.2.0","notes":"n"}})";
  UpdateFetch fetch_ = [this](const std::string&) -> std::optional<std::string> {
    std::lock_guard lock(body_mutex_);
    ++fetches_;
    if (body_.empty()) return std::nullopt;
    return body_;
  };
};

TEST_F(UpdateTaskTest, EachHourlyPassReplacesTheNotice) {
  start(fetch_);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(29s);
  EXPECT_TRUE(brellix::testing::stays_false([&] { return fetches_.load() > 0; }));
  clock_.advance(1s);
  ASSERT_TRUE(fetched(1));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  ASSERT_TRUE(notice_->read());
  EXPECT_EQ(notice_->read()->version, "1.2.0");

  // A failed fetch empties it.
  {
    std::lock_guard lock(body_mutex_);
    body_.clear();
  }
  clock_.advance(3600s);
  ASSERT_TRUE(fetched(2));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_FALSE(notice_->read());

  // Switched off: emptied without a request.
  {
    std::lock_guard lock(body_mutex_);
    body_ = R"({"latest":{"version":"1.3"}})";
  }
  settings_.change([](settings::OpenNapSettings& s) { s.update_check_enabled = false; });
  notice_->store(ReleaseNotice{"7", "", "", "", ""});
  clock_.advance(3600s);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return !notice_->read(); }));
  EXPECT_EQ(fetches_.load(), 2u);
  stop();
}

TEST_F(UpdateTaskTest, SettingsThatDoNotLoadLeaveTheNoticeAsItIs) {
  // A database without the runtime settings: every pass fails to load them.
  brellix::testing::TempDir empty;
  auto opened = persistence::open_and_migrate_main_database(empty.path() / "main.sqlite");
  ASSERT_TRUE(opened);
  notice_->store(ReleaseNotice{"7", "", "", "", ""});
  tasks_.spawn(run_update_check_task(
      UpdateCheckTaskContext{&clock_, &scheduler_.blocking_pool(), stop_.subscribe(), *opened, notice_, fetch_,
                             kRunningIdentity},
      30s));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(30s);
  // The pass is over once the next hourly wait is set.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_EQ(fetches_.load(), 0u);
  ASSERT_TRUE(notice_->read());
  EXPECT_EQ(notice_->read()->version, "7");
  stop();
}

TEST_F(UpdateTaskTest, OfflineItNeverFetches) {
  start(std::nullopt);
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  EXPECT_FALSE(notice_->read());
}

}  // namespace
}  // namespace brellix::reachability
