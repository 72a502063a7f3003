#include "features/search/guild_relay_delivery.h"

#include <gtest/gtest.h>

#include "registry/return_routes.h"
#include "registry/terminal_preferences.h"
#include "testkit/brokering_fixture.h"
#include "testkit/guild_fixture.h"
#include "texts/message_renderers.h"

namespace brellix::features::testing {
namespace {

using Frames = std::vector<BrokeringFrame>;

class GuildRelayDelivery : public BrokeringTest {
 protected:
  std::shared_ptr<FakeGuild> fake = std::make_shared<FakeGuild>();
  const GuildRelaySender gus{{"north", 7, "gus"}, "gus", "gus@north"};

  std::uint8_t relay(std::optional<BrokeringContext> c, GuildRelaySender sender, std::uint16_t type, RelayBody body,
                     std::uint32_t address = 0, std::uint16_t port = 0) {
    std::shared_ptr<const BrokeringContext> shared;
    if (c) shared = std::make_shared<const BrokeringContext>(std::move(*c));
    return scheduler.block_on(deliver_guild_peer_relay(fake, std::move(shared), std::move(sender),
                                                       GuildPeerRelay{type, address, port, std::move(body)})).value();
  }
};

TEST_F(GuildRelayDelivery, PingsPongsAndPortErrorsReachTheLocalTarget) {
  auto ann = join("ann");
  auto bob = join("bob");
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(bob), "gus", std::nullopt));
  const GuildRelaySender unnamed{{"north", 7, "gus"}, std::nullopt, "gus@north"};
  struct Case {
    std::string name;
    GuildRelaySender sender;
    std::uint16_t type;
    RelayTargetText body;
    std::uint8_t code;
    Frames ann_frames;
  };
  const std::vector<Case> cases = {
      {"ping", gus, 751, {"ann", std::nullopt}, 0, {{751, "gus"}}},
      {"pong with its text", gus, 752, {"ann", "1234"}, 0, {{752, "gus 1234"}}},
      {"port error", gus, 626, {"ann", std::nullopt}, 0, {{626, "gus"}}},
      {"nobody of that name", gus, 751, {"zed", std::nullopt}, kGuildRelayNoTarget, {}},
      {"no visible name here", unnamed, 751, {"ann", std::nullopt}, kGuildRelayNoVisibleName, {}},
      {"a ping to an ignorer", gus, 751, {"bob", std::nullopt}, kGuildRelayIgnored, {}},
      {"a text the terminal cannot show", gus, 752, {"ann", "\xF0\x9F\x98\x80"}, kGuildRelayNotEncodable, {}},
      {"a type the text form does not carry", gus, 619, {"ann", std::nullopt}, kGuildRelayUnsupported, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay(context(), c.sender, c.type, c.body), c.code) << c.name;
    EXPECT_EQ(drain_brokering(terminals[ann]), c.ann_frames) << c.name;
  }
  // Only pings are held back by the ignore list.
  EXPECT_EQ(relay(context(), gus, 752, RelayTargetText{"bob", std::nullopt}), 0);
  EXPECT_EQ(drain_brokering(terminals[bob]), (Frames{{752, "gus"}}));
  // Without the brokering context nothing can be delivered.
  EXPECT_EQ(relay(std::nullopt, gus, 751, RelayTargetText{"ann", std::nullopt}), kGuildRelayUnavailable);
}

TEST_F(GuildRelayDelivery, InvitationsAndQueueLimitsReachTheLocalTarget) {
  auto ann = join("ann");
  // No channels attached: the channel as received, without a topic.
  EXPECT_EQ(relay(context(), gus, 430, RelayTargetChannel{"ann", "#room"}), 0);
  auto notice = texts::render_channel_invite_notice_bytes(settings::ProtocolLocale::En, "#room", "gus",
                                                          protocol::Encoding::Cp932);
  ASSERT_TRUE(notice);
  EXPECT_EQ(drain_brokering(terminals[ann]),
            (Frames{{404, notice->to_string()}, {430, "gus #room \"\" 0 0"}}));
  // A queue limit for a file ann asked gus for: a 620 with the size 0 (the
  // files are on the sender's server) and the limit; one for a file she
  // never asked for reaches nobody.
  registry::record_return_route(*egress, "ann", key(ann), "gus", std::string("a.mp3"));
  EXPECT_EQ(relay(context(), gus, 619, RelayTargetFile{"ann", "a.mp3", 5}), 0);
  EXPECT_EQ(drain_brokering(terminals[ann]), (Frames{{620, "gus \"a.mp3\" 0 5"}}));
  EXPECT_EQ(relay(context(), gus, 619, RelayTargetFile{"ann", "b.mp3", 5}), kGuildRelayNoTarget);
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty());
  EXPECT_EQ(relay(context(), gus, 619, RelayTargetFile{"zed", "a.mp3", 5}), kGuildRelayNoTarget);
  const GuildRelaySender unnamed{{"north", 7, "gus"}, std::nullopt, "gus@north"};
  // Nobody here can have asked a sender shown under no name.
  EXPECT_EQ(relay(context(), unnamed, 619, RelayTargetFile{"ann", "a.mp3", 5}), kGuildRelayNoTarget);
}

TEST_F(GuildRelayDelivery, DirectBrowsesGoToEachTerminalAsItsEndpointAllows) {
  auto open = join("ann");
  auto firewalled = join("ann", {}, 0, registry::PeerAddress::v4(10, 0, 0, 3));
  // A request from a firewalled sender: the open terminal gets it without an
  // endpoint; neither side could connect to the firewalled one.
  EXPECT_EQ(relay(context(), gus, 640, RelayTargetAlone{"ann"}, 167772169, 0), 0);
  EXPECT_EQ(drain_brokering(terminals[open]), (Frames{{640, "gus"}}));
  EXPECT_TRUE(drain_brokering(terminals[firewalled]).empty());
  // An answer carries the sender's endpoint to every terminal.
  EXPECT_EQ(relay(context(), gus, 641, RelayTargetAlone{"ann"}, 167772169, 6699), 0);
  EXPECT_EQ(drain_brokering(terminals[open]), (Frames{{641, "gus 167772169 6699"}}));
  EXPECT_EQ(drain_brokering(terminals[firewalled]), (Frames{{641, "gus 167772169 6699"}}));
  // Only the firewalled terminal is left: both sides firewalled.
  auto lone = join("cat", {}, 0, registry::PeerAddress::v4(10, 0, 0, 4));
  EXPECT_EQ(relay(context(), gus, 640, RelayTargetAlone{"cat"}, 167772169, 0), kGuildRelayBothFirewalled);
  EXPECT_TRUE(drain_brokering(terminals[lone]).empty());
  EXPECT_EQ(relay(context(), gus, 640, RelayTargetAlone{"zed"}), kGuildRelayNoTarget);
  EXPECT_TRUE(fake->presented.empty());
}

TEST_F(GuildRelayDelivery, LinkedTargetsGetItAlongTheirRouteUnderTheLabel) {
  add_remote("lin", 4, 2);
  ASSERT_TRUE(remote_users->set_link_owner(4, registry::LinkOwner{"south", "s", 2, 0}).has_value());
  EXPECT_EQ(relay(linked_context(), gus, 751, RelayTargetText{"lin", std::nullopt}), 0);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"lin 4 751 gus@north"}));
  EXPECT_EQ(relay(linked_context(), gus, 430, RelayTargetChannel{"lin", "#room"}), 0);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"lin 4 751 gus@north", "lin 4 430 gus@north lin #room"}));
  // No label, or no links: not reached.
  const GuildRelaySender unlabelled{{"north", 7, "gus"}, "gus", std::nullopt};
  EXPECT_EQ(relay(linked_context(), unlabelled, 751, RelayTargetText{"lin", std::nullopt}), kGuildRelayNoTarget);
  EXPECT_EQ(relay(context(), gus, 751, RelayTargetText{"lin", std::nullopt}), kGuildRelayNoTarget);
  EXPECT_EQ(links->delivered.size(), 2u);

  // A direct browse: the sender is presented to the links again with this
  // relay's endpoint first, then the request goes along the route.
  EXPECT_EQ(relay(linked_context(), gus, 640, RelayTargetAlone{"lin"}, 167772169, 6699), 0);
  EXPECT_EQ(fake->presented, (std::vector<std::string>{"north 7 gus 167772169:6699"}));
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].route_id, 4u);
  EXPECT_EQ(links->sent[0].type, 640);
  fake->presents = false;
  EXPECT_EQ(relay(linked_context(), gus, 640, RelayTargetAlone{"lin"}, 167772169, 6699), kGuildRelayNoTarget);
  EXPECT_EQ(links->sent.size(), 1u);
}

}  // namespace
}  // namespace brellix::features::testing
