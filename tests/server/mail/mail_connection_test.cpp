// The SMTP connection test and the sending of one mail against a scripted
// SMTP peer on loopback: each way a server can answer maps to its outcome,
// and what was said on the wire shows the credentials were offered only
// when configured and that refused addresses never reach a server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mail/smtp_transport.h"
#include "testkit/scripted_smtp.h"

namespace brellix::mail {
namespace {

using Security = persistence::SmtpTransportSecurity;
using brellix::testing::kCredentials;
using brellix::testing::ScriptedSmtpServer;

const std::string kEhloWithAuth = "250-localhost\n250 AUTH PLAIN";

SmtpTransportSettings plain_settings(std::uint16_t port, bool with_user) {
  SmtpTransportSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.security = Security::None;
  if (with_user) settings.username = "mailer";
  settings.connect_timeout = std::chrono::milliseconds(3000);
  return settings;
}

std::optional<std::vector<std::uint8_t>> secret(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool saw_verb(const std::vector<std::string>& lines, std::string_view verb) {
  for (const auto& line : lines) {
    if (line.starts_with(verb)) return true;
  }
  return false;
}

TEST(MailConnectionTest, EachServerAnswerMapsToItsOutcome) {
  struct Case {
    const char* name;
    std::string greeting;
    std::map<std::string, std::string> replies;
    bool with_user;
    MailOutcome expected;
  };
  const std::vector<Case> cases = {
      {"answers", "220 localhost ESMTP", {{"EHLO", kEhloWithAuth}}, false, MailOutcome::Delivered},
      {"logs in",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}},
       true,
       MailOutcome::Delivered},
      {"login refused",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "535 bad credentials"}},
       true,
       MailOutcome::AuthenticationRejected},
      {"5xx without a user",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"NOOP", "550 no"}},
       false,
       MailOutcome::Refused},
      {"busy", "421 try later", {}, false, MailOutcome::Refused},
      {"not smtp", "HTTP/1.1 400 Bad Request", {}, false, MailOutcome::TransportFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.greeting, c.replies);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(test_mail_connection(plain_settings(server.port(), c.with_user), secret("secret-pw")), c.expected);
    // No message is ever offered by a connection test.
    EXPECT_FALSE(saw_verb(server.received(), "MAIL"));
  }
}

TEST(MailConnectionTest, CredentialsAreOfferedOnlyWithAUserName) {
  {
    ScriptedSmtpServer server("220 localhost ESMTP",
                              {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}});
    EXPECT_EQ(test_mail_connection(plain_settings(server.port(), false), secret("secret-pw")), MailOutcome::Delivered);
    EXPECT_FALSE(saw_verb(server.received(), "AUTH"));
    EXPECT_TRUE(saw_verb(server.received(), "NOOP"));
  }
  {
    ScriptedSmtpServer server("220 localhost ESMTP",
                              {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}});
    EXPECT_EQ(test_mail_connection(plain_settings(server.port(), true), secret("secret-pw")), MailOutcome::Delivered);
    EXPECT_TRUE(saw_verb(server.received(), "AUTH PLAIN"));
  }
}

TEST(MailConnectionTest, NoServerOrNoTlsIsATransportFailure) {
  EXPECT_EQ(test_mail_connection(plain_settings(brellix::testing::closed_loopback_port(), false), std::nullopt),
            MailOutcome::TransportFailed);
  // STARTTLS demanded of a server that does not offer it.
  ScriptedSmtpServer server("220 localhost ESMTP", {{"EHLO", "250 localhost"}});
  auto settings = plain_settings(server.port(), false);
  settings.host = "localhost";
  settings.security = Security::StartTls;
  EXPECT_EQ(test_mail_connection(settings, std::nullopt), MailOutcome::TransportFailed);
  // No TLS parameters for a host name a certificate cannot name.
  settings.host = "bad_host";
  EXPECT_EQ(test_mail_connection(settings, std::nullopt), MailOutcome::TransportFailed);
}

TEST(MailSendTest, EachServerAnswerMapsToItsOutcome) {
  const MailMessage message{"server@example.org", "user@example.org", "Notice", "Your password was reset.\n"};
  struct Case {
    const char* name;
    std::string greeting;
    std::map<std::string, std::string> replies;
    bool with_user;
    MailOutcome expected;
  };
  const std::vector<Case> cases = {
      {"delivered", "220 localhost ESMTP", {{"DATA", "354 go on"}, {".", "250 queued"}}, false,
       MailOutcome::Delivered},
      {"delivered after login",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}, {"DATA", "354 go on"}},
       true,
       MailOutcome::Delivered},
      {"login refused",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "535 bad credentials"}},
       true,
       MailOutcome::AuthenticationRejected},
      {"recipient refused with a user",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}, {"RCPT", "550 no such user"}},
       true,
       MailOutcome::AuthenticationRejected},
      {"recipient refused without a user", "220 localhost ESMTP", {{"RCPT", "550 no such user"}}, false,
       MailOutcome::Refused},
      {"message refused", "220 localhost ESMTP", {{"DATA", "354 go on"}, {".", "554 spam"}}, false,
       MailOutcome::Refused},
      {"try later with a user",
       "220 localhost ESMTP",
       {{"EHLO", kEhloWithAuth}, {"AUTH", "334 "}, {kCredentials, "235 ok"}, {"MAIL", "451 try later"}},
       true,
       MailOutcome::Refused},
      {"not smtp", "HTTP/1.1 400 Bad Request", {}, false, MailOutcome::TransportFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.greeting, c.replies);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(send_mail(plain_settings(server.port(), c.with_user), secret("secret-pw"), message), c.expected);
    if (c.expected == MailOutcome::Delivered) {
      EXPECT_TRUE(saw_verb(server.received(), "Content-Transfer-Encoding: 7bit"));
      EXPECT_TRUE(saw_verb(server.received(), "Your password was reset."));
    }
  }
  EXPECT_EQ(send_mail(plain_settings(brellix::testing::closed_loopback_port(), false), std::nullopt, message),
            MailOutcome::TransportFailed);
  // No TLS parameters for a host name a certificate cannot name.
  auto no_tls = plain_settings(brellix::testing::closed_loopback_port(), false);
  no_tls.host = "bad_host";
  no_tls.security = Security::ImplicitTls;
  EXPECT_EQ(send_mail(no_tls, std::nullopt, message), MailOutcome::TransportFailed);
}

TEST(MailSendTest, ARefusedAddressNeverReachesTheServer) {
  struct Case {
    std::string from;
    std::string to;
    MailOutcome expected;
  };
  const Case cases[] = {
      {"no-at-sign", "also bad", MailOutcome::InvalidSender},
      {"a@example.org>\r\nRCPT TO:<x@example.org", "b@example.org", MailOutcome::InvalidSender},
      {"a@example.org", "b@example.org>\r\nDATA", MailOutcome::InvalidRecipient},
      {"a@example.org", "", MailOutcome::InvalidRecipient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " / " + c.to);
    ScriptedSmtpServer server("220 localhost ESMTP", {});
    EXPECT_EQ(send_mail(plain_settings(server.port(), false), std::nullopt, {c.from, c.to, "s", "b"}), c.expected);
    // A transport that cannot be set up is not looked at either.
    auto no_tls = plain_settings(server.port(), false);
    no_tls.host = "bad_host";
    no_tls.security = Security::ImplicitTls;
    EXPECT_EQ(send_mail(no_tls, std::nullopt, {c.from, c.to, "s", "b"}), c.expected);
    EXPECT_TRUE(server.received().empty());
  }
}

}  // namespace
}  // namespace brellix::mail
