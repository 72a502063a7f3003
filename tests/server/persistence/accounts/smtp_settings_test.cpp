// SMTP settings: defaults, validation in order, the encrypted password and
// when a save keeps, replaces or clears it.
#include "persistence/accounts/smtp_settings.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

class Smtp : public testing::AccountDatabaseTest {
 protected:
  static SmtpSettingsUpdate update(std::optional<std::string> password = std::nullopt) {
    SmtpSettingsUpdate u;
    u.host = "  mail.example.org ";
    u.port = 587;
    u.username = " robot ";
    u.password = std::move(password);
    u.sender_address = " server@example.org ";
    return u;
  }
  std::string refusal(const SmtpSettingsUpdate& u) {
    auto saved = save_smtp_settings(database_, u);
    EXPECT_FALSE(saved);
    return saved ? "" : saved.error().message;
  }
  std::string password() {
    auto read = read_smtp_password(database_);
    EXPECT_TRUE(read);
    return read && read->has_value() ? std::string((*read)->begin(), (*read)->end()) : "<none>";
  }
};

TEST_F(Smtp, DefaultsWithoutARow) {
  EXPECT_EQ(read_smtp_settings(database_).value(), SmtpSettings{});
  EXPECT_EQ(read_smtp_settings(database_)->port, 587);
  EXPECT_EQ(password(), "<none>");
}

TEST_F(Smtp, ValidationOrder) {
  struct Case {
    void (*edit)(SmtpSettingsUpdate&);
    std::string_view message;
  };
  const Case cases[] = {
      {[](SmtpSettingsUpdate& u) { u.host = "  "; }, "SMTP host is required"},
      {[](SmtpSettingsUpdate& u) { u.host = "mail example"; }, "SMTP host contains an invalid character"},
      {[](SmtpSettingsUpdate& u) { u.host = "mail\u3000x"; }, "SMTP host contains an invalid character"},
      {[](SmtpSettingsUpdate& u) { u.port = 0; }, "SMTP port must be between 1 and 65535"},
      {[](SmtpSettingsUpdate& u) { u.username = " "; },
       "SMTP username is required for username/password authentication"},
      {[](SmtpSettingsUpdate& u) { u.password.reset(); },
       "SMTP password is required for username/password authentication"},
      {[](SmtpSettingsUpdate& u) { u.sender_address = " "; }, "SMTP sender address is required"},
      {[](SmtpSettingsUpdate& u) { u.sender_address = "not-an-address"; }, "SMTP sender address is invalid"},
      {[](SmtpSettingsUpdate& u) { u.sender_address = "a@@b.c"; }, "SMTP sender address is invalid"},
  };
  for (const auto& c : cases) {
    auto u = update("pw");
    c.edit(u);
    EXPECT_EQ(refusal(u), c.message);
  }
  EXPECT_EQ(int_of("SELECT count(*) FROM smtp_settings"), 0);
}

TEST_F(Smtp, PasswordKeptReplacedAndCleared) {
  auto saved = save_smtp_settings(database_, update("first"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->host, "mail.example.org");
  EXPECT_EQ(saved->username, "robot");
  EXPECT_EQ(saved->sender_address, "server@example.org");
  EXPECT_TRUE(saved->password_configured);
  EXPECT_EQ(password(), "first");
  EXPECT_EQ(int_of("SELECT instr(password_ciphertext, CAST('first' AS BLOB)) FROM smtp_settings"), 0);

  ASSERT_TRUE(save_smtp_settings(database_, update(std::string())));  // same host, no password: kept
  EXPECT_EQ(password(), "first");
  auto moved = update();
  moved.host = "other.example.org";
  EXPECT_EQ(refusal(moved), "SMTP password is required for username/password authentication");
  ASSERT_TRUE(save_smtp_settings(database_, update("second")));
  EXPECT_EQ(password(), "second");

  auto none = update("ignored");
  none.auth_mode = SmtpAuthMode::None;
  none.transport_security = SmtpTransportSecurity::ImplicitTls;
  auto cleared = save_smtp_settings(database_, none);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->password_configured);
  EXPECT_EQ(cleared->transport_security, SmtpTransportSecurity::ImplicitTls);
  EXPECT_EQ(password(), "<none>");

  exec("UPDATE smtp_settings SET password_ciphertext = x'0102'");
  EXPECT_EQ(read_smtp_password(database_).error().kind, PersistenceErrorKind::InvalidCiphertext);
  EXPECT_TRUE(read_smtp_settings(database_)->password_configured);
  exec("PRAGMA ignore_check_constraints = 1; UPDATE smtp_settings SET auth_mode = 'plain'");
  EXPECT_EQ(read_smtp_settings(database_).error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST(EmailAddresses, KindsInTheOrderTheChecksRun) {
  using E = EmailAddressError;
  const std::string local_64(64, 'a');
  const std::string domain_label(63, 'd');
  // 64 + 1 + 189 = 254 bytes, every part valid.
  const std::string longest = local_64 + "@" + domain_label + "." + domain_label + "." + std::string(59, 'e') + ".x";
  ASSERT_EQ(longest.size(), 254u);
  std::string too_long = longest;
  too_long.push_back('x');
  std::string long_local(65, 'a');
  long_local.append("@b.c");
  struct Case {
    std::string text;
    std::expected<std::string, E> expected;
  };
  const Case cases[] = {
      {"  a.b+c@mail.example.org ", "a.b+c@mail.example.org"},
      {"Mixed.Case@Example.ORG", "Mixed.Case@Example.ORG"},
      {"user@localhost", "user@localhost"},
      {longest, longest},
      {"   ", std::unexpected(E::Empty)},
      {"", std::unexpected(E::Empty)},
      {std::string("a\0@b.c", 6), std::unexpected(E::NulCharacter)},
      {"a\r\n@b.c", std::unexpected(E::LineBreak)},
      {"\ta@b.c", std::unexpected(E::ControlCharacter)},   // only spaces are trimmed
      {"a\x7f@b.c", std::unexpected(E::ControlCharacter)},
      {"\xef\xbd\x81@b.c", std::unexpected(E::NonAscii)},  // a full-width letter
      {"\xef\xbd\x81\n@b.c", std::unexpected(E::NonAscii)},  // the first offending byte decides
      {too_long, std::unexpected(E::TooLong)},
      {long_local, std::unexpected(E::LocalPartTooLong)},
      {"a@@b.c", std::unexpected(E::Malformed)},
      {"a@b@c", std::unexpected(E::Malformed)},
      {"ab.c", std::unexpected(E::Malformed)},
      {".a@b.c", std::unexpected(E::Malformed)},
      {"a..b@c.d", std::unexpected(E::Malformed)},
      {"a@-b.c", std::unexpected(E::Malformed)},
      {"a@b-.c", std::unexpected(E::Malformed)},
      {"a@b..c", std::unexpected(E::Malformed)},
      {"a@b_c.d", std::unexpected(E::Malformed)},
      {"a@", std::unexpected(E::Malformed)},
      {"@b.c", std::unexpected(E::Malformed)},
      {"a(b)@c.d", std::unexpected(E::Malformed)},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_email_address(c.text), c.expected) << c.text;
}

TEST(EmailAddresses, PartChecks) {
  EXPECT_TRUE(is_dot_atom_local_part("a!#$%&'*+-/=?^_`{|}~z.b"));
  EXPECT_FALSE(is_dot_atom_local_part(""));
  EXPECT_FALSE(is_dot_atom_local_part("a."));
  EXPECT_FALSE(is_dot_atom_local_part("a b"));
  EXPECT_TRUE(is_valid_mail_domain("x"));
  EXPECT_TRUE(is_valid_mail_domain("a-b.c9"));
  EXPECT_TRUE(is_valid_mail_domain(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_mail_domain(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_mail_domain("a."));
  EXPECT_FALSE(is_valid_mail_domain("-a"));
}

}  // namespace
}  // namespace brellix::persistence
