#include "mail/outgoing_mail.h"

#include <gtest/gtest.h>

namespace brellix::mail {
namespace {

TEST(OutgoingMail, TransportSettings) {
  struct Case {
    std::string_view host;
    bool authentication;
    std::string_view user;
    bool password;
    std::optional<OutgoingMailError> error;
  };
  const std::vector<Case> cases = {
      {"   ", false, "", false, OutgoingMailError::HostEmpty},
      {"smtp.example", true, "  ", true, OutgoingMailError::UserNameEmpty},
      {"smtp.example", true, "", false, OutgoingMailError::UserNameEmpty},
      {"smtp.example", true, "me", false, OutgoingMailError::PasswordMissing},
      {"smtp.example", false, "", false, std::nullopt},
      {" smtp.example ", true, " me ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = build_mail_transport_settings(c.host, 587, persistence::SmtpTransportSecurity::StartTls,
                                                  c.authentication, c.user, c.password);
    if (c.error) {
      ASSERT_FALSE(settings) << c.host << "/" << c.user;
      EXPECT_EQ(settings.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(settings) << c.host;
    EXPECT_EQ(settings->host, "smtp.example");
    EXPECT_EQ(settings->username, c.authentication ? std::optional<std::string>("me") : std::nullopt);
    EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings->port, 587);
    EXPECT_EQ(settings->security, persistence::SmtpTransportSecurity::StartTls);
  }
}

TEST(OutgoingMail, EnvelopeChecksTheSenderFirst) {
  EXPECT_EQ(build_mail_envelope("bad", "also bad").error(), OutgoingMailError::SenderInvalid);
  EXPECT_EQ(build_mail_envelope("a@example.org", "bad").error(), OutgoingMailError::RecipientInvalid);
  auto envelope = build_mail_envelope(" a@example.org", "b@example.org ");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, "a@example.org");
  EXPECT_EQ(envelope->recipient, "b@example.org");
}

TEST(OutgoingMail, UrlSafeTextIgnoresTrailingPadding) {
  auto plain = decode_url_safe_base64_text("_-8");
  auto padded = decode_url_safe_base64_text("_-8=");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*plain, *padded);
  EXPECT_EQ(*plain, (std::vector<std::uint8_t>{0xFF, 0xEF}));
  EXPECT_TRUE(decode_url_safe_base64_text("YWI=="));
  EXPECT_FALSE(decode_url_safe_base64_text("a+b/"));
}

}  // namespace
}  // namespace brellix::mail
