// The command executor's fixture with a live channel registry: logged-in
// terminals joined to channels, public channel messages (402) run
// through the executor, and the point settings and balances of the
// migrated database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "server/features/command/commands_fixture.h"
#include "points/point_repository.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

class ChannelTextTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    services_.channels = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  }

  // Joins the terminal to the channel (created when missing); the join's
  // own frames and notices are not delivered.
  void join(const TestTerminal& terminal, std::string_view channel) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    ASSERT_TRUE(snapshot && *snapshot);
    const auto& state = **snapshot;
    channels::ChannelMember member;
    member.level = state.identity().level;
    member.nickname = state.identity().nick;
    member.encoding = state.identity().encoding;
    member.session_key = terminal.key;
    member.egress = std::make_shared<const channels::MemberEgress>(channels::MemberEgress{state.egress, state.close_signal()});
    (void)channels::register_channel_session(services_.channels, terminal.key);
    auto joined = channels::join_channel(services_.channels, {}, policy_,
                                         channels::JoinRequest{channel, &member, false, "", true, false});
    ASSERT_TRUE(joined);
  }

  // Changes the live channel record (test set-up only).
  template <typename Change>
  void change_channel(std::string_view key, Change change) {
    auto state = services_.channels.registry->lock();
    ASSERT_TRUE(state);
    auto it = (*state)->channels.find(key);
    ASSERT_NE(it, (*state)->channels.end());
    change(it->second);
  }

  session_command::SessionCommand public_message(const TestTerminal& sender, std::string_view payload,
                                                 protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto command = command_of(session_command::SessionCommandKind::ClientMessage, sender.key, 402, payload);
    command.encoding = encoding;
    auto parsed = protocol::parse_public_message(command.message);
    EXPECT_TRUE(parsed.is_parsed());
    if (parsed.is_parsed()) command.parsed.emplace(std::move(parsed).value());
    return command;
  }

  // Runs "<channel> <text>" from the sender through the network instance.
  Sent say(const TestTerminal& sender, std::string_view payload) { return execute(public_message(sender, payload)); }
  Sent say(session_command::CommandExecutor& executor, const TestTerminal& sender, std::string_view payload) {
    return execute(executor, public_message(sender, payload));
  }

  template <typename Change>
  void set_points(Change change) {
    auto stored = points::read_points_settings(*database_);
    ASSERT_TRUE(stored);
    auto settings = stored->settings;
    change(settings);
    ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, settings));
  }
  static persistence::Blob account_id(std::uint8_t byte) {
    persistence::Blob id(16, 0);
    id[0] = 0x42;
    id[15] = byte;
    return id;
  }
  void set_balance(std::uint8_t id, std::int64_t balance) {
    ASSERT_TRUE(points::set_point_balance_if_changed(*database_, account_id(id), balance));
  }
  std::int64_t balance(std::uint8_t id) {
    auto read = points::read_point_balance(*database_, account_id(id));
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->balance : -1;
  }

  channels::ChannelRuntimePolicy policy_{1, true, 10, 100, 8192, true, 1000};
};

}  // namespace brellix::features::testing
