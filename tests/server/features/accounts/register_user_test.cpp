// Registration in both forms, the password rules, reserved nicks and the
// administration entry built from typed values.
#include "features/accounts/register_user.h"

#include <gtest/gtest.h>

#include "features/command/reserved_nicks.h"
#include "testkit/operation_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;
using testing::RuntimeTerminal;

class RegisterUser : public OperationTest {
 protected:
  PrivilegedOutcome reg(const RuntimeTerminal* actor, std::string name, registry::UserLevel level,
                     std::string_view payload, std::optional<ServerTextSource> confirmation = std::nullopt) {
    return run(register_user_account(command_from(actor, std::move(name), level, 10200, payload), confirmation));
  }
  void set_minimum(std::uint8_t length) { settings_->minimum_password_length = length; }
};

TEST_F(RegisterUser, PasswordRules) {
  auto runtime = this->runtime();
  set_minimum(5);
  EXPECT_TRUE(meets_password_minimum_length(runtime, "abcde", protocol::Encoding::Cp932));
  EXPECT_FALSE(meets_password_minimum_length(runtime, "abcd", protocol::Encoding::Cp932));
  // Characters, not bytes: five kana are five characters.
  EXPECT_TRUE(meets_password_minimum_length(runtime, "\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82",
                                            protocol::Encoding::Utf8));
  set_minimum(0);
  EXPECT_TRUE(meets_password_minimum_length(runtime, "", protocol::Encoding::Cp932));

  EXPECT_FALSE(is_password_allowed(runtime, "ALICE", "alice", protocol::Encoding::Cp932));
  EXPECT_FALSE(is_password_allowed(runtime, "\x81", "alice", protocol::Encoding::Cp932));
  EXPECT_TRUE(is_password_allowed(runtime, "secret", "alice", protocol::Encoding::Cp932));
  auto denied = std::make_shared<const std::function<bool(std::string_view)>>(
      [](std::string_view text) { return text == "password"; });
  runtime.password_deny_list = denied;
  EXPECT_FALSE(is_password_allowed(runtime, "password", "alice", protocol::Encoding::Cp932));
  EXPECT_TRUE(is_password_allowed(runtime, "Password", "alice", protocol::Encoding::Cp932));
}

TEST_F(RegisterUser, ReservedNicks) {
  auto runtime = this->runtime();
  for (auto nick : {"NickServ", "ADMIN", "Console", "loginimbot", "chanserv"}) {
    EXPECT_TRUE(is_reserved_nick_word(runtime, nick)) << nick;
  }
  EXPECT_FALSE(is_reserved_nick_word(runtime, "admin2"));
  {
    auto names = settings_->level_names.write();
    (**names)[4] = "Boss";
  }
  EXPECT_TRUE(is_reserved_nick_word(runtime, "boss"));
  EXPECT_FALSE(is_reserved_nick_word(runtime, "elite2"));
  // A level name compares by its key on both sides: letter case of ASCII
  // and beyond it, and a sign outside ASCII that folds to an ASCII letter
  // (U+212A KELVIN SIGN to "k").
  {
    auto names = settings_->level_names.write();
    (**names)[2] = "\xC3\x84rger";  // "Ärger"
    (**names)[3] = "Kelvin";
  }
  for (auto nick : {"\xC3\xA4rger", "\xC3\x84RGER", "KELVIN", "\xE2\x84\xAA" "elvin"}) {
    EXPECT_TRUE(is_reserved_nick_word(runtime, nick)) << nick;
  }
  for (auto nick : {"arger", "Kelvins", "\xE2\x84\xAA" "elvi"}) {
    EXPECT_FALSE(is_reserved_nick_word(runtime, nick)) << nick;
  }
  runtime.user_id_deny_list = std::make_shared<const std::function<bool(std::string_view)>>(
      [](std::string_view nick) { return registry::name_key(nick).find("adm") != std::string::npos; });
  EXPECT_TRUE(is_reserved_nick_word(runtime, "Admin2"));

  struct Guild : GuildPort {
    std::optional<bool> name_keywords_match(
        const std::function<bool(const std::vector<std::string>&)>& match) override {
      return match({"ab", "guildx"});
    }
    std::optional<bool> presence_contains(std::string_view key) override { return key == "peeruser"; }
    };
  runtime.guild = std::make_shared<Guild>();
  EXPECT_TRUE(is_nick_reserved(runtime, "nick(ab)"));
  EXPECT_FALSE(is_nick_reserved(runtime, "abacus"));
  EXPECT_TRUE(is_nick_reserved(runtime, "myGuildXname"));
  EXPECT_TRUE(is_nick_reserved(runtime, "PeerUser"));
  EXPECT_FALSE(is_nick_reserved_by_name(runtime, "PeerUser"));
}

TEST_F(RegisterUser, RefusalsOfThePasswordForm) {
  set_minimum(4);
  add_account("taken", 1, 1);
  auto user = log_in("user", 1);
  auto mod = log_in("mod", 2);
  auto admin = log_in("admin", 3);
  struct Case {
    const RuntimeTerminal* actor;
    registry::UserLevel level;
    std::string_view payload;
    std::string reply;
  };
  const Case cases[] = {
      {&user, 1, "newbie pass1", "permission denied"},
      {&mod, 2, "", "wrong number of arguments"},
      {&mod, 2, "newbie abc", "wrong number of arguments"},
      {&mod, 2, "newbie NEWBIE", "wrong number of arguments"},
      {&mod, 2, "newbie pass1 mail mod", "Invalid user level: mod"},
      {&mod, 2, "newbie pass1 mail 0", "permission denied"},
      {&mod, 2, "newbie pass1 mail leech", "permission denied"},
      {&mod, 2, "newbie pass1 mail admin", "permission denied"},
      {&admin, 3, "chanserv pass1", "Invalid user name: chanserv"},
      {&admin, 3, "TAKEN pass1", "taken already exists"},
  };
  for (const auto& c : cases) {
    auto outcome = reg(c.actor, c.actor == &admin ? "admin" : (c.actor == &mod ? "mod" : "user"), c.level, c.payload);
    EXPECT_EQ(outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(outcome.replies), (std::vector<ReceivedFrame>{{404, c.reply}})) << c.payload;
  }
  EXPECT_FALSE(account("newbie"));
}

TEST_F(RegisterUser, PasswordFormCreatesAUserAndTellsEveryone) {
  install_relay();
  auto admin = log_in("admin", 3);
  auto outcome = reg(&admin, "admin", 3, "Newbie pass1");
  EXPECT_EQ(outcome.code, OutcomeCode::Completed);
  auto stored = account("newbie");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, 1);
  EXPECT_EQ(reply_lines(), (std::vector<std::string>{"Newbie"}));
  EXPECT_EQ(drain_runtime(admin),
            (std::vector<ReceivedFrame>{{404, "admin registered an account for \"Newbie\" (level User)"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{10200, "admin", "Newbie pass1", false}}));
  // A moderator may register a moderator's inferior only.
  auto second = reg(&admin, "admin", 3, "Helper pass1 mail moderator");
  EXPECT_EQ(second.code, OutcomeCode::Completed);
  EXPECT_EQ(account("helper")->level, 2);
}

TEST_F(RegisterUser, OnlineForm) {
  auto guest = log_in("Guest", 1);
  auto mod = log_in("mod", 2);
  auto offline = reg(&mod, "mod", 2, "absent");
  EXPECT_EQ(testing::split_runtime_frames(offline.replies), (std::vector<ReceivedFrame>{{404, "user absent is not online"}}));
  EXPECT_EQ(reg(&mod, "mod", 2, "guest").code, OutcomeCode::Completed);
  EXPECT_EQ(account("guest")->username, "Guest");
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"registered 1"}));
  auto again = reg(&mod, "mod", 2, "guest");
  EXPECT_EQ(testing::split_runtime_frames(again.replies),
            (std::vector<ReceivedFrame>{{404, "User Guest (User) is already registered."}}));
  (void)guest;
}

// The offline answer is built of two texts without placeholders, sent as
// an installed pack writes them, like every other "is not online" answer.
TEST_F(RegisterUser, OfflineAnswerTakesThePackTextsAsWritten) {
  auto mod = log_in("mod", 2);
  texts::PackEntries pack;
  pack[{"Users", "PRIVATE_MESSAGE_OFFLINE_PREFIX"}] = "{who} ";
  pack[{"Users", "PRIVATE_MESSAGE_OFFLINE_SUFFIX"}] = " is away";
  texts::build_override_table(pack);
  auto offline = reg(&mod, "mod", 2, "absent");
  texts::install_override_table(nullptr);
  EXPECT_EQ(testing::split_runtime_frames(offline.replies), (std::vector<ReceivedFrame>{{404, "{who} absent is away"}}));
}

TEST_F(RegisterUser, ConfirmationSource) {
  auto user = log_in("user", 1);
  // With a confirmation source the actor-level rule is not applied.
  auto outcome = reg(&user, "user", 1, "Other pass1 mail 0", ServerTextSource{ServiceNick::NickServ});
  EXPECT_EQ(testing::split_runtime_frames(outcome.replies), (std::vector<ReceivedFrame>{{205, "NickServ permission denied"}}));
  auto admin = log_in("admin", 3);
  auto done = reg(&admin, "admin", 3, "Other pass1", ServerTextSource{ServiceNick::NickServ});
  EXPECT_EQ(testing::split_runtime_frames(done.replies),
            (std::vector<ReceivedFrame>{{205, "NickServ admin registered an account for \"Other\" (level User)"}}));
}

TEST_F(RegisterUser, AdministrationEntryKeepsTypedValues) {
  set_minimum(1);
  auto watcher = log_in("watcher", 2);
  // A password with spaces is one value, not three fields.
  EXPECT_TRUE(run(register_user_for_admin(runtime(), "spacey", "a b 1", 2)));
  auto stored = account("spacey");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, 2);
  auto verified = persistence::verify_login_password(*database_, stored->id, "a b 1");
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, persistence::LoginPasswordCheck::Match);
  EXPECT_EQ(drain_runtime(watcher),
            (std::vector<ReceivedFrame>{{404, "Console-ab12cd34 registered an account for \"spacey\" (level Moderator)"}}));
  EXPECT_EQ(run(register_user_for_admin(runtime(), "quote", "a\"b", 1)).error(), AdminActionError::Rejected);
  EXPECT_EQ(run(register_user_for_admin(runtime(), "spacey", "pass", 1)).error(), AdminActionError::Rejected);
}

}  // namespace
}  // namespace brellix::features
