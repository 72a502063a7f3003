// What the link host does when a linked server kills a name or moves one
// of its users in or out of a channel: local terminals of a killed name are
// told which server killed them and closed, a joining user learns what this
// server's channel lists grant it, and a change the link cannot make ends
// it with its error id.
#include <gtest/gtest.h>

#include "channels/channel_join.h"
#include "channels/channel_store.h"
#include "links/supervision/local_link_host.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "server/channels/channel_db_fixture.h"
#include "server/channels/channel_fixture.h"
#include "server/links/link_host_records.h"
#include "server/registry/registry_fixture.h"
#include "server/registry/remote_user_table_testing.h"

namespace brellix::links {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;
using testing_support::user;

struct Frame {
  std::uint16_t type;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The frames of the terminal's closing item; nothing when its last item
// is not one.
std::optional<std::vector<Frame>> closing_frames(registry::testing::TestTerminal& terminal) {
  auto item = terminal.outbound.try_receive();
  if (!item) return std::nullopt;
  auto* closing = std::get_if<registry::FramesThenCloseItem>(&*item);
  if (closing == nullptr) return std::nullopt;
  std::vector<Frame> frames;
  for (const auto& frame : closing->frames) {
    std::string_view cursor = frame.view();
    while (auto split = protocol::split_frame(cursor)) frames.push_back({split->message_type, std::string(split->payload)});
  }
  return frames;
}

class RemotePresenceTest : public ::testing::Test {
 protected:
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
  channels::ChannelContext channels_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  std::shared_ptr<LinkHost> host_ = make_local_link_host(LocalLinkHostInputs{
      registry_, remote_, std::nullopt, nullptr, 100, 2048, 1, [] { return 0; }, nullptr, channels_});
};

// Every terminal of the killed name goes, told in one type-0 frame by the
// alias of the server that killed it, whether or not the name was also a
// user of a linked server; other names are left alone.
TEST_F(RemotePresenceTest, AKilledNameClosesEveryLocalTerminalWithTheKillingServersNotice) {
  auto first = log_in(*registry_, login_of("Ann", registry::kLevelUser, 7));
  auto second = log_in(*registry_, login_of("ann", registry::kLevelUser, 7));
  auto other = log_in(*registry_, login_of("bob"));
  ASSERT_TRUE(first && second && other);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b.example", "bee", 5, 0}));

  ASSERT_TRUE(host_->kick_remote_user("ANN", 9));
  for (auto* terminal : {&*first, &*second}) {
    EXPECT_EQ(closing_frames(*terminal), (std::vector<Frame>{{0, "You were killed by server bee."}}));
  }
  EXPECT_TRUE(other->open->load());
  EXPECT_FALSE(other->outbound.try_receive());
}

// A kill from a server this one does not know closes the terminals with no
// notice and says so for each.
TEST_F(RemotePresenceTest, AKillFromAnUnknownServerClosesWithoutANotice) {
  auto first = log_in(*registry_, login_of("ann", registry::kLevelUser, 7));
  auto second = log_in(*registry_, login_of("ann", registry::kLevelUser, 7));
  ASSERT_TRUE(first && second);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(host_->kick_remote_user("ann", 30));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  for (auto* terminal : {&*first, &*second}) {
    EXPECT_TRUE(terminal->close_requests.borrow());
    EXPECT_FALSE(terminal->outbound.try_receive());
  }
  std::size_t told = 0;
  for (auto at = lines.find("BRELLIX_SERVER_LINK_DEGRADED remote-kick-notice"); at != std::string::npos;
       at = lines.find("BRELLIX_SERVER_LINK_DEGRADED remote-kick-notice", at + 1))
    ++told;
  EXPECT_EQ(told, 2u);
}

// A user joining a channel whose operator or voice list here names it is
// given that standing, addressed to its home route over its link; anyone
// else, a higher level or a part is given none.
TEST_F(RemotePresenceTest, AJoinReportsWhatTheChannelListsGrantTheUser) {
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b.example", "bee", 5, 0}));
  auto mod = user("mod", 9);
  mod.level = 2;
  for (const auto& record : {user("Ann", 9), user("vic", 9), user("cy", 9), mod})
    ASSERT_TRUE(remote_->register_remote_user(remote_record_of(record, 5))->added);
  channels::testing::TestMember member(1, "loc", 1);
  const channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  ASSERT_TRUE(channels::register_channel_session(channels_, member.member.session_key));
  ASSERT_TRUE(channels::join_channel(channels_, {}, policy, channels::JoinRequest{"#lobby", &member.member, false, "", true, false}));
  {
    auto state = channels_.registry->lock();
    ASSERT_TRUE(state);
    auto& entry = (*state)->channels.at("#lobby");
    entry.operators = {"ann", "mod"};
    entry.voices = {"vic", "ann"};
  }

  struct Case {
    std::string nick;
    bool joined;
    std::optional<ChannelStanding> expected;
  };
  const Case cases[] = {
      {"ann", true, ChannelStanding{9, 5, true, false}},
      {"vic", true, ChannelStanding{9, 5, false, true}},
      {"cy", true, std::nullopt},
      {"mod", true, std::nullopt},  // a Moderator's standing is its level's
      {"vic", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = host_->apply_remote_channel_membership(9, 5, c.nick, "#Lobby", c.joined);
    ASSERT_TRUE(answer) << c.nick << " " << answer.error();
    ASSERT_EQ(answer->has_value(), c.expected.has_value()) << c.nick;
    if (c.expected) {
      EXPECT_EQ((*answer)->route_id, c.expected->route_id) << c.nick;
      EXPECT_EQ((*answer)->generation, c.expected->generation) << c.nick;
      EXPECT_EQ((*answer)->operator_flag, c.expected->operator_flag) << c.nick;
      EXPECT_EQ((*answer)->voice, c.expected->voice) << c.nick;
    }
  }
}

// A join or part the link cannot make ends it with its error id and leaves
// the channel and its members as they were.
TEST_F(RemotePresenceTest, AMembershipChangeTheLinkCannotMakeFailsAndChangesNothing) {
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b.example", "bee", 5, 0}));
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("ann", 9), 5))->added);
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("far", 30), 5))->added);  // no directory entry
  channels::testing::TestMember member(1, "loc", 1);
  const channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  ASSERT_TRUE(channels::register_channel_session(channels_, member.member.session_key));
  ASSERT_TRUE(channels::join_channel(channels_, {}, policy, channels::JoinRequest{"#lobby", &member.member, false, "", true, false}));
  (void)member.received();

  struct Case {
    std::int32_t route;
    std::uint64_t generation;
    std::string nick;
    std::string error;
  };
  const Case cases[] = {
      {9, 6, "ann", "inbound-channel-owner-mismatch"},  // another link session
      {30, 5, "ann", "inbound-channel-owner-mismatch"},  // another home server
      {30, 5, "far", "inbound-server-alias"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_->apply_remote_channel_membership(c.route, c.generation, c.nick, "#lobby", true),
              std::unexpected(c.error))
        << c.nick;
  }
  EXPECT_TRUE(remote_->list_remote_user_channels("ann").value().empty());
  EXPECT_TRUE(remote_->list_remote_user_channels("far").value().empty());
  EXPECT_TRUE(member.received().empty());
  auto state = channels_.registry->lock();
  EXPECT_TRUE((*state)->channels.at("#lobby").remote_member_counts.empty());
}

// A new link's burst brings its channels in one change: the definitions,
// the members (counted for the link) and the operator and voice grants of
// members that sit in those channels; a grant for a non-member, and a voice
// in a channel that is not moderated, are left out.
TEST_F(RemotePresenceTest, ABurstsChannelsArriveWithTheirMembersAndGrants) {
  SyncBatch batch;
  batch.users = {user("ann", 9), user("vic", 9), user("bob", 9)};
  batch.peer_route = 9;
  LinkChannelDefinition lobby;
  lobby.name = "#Lobby";
  lobby.topic = "hello";
  lobby.mode_bits = 0x4;  // moderated
  LinkChannelDefinition open;
  open.name = "#open";
  batch.channels = {lobby, open};
  batch.channel_members = {{"#lobby", {"ann", "vic"}}, {"#open", {"bob"}}};
  batch.operators = {{"#Lobby", "ann"}, {"#Lobby", "bob"}};
  batch.voices = {{"#lobby", "vic"}, {"#open", "bob"}};
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(testing_support::apply_with_fresh_preview(*host_, 5, batch, {})));

  auto state = channels_.registry->lock();
  ASSERT_TRUE(state);
  const auto& channels = (*state)->channels;
  ASSERT_TRUE(channels.contains("#lobby") && channels.contains("#open"));
  const auto& entry = channels.at("#lobby");
  EXPECT_EQ(entry.topic, "hello");
  EXPECT_EQ(entry.operators, std::vector<std::string>{"ann"});
  EXPECT_EQ(entry.voices, std::vector<std::string>{"vic"});
  EXPECT_EQ(entry.remote_member_counts, (std::map<std::uint64_t, std::uint64_t>{{5, 2}}));
  EXPECT_TRUE(channels.at("#open").voices.empty());
  EXPECT_EQ(channels.at("#open").remote_member_counts, (std::map<std::uint64_t, std::uint64_t>{{5, 1}}));
}

// A remote-user table that cannot be read fails every operation that
// needs it with the same error id; the caller ends the link.
TEST_F(RemotePresenceTest, AnUnreadableRemoteUserTableFailsWithItsErrorId) {
  registry::RemoteUserTableTesting::poison(*remote_);
  const std::unexpected<std::string> failed(std::string("inbound-sync-projection"));
  EXPECT_EQ(host_->preview_user_collisions({user("ann", 9)}), failed);
  EXPECT_EQ(host_->kick_remote_user("ann", 9), failed);
  EXPECT_EQ(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", true), failed);
  EXPECT_EQ(host_->is_remote_user_of_link(5, "ann"), failed);
}

class BurstVoiceStorageTest : public channels::testing::ChannelDatabaseTest {};

// The voices a burst grants in a registered channel are stored with it, so
// a restart keeps them; a channel that is not registered keeps its voices
// live only.
TEST_F(BurstVoiceStorageTest, VoicesGrantedInARegisteredChannelAreStored) {
  auto registered = channels::new_registered_channel("#Kept", "stored", false, 1, 50);
  ASSERT_TRUE(registered);
  registered->is_moderated = true;
  auto stored = channels::replace_registered_channels(store_, 1, {*registered});
  ASSERT_TRUE(stored);
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  ASSERT_TRUE(channels::apply_registered_channels(context, *stored));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  auto remote = registry::RemoteUserTable::create(registry->admission_lock());
  LocalLinkHostInputs inputs{registry, remote, std::nullopt, nullptr, 100, 2048, 1, [] { return 0; }, nullptr, context};
  inputs.channel_store = store_;
  auto host = make_local_link_host(std::move(inputs));

  SyncBatch batch;
  batch.users = {user("vic", 9)};
  batch.peer_route = 9;
  LinkChannelDefinition loose;
  loose.name = "#loose";
  loose.mode_bits = 0x4;
  batch.channels = {loose};
  batch.channel_members = {{"#kept", {"vic"}}, {"#loose", {"vic"}}};
  batch.voices = {{"#kept", "vic"}, {"#loose", "vic"}};
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(testing_support::apply_with_fresh_preview(*host, 5, batch, {})));

  auto reloaded = channels::load_registered_channel_snapshot(store_);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->channels.size(), 1u);
  EXPECT_EQ(reloaded->channels[0].voices, std::vector<std::string>{"vic"});
  auto state = context.registry->lock();
  EXPECT_EQ((*state)->channels.at("#loose").voices, std::vector<std::string>{"vic"});
}

}  // namespace
}  // namespace brellix::links
