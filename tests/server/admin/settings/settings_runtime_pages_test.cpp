// The runtime settings pages over loopback HTTP on a real settings store:
// each page saves what the next settings load keeps, refuses what it would
// refuse or replace, reads its document by the reader's rules, and the
// login page converts its level words by meaning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "admin/pellar/listener_view.h"
#include "listener/listener_registry.h"
#include "listener/sockets.h"
#include "server/listener/closing_runner.h"
#include "runtime/scheduler.h"
#include "settings/store/snapshot_save.h"
#include "settings_fixture.h"
#include "testkit/loopback_port.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSettings = "/api/v1/admin/settings/";

std::string page_path(std::string_view page) { return std::string(kSettings) + std::string(page); }

class RuntimePagesTest : public SettingsRoutesTest {
 protected:
  CurlAnswer replace(std::string_view page, const std::string& body) { return put(page_path(page), body, current()); }
  Json read(std::string_view page) {
    auto answer = get(page_path(page));
    EXPECT_EQ(answer.status, 200) << page << " " << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }
  // Saves the stored snapshot changed by `change`, as another writer would.
  template <class Change>
  void store(Change change) {
    auto loaded = settings::load_settings_snapshot(database_);
    ASSERT_TRUE(loaded);
    auto changed = loaded->settings;
    change(changed);
    ASSERT_TRUE(settings::save_settings_snapshot(*control_, database_, loaded->revision, changed, "test"));
  }
};

// Each page at the edges it accepts: the answer shows the values, the next
// load keeps them, and the GET answers the same document.
TEST_F(RuntimePagesTest, AcceptedEdgesAreSavedAndKeptByTheNextLoad) {
  struct Case {
    std::string_view page;
    std::string body;
    std::string expected;  // the answer without "revision"
  };
  const std::vector<Case> cases = {
      {"ban", R"({"defaultBanTimeoutSecs":60})", R"({"defaultBanTimeoutSecs":60})"},
      {"ban", R"({"defaultBanTimeoutSecs":2147483647})", R"({"defaultBanTimeoutSecs":2147483647})"},
      {"private-message", R"({"byteLimit":1})", R"({"byteLimit":1})"},
      {"private-message", R"([65535])", R"({"byteLimit":65535})"},
      {"msgserv", R"({"enabled":false})", R"({"enabled":false})"},
      {"search",
       R"({"searchDefaultResults":1,"searchPerOwnerResultCapEnabled":true,"searchPerOwnerResultCap":1,)"
       R"("remoteSearchEnabled":false,"remoteSearchMaxResults":1,"combinedQueryRateLimitEnabled":true,)"
       R"("combinedQueryRateLimit":20,"browseMaxResultsEnabled":true,"browseMaxResults":1,)"
       R"("remoteBrowseMaxResultsEnabled":true,"remoteBrowseMaxResults":4294967295})",
       R"({"searchDefaultResults":1,"searchPerOwnerResultCapEnabled":true,"searchPerOwnerResultCap":1,)"
       R"("remoteSearchEnabled":false,"remoteSearchMaxResults":1,"combinedQueryRateLimitEnabled":true,)"
       R"("combinedQueryRateLimit":20,"browseMaxResultsEnabled":true,"browseMaxResults":1,)"
       R"("remoteBrowseMaxResultsEnabled":true,"remoteBrowseMaxResults":4294967295})"},
      // A cap switched off keeps no number: the answer shows the built-in
      // value, whatever was sent.
      {"search", R"([10,false,0,true,10,false,0,false,0,false,0])",
       R"({"searchDefaultResults":10,"searchPerOwnerResultCapEnabled":false,"searchPerOwnerResultCap":1000,)"
       R"("remoteSearchEnabled":true,"remoteSearchMaxResults":10,"combinedQueryRateLimitEnabled":false,)"
       R"("combinedQueryRateLimit":6,"browseMaxResultsEnabled":false,"browseMaxResults":0,)"
       R"("remoteBrowseMaxResultsEnabled":false,"remoteBrowseMaxResults":0})"},
      {"minimum-share", R"({"graceSecs":0,"banCombination":"or","leechCombination":"and"})",
       R"({"banMinFiles":null,"banMinBytes":null,"leechMinFiles":null,"leechMinBytes":null,"graceSecs":0,)"
       R"("banCombination":"or","leechCombination":"and"})"},
      {"minimum-share", R"([1,null,18446744073709551615,0,5,{"and":null},"or"])",
       R"({"banMinFiles":1,"banMinBytes":null,"leechMinFiles":18446744073709551615,"leechMinBytes":0,)"
       R"("graceSecs":5,"banCombination":"and","leechCombination":"or"})"},
      {"transfer-request-limit",
       R"({"enabled":true,"windowMinutes":1,"requestCount":1,"blockDuration":1,"blockUnit":"days"})",
       R"({"enabled":true,"windowMinutes":1,"requestCount":1,"blockDuration":1,"blockUnit":"days",)"
       R"("method":"block","banMinutes":60})"},
      {"transfer-request-limit", R"([false,4294967295,2,3,"minutes","ban",0])",
       R"({"enabled":false,"windowMinutes":4294967295,"requestCount":2,"blockDuration":3,"blockUnit":"minutes",)"
       R"("method":"ban","banMinutes":0})"},
      {"share-limits", R"({})", R"({"perUserCap":null,"serverTotalCap":null,"shareSearchPaused":false})"},
      {"share-limits", R"([1,null,true])", R"({"perUserCap":1,"serverTotalCap":null,"shareSearchPaused":true})"},
      {"extended-report", R"({"enabled":true,"port":1,"hideSmallOrHub":false,"trueStats":true})",
       R"({"enabled":true,"port":1,"hideSmallOrHub":false,"trueStats":true})"},
      {"client-blocklist",
       R"({"rules":[[true,"x","prefix","m","c"],{"enabled":false,"pattern":"x","matchMode":{"exact":null},)"
       R"("rejectionMessage":"","comment":""}]})",
       R"({"rules":[{"enabled":true,"pattern":"x","matchMode":"prefix","rejectionMessage":"m","comment":"c"},)"
       R"({"enabled":false,"pattern":"x","matchMode":"exact","rejectionMessage":"","comment":""}]})"},
      {"client-blocklist", R"([[]])", R"({"rules":[]})"},
      {"listener",
       R"({"endpoints":[["127.0.0.1",1],{"address":"::1","port":65535}],"maxSessions":65535,)"
       R"("loginTimeoutSeconds":1,"maxConnectionsPerIp":256,"maxNewLoginsPerMinute":65535,)"
       R"("reconnectCooldownEnabled":false,"listenIpv6":false})",
       R"({"endpoints":[{"address":"127.0.0.1","port":1},{"address":"::1","port":65535}],"maxSessions":65535,)"
       R"("loginTimeoutSeconds":1,"maxConnectionsPerIp":256,"maxNewLoginsPerMinute":65535,)"
       R"("reconnectCooldownEnabled":false,"listenIpv6":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body);
    auto answer = replace(c.page, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto answered = Json::parse(answer.body);
    EXPECT_EQ(answered["revision"], revision());
    answered.erase("revision");
    const auto expected = Json::parse(c.expected);
    EXPECT_EQ(answered, expected);
    ASSERT_TRUE(settings::load_settings_snapshot(database_)) << "the next load refuses the saved values";
    auto again = read(c.page);
    again.erase("revision");
    EXPECT_EQ(again, expected);
  }
}

// Values the next load would refuse or replace, each refused with the
// page's code; nothing is saved.
TEST_F(RuntimePagesTest, ValuesTheLoadWouldRefuseOrReplaceAreRefused) {
  struct Case {
    std::string_view page;
    std::string body;
    std::string_view code;
  };
  const std::string search_tail = R"(,"remoteBrowseMaxResultsEnabled":false,"remoteBrowseMaxResults":0})";
  const std::vector<Case> cases = {
      {"ban", R"({"defaultBanTimeoutSecs":59})", "invalid_ban_settings"},
      {"ban", R"({"defaultBanTimeoutSecs":2147483648})", "invalid_ban_settings"},
      {"private-message", R"({"byteLimit":0})", "invalid_private_message_settings"},
      {"search", R"([0,false,0,true,1,false,0,false,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,false,0,true,0,false,0,false,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,true,0,true,1,false,0,false,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,false,0,true,1,true,0,false,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,false,0,true,1,true,21,false,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,false,0,true,1,false,0,true,0,false,0])", "invalid_search_settings"},
      {"search", R"([1,false,0,true,1,false,0,false,0,true,0])", "invalid_search_settings"},
      {"transfer-request-limit", R"([true,0,1,1,"hours"])", "invalid_transfer_request_limit_settings"},
      {"transfer-request-limit", R"([true,1,0,1,"hours"])", "invalid_transfer_request_limit_settings"},
      {"transfer-request-limit", R"([true,1,1,0,"hours"])", "invalid_transfer_request_limit_settings"},
      {"share-limits", R"({"perUserCap":0})", "invalid_share_limits_settings"},
      {"share-limits", R"({"serverTotalCap":0})", "invalid_share_limits_settings"},
      {"extended-report", R"([true,0,true,true])", "invalid_extended_report_settings"},
      {"client-blocklist", R"({"rules":[[true,"","exact","",""]]})", "invalid_client_blocklist_settings"},
      {"listener", R"([[],10,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",0]],10,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["host.example",8888]],10,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888],["0.0.0.0",8888]],10,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888]],0,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888]],65536,60,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888]],10,0,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888]],10,18446744073709552,3,0,true])", "invalid_listener_settings"},
      {"listener", R"([[["0.0.0.0",8888]],10,60,257,0,true])", "invalid_listener_settings"},
      {"login", R"([true,false,false,"user",true,""])", "invalid_login_settings"},
      {"login", R"([true,false,false,"user",true,"bad\u0007password"])", "invalid_login_settings"},
      {"login", R"([true,false,false,"user",true,")" + std::string(1025, 'p') + R"("])", "invalid_login_settings"},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body.substr(0, 80));
    auto answer = replace(c.page, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Json::parse(answer.body, nullptr, false), Json({{"error", c.code}}));
  }
  EXPECT_EQ(revision(), before);
}

// The documents' reading rules: defaults, null, array lengths, word forms
// and the path of a failure inside a list.
TEST_F(RuntimePagesTest, DocumentsReadByTheirTables) {
  struct Case {
    std::string_view page;
    std::string body;
    long status;
    std::string_view text;  // part of the refusal's text
  };
  const std::vector<Case> cases = {
      {"login", R"({"allowTwoByteUsername":true})", 422, "missing field `allowUnregistered`"},
      {"login", R"([true,false,false,"Leech",false,""])", 422, "[3]: unknown variant `Leech`, expected `user` or `leech`"},
      {"login", R"([true,false,false,1,false,""])", 400, "[3]: expected value at line 1 column 19"},
      {"login", R"([true,false,false,{"user":1},false,""])", 422, "[3]"},
      {"listener", R"([[],10,60,3,0])", 422, "invalid length 5, expected struct ListenerSettingsDocument with 7 elements"},
      {"listener", R"([[["0.0.0.0",8888,1]],10,60,3,0,true])", 400, "[0][0]"},
      {"listener", R"({"endpoints":[{"address":"0.0.0.0","port":1,"x":1}],"maxSessions":1,"loginTimeoutSeconds":1,)"
                   R"("maxConnectionsPerIp":1,"maxNewLoginsPerMinute":1,"reconnectCooldownEnabled":true})",
       422, "endpoints[0]: unknown field `x`, expected `address` or `port`"},
      {"listener", R"([[{"address":"0.0.0.0","port":65536}],10,60,3,0,true])", 422, "[0][0].port: invalid value"},
      {"listener", R"([[],10,60,65536,0,true])", 422, "[3]: invalid value"},
      {"client-blocklist", R"({})", 422, "missing field `rules`"},
      {"client-blocklist", R"({"rules":[[true,"x","prefix","m"]]})", 422,
       "rules[0]: invalid length 4, expected struct ClientBlockRule with 5 elements"},
      {"client-blocklist", R"({"rules":[[true,"x","exact","",""],[true,"x","Prefix","",""]]})", 422, "rules[1][2]: unknown variant `Prefix`"},
      {"client-blocklist", R"({"rules":[[true,"x","exact","",""]],"more":1})", 422, "unknown field `more`, expected `rules`"},
      {"transfer-request-limit", R"([true,10,5,1])", 422, "invalid length 4"},
      {"transfer-request-limit", R"([true,10,5,1,"Hours"])", 422, "unknown variant `Hours`, expected one of `minutes`, `hours`, `days`"},
      {"transfer-request-limit", R"([true,10,5,1,2])", 400, "[4]: expected value at line 1 column 14"},
      {"minimum-share", R"([0,"or","and"])", 422, "invalid type"},
      {"share-limits", R"([null])", 422, "invalid length 1, expected struct ShareLimitSettingsDocument with 3 elements"},
      {"search", R"([4294967296,false,0,true,1,false,0,false,0,false,0])", 422, "[0]: invalid value"},
      {"extended-report", R"({"enabled":true,"port":1,"hideSmallOrHub":true,"trueStats":true,"enabled":false})", 422,
       "duplicate field `enabled`"},
      {"msgserv", R"({"enabled":true,"x":1})", 422, "unknown field `x`"},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body);
    auto answer = replace(c.page, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
  }
  EXPECT_EQ(revision(), before);
}

// "user" is the stored level 1 and "leech" level 0, both ways: storing the
// word's code would admit unregistered users at the other level.
TEST_F(RuntimePagesTest, LoginLevelWordsConvertByMeaning) {
  ASSERT_EQ(replace("login", R"([true,false,true,"user",false,""])").status, 200);
  EXPECT_EQ(stored().unregistered_level, 1u);
  EXPECT_EQ(control_->session_settings()->unregistered_level, 1u);
  EXPECT_EQ(read("login")["unregisteredLevel"], "user");
  EXPECT_TRUE(stored().multi_login_enabled);

  ASSERT_EQ(replace("login", R"([true,false,false,{"leech":null},false,""])").status, 200);
  EXPECT_EQ(stored().unregistered_level, 0u);
  EXPECT_EQ(read("login")["unregisteredLevel"], "leech");
}

TEST_F(RuntimePagesTest, CommonPasswordIsHashedAndNeverAnswered) {
  auto answer = replace("login", R"([true,false,false,"user",true,"entrance-word"])");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.find("argon2"), std::string::npos);
  auto shown = read("login");
  EXPECT_EQ(shown["commonPasswordEnabled"], true);
  EXPECT_EQ(shown["commonPasswordSet"], true);
  EXPECT_FALSE(shown.contains("commonPassword"));
  ASSERT_TRUE(stored().common_password);
  EXPECT_TRUE(stored().common_password->starts_with("$argon2id$"));

  // Switched off and on again without a new word: the stored hash serves.
  ASSERT_EQ(replace("login", R"([true,false,false,"user",false,""])").status, 200);
  EXPECT_EQ(read("login")["commonPasswordEnabled"], false);
  EXPECT_EQ(read("login")["commonPasswordSet"], true);
  ASSERT_EQ(replace("login", R"([true,false,false,"user",true,""])").status, 200);
  EXPECT_TRUE(stored().common_password);
}

// Narrow names only would make the next load refuse a wide console name or
// login-notice sender: turning two-byte names off is refused while one is
// stored, and allowed once none is.
TEST_F(RuntimePagesTest, TwoByteNamesCannotBeTurnedOffUnderAWideName) {
  store([](settings::OpenNapSettings& s) {
    s.allow_two_byte_username = true;
    s.console_username = "\xE7\xAE\xA1\xE7\x90\x86";  // two CJK characters
  });
  auto refused = replace("login", R"([false,false,false,"user",false,""])");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(stored().allow_two_byte_username);
  ASSERT_EQ(replace("login", R"([false,true,false,"user",false,""])").status, 200);

  store([](settings::OpenNapSettings& s) { s.console_username = "Console"; });
  ASSERT_EQ(replace("login", R"([false,false,false,"user",false,""])").status, 200);
  EXPECT_FALSE(stored().allow_two_byte_username);
  ASSERT_TRUE(settings::load_settings_snapshot(database_));
}

// A listenIpv6 not given keeps the stored switch; the listener view follows
// what is stored.
TEST_F(RuntimePagesTest, ListenerKeepsAnUngivenIpv6SwitchAndTheViewFollows) {
  ASSERT_EQ(replace("listener", R"([[["0.0.0.0",8888],["192.168.1.5",9000]],10,60,3,0,true,true])").status, 200);
  auto view = current_listener_view(database_);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->addresses.size(), 3u);
  EXPECT_EQ(settings::format_ip_address(view->addresses[2]), "::");
  EXPECT_EQ(view->ipv6_port, 8888);

  ASSERT_EQ(replace("listener", R"([[["0.0.0.0",8888]],10,60,3,0,true])").status, 200);
  EXPECT_TRUE(stored().listen_ipv6);
  ASSERT_EQ(replace("listener", R"([[["0.0.0.0",8888]],10,60,3,0,true,false])").status, 200);
  view = current_listener_view(database_);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->addresses.size(), 1u);
  EXPECT_FALSE(view->ipv6_port);
  ASSERT_EQ(replace("listener", R"([[["0.0.0.0",8888]],10,60,3,0,true,null])").status, 200);
  EXPECT_FALSE(stored().listen_ipv6);
}

TEST_F(RuntimePagesTest, ListenerViewIsNoneWithoutALoadableSnapshot) {
  exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  EXPECT_FALSE(current_listener_view(database_));
}

}  // namespace
}  // namespace brellix::admin

namespace brellix::admin {
namespace {


settings::SocketEndpoint loopback(std::uint16_t port) { return {settings::IpAddress::v4(127, 0, 0, 1), port}; }

std::string listener_body(const std::vector<std::uint16_t>& ports) {
  std::string endpoints;
  for (auto port : ports) {
    if (!endpoints.empty()) endpoints += ",";
    endpoints += R"(["127.0.0.1",)" + std::to_string(port) + "]";
  }
  return "[[" + endpoints + "],100,30,8,0,true,false]";
}

// The listener page with the running listeners of a registry: a save moves
// them to the saved endpoints before it answers.
class ListenerReconcileTest : public RuntimePagesTest {
 protected:
  RuntimePageParts runtime_parts() override {
    listener::ListenerContext context;
    context.connection.clock = &scheduler_.clock();
    context.connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(5'000);
    context.connection.runner = std::make_shared<listener::testing::ClosingRunner>();
    registry_ = std::make_shared<listener::ListenerRegistry>(scheduler_.executor(), std::move(context));
    return RuntimePageParts{registry_};
  }
  void TearDown() override {
    registry_->shut_down();
    (void)scheduler_.block_on(registry_->wait_stopped(std::chrono::seconds(5)));
    RuntimePagesTest::TearDown();
  }
  static bool accepts(std::uint16_t port) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<listener::ListenerRegistry> registry_;
};

TEST_F(ListenerReconcileTest, ASaveMovesTheRunningListeners) {
  const auto kept = brellix::testing::free_loopback_port();
  const auto dropped = brellix::testing::free_loopback_port();
  ASSERT_TRUE(registry_->start(loopback(kept)));
  ASSERT_TRUE(registry_->start(loopback(dropped)));
  const auto added = brellix::testing::free_loopback_port();

  auto answer = replace("listener", listener_body({kept, added}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(accepts(kept));
  EXPECT_TRUE(accepts(added));
  EXPECT_FALSE(accepts(dropped));

  // Two saves back to back: the listeners end on the newer one.
  const auto first = brellix::testing::free_loopback_port();
  const auto second = brellix::testing::free_loopback_port();
  ASSERT_EQ(replace("listener", listener_body({first})).status, 200);
  ASSERT_EQ(replace("listener", listener_body({second})).status, 200);
  EXPECT_TRUE(accepts(second));
  EXPECT_FALSE(accepts(first));
  EXPECT_FALSE(accepts(kept));
  const auto statuses = registry_->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].endpoint, loopback(second));
}

// A second save that lands while the first one's reconcile may still run:
// the listeners end on the newer endpoints, never on the older ones.
TEST_F(ListenerReconcileTest, ANewerSaveIsNotUndoneByAnOlderReconcile) {
  for (int round = 0; round < 5; ++round) {
    const auto first_revision = revision();
    const auto older = brellix::testing::free_loopback_port();
    const auto newer = brellix::testing::free_loopback_port();
    long older_status = 0;
    std::thread first([&] {
      older_status = put(page_path("listener"), listener_body({older}), std::to_string(first_revision)).status;
    });
    while (revision() == first_revision) std::this_thread::yield();
    const auto second = put(page_path("listener"), listener_body({newer}), std::to_string(first_revision + 1));
    first.join();
    ASSERT_EQ(older_status, 200);
    ASSERT_EQ(second.status, 200) << second.body;
    const auto statuses = registry_->statuses();
    ASSERT_EQ(statuses.size(), 1u) << "round " << round;
    EXPECT_EQ(statuses[0].endpoint, loopback(newer));
    EXPECT_TRUE(accepts(newer));
    EXPECT_FALSE(accepts(older));
  }
}

// A port another socket holds: the settings stand (200) and the status shows
// the bind failure.
TEST_F(ListenerReconcileTest, ABindFailureLeavesTheSettingsSavedAndShowsInTheStatus) {
  auto held = listener::bind_listener_socket(scheduler_.executor(), loopback(0));
  ASSERT_TRUE(held);
  const auto busy = held->local_endpoint().port();
  auto answer = replace("listener", listener_body({busy}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(stored().endpoints, std::vector<settings::SocketEndpoint>{loopback(busy)});
  const auto statuses = registry_->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, "error");
  EXPECT_EQ(statuses[0].error_code, std::optional<std::string>("OPENNAP_BIND_FAILED"));
}

}  // namespace
}  // namespace brellix::admin
