// Runtime clones: shared services, own texts, optional members kept absent,
// and the link relay read through its cell.
#include "features/command/command_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "features/command/runtime_steps.h"
#include "features/command/privileged_command.h"
#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using testing::EffectsTest;

class CommandRuntimes : public EffectsTest {};

TEST_F(CommandRuntimes, ClonesShareServicesAndOwnTheirTexts) {
  auto runtime = delivered(builder().max_payload(1000));
  // The runtime holds its registry through the delivery.
  const long before = egress_.use_count();
  {
    auto clone = clone_command_runtime(runtime);
    EXPECT_EQ(clone.registry, runtime.registry);
    EXPECT_EQ(clone.settings, runtime.settings);
    EXPECT_EQ(clone.server_name, "srv");
    EXPECT_NE(clone.server_name.data(), runtime.server_name.data());
    EXPECT_EQ(clone.max_payload, 1000u);
    EXPECT_FALSE(clone.operation_log);
    EXPECT_FALSE(clone.reply_lines);
    EXPECT_FALSE(clone.live_changes);
    EXPECT_EQ(egress_.use_count(), before + 2);  // the clone's egress and its registry
  }
  EXPECT_EQ(egress_.use_count(), before);
  EXPECT_EQ(read_console_name(runtime), "Console-ab12cd34");
}

TEST_F(CommandRuntimes, ConcurrentClonesSeeOneConsoleName) {
  auto runtime = delivered(builder());
  std::vector<std::thread> threads;
  std::atomic<int> odd{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto clone = clone_command_runtime(runtime);
        auto name = read_console_name(clone);
        if (name != "Console-ab12cd34" && name != "Console-other") ++odd;
      }
    });
  }
  for (int i = 0; i < 200; ++i) set_console_name(i % 2 ? "Console-ab12cd34" : "Console-other");
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(odd.load(), 0);
}

struct NullRelay : LinkedServersPort {
  runtime::Awaitable<std::vector<LinkAttachedUser>> list_link_attached_users() override { co_return std::vector<LinkAttachedUser>{}; }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t, std::string_view, protocol::SharedBytes,
                                                        protocol::Encoding, bool) override {
    co_return false;
  }
  runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_privileged_text(std::uint16_t, std::string_view,
                                                                                        std::string_view, bool) override {
    co_return std::expected<void, LinkBroadcastError>{};
  }
};

TEST_F(CommandRuntimes, LinkRelayIsReadWeakly) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  EXPECT_FALSE(read_link_relay(delivered(builder())));
  auto relay = std::make_shared<NullRelay>();
  auto runtime = delivered(builder().link_relay(relay));
  auto clone = clone_command_runtime(runtime);
  EXPECT_EQ(read_link_relay(clone), relay);
  // A link side without target relays answers so.
  auto target = scheduler.block_on(relay->broadcast_privileged_target("a", "b", 1, 0));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->error(), LinkBroadcastError::RuntimeUnavailable);
  relay.reset();
  EXPECT_FALSE(read_link_relay(clone));
}

// The listener's delivery replaces the registry and egress pair as one,
// and the runtime keeps the new registry alive through the delivery alone.
TEST_F(CommandRuntimes, ListenerDeliveryBecomesTheRegistryAndEgressPair) {
  auto runtime = delivered(builder());
  auto other_registry = registry::SessionRegistry::create();
  auto delivery = registry::UserEgress::create(other_registry, registry::RemoteUserTable::create(), 8192);
  const auto* registry_object = other_registry.get();
  other_registry.reset();
  runtime = with_listener_delivery(std::move(runtime), delivery);
  EXPECT_EQ(runtime.egress, delivery);
  EXPECT_EQ(runtime.registry.get(), registry_object);
  EXPECT_EQ(egress_.use_count(), 1);  // the old pair is let go: only the fixture holds it
  // A clone's registry still works once every other holder is gone.
  auto clone = clone_command_runtime(runtime);
  runtime = CommandRuntime{};
  delivery.reset();
  EXPECT_TRUE(clone.registry->count_terminals().has_value());
}

// The server name changes only to a name the login identity frames can
// carry; any other keeps the name in use.
TEST(RuntimeServerName, OnlyANameTheIdentityFramesCarryIsApplied) {
  struct Case {
    std::string name;
    std::uint8_t answer;
    std::string held_after;
  };
  const Case cases[] = {
      {"next.example", 2, "next.example"},
      {"", 0, "next.example"},
      {std::string("bad\0name", 8), 0, "next.example"},
      {"bad\rname", 0, "next.example"},
      {"bad\nname", 0, "next.example"},
      {std::string(200, 'x'), 0, "next.example"},  // "anon@" and the name exceed 64 bytes
      {"last.example", 2, "last.example"},
  };
  ServerIdentityCell cell("first.example");
  for (const auto& c : cases) {
    EXPECT_EQ(set_runtime_server_name(cell, c.name, 64), c.answer) << c.name;
    EXPECT_EQ(cell.name(), c.held_after) << c.name;
  }
  EXPECT_EQ(cell.version(), 2u);
}

struct NullDirectory : GuildPort {};

// The guild group replaces the service and its directory as one, releasing
// the pair held before; an absent group leaves neither behind.
TEST_F(CommandRuntimes, ServiceGroupReplacesTheGuildPairAsOne) {
  auto first = std::make_shared<testing::FakeGuild>();
  auto first_directory = std::make_shared<NullDirectory>();
  auto runtime = with_service_group(delivered(builder()), GuildServiceGroup{first, first_directory});
  EXPECT_EQ(runtime.guild_service, first);
  EXPECT_EQ(runtime.guild, first_directory);

  auto second = std::make_shared<testing::FakeGuild>();
  auto second_directory = std::make_shared<NullDirectory>();
  runtime = with_service_group(std::move(runtime), GuildServiceGroup{second, second_directory});
  EXPECT_EQ(runtime.guild_service, second);
  EXPECT_EQ(runtime.guild, second_directory);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first_directory.use_count(), 1);

  auto clone = clone_command_runtime(runtime);
  EXPECT_EQ(clone.guild_service, second);
  runtime = with_service_group(std::move(runtime), std::nullopt);
  EXPECT_FALSE(runtime.guild_service);
  EXPECT_FALSE(runtime.guild);
  EXPECT_EQ(second.use_count(), 2);  // the test's and the clone's
}

TEST(AdminOutcomes, MapOntoAdminErrors) {
  EXPECT_TRUE(admin_result_of(PrivilegedOutcome::completed()));
  EXPECT_EQ(admin_result_of(PrivilegedOutcome{{}, OutcomeCode::Refused}).error(), AdminActionError::Rejected);
  EXPECT_EQ(admin_result_of(PrivilegedOutcome::failed()).error(), AdminActionError::Unavailable);
}

}  // namespace
}  // namespace brellix::features
