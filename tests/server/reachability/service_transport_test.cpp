// The service client: the HTTPS exchange against the fake service (limits,
// refusals, time-out), `retry-after`, the builders and the offline transport.
#include <gtest/gtest.h>

#include <chrono>

#include "reachability/service_transport.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/temp_dir.h"

namespace brellix::reachability {
namespace {

using testing::FakeReply;

class HttpsTransportTest : public ::testing::Test {
 protected:
  std::optional<ServiceReply> get(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    HttpsTransport transport(timeout, service_.ca_file().string());
    return transport.send(build_get_request(service_.root() + path, {{"Authorization", "Basic abc"}}));
  }
  testing::TempDir dir_;
  testing::FakePellarService service_{dir_.path()};
};

TEST_F(HttpsTransportTest, SendsTheHeadersInOrderAndReturnsEveryStatus) {
  service_.script("GET", "/api/v1/hosts", FakeReply{409, R"({"error":"taken"})", {{"Retry-After", "120"}}, {}, false});
  auto reply = get("/api/v1/hosts?x=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->body, R"({"error":"taken"})");
  EXPECT_EQ(reply->retry_after, 120u);
  auto logged = service_.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/v1/hosts?x=1");
  EXPECT_EQ(logged[0].authorization, "Basic abc");

  HttpsTransport transport(std::chrono::seconds(5), service_.ca_file().string());
  service_.script("POST", "/api/port-check", FakeReply{200, "{}", {}, {}, false});
  service_.script("DELETE", "/api/v1/hosts/a/ipv6", FakeReply{200, "{}", {}, {}, false});
  auto post = build_post_json_request(service_.root() + "/api/port-check", {}, R"({"port":8888})");
  ASSERT_TRUE(transport.send(post));
  auto del = build_get_request(service_.root() + "/api/v1/hosts/a/ipv6");
  del.method = HttpMethod::Delete;
  ASSERT_TRUE(transport.send(del));
  logged = service_.requests();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].method, "POST");
  EXPECT_EQ(logged[1].body, R"({"port":8888})");
  EXPECT_EQ(logged[2].method, "DELETE");
}

TEST_F(HttpsTransportTest, BodiesUpToTheLimitAreReadAndLongerOnesRefused) {
  service_.script("GET", "/fits", FakeReply{200, std::string(kReplyBodyLimit - 1, 'a'), {}, {}, false});
  service_.script("GET", "/long", FakeReply{200, std::string(kReplyBodyLimit, 'a'), {}, {}, false});
  service_.script("GET", "/binary", FakeReply{200, std::string("\xff\xfe", 2), {}, {}, false});
  auto fits = get("/fits");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), kReplyBodyLimit - 1);
  for (std::string path : {"/long", "/binary"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get(path)) << path;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("BRELLIX_PELLAR_UNREADABLE status=200 error="), std::string::npos) << err;
  }
}

TEST_F(HttpsTransportTest, ARedirectIsNotFollowed) {
  service_.script("GET", "/moved", FakeReply{302, "", {{"Location", service_.root() + "/elsewhere"}}, {}, false});
  auto reply = get("/moved");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(service_.requests_to("/elsewhere").empty());
}

TEST_F(HttpsTransportTest, ASilentServiceEndsAtTheTimeOut) {
  service_.script("GET", "/silent", FakeReply{200, "", {}, {}, true});
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(get("/silent", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_PELLAR_UNREACHABLE error="), std::string::npos);
}

TEST(HttpsTransportTrust, AnotherCaOrAnotherHostNameIsRefused) {
  testing::TempDir dir;
  testing::TempDir other_dir;
  testing::FakePellarService service(dir.path());
  testing::FakePellarService other(other_dir.path());  // its CA does not sign `service`
  testing::FakePellarService misnamed(dir.path(), 0, 0, {"DNS:other.example"});
  for (auto* fake : {&service, &misnamed}) fake->script("GET", "/api/ip", FakeReply{200, "{}", {}, {}, false});
  HttpsTransport wrong_ca(std::chrono::seconds(5), other.ca_file().string());
  HttpsTransport right_ca(std::chrono::seconds(5), misnamed.ca_file().string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(wrong_ca.send(build_get_request(service.root() + "/api/ip")));
  EXPECT_FALSE(right_ca.send(build_get_request(misnamed.root() + "/api/ip")));
  // Plain http is never spoken.
  EXPECT_FALSE(right_ca.send(build_get_request("http://127.0.0.1:1/api/ip")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BRELLIX_PELLAR_UNREACHABLE"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
}

TEST(ServiceClient, RetryAfterValues) {
  constexpr std::int64_t now = 1'784'000'000;  // 2026-07-14T03:33:20Z
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> delay;
  };
  const Case cases[] = {
      {"120", 120},
      {"  +120 ", 120},
      {"-5", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"Tue, 14 Jul 2026 03:34:50 GMT", 90},
      {"Xyz, 14 Jul 2026 03:34:50 GMT", 90},
      {"Tue, 14 Jul 2026 03:00:00 GMT", 0},
      {"Tue, 14 Jul 2026 03:34:50 UTC", std::nullopt},
      {"Mon, 30 Feb 2026 03:34:50 GMT", std::nullopt},
      {"Tue, 14 jul 2026 03:34:50 GMT", std::nullopt},
      {"Tue, 14 Jul 2026 24:00:00 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"12\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.delay) << c.value;
  EXPECT_EQ(parse_retry_after("Tue, 14 Jul 2026 03:34:50 GMT", -1), std::nullopt);
}

TEST(ServiceClient, BuildersAndEncodings) {
  EXPECT_EQ(percent_encode_component("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode_component("a b"), "a%20b");
  EXPECT_EQ(percent_encode_component("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(basic_authorization_value("op@example.net", "pa:ss"), "Basic b3BAZXhhbXBsZS5uZXQ6cGE6c3M=");
  auto post = build_post_json_request("https://x/y", {{"X-Device-Id", "d"}}, "{}");
  ASSERT_EQ(post.headers.size(), 3u);
  EXPECT_EQ(post.headers[0], (std::pair<std::string, std::string>{"User-Agent", "Brellix/1.1.6"}));
  EXPECT_EQ(post.headers[1].second, "application/json");
  EXPECT_EQ(post.headers[2].first, "X-Device-Id");
  EXPECT_EQ(build_port_check_request(8888).body, R"({"port":8888})");
  EXPECT_EQ(build_port_check_request(8888).family, AddressFamily::Ipv4Only);
}

TEST(ServiceClient, ErrorBodies) {
  struct Case {
    std::string_view body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"error":"name_taken","detail":{"x":1}})", "name_taken"},
      {R"(  {"error":"maintenance"}  )", "maintenance"},
      {R"({"error":"Name_Taken"})", std::nullopt},
      {R"({"error":"")" "}", std::nullopt},
      {R"({"error":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", std::nullopt},  // 41
      {R"({"error":"a","error":"b"})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_body(c.body), c.code) << c.body;
}

TEST(ServiceClient, ThePortCheckWindowAdmitsTenInTenMinutes) {
  PortCheckWindow window;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(window.try_take_port_check_slot(start + std::chrono::seconds(i)));
  EXPECT_FALSE(window.try_take_port_check_slot(start + std::chrono::seconds(599)));
  EXPECT_TRUE(window.try_take_port_check_slot(start + std::chrono::seconds(600)));
  PortCheckWindow filled;
  filled.fill_port_check_window(start);
  EXPECT_FALSE(filled.try_take_port_check_slot(start + std::chrono::seconds(599)));
  EXPECT_TRUE(filled.try_take_port_check_slot(start + std::chrono::seconds(600)));
}

TEST(ServiceClient, OfflineNeverAnswers) {
  OfflineTransport offline;
  EXPECT_FALSE(offline.send(build_ip_request()));
}

}  // namespace
}  // namespace brellix::reachability
