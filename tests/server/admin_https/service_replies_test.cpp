// The certificate service's replies: the status classes shared by the three
// calls and the reading of each call's body.
#include <gtest/gtest.h>

#include "admin_https/service_replies.h"

namespace brellix::admin_https {
namespace {

using Kind = CertificateServiceFailure::Kind;
using reachability::ServiceReply;

std::optional<ServiceReply> reply(std::uint16_t status, std::string body = {},
                                  std::optional<std::uint64_t> retry_after = std::nullopt) {
  return ServiceReply{status, retry_after, std::move(body)};
}

CertificateServiceFailure failed(Kind kind, std::optional<std::uint64_t> retry = std::nullopt) { return {kind, retry}; }

TEST(CertificateServiceReplies, TheRequestReplyIsClassedByStatusThenReadExactly) {
  struct Case {
    std::optional<ServiceReply> reply;
    std::variant<CertificateRequestState, CertificateServiceFailure> expected;
  };
  const Case cases[] = {
      {std::nullopt, failed(Kind::Unreachable)},
      {reply(202, R"({"status":"pending"})"), CertificateRequestState::Pending},
      {reply(200, R"( ["issued"] )"), CertificateRequestState::Issued},
      {reply(200, R"({"status":"failed","x":[1]})"), CertificateRequestState::Failed},
      {reply(200, R"({"status":"ISSUED"})"), failed(Kind::Unreachable)},
      {reply(200, R"({"status":"pending","status":"issued"})"), failed(Kind::Unreachable)},
      {reply(200, R"({"status":"pending"} x)"), failed(Kind::Unreachable)},
      {reply(429), failed(Kind::RateLimited)},
      {reply(429, "", 120), failed(Kind::RateLimited, 120)},
      {reply(401), failed(Kind::BadCredentials)},
      {reply(403), failed(Kind::Suspended)},
      {reply(404, R"({"error":"not_requested"})"), failed(Kind::Rejected)},
      {reply(409), failed(Kind::Rejected)},
      {reply(422), failed(Kind::Rejected)},
      {reply(503), failed(Kind::Unavailable)},
      {reply(500), failed(Kind::Unreachable)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_certificate_request_reply(c.reply), c.expected) << (c.reply ? c.reply->body : "no reply");
  }
}

TEST(CertificateServiceReplies, TheHostListGivesOneOutcomePerRequestedName) {
  using O = HostCertificateOutcome;
  const std::string body =
      R"({"hosts":[{"fqdn":"a.example.net","certificate":{"status":"issued","fingerprint":"ABCDEF"}},)"
      R"({"fqdn":"b.example.net","certificate":null},{"fqdn":"c.example.net"},)"
      R"({"fqdn":"d.example.net","certificate":["pending"]},{"fqdn":"e.example.net","certificate":"issued"},)"
      R"({"fqdn":"f.example.net","certificate":{"status":"revoked"}},)"
      R"({"fqdn":"g.example.net","certificate":["failed",null,1]}],"limit":5})";
  const std::vector<std::string> names = {"A.Example.NET", "b.example.net", "c.example.net", "d.example.net",
                                          "e.example.net", "f.example.net", "g.example.net", "z.example.net"};
  auto read = read_certificate_hosts_reply(reply(200, body), names);
  ASSERT_TRUE(std::holds_alternative<std::vector<O>>(read));
  const std::vector<O> expected = {
      {O::Kind::Known, CertificateRequestState::Issued, "abcdef"}, {O::Kind::NotRequested, {}, {}},
      {O::Kind::NoCertificate, {}, {}},                           {O::Kind::Known, CertificateRequestState::Pending, {}},
      {O::Kind::Unexpected, {}, {}},                              {O::Kind::Unexpected, {}, {}},
      {O::Kind::Unexpected, {}, {}},                              {O::Kind::NotListed, {}, {}},
  };
  EXPECT_EQ(std::get<std::vector<O>>(read), expected);

  EXPECT_EQ(std::get<CertificateServiceFailure>(read_certificate_hosts_reply(reply(200, R"({"hosts":[1]})"), names)),
            failed(Kind::Unreachable));
  EXPECT_EQ(std::get<CertificateServiceFailure>(read_certificate_hosts_reply(reply(404), names)),
            failed(Kind::Rejected));
}

TEST(CertificateServiceReplies, TheDownloadReadsItsBodiesAndItsNotFoundAnswer) {
  using F = CertificateFetch::Kind;
  using V = std::variant<F, CertificateServiceFailure>;
  const auto kind_of = [](const std::optional<ServiceReply>& answer) -> std::variant<F, CertificateServiceFailure> {
    auto read = read_certificate_fetch_reply(answer);
    if (auto* failure = std::get_if<CertificateServiceFailure>(&read)) return *failure;
    return std::get<CertificateFetch>(read).kind;
  };
  EXPECT_EQ(kind_of(reply(200, R"({"status":"issued","certificate":"C","private_key":"K"})")), V(F::Issued));
  EXPECT_EQ(kind_of(reply(200, R"({"status":"issued","certificate":"C"})")), V(failed(Kind::Unreachable)));
  EXPECT_EQ(kind_of(reply(200, R"({"status":"issued","certificate":"C","private_key":null})")), V(failed(Kind::Unreachable)));
  EXPECT_EQ(kind_of(reply(200, R"(["pending"])")), V(F::Pending));
  EXPECT_EQ(kind_of(reply(200, R"({"status":"gone"})")), V(failed(Kind::Unreachable)));
  EXPECT_EQ(kind_of(reply(404, R"({"error":"not_requested"})")), V(F::NotRequested));
  EXPECT_EQ(kind_of(reply(404, R"({"error":"no_such_host"})")), V(failed(Kind::Rejected)));
  EXPECT_EQ(kind_of(reply(404, "<html>")), V(failed(Kind::Rejected)));
  EXPECT_EQ(kind_of(reply(429, "", 30)), V(failed(Kind::RateLimited, 30)));

  auto issued = read_certificate_fetch_reply(reply(200, R"(["issued","CHAIN","KEY",null])"));
  EXPECT_EQ(std::get<CertificateFetch>(issued).chain, "CHAIN");
  EXPECT_EQ(std::get<CertificateFetch>(issued).key, "KEY");

  const std::string long_reason(300, 'r');
  auto failed_fetch = read_certificate_fetch_reply(reply(200, R"({"status":"failed","error":")" + long_reason + "\"}"));
  EXPECT_EQ(std::get<CertificateFetch>(failed_fetch).reason, std::string(200, 'r'));
}

TEST(CertificateServiceReplies, ReasonsLoseControlCharactersAndStopAt200Characters) {
  EXPECT_EQ(truncate_service_error_text(std::nullopt), std::nullopt);
  EXPECT_EQ(truncate_service_error_text(std::string("\x01\x1f\x7f\xc2\x85")), std::nullopt);
  EXPECT_EQ(truncate_service_error_text(std::string("dns\nfailed\xc2\x9f ok")), "dnsfailed ok");
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xe3\x81\x82";  // three bytes each
  EXPECT_EQ(truncate_service_error_text(wide)->size(), 600u);
}

}  // namespace
}  // namespace brellix::admin_https
