#include "features/login/login_replies.h"

#include <gtest/gtest.h>

#include "server/features/messaging/messages_fixture.h"
#include "runtime/oneshot.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

using session_command::LoginRejected;
using session_command::LoginRejectedWithNotice;
using session_command::LoginReply;
using session_command::RegisteredLoginRejection;
using message_testing::DatabaseFrame;
using Frames = std::vector<DatabaseFrame>;

constexpr std::uint64_t kSameNickOff = 0x8000000;
constexpr std::uint64_t kNow = 1'000'000'020;  // inside one 180-second window with kNow + 60

class LoginRepliesTest : public message_testing::MessagesTest {
 protected:
  // Runs one refusal and answers what reached the session.
  template <typename Refuse>
  std::pair<LoginRefusalResult, std::optional<LoginReply>> refuse(Refuse refuse_fn, protocol::Encoding encoding = protocol::Encoding::Cp932,
                                                                  std::uint64_t now = kNow) {
    auto [sender, receiver] = runtime::make_oneshot<LoginReply>();
    LoginRefusalInput input{std::move(sender), address_, encoding, &recent_, now};
    auto result = refuse_fn(std::move(input));
    auto reply = receiver.try_receive();
    std::optional<LoginReply> received;
    if (reply) received = std::move(*reply);
    return {result, std::move(received)};
  }

  registry::PeerAddress address_ = registry::PeerAddress::v4(198, 51, 100, 7);
  registry::RecentClientAddresses recent_;
};

TEST_F(LoginRepliesTest, EachRefusalSendsItsTextAndReason) {
  auto rt = runtime();
  struct Case {
    std::function<LoginRefusalResult(LoginRefusalInput)> refuse;
    std::string text;
    RegisteredLoginRejection reason;
  };
  const Case cases[] = {
      {[&](LoginRefusalInput in) { return refuse_login_access_denied(rt, std::move(in)); }, "Permission denied",
       RegisteredLoginRejection::InvalidLogin},
      {[&](LoginRefusalInput in) { return refuse_login_server_full(rt, std::move(in), 250); },
       "This server is full (250 users)", RegisteredLoginRejection::Infrastructure},
      {[&](LoginRefusalInput in) { return refuse_login_duplicate_username(rt, std::move(in)); },
       "Another user with this name is online", RegisteredLoginRejection::DuplicateUsername},
      {[&](LoginRefusalInput in) { return refuse_login_unusable_username(rt, std::move(in), "bad name"); },
       "Invalid user name: bad name", RegisteredLoginRejection::InvalidLogin},
  };
  for (const auto& c : cases) {
    auto [result, reply] = refuse(c.refuse);
    EXPECT_EQ(result, c.reason) << c.text;
    ASSERT_TRUE(reply);
    auto* notice = std::get_if<LoginRejectedWithNotice>(&*reply);
    ASSERT_NE(notice, nullptr) << c.text;
    EXPECT_EQ(notice->rejection, c.reason);
    EXPECT_EQ(message_testing::split_database_frames({notice->frame}), (Frames{{0, c.text}}));
  }
}

TEST_F(LoginRepliesTest, AnUnencodableTextGivesAFramelessInfrastructureRefusal) {
  auto rt = runtime();
  auto [result, reply] =
      refuse([&](LoginRefusalInput in) { return refuse_login_unusable_username(rt, std::move(in), "\xc3\xa9"); });
  EXPECT_EQ(result, RegisteredLoginRejection::Infrastructure);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<LoginRejected>(*reply));
  EXPECT_EQ(std::get<LoginRejected>(*reply).rejection, RegisteredLoginRejection::Infrastructure);
  // A frameless refusal keeps no address.
  EXPECT_FALSE(recent_.contains(address_, kNow));

  // A closed reply channel drops the refusal.
  auto [sender, receiver] = runtime::make_oneshot<LoginReply>();
  { auto gone = std::move(receiver); }
  EXPECT_EQ(refuse_login_access_denied(rt, {std::move(sender), address_, protocol::Encoding::Cp932, &recent_, kNow}), std::nullopt);
}

TEST_F(LoginRepliesTest, RefusedAddressesAreKeptOnlyWhileTheCooldownIsOn) {
  auto rt = runtime();
  auto deny = [&](LoginRefusalInput in) { return refuse_login_access_denied(rt, std::move(in)); };
  {
    auto limits = settings_->connection_limits.write();
    ASSERT_TRUE(limits);
    (*limits)->reconnect_cooldown_enabled = false;
  }
  refuse(deny);
  EXPECT_FALSE(recent_.contains(address_, kNow));
  {
    auto limits = settings_->connection_limits.write();
    ASSERT_TRUE(limits);
    (*limits)->reconnect_cooldown_enabled = true;
  }
  refuse(deny);
  refuse(deny, protocol::Encoding::Cp932, kNow + 60);
  EXPECT_TRUE(recent_.contains(address_, kNow + 60));
}

TEST_F(LoginRepliesTest, DuplicateLoginNoticeByLevel) {
  auto user_one = log_in("holder", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto user_two = log_in("holder", registry::kLevelUser, 0, protocol::Encoding::Utf8, 7);
  auto mod_one = log_in("mod", registry::kLevelModerator, 0, protocol::Encoding::Cp932, 8);
  auto mod_two = log_in("mod", registry::kLevelModerator, kSameNickOff, protocol::Encoding::Cp932, 8);
  auto target_of = [&](std::string_view name) {
    auto route = egress_->resolve_user_route(name);
    EXPECT_TRUE(route);
    return std::get<registry::LocalUserRoute>(*route).target;
  };
  run(notify_duplicate_login_attempt(runtime(), {registry::kLevelUser, target_of("holder"), false, protocol::Encoding::Cp932,
                                                 "client 1.0", address_}));
  EXPECT_EQ(message_testing::drain_database(user_one), (Frames{{748, ""}}));
  EXPECT_EQ(message_testing::drain_database(user_two), (Frames{{748, ""}}));

  run(notify_duplicate_login_attempt(runtime(), {registry::kLevelModerator, target_of("mod"), false, protocol::Encoding::Cp932,
                                                 "client 1.0", address_}));
  EXPECT_EQ(message_testing::drain_database(mod_one),
            (Frames{{404, "Someone (client 1.0,198.51.100.7) is trying to use your nic"}}));
  EXPECT_EQ(message_testing::drain_database(mod_two), Frames{});
}

}  // namespace
}  // namespace brellix::features
