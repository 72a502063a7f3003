#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <future>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "admin/access/auth.h"
#include "admin/access/auth_routes.h"
#include "admin/access/middleware.h"
#include "admin/routes.h"
#include "admin/access/sessions.h"
#include "features/administration/login_limiter.h"
#include "runtime/queue.h"
#include "persistence/migrations.h"
#include "server/admin/admin_http_support.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"
#include "testkit/manual_clock.h"
#include "testkit/temp_dir.h"

namespace brellix::admin {
namespace {

using testing::StreamReader;

using testing::ask;

TEST(AdminSessions, TokensCookiesAndHostsAreReadStrictly) {
  Digest bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string hex = hex_encode_token(bytes);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(decode_session_token(hex), bytes);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(decode_session_token(upper), bytes);
  EXPECT_FALSE(decode_session_token(hex.substr(1)));
  EXPECT_FALSE(decode_session_token(hex + "0"));
  EXPECT_FALSE(decode_session_token(hex.substr(1) + "g"));

  struct CookieCase {
    std::vector<std::string> values;
    std::optional<std::string> found;
  };
  const CookieCase cookies[] = {
      {{"a=1", "b=2; brellix_admin_session=tok"}, "tok"},
      {{"  brellix_admin_session=tok ;x=y"}, "tok"},
      {{"brellix_admin_session =tok"}, std::nullopt},
      {{"Brellix_admin_session=tok"}, std::nullopt},
      {{"brellix_admin_session=first; brellix_admin_session=second"}, "first"},
      {{"brellix_admin_session"}, std::nullopt},
  };
  for (const auto& item : cookies) {
    http::Headers headers;
    for (const auto& value : item.values) headers.add("Cookie", value);
    EXPECT_EQ(find_admin_session_cookie(headers), item.found) << item.values.front();
  }

  EXPECT_EQ(session_cookie_header("ab", 1800, false),
            "brellix_admin_session=ab; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
  EXPECT_EQ(session_cookie_header("ab", 0, true),
            "brellix_admin_session=ab; Path=/; HttpOnly; SameSite=Strict; Max-Age=1; Secure");
  EXPECT_FALSE(session_cookie_header("a\nb", 1800, false));

  struct HostCase {
    std::optional<std::string_view> host;
    bool allowed;
  };
  const HostCase hosts[] = {
      {std::nullopt, true},       {"127.0.0.1:38080", true}, {"LocalHost:1", true}, {"[::1]:38080", true},
      {"[::1", true},             {"192.168.1.2:38080", true}, {"evil.example", false},
      {"evil.example:38080", false}, {"localhost.evil", false}, {"127.0.0.1:x", false},
      {"[::1].evil.example", false}, {"[::1]evil", false}, {"[::1]:", true}, {"[::1]:x", false},
  };
  for (const auto& item : hosts) {
    EXPECT_EQ(host_allows_passwordless(item.host), item.allowed) << item.host.value_or("(none)");
  }
}

TEST(AdminSessions, TheStoreHoldsAtMost256UnexpiredSessionsAndForgetsRemovedOnes) {
  brellix::testing::ManualClock clock;
  AdminSessionStore store(std::make_shared<persistence::AuthRevisionClock>());
  std::vector<CreatedSession> made;
  for (std::size_t i = 0; i < kMaxAdminSessions; ++i) {
    auto created = create_admin_session(store, clock.now() + std::chrono::seconds(i), "root", Digest{});
    ASSERT_TRUE(created) << i;
    made.push_back(std::move(*created));
  }
  auto full = create_admin_session(store, clock.now() + std::chrono::seconds(300), "root", Digest{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SessionError::Full);

  // Found by its token only, never by its CSRF token; expired from T + 1800 s.
  auto found = find_admin_session(store, clock.now() + std::chrono::seconds(1799), made[0].token);
  ASSERT_TRUE(found);
  EXPECT_EQ(hex_encode_token(found->session.csrf), made[0].csrf);
  EXPECT_FALSE(find_admin_session(store, clock.now(), made[0].csrf));
  auto expired = find_admin_session(store, clock.now() + std::chrono::seconds(1800), made[0].token);
  ASSERT_FALSE(expired);
  EXPECT_FALSE(made[0].state->active.load());
  // The expired one made room.
  EXPECT_TRUE(create_admin_session(store, clock.now() + std::chrono::seconds(1800), "root", Digest{}));

  auto second = find_admin_session(store, clock.now() + std::chrono::seconds(1800), made[1].token);
  ASSERT_TRUE(second);
  EXPECT_FALSE(remove_admin_session(store, second->key));
  EXPECT_FALSE(made[1].state->active.load());
  EXPECT_FALSE(find_admin_session(store, clock.now() + std::chrono::seconds(1800), made[1].token));
}

TEST(AdminLogin, AttemptsAreCountedPerIpv4AddressOrIpv6Network) {
  auto key = [](std::string_view text) { return login_attempt_key(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(key("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(key("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
}

TEST(AdminOrigin, StateChangingRequestsNeedTheServicesOwnOrigin) {
  const Endpoint bound(boost::asio::ip::make_address("127.0.0.1"), 38080);
  const Endpoint wildcard(boost::asio::ip::make_address("0.0.0.0"), 38080);
  const std::vector<std::string> names{"admin.example.org"};
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    const Endpoint* endpoint;
    bool tls;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:38080", std::nullopt, &bound, false, true},
      {"HTTP://127.0.0.1:38080", std::nullopt, &bound, false, true},
      {"https://127.0.0.1:38080", std::nullopt, &bound, false, false},
      {"http://localhost:38080", std::nullopt, &bound, false, false},
      {"http://127.0.0.1", std::nullopt, &bound, false, false},
      {"http://127.0.0.2:38080", std::nullopt, &bound, false, false},
      {"http://evil.example", std::nullopt, &bound, false, false},
      {"null", std::nullopt, &bound, false, false},
      {std::nullopt, std::nullopt, &bound, false, false},
      {"http://admin.local:38080", "ADMIN.local:38080", &wildcard, false, true},
      {"http://admin.local:38080", "admin.local", &wildcard, false, false},
      {"https://Admin.Example.Org:8443", std::nullopt, &bound, true, true},
      {"https://other.example:38080", std::nullopt, &bound, true, false},
      {"http://admin.example.org:38080", std::nullopt, &bound, true, false},
  };
  for (const auto& item : cases) {
    http::Headers headers;
    if (item.origin) headers.add("Origin", std::string(*item.origin));
    if (item.host) headers.add("Host", std::string(*item.host));
    const auto list = item.tls ? std::optional<std::vector<std::string>>(names) : std::nullopt;
    EXPECT_EQ(check_request_origin(headers, *item.endpoint, list), item.accepted) << item.origin.value_or("(none)");
  }
  struct UpgradeCase {
    std::vector<std::string_view> fields;
    bool upgrade;
  };
  const UpgradeCase upgrades[] = {
      {{"WebSocket"}, true},          {{"h2c, websocket"}, true}, {{"websocket, h2c"}, true},
      {{"h2c,websocket/13"}, true},   {{"h2c", "websocket"}, true}, {{" h2c ,\twebsocket "}, true},
      {{"web\x01socket"}, true},       {{"h2c"}, false},           {{"websockets"}, false},
  };
  for (const auto& item : upgrades) {
    http::Headers upgrade;
    for (auto field : item.fields) upgrade.add("Upgrade", std::string(field));
    EXPECT_EQ(is_websocket_upgrade("GET", upgrade), item.upgrade) << item.fields.front();
  }
  EXPECT_TRUE(is_websocket_upgrade("CONNECT", {}));
  EXPECT_FALSE(is_websocket_upgrade("GET", {}));
}

// The authentication layer and routes served over loopback with a real main
// database, a manual clock for the sessions and a shutdown route to act on.
class AdminAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(opened);
    database_ = std::move(*opened);
  }
  void store_credential(std::string name, std::string_view password,
                        settings::AdminExposure exposure = settings::AdminExposure::Loopback) {
    auto hash = support::hash_password(password);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(settings::replace_admin_credentials(database_, {true, exposure},
                                                    settings::StoredAdminCredential{std::move(name), *hash}, "test"));
  }
  // Serves the routes; the access cell says whether a password is configured.
  void serve(bool password_configured, PeerAddressOverride peer_override = {}, http::Router families = {}) {
    auto router = std::make_shared<http::Router>();
    auto slot = handler_slot_;
    served_.emplace(router, [slot](http::Request request) { return (*slot)(std::move(request)); },
                    AdminExposure::Loopback, std::move(peer_override));
    auto values = served_->cells().access->read();
    values.password_configured = password_configured;
    served_->cells().access->write(values);
    auth_ = new_admin_auth_state(database_, served_->scheduler().blocking_pool(), clock_, served_->cells());
    MainFunctionRoutes main;
    main.listeners_json = [] { return std::string("{}"); };
    main.wallop_json = [] { return std::string("{}"); };
    main.shutdown_path = "/stop";
    main.request_shutdown = [this] { ++stops_; };
    auto assembled = assemble_admin_routes(auth_, std::move(families), std::move(main));
    *router = *assembled.router;
    *handler_slot_ = assembled.handler;
  }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(served_->port()) + "\r\n"; }
  testing::Answer login(std::string_view name, std::string_view password) {
    return ask(served_->port(), "POST", "/api/v1/auth/login", origin() + "Content-Type: application/json\r\n",
               R"({"username":")" + std::string(name) + R"(","password":")" + std::string(password) + R"("})");
  }
  static std::string cookie_of(const testing::Answer& answer) {
    auto header = answer.header("Set-Cookie");
    if (!header) return {};
    return header->substr(0, header->find(';'));
  }
  static std::string csrf_of(const testing::Answer& answer) {
    const auto at = answer.body.find("\"csrfToken\":\"");
    return at == std::string::npos ? std::string() : answer.body.substr(at + 13, 64);
  }

  ::brellix::testing::TempDir dir_;
  persistence::MainDatabase database_;
  brellix::testing::ManualClock clock_;
  std::shared_ptr<AdminAuthState> auth_;
  std::shared_ptr<http::Handler> handler_slot_ = std::make_shared<http::Handler>();
  std::optional<testing::ServedHandler> served_;
  std::atomic<int> stops_{0};
};

TEST_F(AdminAuthTest, ALoopbackOperatorWithoutPasswordIsAdmittedButNeverARemoteOne) {
  serve(false);
  const auto port = served_->port();
  auto session = ask(port, "GET", "/api/v1/auth/session");
  EXPECT_EQ(session.status, 200u);
  EXPECT_EQ(session.body, R"({"authenticated":true,"bypass":true,"username":null,"level":4,"csrfToken":null,)"
                          R"("passwordRequired":false})");
  // A DNS name in Host is no local administrator (a rebinding page).
  auto renamed = testing::parse_answer(testing::http_exchange(
      port, "GET /api/v1/status/zozi-diz-listeners HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(renamed.status, 401u);
  EXPECT_EQ(renamed.body, R"({"error":"admin_authentication_required"})");
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners").status, 200u);
  // State changes need the service's Origin, but no CSRF header.
  auto no_origin = ask(port, "POST", "/stop");
  EXPECT_EQ(no_origin.status, 403u);
  EXPECT_EQ(no_origin.body, R"({"error":"admin_request_forbidden"})");
  EXPECT_EQ(ask(port, "POST", "/stop", "Origin: http://evil.example\r\n").status, 403u);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_EQ(ask(port, "POST", "/stop", origin()).status, 204u);
  EXPECT_EQ(stops_.load(), 1);
  // Login needs a configured password.
  EXPECT_EQ(login("root", "x").status, 403u);
  // The interface itself passes without a principal; the API does not, nor
  // does any other method on it.
  EXPECT_EQ(ask(port, "GET", "/admin/users/online").status, 200u);
  EXPECT_EQ(ask(port, "GET", "/api/v1/nowhere").status, 404u);
}

TEST_F(AdminAuthTest, LanExposureWithoutPasswordStillAdmitsLoopbackOnlyWithoutLogin) {
  // The peer as the listener sees it is replaced: a LAN host.
  auto lan_peer = std::make_shared<std::atomic<bool>>(false);
  serve(false, [lan_peer](const Endpoint& peer) {
    return *lan_peer ? Endpoint(boost::asio::ip::make_address("192.168.1.10"), peer.port()) : peer;
  });
  auto values = served_->cells().access->read();
  values.exposure = AdminExposure::Lan;
  served_->cells().access->write(values);
  EXPECT_EQ(ask(served_->port(), "GET", "/api/v1/status/zozi-diz-listeners").status, 200u);
  // HTTPS is not usable: a LAN peer is closed without an answer.
  *lan_peer = true;
  EXPECT_EQ(testing::http_exchange(served_->port(), "GET /api/v1/auth/session HTTP/1.1\r\nHost: 192.168.1.2\r\n\r\n"), "");
}

TEST_F(AdminAuthTest, LoginSessionCsrfAndLogout) {
  store_credential("Root", "s3cret-pass");
  serve(true);
  const auto port = served_->port();
  auto anonymous = ask(port, "GET", "/api/v1/auth/session");
  EXPECT_EQ(anonymous.body, R"({"authenticated":false,"bypass":false,"username":null,"level":null,"csrfToken":null,)"
                            R"("passwordRequired":true})");
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners").status, 401u);
  EXPECT_EQ(ask(port, "OPTIONS", "/index.html").status, 401u);
  EXPECT_EQ(ask(port, "HEAD", "/api/v1/auth/session").status, 401u);
  EXPECT_EQ(ask(port, "POST", "/stop", origin()).status, 401u);

  // Login without the service's Origin is refused before any attempt counts.
  auto no_origin = ask(port, "POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       R"({"username":"root","password":"s3cret-pass"})");
  EXPECT_EQ(no_origin.status, 403u);

  auto logged = login("root", "s3cret-pass");
  ASSERT_EQ(logged.status, 200u) << logged.body;
  const std::string cookie = cookie_of(logged);
  const std::string csrf = csrf_of(logged);
  ASSERT_EQ(csrf.size(), 64u);
  EXPECT_EQ(logged.header("Set-Cookie"),
            cookie + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
  EXPECT_NE(logged.body.find(R"("authenticated":true,"bypass":false,"username":"Root","level":4)"), std::string::npos);

  const std::string with_cookie = "Cookie: " + cookie + "\r\n";
  auto session = ask(port, "GET", "/api/v1/auth/session", with_cookie);
  EXPECT_EQ(csrf_of(session), csrf);
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 200u);

  // State changes: Origin and the session's CSRF token, in any hex case.
  EXPECT_EQ(ask(port, "POST", "/stop", with_cookie + origin()).status, 403u);
  EXPECT_EQ(ask(port, "POST", "/stop", with_cookie + origin() + "x-brellix-csrf: " + csrf.substr(1) + "\r\n").status,
            403u);
  EXPECT_EQ(ask(port, "POST", "/stop", with_cookie + "x-brellix-csrf: " + csrf + "\r\n").status, 403u);
  std::string upper = csrf;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(ask(port, "POST", "/stop", with_cookie + origin() + "x-brellix-csrf: " + upper + "\r\n").status, 204u);
  EXPECT_EQ(stops_.load(), 1);

  auto out = ask(port, "POST", "/api/v1/auth/logout", with_cookie + origin() + "x-brellix-csrf: " + csrf + "\r\n");
  EXPECT_EQ(out.status, 204u);
  EXPECT_EQ(out.header("Set-Cookie"), "brellix_admin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 401u);
}

TEST_F(AdminAuthTest, TheAttemptWindowBodiesAndExpiry) {
  store_credential("root", "right-pass");
  serve(true);
  const auto port = served_->port();
  // A body of the wrong kind is refused by the reader before any attempt.
  auto text = ask(port, "POST", "/api/v1/auth/login", origin() + "Content-Type: text/plain\r\n",
                  R"({"username":"root","password":"right-pass"})");
  EXPECT_EQ(text.status, 415u);
  auto extra = ask(port, "POST", "/api/v1/auth/login", origin() + "Content-Type: application/json\r\n",
                   R"({"username":"root","password":"x","totp":1})");
  EXPECT_EQ(extra.status, 422u);
  EXPECT_EQ(extra.body, "Failed to deserialize the JSON body into the target type: unknown field `totp`, expected "
                        "`username` or `password` at line 1 column 40");
  auto big = ask(port, "POST", "/api/v1/auth/login", origin() + "Content-Type: application/json\r\n",
                 std::string(4097, ' '));
  EXPECT_EQ(big.status, 413u);

  EXPECT_EQ(login("root", "wrong1").status, 401u);
  EXPECT_EQ(login("root", "wrong2").status, 401u);
  EXPECT_EQ(login("root", "right-pass").status, 200u);  // the third attempt, and a success clears
  EXPECT_EQ(login("root", "wrong1").status, 401u);
  EXPECT_EQ(login("root", "wrong2").status, 401u);
  EXPECT_EQ(login("root", "wrong3").status, 401u);
  EXPECT_EQ(login("root", "right-pass").status, 401u);  // refused by the window
  clock_.advance(std::chrono::seconds(301));
  auto again = login("root", "right-pass");
  ASSERT_EQ(again.status, 200u);

  const std::string with_cookie = "Cookie: " + cookie_of(again) + "\r\n";
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 200u);
  clock_.advance(std::chrono::seconds(1800));
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 401u);
}

TEST_F(AdminAuthTest, FailedLoginsFromEveryAddressTogetherAreCappedPerMinute) {
  store_credential("root", "right-pass");
  // Each connection comes from the next loopback address but one in three:
  // three guesses an address, every one within its own window.
  auto connections = std::make_shared<std::atomic<int>>(0);
  serve(true, [connections](const Endpoint& peer) {
    const int n = (*connections)++ / 3;
    const boost::asio::ip::address_v4::bytes_type bytes{127, 1, static_cast<unsigned char>(n / 250),
                                                        static_cast<unsigned char>(n % 250 + 1)};
    return Endpoint(boost::asio::ip::address_v4(bytes), peer.port());
  });
  for (std::size_t i = 0; i < features::kAdminLoginFailures; ++i) {
    ASSERT_EQ(login("root", "wrong-" + std::to_string(i)).status, 401u) << i;
  }
  // Past them every attempt waits for its turn, one every two seconds over
  // all addresses; the right password passes when its own comes.
  *connections = 300;
  EXPECT_EQ(login("root", "wrong-paced").status, 401u);
  auto right = std::async(std::launch::async, [this] { return login("root", "right-pass"); });
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(5)));
  EXPECT_EQ(right.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(right.get().status, 200u);

  // Fifteen more wait up to 30 seconds for their turns; the next one is not
  // queued, and is told when to come back, without a count against its
  // address.
  std::vector<std::future<testing::Answer>> queued;
  for (int i = 0; i < 15; ++i) {
    queued.push_back(std::async(std::launch::async, [this, i] { return login("root", "queued-" + std::to_string(i)); }));
    ASSERT_TRUE(clock_.wait_for_timers(static_cast<std::size_t>(i) + 1, std::chrono::seconds(5))) << i;
  }
  const auto busy = login("root", "right-pass");
  EXPECT_EQ(busy.status, 429u) << busy.body;
  EXPECT_EQ(busy.header("Retry-After"), "32");
  EXPECT_NE(busy.body.find(R"("retryAfter":32)"), std::string::npos) << busy.body;
  clock_.advance(std::chrono::seconds(30));
  for (auto& attempt : queued) EXPECT_EQ(attempt.get().status, 401u);
}

TEST_F(AdminAuthTest, CredentialChangesStoreFailuresAndTheLookupSlots) {
  store_credential("root", "right-pass");
  serve(true);
  const auto port = served_->port();
  auto logged = login("root", "right-pass");
  ASSERT_EQ(logged.status, 200u);
  const std::string with_cookie = "Cookie: " + cookie_of(logged) + "\r\n";

  // A name change keeps the session and shows the new name.
  auto credential = settings::read_admin_credentials(database_);
  ASSERT_TRUE(credential && *credential);
  ASSERT_TRUE(settings::replace_admin_credentials(database_, {true, settings::AdminExposure::Loopback},
                                                  settings::StoredAdminCredential{"boss", (*credential)->password_hash},
                                                  "test"));
  EXPECT_NE(ask(port, "GET", "/api/v1/auth/session", with_cookie).body.find(R"("username":"boss")"), std::string::npos);

  // An account write under way (the counter held odd, or moved during the
  // read): the check reads again after a pause. A write that ends within
  // the bound lets the request through; one held past it answers 503, and
  // the session is still there afterwards.
  struct Overlap {
    std::uint64_t held;                 // the counter while the request waits
    std::uint64_t after;                // set before the clock moves on
    std::chrono::milliseconds advance;  // how far the clock then moves
    unsigned status;
  };
  const std::array<Overlap, 2> overlaps{{
      {1, 2, kOverlappedCheckPause, 200u},
      {3, 3, kOverlappedCheckBound, 503u},
  }};
  for (const auto& overlap : overlaps) {
    database_.auth_revision_clock->value = overlap.held;
    auto waiting = std::async(std::launch::async, [&] {
      return ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie);
    });
    ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(5))) << overlap.held;
    database_.auth_revision_clock->value = overlap.after;
    clock_.advance(overlap.advance);
    auto answer = waiting.get();
    EXPECT_EQ(answer.status, overlap.status) << overlap.held << " " << answer.body;
    if (overlap.status == 503u) {
      EXPECT_EQ(answer.body, R"({"error":"admin_authentication_unavailable"})");
    }
  }
  // Every lookup slot taken: a request waits for one within the bound; a
  // slot that comes free in time lets it through, none by then answers 503.
  database_.auth_revision_clock->value = 4;
  std::vector<runtime::SemaphorePermit> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(std::move(*auth_->lookup_slots.try_acquire()));
  for (const bool freed : {true, false}) {
    auto waiting = std::async(std::launch::async, [&] {
      return ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie);
    });
    ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(5))) << freed;
    if (freed) {
      slots.pop_back();
    } else {
      clock_.advance(kOverlappedCheckBound);
    }
    EXPECT_EQ(waiting.get().status, freed ? 200u : 503u) << freed;
    if (freed) slots.push_back(std::move(*auth_->lookup_slots.try_acquire()));
  }
  slots.clear();
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 200u);

  // A password change ends every session.
  store_credential("boss", "new-pass");
  EXPECT_EQ(ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status, 401u);
}

// Account writes landing among the checks (a privileged user logging out
// keeps its cloak state): each check either sees the credential under a
// counter no write moved before the lease recorded it, or reads it again.
// A request whose credential is good is never refused as unauthenticated.
TEST_F(AdminAuthTest, AccountWritesAmongTheChecksNeverMakeAGoodSessionUnauthenticated) {
  store_credential("root", "right-pass");
  serve(true);
  const auto port = served_->port();
  auto logged = login("root", "right-pass");
  ASSERT_EQ(logged.status, 200u);
  const std::string with_cookie = "Cookie: " + cookie_of(logged) + "\r\n";

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  // Real time on purpose: the writes are to land at any point of the
  // running checks, the race the case is about. They come in bursts of 20,
  // 45 us apart, with 2 ms of quiet between bursts: a credential read takes
  // about as long as the space between two writes on an idle machine, so
  // without the quiet spells every check could overlap a write until its
  // bound and none be served, which would leave the case unshown. Until a
  // request is served the quiet spells double (up to 64 ms), so that a
  // check of a slow build (a sanitizer's, on a busy machine) still fits in
  // one; the bursts stay as they are.
  std::thread writer([&] {
    auto& counter = database_.auth_revision_clock->value;
    auto quiet = std::chrono::microseconds(2000);
    for (int write = 1; !done.load(); ++write) {
      counter.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(5));
      counter.fetch_add(1);
      if (write % 20 != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(40));
        continue;
      }
      std::this_thread::sleep_for(quiet);
      if (served.load() == 0 && quiet < std::chrono::milliseconds(64)) quiet *= 2;
    }
  });
  // The pauses between reads run on the manual clock.
  std::thread pauses([&] {
    while (!done.load()) {
      clock_.advance(kOverlappedCheckPause);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> clients;
  for (int client = 0; client < 3; ++client) {
    clients.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        const unsigned status = ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status;
        // 503 when four checks already run or the writes outlast the bound.
        if (status == 200) ++served;
        else if (status != 503) ++refused;
      }
    });
  }
  for (auto& client : clients) client.join();
  done.store(true);
  writer.join();
  pauses.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(served.load(), 0);
}

TEST_F(AdminAuthTest, ConcurrentLoginsRequestsAndLogoutsWhileSessionsExpire) {
  store_credential("root", "right-pass");
  serve(true);
  const auto port = served_->port();
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&] {
      for (int round = 0; round < 8; ++round) {
        auto logged = login("root", "right-pass");
        if (logged.status != 200) {
          // A window may refuse (401) while others log in from the same address.
          if (logged.status != 401) ++wrong;
          continue;
        }
        const std::string with_cookie = "Cookie: " + cookie_of(logged) + "\r\n";
        const unsigned status = ask(port, "GET", "/api/v1/status/zozi-diz-listeners", with_cookie).status;
        // 503 when four checks already run; 401 once the clock passed the expiry.
        if (status == 200) ++served;
        else if (status != 503 && status != 401) ++wrong;
        (void)ask(port, "POST", "/api/v1/auth/logout", with_cookie + origin() + "x-brellix-csrf: " + csrf_of(logged) + "\r\n");
      }
    });
  }
  std::thread expiry([&] {
    for (int i = 0; i < 20; ++i) {
      clock_.advance(std::chrono::seconds(120));
      // Real time on purpose: the expiries are to land among the running
      // checks, the race the case is about (20 steps 5 ms apart).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& client : clients) client.join();
  expiry.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served.load(), 0);
}

// An event stream whose frames the test pushes; it ends when the queue closes.
class PushedEvents final : public http::BodyStream {
 public:
  explicit PushedEvents(runtime::QueueReceiver<std::string> frames) : frames_(std::move(frames)) {}
  runtime::Awaitable<std::optional<std::string>> next() override {
    auto received = co_await frames_.receive();
    std::optional<std::string> frame;
    if (received) frame = http::format_sse_event(http::SseEvent{std::nullopt, std::nullopt, std::nullopt, *received});
    co_return frame;
  }

 private:
  runtime::QueueReceiver<std::string> frames_;
};


TEST_F(AdminAuthTest, EventStreamsEndWhenTheirAdministratorMayNoLongerBeServed) {
  auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
  auto frames = std::make_shared<std::optional<runtime::QueueReceiver<std::string>>>(std::move(receiver));
  http::Router family;
  family.route("/api/v1/logs/stream", "GET", [frames](http::Request) -> runtime::Awaitable<http::Response> {
    auto stream = std::make_shared<PushedEvents>(std::move(**frames));
    co_return http::event_stream_response(std::move(stream));
  });
  store_credential("root", "right-pass");
  serve(true, {}, std::move(family));
  auto logged = login("root", "right-pass");
  ASSERT_EQ(logged.status, 200u);
  const std::string with_cookie = "Cookie: " + cookie_of(logged) + "\r\n";
  StreamReader stream(served_->port(), "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + with_cookie + "\r\n");
  ASSERT_TRUE(stream.wait_for("Transfer-Encoding: chunked")) << stream.seen();
  EXPECT_NE(stream.seen().find("Content-Type: text/event-stream"), std::string::npos);
  (void)sender.send("first");
  EXPECT_TRUE(stream.wait_for("data: first\n\n")) << stream.seen();
  // Logged out elsewhere: the next frame is not passed and the stream ends.
  EXPECT_EQ(ask(served_->port(), "POST", "/api/v1/auth/logout",
                with_cookie + origin() + "x-brellix-csrf: " + csrf_of(logged) + "\r\n")
                .status,
            204u);
  (void)sender.send("second");
  EXPECT_TRUE(stream.wait_for("0\r\n\r\n")) << stream.seen();
  EXPECT_EQ(stream.seen().find("data: second"), std::string::npos);
}

TEST_F(AdminAuthTest, AStreamRechecksAChangedCredentialAndEndsAtTheSessionsExpiry) {
  auto queue = runtime::make_unbounded_queue<std::string>();
  auto receivers = std::make_shared<std::vector<runtime::QueueReceiver<std::string>>>();
  auto second = runtime::make_unbounded_queue<std::string>();
  receivers->push_back(std::move(queue.second));
  receivers->push_back(std::move(second.second));
  http::Router family;
  family.route("/api/v1/logs/stream", "GET", [receivers](http::Request) -> runtime::Awaitable<http::Response> {
    auto stream = std::make_shared<PushedEvents>(std::move(receivers->front()));
    receivers->erase(receivers->begin());
    co_return http::event_stream_response(std::move(stream));
  });
  store_credential("root", "right-pass");
  serve(true, {}, std::move(family));
  auto logged = login("root", "right-pass");
  ASSERT_EQ(logged.status, 200u);
  const std::string request = "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              cookie_of(logged) + "\r\n\r\n";
  {
    StreamReader stream(served_->port(), request);
    ASSERT_TRUE(stream.wait_for("chunked"));
    // Older than two seconds: re-checked, still the same credential, passed.
    clock_.advance(std::chrono::seconds(3));
    (void)queue.first.send("after-recheck");
    EXPECT_TRUE(stream.wait_for("data: after-recheck")) << stream.seen();
    // A new password: the re-check finds it changed and ends the stream.
    store_credential("root", "other-pass");
    (void)queue.first.send("changed");
    EXPECT_TRUE(stream.wait_for("0\r\n\r\n")) << stream.seen();
    EXPECT_EQ(stream.seen().find("data: changed"), std::string::npos);
  }
  auto again = login("root", "other-pass");
  ASSERT_EQ(again.status, 200u);
  StreamReader expiring(served_->port(), "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                             cookie_of(again) + "\r\n\r\n");
  ASSERT_TRUE(expiring.wait_for("chunked"));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(5)));
  clock_.advance(std::chrono::seconds(1800));
  EXPECT_TRUE(expiring.wait_for("0\r\n\r\n")) << expiring.seen();
}

TEST_F(AdminAuthTest, WebSocketUpgradesNeedTheServicesOriginAndThenCarryMessages) {
  http::Router family;
  family.route("/api/v1/events/ws", "GET", [](http::Request) -> runtime::Awaitable<http::Response> {
    co_return http::websocket_response([](std::shared_ptr<http::WebSocket> socket) -> runtime::Awaitable<void> {
      while (true) {
        auto message = co_await socket->read();
        if (!message) break;
        if (message->data == "bye") {
          co_await socket->close(4000, "asked");
          break;
        }
        message->data = "echo " + message->data;
        if (!co_await socket->write(std::move(*message))) break;
      }
    });
  });
  serve(false, {}, std::move(family));
  const auto port = served_->port();
  namespace ws = boost::beast::websocket;
  boost::asio::io_context context;
  auto open = [port, &context](std::optional<std::string> origin) {
    auto socket = std::make_unique<ws::stream<boost::asio::ip::tcp::socket>>(context);
    socket->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket->set_option(ws::stream_base::decorator([origin](ws::request_type& request) {
      if (origin) request.set(boost::beast::http::field::origin, *origin);
    }));
    boost::system::error_code error;
    socket->handshake("127.0.0.1:" + std::to_string(port), "/api/v1/events/ws", error);
    return std::make_pair(std::move(socket), error);
  };
  EXPECT_TRUE(open(std::nullopt).second);
  EXPECT_TRUE(open("http://evil.example").second);
  auto [socket, error] = open("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(error) << error.message();
  socket->write(boost::asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  socket->read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo hello");
  socket->write(boost::asio::buffer(std::string("bye")));
  buffer.clear();
  boost::system::error_code closed;
  socket->read(buffer, closed);
  EXPECT_EQ(closed, ws::error::closed);
  EXPECT_EQ(socket->reason().code, 4000);
  // The route asked without an upgrade is a bad request, not the interface page.
  EXPECT_EQ(ask(port, "GET", "/api/v1/events/ws").status, 400u);
}

TEST(AdminEventStreams, OnlyExactEventStreamAnswersAreBoundToTheLease) {
  struct Never final : http::BodyStream {
    runtime::Awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
  };
  for (auto [type, wrapped] : {std::pair<std::string_view, bool>{"text/event-stream", true},
                               {"text/event-stream; charset=utf-8", true},
                               {"TEXT/EVENT-STREAM", false},
                               {"application/json", false}}) {
    http::Response response;
    response.headers.set("Content-Type", std::string(type));
    auto inner = std::make_shared<Never>();
    response.stream = inner;
    const auto out = wrap_event_stream_with_lease(std::move(response), AuthLease{});
    EXPECT_EQ(out.stream != inner, wrapped) << type;
  }
}

TEST_F(AdminAuthTest, LeasesEndWithTheSessionOrTheAccessTheyWereGrantedUnder) {
  store_credential("root", "right-pass");
  serve(true);
  auto logged = login("root", "right-pass");
  ASSERT_EQ(logged.status, 200u);
  const auto token = cookie_of(logged).substr(std::string(kSessionCookieName).size() + 1);
  const Endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 5000);
  auto outcome = served_->scheduler().block_on(authenticate_admin_request(auth_, peer, token, std::nullopt));
  ASSERT_TRUE(outcome && *outcome);
  const AuthLease lease = (*outcome)->lease;
  EXPECT_TRUE(admin_access_still_permitted(lease));
  EXPECT_TRUE(admin_access_still_permitted_now(lease));
  // The counter moves: only the stricter check fails until a re-check.
  database_.auth_revision_clock->value += 2;
  EXPECT_TRUE(admin_access_still_permitted(lease));
  EXPECT_FALSE(admin_access_still_permitted_now(lease));
  auto rechecked = served_->scheduler().block_on(recheck_lease_credentials(lease));
  ASSERT_TRUE(rechecked && *rechecked);
  EXPECT_TRUE(admin_access_still_permitted_now(lease));
  // Logged out: both fail at once.
  auto out = ask(served_->port(), "POST", "/api/v1/auth/logout",
                 "Cookie: " + cookie_of(logged) + "\r\n" + origin() + "x-brellix-csrf: " + csrf_of(logged) + "\r\n");
  EXPECT_EQ(out.status, 204u);
  EXPECT_FALSE(admin_access_still_permitted(lease));

  // A password-less lease ends once a password is configured.
  auto values = served_->cells().access->read();
  values.password_configured = false;
  served_->cells().access->write(values);
  auto bypass = served_->scheduler().block_on(authenticate_admin_request(auth_, peer, std::nullopt, std::nullopt));
  ASSERT_TRUE(bypass && *bypass);
  const AuthLease local = (*bypass)->lease;
  EXPECT_TRUE(admin_access_still_permitted(local));
  values.password_configured = true;
  served_->cells().access->write(values);
  EXPECT_FALSE(admin_access_still_permitted(local));
}

}  // namespace
}  // namespace brellix::admin
