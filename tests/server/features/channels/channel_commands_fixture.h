// The command executor with its channel services: the live channel registry
// started from the test database, the blocking pool of the test scheduler,
// the real channel handlers (invitation, kick, re-entry), and runners for the
// membership reply of joins and parts.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "channels/channel_operations.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_relays.h"
#include "features/channels/channel_services.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/manual_clock.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

// The link side of channel relays: records each relayed channel command.
struct RecordingChannelRelay : RecordingRelay {
  struct Relayed {
    std::uint16_t type = 0;
    std::string sender;
    std::string payload;
    std::vector<std::string> users;
    bool broadcast = true;
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };
  std::mutex channel_mutex;
  std::vector<Relayed> relayed;
  std::vector<std::string> memberships;
  // Runs inside each payload relay (a test's way in between two steps).
  std::function<void()> on_payload_relay;

  void broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) override {
    std::lock_guard lock(channel_mutex);
    for (const auto& name : names) memberships.push_back("part " + name + " " + channel + " (blocking)");
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_membership_to_links(
      bool joined, std::string_view nick, std::string_view channel, bool, bool) override {
    std::lock_guard lock(channel_mutex);
    memberships.push_back(std::string(joined ? "join " : "part ") + std::string(nick) + " " + std::string(channel));
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_message_to_links(
      std::uint16_t type, std::string_view sender, std::string_view payload, std::vector<std::string> users,
      bool broadcast) override {
    std::lock_guard lock(channel_mutex);
    relayed.push_back({type, std::string(sender), std::string(payload), users, broadcast});
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_payload_to_links(
      std::uint16_t type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding, std::size_t,
      std::vector<std::string> users, bool broadcast) override {
    if (on_payload_relay) on_payload_relay();
    std::lock_guard lock(channel_mutex);
    relayed.push_back({type, std::string(sender), payload.to_string(), users, broadcast});
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  std::vector<Relayed> seen_relays() {
    std::lock_guard lock(channel_mutex);
    return relayed;
  }
  std::vector<std::string> seen_memberships() {
    std::lock_guard lock(channel_mutex);
    return memberships;
  }
};

class ChannelCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto lists = channels::start_channel_context(*database_, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(lists);
    lists_ = *lists;
    channel_services_ = std::make_shared<ChannelServices>(
        brellix::testing::channel_services_over(lists_, scheduler_.blocking_pool(), registry_, remote_users_, clock_));
    services_.channels = lists_.channel;
    services_.channel_policy = lists_.policy.live;
    services_.channel_commands = channel_services_;
    link_relay_ = channel_relay_;
  }

  // A logged-in terminal that the channel registry knows.
  TestTerminal member(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto terminal = log_in(std::move(nick), level, mode, encoding);
    EXPECT_TRUE(channels::register_channel_session(lists_.channel, terminal.key));
    return terminal;
  }

  struct Membership {
    session_command::CommandOutcome outcome = session_command::CommandOutcome::Done;
    // Nothing: the command ended without an answer, or its answer was
    // dropped unread.
    std::optional<Frames> frames;
  };

  // Runs a join or part and reads its membership reply; the other members'
  // notices are delivered once the reply is read, as the session engine
  // does. `answer_dropped`: the answer is dropped unread, as when the session
  // that waits for it is gone. `type`: 400 joins, 401 parts.
  Membership membership(std::uint16_t type, const registry::SessionKey& key,
                        std::string_view channel, bool answer_dropped = false, protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto command = command_of(session_command::SessionCommandKind::ClientMessage, key, type, channel);
    command.encoding = encoding;
    auto end = run(network()->execute_session_command(std::move(command)));
    Membership out;
    out.outcome = end.outcome;
    if (answer_dropped) return out;
    if (auto reply = session_command::answer_as<session_command::MembershipReply>(std::move(end))) {
      out.frames = split_frames(reply->frames);
      reply->batch.flush();
    }
    return out;
  }

  static std::vector<std::uint16_t> types_of(const Frames& frames) {
    std::vector<std::uint16_t> types;
    for (const auto& frame : frames) types.push_back(frame.type);
    return types;
  }

  bool in_channel(const TestTerminal& terminal, std::string_view channel) {
    auto member = channels::is_session_in_channel(lists_.channel, channel, terminal.key);
    return member && *member;
  }

  // A command of the kind with its parsed value and the payload it came in.
  template <typename Parsed>
  static session_command::SessionCommand parsed_command(session_command::SessionCommandKind kind,
                                                        const registry::SessionKey& key, std::uint16_t type,
                                                        std::string_view payload, Parsed parsed) {
    auto command = command_of(kind, key, type, payload);
    command.parsed = std::move(parsed);
    return command;
  }
  // Every later operation on the live channel registry fails.
  void poison_channel_registry() {
    try {
      auto guard = lists_.channel.registry->lock();
      throw std::runtime_error("poisoned by the test");
    } catch (const std::runtime_error&) {
    }
  }

  static void route_in(session_command::SessionCommand& command, std::string_view channel) {
    command.reply_route = session_command::ReplyRoute{protocol::SharedBytes::copy_of(channel)};
  }

  std::shared_ptr<RecordingChannelRelay> channel_relay_ = std::make_shared<RecordingChannelRelay>();
  channels::ChannelListContext lists_;
  // Stamps the pending invitations.
  std::shared_ptr<brellix::testing::ManualClock> clock_ = std::make_shared<brellix::testing::ManualClock>();
  std::shared_ptr<ChannelServices> channel_services_;
};

}  // namespace brellix::features::testing
