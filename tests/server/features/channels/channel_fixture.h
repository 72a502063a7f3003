// Joins test terminals to channels of a channel registry: the member's
// frames go to a queue the joiner keeps, so the terminal's own queue shows
// only what the effects under test send it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features::testing {

class ChannelJoiner {
 public:
  // Registers the terminal's session with the channel registry and joins it.
  void join(const channels::ChannelContext& context, const RuntimeTerminal& terminal, std::string nick,
            std::string_view channel) {
    channels::ChannelMember member;
    member.level = 1;
    member.nickname = std::move(nick);
    member.session_key = terminal.key;
    auto [egress, receiver, egress_close, egress_closed] =
        registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(64));
    auto [signal, watch] = runtime::make_watch<bool>(false);
    member.egress =
        std::make_shared<const channels::MemberEgress>(channels::MemberEgress{std::move(egress), std::move(signal)});
    keep_.push_back(std::make_shared<registry::OutboundReceiver>(std::move(receiver)));
    (void)channels::register_channel_session(context, terminal.key);
    auto outcome = channels::join_channel(context, snapshot_, policy_,
                                          channels::JoinRequest{channel, &member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<channels::JoinedChannel>(*outcome));
  }
  // What the members' queues received so far, in order.
  std::vector<ReceivedFrame> member_frames() {
    std::vector<ReceivedFrame> out;
    for (auto& receiver : keep_) {
      while (auto item = receiver->try_receive()) {
        std::visit(
            [&](auto& value) {
              if constexpr (requires { value.frames; }) {
                for (auto& frame : split_runtime_frames(value.frames)) out.push_back(std::move(frame));
              }
            },
            *item);
      }
    }
    return out;
  }

 private:
  channels::RegisteredChannelSnapshot snapshot_;
  channels::ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
  std::vector<std::shared_ptr<registry::OutboundReceiver>> keep_;
};

}  // namespace brellix::features::testing
