// Direct browse: 640 and 641 passed to the named user with the address the
// other side needs, the return route of a multi-login requester, the 642
// reasons, and the link and guild legs.
#include "features/search/direct_browse.h"

#include "features/search/share_query.h"
#include "registry/terminal_preferences.h"
#include "session_command/extension_frames.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features {
namespace {

using registry::PeerAddress;
using testing::BrokeringTest;
using testing::drain_brokering;
using testing::BrokeringFrame;

class DirectBrowse : public BrokeringTest {
 protected:
  DirectBrowseActor actor_of(std::size_t index, std::uint64_t level = 1) {
    auto snapshot = *registry->snapshot_session(key(index));
    DirectBrowseActor actor;
    actor.return_route = key(index);
    actor.level = level;
    actor.name = snapshot->identity().nick;
    actor.address = wire_ipv4(snapshot->peer_address).value_or(0);
    actor.data_port = snapshot->identity().data_port;
    actor.encoding = snapshot->identity().encoding;
    actor.extension = snapshot->authorization_cookie();
    return actor;
  }
  std::vector<BrokeringFrame> relay(const BrokeringContext& c, DirectBrowseActor actor, std::uint16_t type,
                           std::string payload) {
    auto parsed = protocol::parse_direct_browse({type, protocol::SharedBytes::copy_of(payload)});
    EXPECT_TRUE(parsed);
    auto reply = scheduler.block_on(relay_direct_browse(c, {}, std::move(actor), std::move(parsed).value()));
    EXPECT_TRUE(reply.has_value());
    std::vector<BrokeringFrame> frames;
    for (const auto& bytes : reply.value_or(DirectBrowseReply{})) {
      std::string_view cursor = bytes.view();
      while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
    }
    return frames;
  }
};

constexpr std::uint32_t address_of(std::uint8_t d) { return 10u + d * 16777216u; }

TEST_F(DirectBrowse, RequestCarriesTheAddressOnlyToAFirewalledTarget) {
  auto asker = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto open = join("olga", {}, 6699, PeerAddress::v4(10, 0, 0, 2));
  auto walled = join("walt", {}, 0, PeerAddress::v4(10, 0, 0, 3));
  EXPECT_TRUE(relay(context(), actor_of(asker), 640, "OLGA").empty());
  EXPECT_EQ(drain_brokering(terminals[open]), (std::vector<BrokeringFrame>{{640, "amy"}}));
  EXPECT_TRUE(relay(context(), actor_of(asker), 640, "walt").empty());
  EXPECT_EQ(drain_brokering(terminals[walled]),
            (std::vector<BrokeringFrame>{{640, "amy " + std::to_string(address_of(1)) + " 6699"}}));
}

// With the extension agreed on both sides, an acceptance (641) is followed
// by the 9204 list; a request (640) is not.
TEST_F(DirectBrowse, AnAcceptanceCarriesTheExtensionFrames) {
  const std::vector<std::uint16_t> agreed{9204, 9400};
  auto asker = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 1), protocol::Encoding::Cp932, registry::kLevelUser,
                    session_command::authorization_cookie_of(agreed, nullptr));
  auto browsed = join("olga", {}, 6699, PeerAddress::v4(10, 0, 0, 2), protocol::Encoding::Cp932, registry::kLevelUser,
                      session_command::authorization_cookie_of(agreed, nullptr));
  relay(context(), actor_of(asker), 640, "olga");
  EXPECT_EQ(drain_brokering(terminals[browsed]), (std::vector<BrokeringFrame>{{640, "amy"}}));
  relay(context(), actor_of(browsed), 641, "amy");
  EXPECT_EQ(drain_brokering(terminals[asker]),
            (std::vector<BrokeringFrame>{{641, "olga " + std::to_string(address_of(2)) + " 6699"}, {9204, "olga 9400"}}));
}

TEST_F(DirectBrowse, AcceptanceReachesTheAskingTerminal) {
  auto first = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto second = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 4));
  auto browsed = join("olga", {}, 6699, PeerAddress::v4(10, 0, 0, 2));
  const BrokeringFrame accepted{641, "olga " + std::to_string(address_of(2)) + " 6699"};
  // Without a request on record every terminal of the requester hears it.
  relay(context(), actor_of(browsed), 641, "amy");
  EXPECT_EQ(drain_brokering(terminals[first]), (std::vector<BrokeringFrame>{accepted}));
  EXPECT_EQ(drain_brokering(terminals[second]), (std::vector<BrokeringFrame>{accepted}));

  // With a window the acceptance goes to the terminal that asked.
  egress = registry::UserEgress::create(registry, remote_users, 8192, {.return_route_window = std::chrono::minutes(1)});
  relay(context(), actor_of(second), 640, "olga");
  drain_brokering(terminals[browsed]);
  relay(context(), actor_of(browsed), 641, "amy");
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
  EXPECT_EQ(drain_brokering(terminals[second]), (std::vector<BrokeringFrame>{accepted}));
}

TEST_F(DirectBrowse, ErrorReasons) {
  auto walled = join("amy", {}, 0, PeerAddress::v4(10, 0, 0, 1));
  auto leech = join("lee", {}, 6699, PeerAddress::v4(10, 0, 0, 5));
  auto target = join("walt", {}, 0, PeerAddress::v4(10, 0, 0, 3));
  const std::string both = "Both you and walt are firewalled; you cannot browse or download from them.";
  EXPECT_EQ(relay(context(), actor_of(walled), 640, "walt"), (std::vector<BrokeringFrame>{{642, "walt \"" + both + "\""}}));
  EXPECT_TRUE(drain_brokering(terminals[target]).empty());
  EXPECT_EQ(relay(context(), actor_of(target), 641, "amy"),
            (std::vector<BrokeringFrame>{
                {642, "amy \"Both you and $1 are firewalled; you cannot browse or download from them.\""}}));

  EXPECT_EQ(relay(context(), actor_of(leech, 0), 640, "walt"),
            (std::vector<BrokeringFrame>{{642, "walt \"permission denied: you are a leech\""}}));
  EXPECT_TRUE(relay(context(), actor_of(leech, 0), 641, "walt").empty()) << "a leech's acceptance passes";
  EXPECT_EQ(drain_brokering(terminals[target]).size(), 1u);

  EXPECT_EQ(relay(context(), actor_of(leech), 640, "ghost"),
            (std::vector<BrokeringFrame>{{642, "ghost \"user ghost is not online\""}}));
  EXPECT_TRUE(relay(context(), actor_of(leech), 641, "SeRvEr").empty());
  EXPECT_EQ(relay(context(), actor_of(leech), 641, "ghost").size(), 1u);

  // Unknown address on one side: delivered.
  auto unknown = join("una", {}, 0, PeerAddress::v6({}));
  EXPECT_TRUE(relay(context(), actor_of(unknown), 640, "walt").empty());
  EXPECT_EQ(drain_brokering(terminals[target]).size(), 1u);
}

TEST_F(DirectBrowse, IgnoredLooksAbsentExceptToModerators) {
  auto asker = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto target = join("olga", {}, 6699, PeerAddress::v4(10, 0, 0, 2));
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(target), "amy", std::nullopt).has_value());
  EXPECT_EQ(relay(context(), actor_of(asker), 640, "olga"),
            (std::vector<BrokeringFrame>{{642, "olga \"user olga is not online\""}}));
  EXPECT_TRUE(drain_brokering(terminals[target]).empty());
  EXPECT_TRUE(relay(context(), actor_of(asker, 2), 640, "olga").empty());
  EXPECT_EQ(drain_brokering(terminals[target]).size(), 1u);
}

TEST_F(DirectBrowse, LinkAndGuildLegs) {
  auto asker = join("amy", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  add_remote("rita", 77, 5);
  auto c = linked_context();
  EXPECT_TRUE(relay(c, actor_of(asker), 640, "rita").empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 640);
  EXPECT_EQ(links->sent[0].payload, "amy rita");
  links->accept = false;
  EXPECT_TRUE(relay(c, actor_of(asker), 640, "rita").empty()) << "the requester hears nothing of a link failure";

  DirectBrowseActor linked;
  linked.kind = DirectBrowseActor::Kind::Linked;
  linked.level = 1;
  linked.name = "remo";
  linked.route_id = 9;
  EXPECT_TRUE(relay(c, linked, 640, "rita").empty());
  EXPECT_EQ(links->sent.size(), 2u) << "never passed on over another link";

  guild->accept = true;
  EXPECT_TRUE(relay(c, actor_of(asker), 640, "gina").empty());
  EXPECT_EQ(guild->relayed, (std::vector<std::string>{"640 amy gina gina @" + std::to_string(address_of(1)) + ":6699"}));

  // A linked sender's 642 goes back along its route.
  guild->accept = false;
  links->accept = true;
  EXPECT_TRUE(relay(c, linked, 640, "ghost").empty());
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"remo 9 642 ghost \"user ghost is not online\""}));
}

}  // namespace
}  // namespace brellix::features
