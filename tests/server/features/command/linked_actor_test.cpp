// The check that names the acting user of a linked server: each way the
// first word, its spelling, its owning link or its level can fail.
#include "features/command/linked_actor.h"
#include "server/registry/remote_user_table_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brellix::features {
namespace {

constexpr std::int32_t kRoute = 7;
constexpr std::uint64_t kGeneration = 11;

class LinkedActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote("far_user", 1);
    remote("far_mod", 2);
    remote("other_mod", 2, 8);
    remote("stale_mod", 2, kRoute, 10);
  }

  void remote(std::string nick, std::uint64_t level, std::int32_t route = kRoute,
              std::uint64_t generation = kGeneration) {
    registry::RemoteUserRecord record;
    record.nick = std::move(nick);
    record.level = level;
    record.route_id = static_cast<std::uint32_t>(route);
    record.link_generation = generation;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
  }

  std::shared_ptr<registry::RemoteUserTable> remote_users_ = registry::RemoteUserTable::create();
};

TEST_F(LinkedActorTest, NamesEachError) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::optional<RemoteActorError> error;
  };
  const Case cases[] = {
      {610, "far_mod bob", std::nullopt},
      {610, "far_mod", RemoteActorError::InvalidPayload},
      {610, " far_mod bob", RemoteActorError::InvalidPayload},
      {610, "far_mod ", RemoteActorError::InvalidPayload},
      {610, "\x81\x20 bob", RemoteActorError::InvalidSenderEncoding},
      {610, "far_mod \x81", RemoteActorError::InvalidTextEncoding},
      {610, "ghost bob", RemoteActorError::UnknownSender},
      {610, "Far_Mod bob", RemoteActorError::SpellingMismatch},
      {610, "other_mod bob", RemoteActorError::RouteMismatch},
      {610, "stale_mod bob", RemoteActorError::RouteMismatch},
      {610, "far_user bob", RemoteActorError::InsufficientLevel},
      {613, "far_mod bob 6699", RemoteActorError::InsufficientLevel},
      {701, "far_user secret", std::nullopt},
      {999, "far_mod bob", RemoteActorError::InvalidPayload},  // no operator command
  };
  LinkMessageOrigin origin{LinkOriginKind::Wrapped, 0, kRoute, kGeneration};
  for (const auto& c : cases) {
    protocol::Message message{c.type, protocol::SharedBytes::copy_of(c.payload)};
    auto actor = resolve_remote_actor(*remote_users_, origin, message);
    if (!c.error) {
      ASSERT_TRUE(actor) << c.payload << ": " << describe(actor.error());
      EXPECT_EQ(rest_message(message, *actor).payload.view(), c.payload.substr(c.payload.find(' ') + 1));
    } else {
      ASSERT_FALSE(actor) << c.payload;
      EXPECT_EQ(actor.error(), *c.error) << c.payload << ": " << describe(actor.error());
    }
  }
  registry::RemoteUserTableTesting::poison(*remote_users_);
  protocol::Message message{610, protocol::SharedBytes::copy_of("far_mod bob")};
  EXPECT_EQ(resolve_remote_actor(*remote_users_, origin, message).error(), RemoteActorError::DirectoryUnavailable);
  EXPECT_EQ(operator_outcome(RemoteActorError::DirectoryUnavailable), LinkHandlerOutcome::Refused);
}

}  // namespace
}  // namespace brellix::features
