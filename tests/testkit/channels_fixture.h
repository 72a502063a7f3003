// The handlers' fixture with the live channel registry of a migrated
// database: terminals the channel registry knows, channels entered (created
// when new) as the join command would, and membership checks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "channels/channel_attributes.h"
#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_operations.h"
#include "channels/grouped_delivery.h"
#include "features/channels/channel_entry.h"
#include "database_runtime_fixture.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

class ChannelsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    auto lists = channels::start_channel_context(*database_, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(lists);
    lists_ = *lists;
  }

  // A registered account (`account`) may hold more than one terminal.
  DatabaseTerminal member(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, protocol::Encoding encoding = protocol::Encoding::Cp932,
                      std::optional<std::uint8_t> account = std::nullopt) {
    auto terminal = log_in(std::move(nick), level, mode, encoding, account);
    EXPECT_TRUE(channels::register_channel_session(lists_.channel, terminal.key));
    return terminal;
  }

  // Joins (creating the channel when new) as the join command would; the
  // frames of the join are not delivered.
  void enter(const DatabaseTerminal& terminal, std::string channel) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    ASSERT_TRUE(snapshot && *snapshot);
    const auto joiner = channel_member_of(**snapshot);
    auto state = run(channels::load_channel_state_blocking(scheduler_.blocking_pool(), lists_));
    ASSERT_TRUE(state);
    auto joined = channels::join_or_create_channel_checked(lists_.channel, *lists_.policy.live, state->snapshot,
                                                           state->policy, channel, joiner, false, "alias", false);
    ASSERT_TRUE(joined) << channels::describe(joined.error());
  }

  // Moderated, so that its operator list counts.
  void moderate(std::string_view channel) {
    ASSERT_TRUE(channels::set_channel_modes(lists_.channel, channel, channels::kModeModerated, false));
  }

  bool in_channel(const DatabaseTerminal& terminal, std::string_view channel) {
    auto found = channels::is_session_in_channel(lists_.channel, channel, terminal.key);
    return found && *found;
  }

  channels::ChannelListContext lists_;
};

}  // namespace brellix::features::testing
