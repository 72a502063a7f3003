// Recovery addresses, pending reissues with their expiry, the completion at
// login and the issuing operation over a fake mail transport.
#include "persistence/accounts/recovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "account_fixture.h"
#include "observability/operation_feed.h"
#include "observability/operation_log.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class FakeMail final : public MailSender {
 public:
  MailOutcome send_temporary_password(std::string_view address, std::string_view username,
                                      std::string_view temporary_password) override {
    last_address = address;
    last_username = username;
    last_password = temporary_password;
    return outcome;
  }
  MailOutcome outcome = MailOutcome::Sent;
  std::string last_address, last_username, last_password;
};

class Recovery : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    alice_ = register_user("Alice", "pw", 1);
  }
  void pend(std::string_view temporary, std::int64_t issued_at, std::int64_t expires_at) {
    auto hash = hash_password(temporary);
    ASSERT_TRUE(hash);
    ASSERT_EQ(start_password_reissue(database_, alice_, "a@example.org", *hash, issued_at, expires_at, "op"), true);
  }
  std::int64_t pending() { return int_of("SELECT count(*) FROM password_reissue_pending"); }
  Blob alice_;
};

TEST_F(Recovery, AddressLifecycle) {
  EXPECT_EQ(read_recovery_email(database_, alice_).value(), std::nullopt);
  ASSERT_TRUE(store_recovery_email(database_, alice_, "a@example.org", "admin"));
  EXPECT_EQ(read_recovery_email(database_, alice_).value(), "a@example.org");
  pend("temp", 100, 1000);
  ASSERT_TRUE(store_recovery_email(database_, alice_, "a@example.org", "admin"));  // same address still cancels
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(store_recovery_email(database_, alice_, "ab", "admin").error().kind, PersistenceErrorKind::Storage);
  EXPECT_EQ(store_recovery_email(database_, blob_of(account_id(9)), "x@y.z", "admin").error().kind,
            PersistenceErrorKind::AccountNotFound);

  pend("temp", 100, 1000);
  EXPECT_EQ(apply_linked_recovery_email(database_, alice_, "a@example.org", "link"), false);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(apply_linked_recovery_email(database_, alice_, "b@example.org", "link"), true);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(apply_linked_recovery_email(database_, alice_, std::nullopt, "link"), true);
  EXPECT_EQ(apply_linked_recovery_email(database_, alice_, std::nullopt, "link"), false);
  EXPECT_TRUE(remove_recovery_email(database_, blob_of(account_id(9))));  // no registration check
}

TEST_F(Recovery, ReissueStartsOnlyForTheMailedAddress) {
  auto hash = hash_password("temp");
  ASSERT_TRUE(hash);
  EXPECT_EQ(start_password_reissue(database_, alice_, "a@example.org", *hash, 1, 2, "op"), false);
  ASSERT_TRUE(store_recovery_email(database_, alice_, "a@example.org", "admin"));
  EXPECT_EQ(start_password_reissue(database_, alice_, "b@example.org", *hash, 1, 2, "op"), false);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(start_password_reissue(database_, alice_, "a@example.org", *hash, 5, 5, "op").error().kind,
            PersistenceErrorKind::Storage);  // expires_at must be after issued_at
}

TEST_F(Recovery, CompletionAtLogin) {
  ASSERT_TRUE(store_recovery_email(database_, alice_, "a@example.org", "admin"));
  EXPECT_EQ(complete_password_reissue(database_, alice_, "pw", 0), ReissueCompletion::NoPending);
  pend("temp", 100, 1000);
  EXPECT_EQ(complete_password_reissue(database_, alice_, "pw", 500), ReissueCompletion::Mismatch);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(complete_password_reissue(database_, alice_, "temp", 1000), ReissueCompletion::Expired);
  EXPECT_EQ(pending(), 0);

  pend("temp", 100, 1000);
  EXPECT_EQ(complete_password_reissue(database_, alice_, "temp", 999), ReissueCompletion::Completed);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(verify_login_password(database_, alice_, "temp"), LoginPasswordCheck::Match);
  EXPECT_EQ(text_of("SELECT password_kind || '|' || credential_encoding || '|' || last_set_by FROM users JOIN "
                    "user_link_sync ON user_id = id"),
            "normal|raw|password-reissue");

  pend("x", 1, 10);
  pend("x", 1, 20);  // replaces the earlier one
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(purge_expired_password_reissues(database_, 19), 0);
  EXPECT_EQ(purge_expired_password_reissues(database_, 20), 1);
}

TEST_F(Recovery, IssuingOperation) {
  FakeMail mail;
  EXPECT_EQ(mail_password_reissue(database_, mail, "nobody", 5, "op", 100), ReissueIssue::UnknownTarget);
  EXPECT_EQ(mail_password_reissue(database_, mail, "alice", 0, "op", 100), ReissueIssue::NotPermitted);
  EXPECT_EQ(mail_password_reissue(database_, mail, "alice", 1, "op", 100), ReissueIssue::NoAddress);
  ASSERT_TRUE(store_recovery_email(database_, alice_, "a@example.org", "admin"));
  mail.outcome = MailOutcome::Unconfigured;
  EXPECT_EQ(mail_password_reissue(database_, mail, "alice", 1, "op", 100), ReissueIssue::SmtpUnconfigured);
  mail.outcome = MailOutcome::SendFailed;
  EXPECT_EQ(mail_password_reissue(database_, mail, "alice", 1, "op", 100), ReissueIssue::SendFailed);
  EXPECT_EQ(pending(), 0);
  mail.outcome = MailOutcome::Sent;
  EXPECT_EQ(mail_password_reissue(database_, mail, "alice", 4, "op", std::numeric_limits<std::int64_t>::max() - 10),
            ReissueIssue::Issued);
  EXPECT_EQ(mail.last_address, "a@example.org");
  EXPECT_EQ(mail.last_username, "Alice");
  EXPECT_EQ(mail.last_password.size(), kTemporaryPasswordLength);
  EXPECT_EQ(int_of("SELECT expires_at FROM password_reissue_pending"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(complete_password_reissue(database_, alice_, mail.last_password, 0), ReissueCompletion::Completed);
  EXPECT_EQ(reissue_issue_name(ReissueIssue::SmtpUnconfigured), "smtp_unconfigured");
}

TEST(TemporaryPassword, TwelveCharactersOfTheAlphabetWithoutBias) {
  EXPECT_EQ(kTemporaryPasswordAlphabet.size(), 56u);
  for (std::string_view look_alike : {"l", "o", "I", "O", "0", "1"}) {
    EXPECT_EQ(kTemporaryPasswordAlphabet.find(look_alike), std::string_view::npos) << look_alike;
  }
  // Bytes of 224 and above are drawn again; the others map by their value
  // modulo 56, so 0, 56, 112 and 168 all give the first character.
  const std::vector<std::uint8_t> bytes = {224, 255, 0, 56, 112, 168, 55, 223, 24, 48, 230, 1, 2, 3, 4};
  std::size_t at = 0;
  auto password = generate_temporary_password([&]() -> std::optional<std::uint8_t> { return bytes.at(at++); });
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, "aaaa99A2bcde");
  EXPECT_EQ(at, bytes.size());
  // A source that fails gives no password.
  int left = 5;
  EXPECT_FALSE(generate_temporary_password([&]() -> std::optional<std::uint8_t> {
    if (left-- == 0) return std::nullopt;
    return 7;
  }));
  auto random = generate_temporary_password();
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 12u);
  EXPECT_EQ(random->find_first_not_of(kTemporaryPasswordAlphabet), std::string::npos);
}

}  // namespace
}  // namespace brellix::persistence

namespace brellix::persistence {
namespace {

}  // namespace
}  // namespace brellix::persistence
