// Users of linked servers as the guild peers learn of them: announced as
// users of this server (9010, 9011) with their joins and parts of shared
// channels, never under a remote guild user's label, re-announced in place
// when what a peer sees changes, and in a new session's synchronisation
// (users, channel members, the count).
#include "guild/guild_linked_users.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "channels/channel_registry.h"
#include "guild/guild_command_side.h"
#include "guild/guild_session.h"
#include "persistence/migrations.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

namespace asio = boost::asio;
using Sent = std::vector<std::string>;

class GuildLinkedUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_.emplace(std::move(*database));
    service_ = GuildService::create(GuildServiceConfig{*database_, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), registry_, nullptr, "local", "",
                                                       [this] { return now_.load(); }, remote_, command_side_});
    channels_ = std::make_shared<channels::ChannelContext>(channels::new_channel_context(2048, settings::ProtocolLocale::En));
    {
      auto state = channels_->registry->lock();
      (*state)->channels["#room"].name = "#Room";
      (*state)->channels["#room"].topic = "talk";
      (*state)->channels["#hidden"].name = "#Hidden";
      (*state)->channels["#hidden"].is_private = true;
    }
    auto parts = brellix::testing::bare_guild_command_parts();
    parts.channels = channels_;
    command_side_->stage(std::move(parts));
    // North offers chat, south does not; north's user bob is labelled bob(North).
    north_.emplace(live_peer("north", {0, 1, 2, 3, 4}));
    south_.emplace(live_peer("south", {1}));
    ASSERT_TRUE(service_->presence().begin_peer("north", 7, "North", std::nullopt));
    ASSERT_TRUE(service_->presence().upsert("north", 7, wire::UserOnline{"north", "bob", 1, 1, 0, 0, "c", 0}, false, {}));
    notices_ = make_linked_user_notices(service_);
  }
  void TearDown() override { EXPECT_TRUE(*scheduler_.block_on(service_->stop(std::chrono::seconds(5)))); }

  runtime::QueueReceiver<protocol::SharedBytes> live_peer(std::string key, std::vector<std::uint8_t> capabilities) {
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    features::GuildPeerEntry entry;
    entry.server_name = key;
    features::GuildPeerSession session{.capabilities = std::move(capabilities), .outbound = std::move(sender)};
    session.byte_limit = kPeerByteLimit;
    entry.session = std::move(session);
    auto table = service_->peer_table().lock();
    (*table)->emplace(std::move(key), std::move(entry));
    return std::move(receiver);
  }

  // "type payload" of each frame queued since the last call.
  static Sent sent(runtime::QueueReceiver<protocol::SharedBytes>& queue) {
    Sent out;
    while (auto frame = queue.try_receive()) {
      const std::string_view bytes = frame->view();
      const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                   (static_cast<unsigned char>(bytes[3]) << 8));
      out.push_back(std::to_string(type) + " " + std::string(bytes.substr(4)));
    }
    return out;
  }

  static registry::RemoteUserRecord linked(std::string nick, std::uint64_t level = 1) {
    registry::RemoteUserRecord user;
    user.nick = std::move(nick);
    user.level = level;
    user.client_info = "Nap 1";
    user.status_figure_3 = 5;
    user.link_speed = 3;
    user.link_generation = 1;
    user.route_id = 10;
    return user;
  }
  void store(const registry::RemoteUserRecord& user, std::vector<std::string> channels = {}) {
    ASSERT_TRUE(remote_->register_remote_user(user));
    for (const auto& channel : channels)
      ASSERT_EQ(remote_->set_remote_channel_membership(user.link_generation, user.nick, channel, true), 0);
  }

  brellix::testing::TempDir dir_;
  std::atomic<std::int64_t> now_{1'700'000'000};
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::optional<persistence::MainDatabase> database_;
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create();
  std::shared_ptr<channels::ChannelContext> channels_;
  std::shared_ptr<brellix::testing::StagedGuildCommandSide> command_side_ =
      brellix::testing::unreached_guild_command_side();
  std::shared_ptr<GuildService> service_;
  std::shared_ptr<links::LinkedUserNotices> notices_;
  std::optional<runtime::QueueReceiver<protocol::SharedBytes>> north_;
  std::optional<runtime::QueueReceiver<protocol::SharedBytes>> south_;
};

TEST_F(GuildLinkedUsers, ALinkedUserGoesToEveryPeerAsAUserOfThisServer) {
  auto user = linked("Linky");
  user.client_info = "Nap\t\"1\"\x7f";
  user.status_figure_3 = 5'000'000'000;
  user.link_speed = 12;
  user.flags = 2;  // cloaked: hidden from notices
  notices_->user_arrived(user);
  const Sent expected{"9010 local Linky 1700000000 User 4294967295 10 \"Nap1\" 1"};
  EXPECT_EQ(sent(*north_), expected);
  EXPECT_EQ(sent(*south_), expected);

  // What the guild cannot carry, or must not announce back, is never sent:
  // a console entry, a nick beyond the guild token rule, and a name that is
  // a remote guild user's label (our own guild user, presented to the
  // links, coming back from them) in any letter case.
  for (auto refused : {linked("console", 5), linked("two words"), linked("BOB(north)")}) {
    notices_->user_arrived(refused);
    announce_user_to_peers(*service_, refused);
    EXPECT_TRUE(sent(*north_).empty()) << refused.nick;
  }
  notices_->user_gone("BOB(north)");
  EXPECT_TRUE(sent(*north_).empty());
}

TEST_F(GuildLinkedUsers, AChangeIsAnnouncedInPlaceAndADepartureOnlyOnceTheNameIsFree) {
  auto before = linked("Linky");
  store(before);
  notices_->user_arrived(before);
  sent(*north_);
  now_ = 1'700'000'500;
  auto after = before;
  after.uploads = 40;  // not what a peer sees
  notices_->user_changed(before, after);
  EXPECT_TRUE(sent(*north_).empty());
  after.status_figure_3 = 6;
  notices_->user_changed(before, after);
  // The login time is kept, so the peer updates the user and keeps its channels.
  EXPECT_EQ(sent(*north_), (Sent{"9010 local Linky 1700000000 User 6 3 \"Nap 1\" 0"}));

  // A departure told while the table holds the name again (a newer user
  // of another link) would take that user from the peers.
  notices_->user_gone("Linky");
  EXPECT_TRUE(sent(*north_).empty());
  ASSERT_EQ(remote_->remove_owned_remote_user("Linky", before.owning_link()), 1);
  notices_->user_gone("Linky");
  EXPECT_EQ(sent(*north_), (Sent{"9011 local Linky"}));
  EXPECT_EQ(sent(*south_).size(), 3U);
  // A later login of the name is a new one.
  notices_->user_arrived(before);
  EXPECT_EQ(sent(*north_), (Sent{"9010 local Linky 1700000500 User 5 3 \"Nap 1\" 0"}));
}

TEST_F(GuildLinkedUsers, JoinsAndPartsOfSharedChannelsGoToChatPeersOncePerJoin) {
  store(linked("Linky"), {"#room"});
  store(linked("console", 5), {"#room"});
  notices_->membership_changed(true, "linky", "#ROOM");
  notices_->membership_changed(true, "Linky", "#hidden");   // not shared
  notices_->membership_changed(true, "console", "#room");   // a console entry
  notices_->membership_changed(true, "nobody", "#room");    // not in the table
  notices_->membership_changed(false, "nobody", "#room");   // never announced
  notices_->membership_changed(true, "bob(North)", "#room");  // a guild label
  EXPECT_EQ(sent(*north_), (Sent{"9020 local #Room Linky 5 3"}));
  EXPECT_TRUE(sent(*south_).empty());

  notices_->membership_changed(false, "Linky", "#room");
  notices_->membership_changed(false, "Linky", "#room");
  EXPECT_EQ(sent(*north_), (Sent{"9021 local #room Linky 5 3"}));

  // A departure forgets the user's joins: a later part sends nothing.
  notices_->membership_changed(true, "Linky", "#room");
  ASSERT_EQ(remote_->remove_owned_remote_user("Linky", linked("Linky").owning_link()), 1);
  notices_->user_gone("Linky");
  notices_->membership_changed(false, "Linky", "#room");
  EXPECT_EQ(sent(*north_), (Sent{"9020 local #Room Linky 5 3", "9011 local Linky"}));
}

TEST_F(GuildLinkedUsers, ChannelMembersOnLinkedServersLeaveOutConsolesGuildUsersAndOtherChannels) {
  auto cloaked = linked("Cloaked");
  cloaked.flags = 2;
  store(linked("Linky"), {"#Room"});
  store(cloaked, {"#room", "#other"});
  store(linked("console", 5), {"#room"});
  store(linked("bob(North)"), {"#room"});
  store(linked("Elsewhere"), {"#other"});
  auto members = link_channel_members(*service_, "#ROOM");
  std::vector<std::string> seen;
  for (const auto& member : members)
    seen.push_back(member.nick + (member.flag ? " flagged" : "") + " " + std::to_string(member.shared));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Cloaked flagged 5", "Linky 5"}));
}

// Commits one terminal of `nick` at `level`.
void log_in(registry::SessionRegistry& registry, std::string nick, registry::UserLevel level) {
  auto key = registry.reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
  ASSERT_TRUE(key);
  registry::LoginRecord login;
  login.identity.nick = std::move(nick);
  login.identity.level = level;
  auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(1 << 20);
  registry::AdmissionOptions admission{nullptr, registry::PeerAddress::v4(192, 0, 2, 1), std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
  ASSERT_TRUE(registry.commit_session(*key, std::move(login), std::move(egress), std::move(admission)));
}

TEST_F(GuildLinkedUsers, ANewSessionIsToldOfLinkedUsersAndTheirChannelsAndCountsThem) {
  // Three local users, one of them the console; two linked users, one of
  // them a remote guild user's label.
  log_in(*registry_, "alice", registry::kLevelUser);
  log_in(*registry_, "dave", registry::kLevelUser);
  log_in(*registry_, "operator", 5);
  store(linked("Linky"), {"#room"});
  store(linked("bob(North)"), {"#room"});
  {
    features::GuildPeerEntry entry;
    entry.server_name = "west";
    auto table = service_->peer_table().lock();
    (*table)->emplace("west", std::move(entry));
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  Socket served(scheduler_.executor());
  acceptor.accept(served);
  service_->spawn(run_peer_session(service_, std::move(served),
                                   HandshakeOutcome{"west", "west", "west", "", {0, 1, 2, 3, 4},
                                                    features::GuildDirection::Inbound}));
  Sent frames;
  for (;;) {
    std::array<std::uint8_t, 4> header{};
    asio::read(peer, asio::buffer(header));
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    asio::read(peer, asio::buffer(payload));
    const auto type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    frames.push_back(std::to_string(type) + " " + payload);
    if (type == 9012) break;
  }
  peer.close();
  ASSERT_EQ(frames.size(), 7U);
  EXPECT_EQ(frames[0].substr(0, 5), "9008 ");
  Sent users(frames.begin() + 1, frames.begin() + 4);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users[0], "9010 local Linky 1700000000 User 5 3 \"Nap 1\" 0");
  EXPECT_EQ(users[1].substr(0, 17), "9010 local alice ");
  EXPECT_EQ(users[2].substr(0, 16), "9010 local dave ");
  EXPECT_EQ(frames[4], "9020 local #Room Linky 5 3");
  EXPECT_EQ(frames[5], "9024 local #Room talk");
  EXPECT_EQ(frames[6], "9012 local 3");

  // The join told in the synchronisation is parted later.
  const auto live = [this] {
    auto table = service_->peer_table().lock();
    return (*table)->at("west").session.has_value();
  };
  EXPECT_TRUE(brellix::testing::wait_until([&] { return !live(); }));
  sent(*north_);
  notices_->membership_changed(false, "Linky", "#room");
  EXPECT_EQ(sent(*north_), (Sent{"9021 local #room Linky 5 3"}));
}

}  // namespace
}  // namespace brellix::guild
