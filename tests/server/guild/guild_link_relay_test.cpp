// What the guild passes on to the linked servers: peers' users presented
// under their labels as they come, go, join, part and speak in shared
// channels (only for what the peer may change: its own users of its live
// session); the relay task's order, destinations and ending; the hub over a
// real link table; private messages for users not online here, stored
// within the message service's bounds and passed on as 10502; the relayed
// user messages of every kind to users of linked servers. And what local
// users see of the same comings and goings: hotlist notices, relayed
// invitations, queue limits and direct browses.
#include "guild/guild_link_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <utility>

#include "../links/link_table_fixture.h"
#include "channels/channel_registry.h"
#include "encoding/cp932.h"
#include "features/command/command_runtime.h"
#include "features/command/offline_write_window.h"
#include "features/command/brokering_context.h"
#include "features/search/direct_browse.h"
#include "features/search/linked_response.h"
#include "features/transfer/p2p_transfer.h"
#include "guild/guild_command_side.h"
#include "guild/guild_dispatch.h"
#include "guild/guild_requests.h"
#include "guild/guild_traffic.h"
#include "links/codec/user_records.h"
#include "links/link_runtime.h"
#include "persistence/accounts/offline_messages.h"
#include "persistence/migrations.h"
#include "registry/login_auth.h"
#include "registry/session_registry.h"
#include "registry/terminal_preferences.h"
#include "registry/return_routes.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"
#include "settings/store/settings_control.h"
#include "testkit/brokering_fixture.h"
#include "testkit/guild_command_side_stand_in.h"
#include "testkit/plain_guild_port.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::guild {
namespace {

// What reached a link from the hub, one line per frame: "online <label>
// <client> <shared>[ hidden][ at <address>:<port>]", "offline <label>",
// "join|part <label> <channel>" and "<type> <label> <payload>" for channel
// text and what goes to every linked server, wrapped or not.
std::vector<std::string> hub_lines(links::LinkOutboundReceiver& queue) {
  std::vector<std::string> lines;
  while (auto item = queue.try_receive()) {
    const std::string payload(item->frame.view());
    if (item->message_type == 8013) {
      auto record = links::decode_user_sync(protocol::Message{8013, protocol::SharedBytes::copy_of(payload)},
                                            links::LinkTextMode::Cp932, links::LinkDialect::Brellix);
      if (!record) {
        lines.push_back("undecodable 8013");
        continue;
      }
      lines.push_back("online " + record->nick + " " + record->client + " " + std::to_string(record->extra_count) +
                      ((record->flags & 2) ? " hidden" : "") +
                      (record->ipv4 || record->data_port
                           ? " at " + std::to_string(record->ipv4) + ":" + std::to_string(record->data_port)
                           : ""));
    } else if (item->message_type == 8014) {
      lines.push_back("offline " + encoding::decode_cp932(payload).value_or("?"));
    } else if (item->message_type == 8003) {
      // "<type> <own route> <first> <rest>".
      const auto type_end = payload.find(' ');
      const auto route_end = payload.find(' ', type_end + 1);
      const std::string type = payload.substr(0, type_end);
      const std::string rest = payload.substr(route_end + 1);
      if (type == "400" || type == "401")
        lines.push_back((type == "400" ? "join " : "part ") + rest);
      else
        lines.push_back(type + " " + rest);
    } else {
      lines.push_back(std::to_string(item->message_type) + " " + payload);
    }
  }
  return lines;
}

// Deliveries to users of linked servers, recorded as "nick route type payload".
class FakeLinks final : public features::LinkedServersPort {
 public:
  std::uint8_t query_route_link_flag(std::uint32_t, std::uint64_t) override { return 0; }
  // Recorded as "route type payload".
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t,
                                              protocol::Message message) override {
    routed.push_back(std::to_string(route_id) + " " + std::to_string(message.message_type) + " " +
                     std::string(message.payload.view()));
    co_return takes;
  }
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id, std::uint64_t,
                                                  protocol::Message message) override {
    delivered.push_back(std::string(name) + " " + std::to_string(route_id) + " " +
                        std::to_string(message.message_type) + " " + std::string(message.payload.view()));
    co_return takes;
  }
  std::vector<std::string> delivered;
  std::vector<std::string> routed;
  bool takes = true;
};

class GuildLinkRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    registry_ = registry::SessionRegistry::create();
    remote_ = registry::RemoteUserTable::create();
    registry::RemoteUserRecord linky;
    linky.nick = "Linky";
    linky.route_id = 10;
    linky.link_generation = 1;
    ASSERT_TRUE(remote_->register_remote_user(linky));
    ASSERT_TRUE(remote_->set_link_owner(10, registry::LinkOwner{"hub", "hub", 1, 0}));
    // Linky sits in #Room: the peers' channel text there goes to its link.
    remote_->set_remote_channel_membership(1, "Linky", "#Room", true);
    // Peer routes last a minute, so that an answer finds the terminal that asked.
    egress_ = registry::UserEgress::create(registry_, remote_, 8192, {.return_route_window = std::chrono::seconds(60)});
    service_ = GuildService::create(GuildServiceConfig{*database_, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), registry_, nullptr, "local", "", {},
                                                       remote_, command_side_});
    auto context = std::make_shared<features::BrokeringContext>(features::BrokeringContext{.guild = brellix::testing::plain_guild_port()});
    context->registry = registry_;
    context->egress = egress_;
    context->links = links_;
    context->locale = settings::ProtocolLocale::En;
    // As the bootstrap wires it: brokering reaches the guild through it.
    context->guild = make_guild_port(service_);
    channels_ = std::make_shared<channels::ChannelContext>(channels::new_channel_context(2048, settings::ProtocolLocale::En));
    {
      auto state = channels_->registry->lock();
      (*state)->channels["#room"].name = "#Room";
      (*state)->channels["#hidden"].name = "#Hidden";
      (*state)->channels["#hidden"].is_private = true;
    }
    parts_.brokering = context;
    parts_.channels = channels_;
    // The links: "hub" (route 10), a synchronised link in the first dialect.
    links_runtime_ = std::make_shared<links::LinkRuntime>(
        7, std::make_shared<links::LinkTableCell>(scheduler_.clock(), 2048));
    links_runtime_->local_identity = links::LinkIdentity{};
    {
      auto table = links_runtime_->table->blocking_lock();
      hub_link_.emplace(links::testing_support::add_synchronized_link(*table, "hub", 10, 1));
      table->find("hub")->dialect = links::LinkDialect::SlavaNap24;
    }
    parts_.link_hub = std::make_shared<GuildLinkHub>(links_runtime_);
    command_side_->stage(parts_);
    ASSERT_TRUE(service_->start_link_relay());
    EXPECT_FALSE(service_->start_link_relay());  // started once
    north_ = open_peer("north", "North", 7);
  }
  void TearDown() override { EXPECT_TRUE(*scheduler_.block_on(service_->stop(std::chrono::seconds(5)))); }

  struct Peer {
    PeerContext context;
    runtime::QueueReceiver<protocol::SharedBytes> sent;
  };
  std::unique_ptr<Peer> open_peer(std::string key, std::string name, std::uint64_t token) {
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    auto peer = std::make_unique<Peer>(
        Peer{PeerContext{key, name, {0, 1, 2, 3, 4}, name, std::nullopt,
                         GuildPeerSender{key, std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0),
                                         kPeerByteLimit, 1, std::make_shared<GuildRequestTable>()},
                         token, 0},
             std::move(receiver)});
    EXPECT_TRUE(service_->presence().begin_peer(key, token, name, std::nullopt));
    return peer;
  }
  void dispatch(Peer& peer, std::uint16_t type, std::string payload) {
    auto done = scheduler_.block_on(dispatch_guild_frame(service_, &peer.context, type, std::move(payload)));
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
  }
  // What reached the link since the last call, once the relay task caught
  // up. Real time on purpose: callers check the exact list, often that
  // nothing was relayed, so there is no count to wait for; three 1 ms timer
  // turns of the scheduler let the relay task run what it was given.
  std::vector<std::string> relayed() {
    for (int i = 0; i < 3; ++i)
      (void)scheduler_.block_on(runtime::sleep_for(scheduler_.clock(), std::chrono::milliseconds(1)));
    return sent_to_link();
  }
  // What reached the link so far, without waiting for the relay task.
  std::vector<std::string> sent_to_link() { return hub_lines(*hub_link_); }
  // Whether the links take anything: a link runtime whose transport is not
  // running takes nothing.
  void links_take(bool take) {
    if (take)
      links_runtime_->local_identity = links::LinkIdentity{};
    else
      links_runtime_->local_identity.reset();
  }
  // An offline-message store over the fixture's database (or none), with
  // the message service switched on, reached by the guild from now on.
  std::shared_ptr<settings::OpenNapSettingsControl> open_offline_store(bool with_database) {
    auto settings = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
    settings->message_service.store(true);
    features::CommandRuntimeBuilder builder;
    builder.server_name("local").settings(settings);
    if (with_database) {
      auto auth = registry::LoginAuth::create({nullptr, &scheduler_.blocking_pool(), 2, 2});
      EXPECT_TRUE(auth);
      builder.accounts(*auth, database_);
    }
    parts_.offline_store = std::make_shared<GuildOfflineStore>(builder.build());
    command_side_->stage(parts_);
    return settings;
  }
  // "<sender> -> <recipient>: <body>" of each message held for `recipient`.
  std::vector<std::string> held_for(const std::string& recipient) {
    std::vector<std::string> out;
    auto held = persistence::list_offline_messages(persistence::OfflineMessageStore{database_}, recipient, true);
    EXPECT_TRUE(held);
    if (held)
      for (const auto& message : *held) out.push_back(message.sender + " -> " + recipient + ": " + message.body);
    return out;
  }
  std::vector<std::string> answers(Peer& peer) {
    std::vector<std::string> out;
    while (auto frame = peer.sent.try_receive()) {
      const std::string_view bytes = frame->view();
      const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                   (static_cast<unsigned char>(bytes[3]) << 8));
      out.push_back(std::to_string(type) + " " + std::string(bytes.substr(4)));
    }
    return out;
  }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<FakeLinks> links_ = std::make_shared<FakeLinks>();
  std::shared_ptr<channels::ChannelContext> channels_;
  // What the guild reaches: staged here, then opened on the command side.
  GuildCommandParts parts_ = brellix::testing::bare_guild_command_parts();
  std::shared_ptr<brellix::testing::StagedGuildCommandSide> command_side_ =
      brellix::testing::unreached_guild_command_side();
  std::shared_ptr<GuildService> service_;
  std::shared_ptr<links::LinkRuntime> links_runtime_;
  std::optional<links::LinkOutboundReceiver> hub_link_;
  std::unique_ptr<Peer> north_;
};

TEST_F(GuildLinkRelay, UsersArePresentedUnderTheirLabelsAndWithdrawnWhenTheyGo) {
  dispatch(*north_, 9010, "north alice 100 User 12 3 \"Client 1\" 0");
  dispatch(*north_, 9010, "north alice 100 User 13 3 \"Client 1\" 0");  // an update: nothing new
  dispatch(*north_, 9010, "north carol 5 User 0 1 \"c\" 1");            // hidden, still presented
  EXPECT_EQ(relayed(), (std::vector<std::string>{"online alice(North) Client 1 12", "online carol(North) c 0 hidden"}));

  dispatch(*north_, 9010, "north ALICE 200 User 4 3 \"c2\" 0");  // another login replaces the user
  EXPECT_EQ(relayed(), (std::vector<std::string>{"offline alice(North)", "online ALICE(North) c2 4"}));

  dispatch(*north_, 9011, "north alice");
  dispatch(*north_, 9011, "north alice");  // gone already
  EXPECT_EQ(relayed(), (std::vector<std::string>{"offline ALICE(North)"}));

  // A label beyond the guild token rule is never presented.
  dispatch(*north_, 9010, "north " + std::string(250, 'x') + " 1 User 0 0 \"c\" 0");
  EXPECT_TRUE(relayed().empty());
  EXPECT_TRUE(answers(*north_).empty());

  // The end of the session withdraws what is left.
  auto users = service_->presence().end_peer("north", 7);
  ASSERT_TRUE(users);
  apply_remote_user_departures(*service_, *users);
  EXPECT_EQ(relayed(), (std::vector<std::string>{"offline carol(North)"}));
}

TEST_F(GuildLinkRelay, APeerChangesOnlyItsOwnUsersOfItsLiveSession) {
  auto south = open_peer("south", "South", 9);
  dispatch(*south, 9010, "south bob 1 User 0 0 \"c\" 0");
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  dispatch(*south, 9020, "south #room bob 0 0");
  EXPECT_EQ(relayed(), (std::vector<std::string>{"online bob(South) c 0", "online alice(North) c 0",
                                                 "join bob(South) #Room"}));
  answers(*south);
  // North cannot withdraw, move or speak for South's user.
  dispatch(*north_, 9011, "north bob");
  dispatch(*north_, 9021, "north #room bob 0 0");
  dispatch(*north_, 9022, "north #room bob forged");
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9007 9021 13", "9007 9022 13"}));
  // A late message of an ended session changes nothing either.
  north_->context.token = 6;
  dispatch(*north_, 9011, "north alice");
  dispatch(*north_, 9020, "north #room alice 0 0");
  EXPECT_TRUE(relayed().empty());
  EXPECT_TRUE(service_->resolve_remote_user("bob"));
  EXPECT_TRUE(service_->resolve_remote_user("alice"));
}

TEST_F(GuildLinkRelay, SharedChannelJoinsPartsAndTextReachTheLinksOncePerJoin) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  relayed();
  dispatch(*north_, 9022, "north #room alice before joining");     // not joined: nothing
  dispatch(*north_, 9020, "north #ROOM alice 0 0");
  dispatch(*north_, 9020, "north #room alice 0 0");                // joined already
  dispatch(*north_, 9020, "north #hidden alice 0 0");              // not shared
  dispatch(*north_, 9020, "north " + std::string(33, 'r') + " alice 0 0");  // no such channel name
  dispatch(*north_, 9022, "north #room alice hello there");
  dispatch(*north_, 9023, "north #room alice \"waves \"hi\"\"");
  dispatch(*north_, 9021, "north #room alice 0 0");
  dispatch(*north_, 9021, "north #room alice 0 0");                // parted already
  dispatch(*north_, 9022, "north #room alice after parting");
  EXPECT_EQ(relayed(), (std::vector<std::string>{"join alice(North) #Room",
                                                 "402 alice(North) #Room hello there",
                                                 "824 alice(North) #Room \"waves \"hi\"\"",
                                                 "part alice(North) #Room"}));
  EXPECT_TRUE(answers(*north_).empty());

  // A departing user's channel presentations go with it: joining again
  // after a new login is shown again.
  dispatch(*north_, 9020, "north #room alice 0 0");
  dispatch(*north_, 9011, "north alice");
  dispatch(*north_, 9010, "north alice 2 User 0 0 \"c\" 0");
  dispatch(*north_, 9020, "north #room alice 0 0");
  EXPECT_EQ(relayed(), (std::vector<std::string>{"join alice(North) #Room", "offline alice(North)",
                                                 "online alice(North) c 0", "join alice(North) #Room"}));
}

// The stop lets go of the command side: what it reaches holds the command
// runtime, which holds the guild, so a guild that kept it would never go.
TEST_F(GuildLinkRelay, TheStopLetsGoOfTheCommandSide) {
  std::weak_ptr<const features::BrokeringContext> brokering = service_->brokering_context();
  std::weak_ptr<GuildLinkHub> hub = parts_.link_hub.shared();
  parts_ = brellix::testing::bare_guild_command_parts();
  EXPECT_FALSE(brokering.expired());
  EXPECT_TRUE(*scheduler_.block_on(service_->stop(std::chrono::seconds(5))));
  EXPECT_FALSE(service_->command_parts());
  EXPECT_FALSE(service_->link_hub());
  EXPECT_TRUE(brokering.expired());
  EXPECT_TRUE(hub.expired());
}

// The members a local channel list shows of the peers' users: only those of
// a shared channel, never a hidden one.
TEST_F(GuildLinkRelay, ChannelMemberListsShowThePeersVisibleUsers) {
  dispatch(*north_, 9010, "north alice 1 User 12 3 \"c\" 0");
  dispatch(*north_, 9010, "north shy 1 User 4 2 \"c\" 1");
  dispatch(*north_, 9020, "north #room alice 12 3");
  dispatch(*north_, 9020, "north #room shy 4 2");
  EXPECT_EQ(service_->guild_channel_members("#ROOM"), (std::vector<features::GuildChannelMember>{{"alice", 12, 3}}));
  EXPECT_TRUE(service_->guild_channel_members("#hidden").empty());
  EXPECT_TRUE(service_->guild_channel_members("#nowhere").empty());
}

TEST_F(GuildLinkRelay, PrivateMessagesForAbsentUsersAreStoredAndPassedOn) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  relayed();
  // Without the message service the sender only learns it was not delivered.
  dispatch(*north_, 9030, "north zed alice hello");
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9031 local alice zed 1"}));

  auto settings = open_offline_store(true);
  dispatch(*north_, 9030, "north zed alice hello there");
  dispatch(*north_, 9030, "north zed alice    ");  // blank: not stored
  EXPECT_EQ(held_for("zed"), (std::vector<std::string>{"alice(North) -> zed: hello there"}));
  EXPECT_EQ(relayed(), (std::vector<std::string>{"10502 alice(North) zed hello there"}));
  // A stored message still answers "not online" (code 1): the recipient was
  // not reached, and the peer tells its user so.
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9031 local alice zed 1", "9031 local alice zed 1"}));

  // The service switched off stores nothing; links that take nothing leave
  // the message stored and say so; the service's bounds refuse the rest.
  struct Case {
    bool on, links_take;
    std::string body;
    std::size_t newly_held;
    std::vector<std::string> relayed;
    std::string line;
  };
  const Case cases[] = {
      {false, true, "again", 0, {}, ""},
      {true, false, "again", 1, {}, "BRELLIX_MSGSERV_DEGRADED relay\n"},
      {true, true, "again", 1, {"10502 alice(North) zed again"}, ""},
      {true, true, std::string(9000, 'x'), 0, {}, ""},  // over the body limit
  };
  std::size_t held = held_for("zed").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + c.body.substr(0, 8));
    settings->message_service.store(c.on);
    links_take(c.links_take);
    ::testing::internal::CaptureStderr();
    dispatch(*north_, 9030, "north zed alice " + c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    const std::size_t now_held = held_for("zed").size();
    EXPECT_EQ(now_held - held, c.newly_held);
    held = now_held;
    EXPECT_EQ(relayed(), c.relayed);
    EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9031 local alice zed 1"}));
  }
  // An unknown sender is refused before anything is stored.
  dispatch(*north_, 9030, "north zed nobody hi");
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9007 9030 13"}));
  EXPECT_EQ(held_for("zed").size(), held);
}

// A message service without a database says so and stores nothing.
TEST_F(GuildLinkRelay, PrivateMessagesForAbsentUsersWithoutADatabaseAreNotStored) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  relayed();
  open_offline_store(false);
  ::testing::internal::CaptureStderr();
  dispatch(*north_, 9030, "north zed alice hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_MSGSERV_DEGRADED no-database\n");
  EXPECT_TRUE(held_for("zed").empty());
  EXPECT_TRUE(relayed().empty());
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9031 local alice zed 1"}));
}

TEST_F(GuildLinkRelay, PingsPongsAndPortErrorsReachUsersOfLinkedServersFromTheLabel) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  dispatch(*north_, 9080, "north 751 linky 0 0 alice 12345");
  dispatch(*north_, 9080, "north 752 LINKY 0 0 alice");
  dispatch(*north_, 9080, "north 626 linky 0 0 alice 6699");
  EXPECT_EQ(links_->delivered, (std::vector<std::string>{"Linky 10 751 alice(North) 12345", "Linky 10 752 alice(North)",
                                                         "Linky 10 626 alice(North) 6699"}));
  EXPECT_EQ(answers(*north_), std::vector<std::string>{});
  // A link that cannot take it, and a target the links do not know.
  links_->takes = false;
  dispatch(*north_, 9080, "north 751 linky 0 0 alice 1");
  dispatch(*north_, 9080, "north 751 nobody 0 0 alice 1");
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9081 local 751 alice linky 1", "9081 local 751 alice nobody 1"}));
  // A sender without a label cannot reach them.
  links_->takes = true;
  links_->delivered.clear();
  dispatch(*north_, 9010, "north " + std::string(250, 'y') + " 1 User 0 0 \"c\" 0");
  dispatch(*north_, 9080, "north 751 linky 0 0 " + std::string(250, 'y') + " 1");
  EXPECT_TRUE(links_->delivered.empty());
  EXPECT_EQ(answers(*north_).size(), 1u);
}

// Invitations go along the invitee's route in the link form of a user's
// 430; queue limits and direct browses through the brokering's link
// forwards; each from the sender's label.
TEST_F(GuildLinkRelay, InvitationsQueueLimitsAndDirectBrowsesReachUsersOfLinkedServers) {
  {
    auto state = channels_->registry->lock();
    (*state)->channels["#room"].topic = "all welcome";
  }
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  (void)relayed();
  dispatch(*north_, 9080, "north 430 linky 0 0 alice #ROOM");       // named as stored here
  dispatch(*north_, 9080, "north 430 linky 0 0 alice #elsewhere");  // not here: as received
  dispatch(*north_, 9080, "north 619 linky 0 0 alice \"a song.mp3\" 3");
  dispatch(*north_, 9080, "north 619 linky 0 0 alice \"b.mp3\"");
  dispatch(*north_, 9080, "north 640 linky 16777343 6699 alice");
  dispatch(*north_, 9080, "north 641 LINKY 0 0 alice");
  EXPECT_EQ(links_->delivered, (std::vector<std::string>{"Linky 10 430 alice(North) Linky #Room",
                                                         "Linky 10 430 alice(North) Linky #elsewhere"}));
  EXPECT_EQ(links_->routed, (std::vector<std::string>{"10 619 alice(North) linky \"a song.mp3\" 3",
                                                      "10 619 alice(North) linky \"b.mp3\"",
                                                      "10 640 alice(North) linky", "10 641 alice(North) LINKY"}));
  EXPECT_TRUE(answers(*north_).empty());
  // Before a direct browse the sender is presented again with the 9080's
  // endpoint, which the linked server gives its user.
  EXPECT_EQ(sent_to_link(), (std::vector<std::string>{"online alice(North) c 0 at 16777343:6699",
                                                       "online alice(North) c 0"}));

  // Refusals: a channel not shown to others, a target nobody knows, a link
  // that does not take the invitation. The forwards answer for themselves:
  // a link refusing them is their event line, and the peer hears nothing.
  links_->takes = false;
  ::testing::internal::CaptureStderr();
  dispatch(*north_, 9080, "north 430 linky 0 0 alice #hidden");
  dispatch(*north_, 9080, "north 430 linky 0 0 alice #room");
  dispatch(*north_, 9080, "north 619 nobody 0 0 alice \"b.mp3\"");
  dispatch(*north_, 9080, "north 640 nobody 0 0 alice");
  dispatch(*north_, 9080, "north 619 linky 0 0 alice \"b.mp3\"");
  dispatch(*north_, 9080, "north 640 linky 0 0 alice");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_QUEUE_LIMIT_DEGRADED error_id=linked-send-failed\n"
            "BRELLIX_DIRECT_BROWSE_DEGRADED error_id=linked-send-failed\n");
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9081 local 430 alice linky 12", "9081 local 430 alice linky 1",
                                                        "9081 local 619 alice nobody 1",
                                                        "9081 local 640 alice nobody 1"}));
  // No direct browse goes on when the links could not be told the endpoint.
  links_->routed.clear();
  links_take(false);
  dispatch(*north_, 9080, "north 641 linky 0 0 alice");
  EXPECT_EQ(answers(*north_), std::vector<std::string>{"9081 local 641 alice linky 1"});
  EXPECT_TRUE(links_->routed.empty());
  links_take(true);

  // A sender without a label cannot reach them.
  links_->takes = true;
  links_->delivered.clear();
  links_->routed.clear();
  const std::string unlabelled(250, 'y');
  dispatch(*north_, 9010, "north " + unlabelled + " 1 User 0 0 \"c\" 0");
  for (const std::string& text : {"430 linky 0 0 " + unlabelled + " #room",
                                   "619 linky 0 0 " + unlabelled + " \"b.mp3\"", "640 linky 0 0 " + unlabelled}) {
    dispatch(*north_, 9080, "north " + text);
  }
  EXPECT_TRUE(links_->delivered.empty());
  EXPECT_TRUE(links_->routed.empty());
  const auto refused = answers(*north_);
  ASSERT_EQ(refused.size(), 3u);
  for (const auto& answer : refused) EXPECT_TRUE(answer.ends_with(" linky 1")) << answer;
}

// A peer's user asking a user of a linked server for a file behind its own
// firewall (9064): the linked server is told first where the requester takes
// connections, then gets the 500; without that the peer hears 9063.
TEST_F(GuildLinkRelay, FirewalledDownloadsReachUploadersOfLinkedServersAfterThePresentation) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  (void)relayed();
  const std::string push = "north alice linky 16777343 6699 \"a.mp3\" " + std::string(32, '0') + " 3";
  dispatch(*north_, 9064, push);
  EXPECT_EQ(sent_to_link(), std::vector<std::string>{"online alice(North) c 0 at 16777343:6699"});
  EXPECT_EQ(links_->routed, std::vector<std::string>{"10 500 alice(North) Linky \"a.mp3\""});
  EXPECT_TRUE(answers(*north_).empty());

  links_->routed.clear();
  links_take(false);
  ::testing::internal::CaptureStderr();
  dispatch(*north_, 9064, push);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-push-presentation\n");
  EXPECT_TRUE(links_->routed.empty());
  EXPECT_EQ(answers(*north_), std::vector<std::string>{"9063 local alice linky \"a.mp3\""});
}

// A local invitee sees the channel as stored here with its topic; a local
// downloader gets the queue limit of a file asked for as 620 (the guild
// uploader's file size is not known here), and none of any other file.
TEST_F(GuildLinkRelay, InvitationsAndQueueLimitsReachLocalUsers) {
  {
    auto state = channels_->registry->lock();
    (*state)->channels["#room"].topic = "all welcome";
  }
  auto bob = registry::testing::log_in(*registry_, registry::testing::login_of("bob"));
  ASSERT_TRUE(bob);
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  for (const char* file : {"a song.mp3", "b.mp3"})
    registry::record_return_route(*egress_, "bob", bob->key, "alice", std::string(file));
  dispatch(*north_, 9080, "north 430 bob 0 0 alice #room");
  dispatch(*north_, 9080, "north 619 bob 0 0 alice \"a song.mp3\" 3");
  dispatch(*north_, 9080, "north 619 bob 0 0 alice \"b.mp3\"");
  EXPECT_EQ(features::testing::drain_brokering(*bob),
            (std::vector<features::testing::BrokeringFrame>{{404, "You were invited to channel #Room by alice"},
                                                    {430, "alice #Room \"all welcome\" 0 0"},
                                                    {620, "alice \"a song.mp3\" 0 3"},
                                                    {620, "alice \"b.mp3\" 0 0"}}));
  EXPECT_TRUE(answers(*north_).empty());
  dispatch(*north_, 9080, "north 619 carol 0 0 alice \"b.mp3\"");  // nobody of that name
  dispatch(*north_, 9080, "north 619 bob 0 0 alice \"c.mp3\"");    // never asked for
  EXPECT_EQ(answers(*north_),
            (std::vector<std::string>{"9081 local 619 alice carol 1", "9081 local 619 alice bob 1"}));
  EXPECT_TRUE(features::testing::drain_brokering(*bob).empty());

  // An invitation whose topic does not fit in a frame is told apart from
  // the other relays in its event line.
  {
    auto state = channels_->registry->lock();
    (*state)->channels["#room"].topic = std::string(9000, 't');
  }
  ::testing::internal::CaptureStderr();
  dispatch(*north_, 9080, "north 430 bob 0 0 alice #room");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_DEGRADED error_id=invite-delivery outcome="), std::string::npos) << lines;
}

// A peer user's direct browse of a local user. A request goes to every
// terminal (with the sender's endpoint only where the terminal takes no
// connections itself); an answer to the terminal that asked the sender,
// else to them all. A terminal that could not connect to a sender who
// cannot accept fails alone; the relay fails only when none was served.
TEST_F(GuildLinkRelay, DirectBrowsesReachTheTerminalsOfLocalUsers) {
  auto log_in = [&](std::string nick, std::uint16_t data_port, protocol::Encoding encoding = protocol::Encoding::Utf8) {
    // Registered: a user may be logged in on several terminals.
    auto login = registry::testing::login_of(nick, registry::kLevelUser, static_cast<std::uint8_t>(nick[0]));
    login.identity.data_port = data_port;
    login.identity.encoding = encoding;
    auto terminal = registry::testing::log_in(*registry_, std::move(login));
    EXPECT_TRUE(terminal);
    return std::move(*terminal);
  };
  auto bob_open = log_in("bob", 6699);      // takes connections
  auto bob_walled = log_in("bob", 0);       // behind a firewall
  auto carl_walled = log_in("carl", 0);
  auto dan_cp932 = log_in("dan", 6699, protocol::Encoding::Cp932);
  auto eve = log_in("eve", 6699);
  ASSERT_TRUE(registry::add_ignored_name(*registry_, eve.key, "alice", std::nullopt));
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  dispatch(*north_, 9010, "north \xF0\x9F\x98\x80 1 User 0 0 \"c\" 0");  // a name CP932 cannot write

  using Frames = std::vector<features::testing::BrokeringFrame>;
  using features::testing::drain_brokering;
  struct Case {
    std::string relay;  // after "north "
    Frames to_open;
    Frames to_walled;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases{
      {"640 bob 16777343 6699 alice", {{640, "alice"}}, {{640, "alice 16777343 6699"}}, {}},
      {"641 BOB 16777343 6699 alice", {{641, "alice 16777343 6699"}}, {{641, "alice 16777343 6699"}}, {}},
      // The sender cannot accept: only the terminal that can is served.
      {"640 bob 16777343 0 alice", {{640, "alice"}}, {}, {}},
      {"641 bob 16777343 0 alice", {{641, "alice 16777343 0"}}, {}, {}},
      // An unknown address is no reason to give up.
      {"640 bob 0 0 alice", {{640, "alice"}}, {{640, "alice 0 0"}}, {}},
      {"640 carl 16777343 0 alice", {}, {}, {"9081 local 640 alice carl 16"}},
      {"640 dan 0 0 \xF0\x9F\x98\x80", {}, {}, {"9081 local 640 \xF0\x9F\x98\x80 dan 7"}},
      {"640 eve 0 0 alice", {}, {}, {"9081 local 640 alice eve 2"}},
      {"641 eve 0 0 alice", {}, {}, {"9081 local 641 alice eve 2"}},
      {"641 nobody 0 0 alice", {}, {}, {"9081 local 641 alice nobody 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    dispatch(*north_, 9080, "north " + c.relay);
    EXPECT_EQ(drain_brokering(bob_open), c.to_open);
    EXPECT_EQ(drain_brokering(bob_walled), c.to_walled);
    EXPECT_EQ(answers(*north_), c.answers);
  }
  EXPECT_TRUE(drain_brokering(carl_walled).empty());
  EXPECT_TRUE(drain_brokering(dan_cp932).empty());
  EXPECT_TRUE(drain_brokering(eve).empty());

  // A local request to the peer's user records the asking terminal; the
  // answer comes back to that terminal only.
  {
    auto table = service_->peer_table().lock();
    ASSERT_TRUE(table);
    features::GuildPeerEntry entry;
    entry.server_name = "North";
    entry.session = features::GuildPeerSession{.capabilities = north_->context.capabilities,
                                              .outbound = north_->context.sender.outbound,
                                              .byte_limit = kPeerByteLimit,
                                              .token = north_->context.token};
    (*table)->emplace("north", std::move(entry));
  }
  auto context = *service_->brokering_context();
  context.guild = make_guild_port(service_);
  features::DirectBrowseActor actor;
  actor.return_route = bob_walled.key;
  actor.level = registry::kLevelUser;
  actor.name = "bob";
  actor.address = 16777343;
  protocol::DirectBrowseRequest request;
  request.user = protocol::SharedBytes::copy_of("Alice");
  request.payload = request.user;
  auto reply = scheduler_.block_on(features::relay_direct_browse(context, {}, actor, request));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(answers(*north_), std::vector<std::string>{"9080 local 640 alice 16777343 0 bob"});
  dispatch(*north_, 9080, "north 641 bob 16777343 6699 alice");
  EXPECT_TRUE(drain_brokering(bob_open).empty());
  EXPECT_EQ(drain_brokering(bob_walled), (Frames{{641, "alice 16777343 6699"}}));
  EXPECT_TRUE(answers(*north_).empty());
}

// A linked uploader answers a guild requester that this server presented to
// it: the 206 or 609 that comes back over the link for the requester's label
// reaches the requester's peer as its transfer notice; other answers and
// names no peer reports are not the guild's.
TEST_F(GuildLinkRelay, ALinkedUploadersRefusalReachesTheGuildRequester) {
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  (void)relayed();
  {
    auto table = service_->peer_table().lock();
    ASSERT_TRUE(table);
    features::GuildPeerEntry entry;
    entry.server_name = "North";
    entry.session = features::GuildPeerSession{.capabilities = north_->context.capabilities,
                                              .outbound = north_->context.sender.outbound,
                                              .byte_limit = kPeerByteLimit,
                                              .token = north_->context.token};
    (*table)->emplace("north", std::move(entry));
  }
  (void)answers(*north_);
  auto context = *service_->brokering_context();
  runtime::TaskSet tasks(scheduler_.executor());
  auto route = [&](std::string target, std::uint16_t type, std::string_view payload) {
    auto routed = features::route_linked_frame(context, std::move(target),
                                                protocol::Message{type, protocol::SharedBytes::copy_of(payload)},
                                                registry::OwningLink{1, 10}, protocol::Encoding::Cp932, tasks);
    return *scheduler_.block_on(std::move(routed));
  };
  EXPECT_EQ(route("alice(North)", 206, "carl \"a b.mp3\""), registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(route("alice(North)", 609, "carl \"c.mp3\""), registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(answers(*north_),
            (std::vector<std::string>{"9063 local alice carl \"a b.mp3\"", "9065 local alice 3 carl \"c.mp3\""}));
  EXPECT_EQ(route("alice(North)", 204, "carl 1 2 \"a.mp3\" 0 3"), registry::DeliveryOutcome::Refused);
  EXPECT_EQ(route("nobody", 206, "carl \"a.mp3\""), registry::DeliveryOutcome::Refused);
  EXPECT_TRUE(answers(*north_).empty());
}

// A direct browse the peer could not pass on reaches its local sender as a
// 642: the firewall notice (naming the target of a request) for code 16,
// else "not online"; other kinds keep their 404.
TEST_F(GuildLinkRelay, DirectBrowsesThePeerCouldNotPassOnComeBackAs642) {
  auto bob = registry::testing::log_in(*registry_, registry::testing::login_of("bob"));
  ASSERT_TRUE(bob);
  dispatch(*north_, 9010, "north alice 1 User 0 0 \"c\" 0");
  for (const char* failure : {"640 bob alice 16", "641 bob alice 16", "641 bob alice 3", "430 bob alice 16"}) {
    dispatch(*north_, 9081, std::string("north ") + failure);
  }
  const std::string walled = " are firewalled; you cannot browse or download from them.\"";
  EXPECT_EQ(features::testing::drain_brokering(*bob),
            (std::vector<features::testing::BrokeringFrame>{{642, "alice \"Both you and alice" + walled},
                                                    {642, "alice \"Both you and $1" + walled},
                                                    {642, "alice \"user alice is not online\""},
                                                    {404, "user alice is not online"}}));
}

// A peer's user without a visible name here reaches no local user, but a
// user of a linked server under its label.
TEST_F(GuildLinkRelay, ASenderWithoutAVisibleNameReachesOnlyLinkedUsers) {
  auto bob = registry::testing::log_in(*registry_, registry::testing::login_of("bob"));
  auto zed = registry::testing::log_in(*registry_, registry::testing::login_of("zed"));
  auto zed_qualified = registry::testing::log_in(*registry_, registry::testing::login_of("zed(North)"));
  ASSERT_TRUE(bob && zed && zed_qualified);
  dispatch(*north_, 9010, "north zed 1 User 0 0 \"c\" 0");
  dispatch(*north_, 9080, "north 640 bob 0 0 zed");
  dispatch(*north_, 9080, "north 641 bob 0 0 zed");
  dispatch(*north_, 9080, "north 751 bob 0 0 zed");
  dispatch(*north_, 9080, "north 641 linky 0 0 zed");
  EXPECT_TRUE(features::testing::drain_brokering(*bob).empty());
  EXPECT_EQ(answers(*north_), (std::vector<std::string>{"9081 local 640 zed bob 11", "9081 local 641 zed bob 11",
                                                        "9081 local 751 zed bob 11"}));
  EXPECT_EQ(links_->routed, std::vector<std::string>{"10 641 zed(North) linky"});
}

// Local users watching a peer's user hear of it as it comes and goes under
// its shown name, never of a user its home server hides; a user moved to a
// qualified name goes under the old name and comes under the new one.
TEST_F(GuildLinkRelay, HotlistWatchersHearOfPeersUsers) {
  auto watcher = [&](std::string nick, std::string watched) {
    auto terminal = registry::testing::log_in(*registry_, registry::testing::login_of(std::move(nick)));
    EXPECT_TRUE(terminal);
    EXPECT_TRUE(registry::add_hotlist_entry(*registry_, terminal->key, registry::name_key(watched), watched, 0));
    return std::move(*terminal);
  };
  using Frames = std::vector<features::testing::BrokeringFrame>;
  using features::testing::drain_brokering;
  auto fan = watcher("fan", "Alice");
  dispatch(*north_, 9010, "north alice 100 User 12 3 \"c\" 0");
  dispatch(*north_, 9010, "north alice 100 User 13 3 \"c\" 0");  // an update: nothing
  dispatch(*north_, 9010, "north ALICE 200 User 4 5 \"c\" 0");   // another login replaces it
  dispatch(*north_, 9010, "north carol 5 User 0 1 \"c\" 1");     // hidden
  auto carol_fan = watcher("carolfan", "carol");
  dispatch(*north_, 9011, "north alice");
  dispatch(*north_, 9011, "north carol");
  EXPECT_EQ(drain_brokering(fan), (Frames{{209, "Alice 3"}, {210, "Alice"}, {209, "Alice 5"}, {210, "Alice"}}));
  EXPECT_TRUE(drain_brokering(carol_fan).empty());

  // The end of the session: every user left goes.
  dispatch(*north_, 9010, "north alice 300 User 0 2 \"c\" 0");
  auto users = service_->presence().end_peer("north", 7);
  ASSERT_TRUE(users);
  apply_remote_user_departures(*service_, *users);
  EXPECT_EQ(drain_brokering(fan), (Frames{{209, "Alice 2"}, {210, "Alice"}}));

  // A local user takes the plain name of a peer's user.
  north_ = open_peer("north", "North", 8);
  dispatch(*north_, 9010, "north dave 1 User 0 4 \"c\" 0");
  auto plain_fan = watcher("plainfan", "dave");
  auto qualified_fan = watcher("qualifiedfan", "dave(North)");
  auto local_dave = registry::testing::log_in(*registry_, registry::testing::login_of("dave"));
  ASSERT_TRUE(local_dave);
  dispatch(*north_, 9030, "north zed dave hello");  // the peer's dave speaks: shown as dave(North) now
  EXPECT_EQ(drain_brokering(plain_fan), (Frames{{210, "dave"}}));
  EXPECT_EQ(drain_brokering(qualified_fan), (Frames{{209, "dave(North) 4"}}));
}

// The message service's own store keeps its bounds for guild senders.
TEST_F(GuildLinkRelay, TheOfflineStoreKeepsTheMessageServiceBounds) {
  auto settings = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  auto auth = registry::LoginAuth::create({nullptr, &scheduler_.blocking_pool(), 2, 2});
  ASSERT_TRUE(auth);
  features::CommandRuntimeBuilder builder;
  builder.server_name("local").settings(settings).accounts(*auth, database_);
  auto store = std::make_shared<GuildOfflineStore>(builder.build());
  EXPECT_TRUE(store->enabled());
  EXPECT_TRUE(store->has_store());
  std::size_t stored = 0;
  for (int i = 0; i < 25; ++i) stored += *scheduler_.block_on(store->store("alice(North)", "zed", "hi")) ? 1 : 0;
  EXPECT_EQ(stored, features::kOfflineWritesPerMinute);  // the sender's minute
  EXPECT_FALSE(*scheduler_.block_on(store->store("bob(North)", "zed", std::string(9000, 'x'))));  // over the limit
  auto held = persistence::list_offline_messages(persistence::OfflineMessageStore{database_}, "zed", true);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), features::kOfflineWritesPerMinute);
  EXPECT_EQ(held->front().sender, "alice(North)");
  settings->message_service.store(false);
  EXPECT_FALSE(store->enabled());
}

// The relay task over a hub on links a (route 10) and b (route 20), both in
// the first dialect.
class GuildLinkRelayTask : public ::testing::Test {
 protected:
  GuildLinkRelayTask() {
    links_ = std::make_shared<links::LinkRuntime>(7, std::make_shared<links::LinkTableCell>(scheduler_.clock(), 2048));
    links_->local_identity = links::LinkIdentity{};
    auto table = links_->table->blocking_lock();
    for (auto [name, route, generation] : {std::tuple{"a", 10, 1}, std::tuple{"b", 20, 2}}) {
      queues_.emplace(name, links::testing_support::add_synchronized_link(*table, name, route, generation));
      table->find(name)->dialect = links::LinkDialect::SlavaNap24;
    }
    hub_ = std::make_shared<GuildLinkHub>(links_);
  }
  // Runs the task on the scheduler; `ended_` tells when it has ended.
  void start(std::shared_ptr<registry::RemoteUserTable> remote) {
    boost::asio::co_spawn(scheduler_.executor(),
                          relay(std::move(queue_.second), hub_, std::move(remote), watch_.second, &ended_),
                          boost::asio::detached);
  }
  // `ended` is the fixture's, which outlives the task (both tests end it).
  static runtime::Awaitable<void> relay(LinkRelayReceiver events, std::weak_ptr<GuildLinkHub> hub,
                                        std::shared_ptr<registry::RemoteUserTable> remote,
                                        runtime::WatchReceiver<bool> stopped, std::atomic<bool>* ended) {
    co_await run_guild_link_relay(std::move(events), std::move(hub), std::move(remote), std::move(stopped));
    *ended = true;
  }
  std::vector<std::string> sent(const std::string& name) { return hub_lines(queues_.at(name)); }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<links::LinkRuntime> links_;
  std::map<std::string, links::LinkOutboundReceiver> queues_;
  std::shared_ptr<GuildLinkHub> hub_;
  std::pair<LinkRelaySender, LinkRelayReceiver> queue_ = runtime::make_unbounded_queue<LinkRelayEvent>();
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> watch_ = runtime::make_watch(false);
  std::atomic<bool> ended_ = false;
};

TEST_F(GuildLinkRelayTask, EventsReachTheLinksInOrderUntilTheHubGoes) {
  auto remote = registry::RemoteUserTable::create();
  for (auto [nick, route, generation] : {std::tuple{"r1", 10u, 1u}, std::tuple{"r2", 10u, 1u}, std::tuple{"r3", 20u, 2u}}) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.route_id = route;
    record.link_generation = generation;
    ASSERT_TRUE(remote->register_remote_user(record));
    remote->set_remote_channel_membership(generation, nick, "#Room", true);
  }
  ASSERT_TRUE(queue_.first.send(LinkUserOnline{"a(N)", "c", 1, 0, false, 0, 1}));
  ASSERT_TRUE(queue_.first.send(LinkChannelText{402, "a(N)", "#room", "#Room hi"}));
  ASSERT_TRUE(queue_.first.send(LinkChannelText{402, "a(N)", "#empty", "#empty hi"}));
  ASSERT_TRUE(queue_.first.send(LinkUserOffline{"a(N)"}));
  start(remote);
  // Channel text goes once to each link that carries a member, and to no
  // link when the channel has none there.
  std::vector<std::string> to_a;
  (void)brellix::testing::wait_until([&] {
    auto more = sent("a");
    to_a.insert(to_a.end(), more.begin(), more.end());
    return to_a.size() >= 3;
  });
  EXPECT_EQ(to_a, (std::vector<std::string>{"online a(N) c 1", "402 a(N) #Room hi", "offline a(N)"}));
  EXPECT_EQ(sent("b"), (std::vector<std::string>{"online a(N) c 1", "402 a(N) #Room hi", "offline a(N)"}));

  // An event a link does not take is said, and the task goes on: b's queue
  // is gone; the text of #Solo goes to a alone.
  queues_.erase("b");
  registry::RemoteUserRecord solo;
  solo.nick = "r4";
  solo.route_id = 10;
  solo.link_generation = 1;
  ASSERT_TRUE(remote->register_remote_user(solo));
  remote->set_remote_channel_membership(1, "r4", "#Solo", true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue_.first.send(LinkUserOffline{"b(N)"}));
  ASSERT_TRUE(queue_.first.send(LinkChannelText{402, "a(N)", "#solo", "#Solo hi"}));
  to_a.clear();
  (void)brellix::testing::wait_until([&] {
    auto more = sent("a");
    to_a.insert(to_a.end(), more.begin(), more.end());
    return to_a.size() >= 2;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_GUILD_DEGRADED error_id=link-relay\n");
  EXPECT_EQ(to_a, (std::vector<std::string>{"offline b(N)", "402 a(N) #Solo hi"}));
  EXPECT_FALSE(ended_);

  // Once the hub is gone the next event ends the task, unhandled.
  std::weak_ptr<GuildLinkHub> weak = hub_;
  hub_.reset();
  ASSERT_TRUE(weak.expired());
  ASSERT_TRUE(queue_.first.send(LinkUserOffline{"d(N)"}));
  EXPECT_TRUE(brellix::testing::wait_until([&] { return ended_.load(); }));
  EXPECT_TRUE(sent("a").empty());
}

TEST_F(GuildLinkRelayTask, TheStopSignalEndsAWaitingTask) {
  start(nullptr);
  EXPECT_TRUE(brellix::testing::stays_false([&] { return ended_.load(); }));
  watch_.first.send(true);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return ended_.load(); }));
  EXPECT_TRUE(sent("a").empty());
}

// The hub over a link table: a (SlavaNap24, route 10), b (Brellix, route 20),
// c (SlavaNap23, route 30); own route 7.
class GuildLinkHubOverLinks : public ::testing::Test {
 protected:
  GuildLinkHubOverLinks() {
    auto cell = std::make_shared<links::LinkTableCell>(scheduler_.clock(), 256);
    runtime_ = std::make_shared<links::LinkRuntime>(7, cell);
    runtime_->local_identity = links::LinkIdentity{};
    auto table = cell->blocking_lock();
    for (auto [name, route, generation, dialect] :
         {std::tuple{"a", 10, 1, links::LinkDialect::SlavaNap24}, std::tuple{"b", 20, 2, links::LinkDialect::Brellix},
          std::tuple{"c", 30, 3, links::LinkDialect::SlavaNap23}}) {
      queues_.emplace(name, links::testing_support::add_synchronized_link(*table, name, route, generation));
      table->find(name)->dialect = dialect;
    }
    hub_ = std::make_shared<GuildLinkHub>(runtime_);
  }
  bool run(runtime::Awaitable<bool> task) { return scheduler_.block_on(std::move(task)).value(); }
  std::vector<links::testing_support::Sent> drain_brokering(const std::string& name) {
    std::vector<links::testing_support::Sent> sent;
    while (auto item = queues_.at(name).try_receive())
      sent.push_back({item->message_type, std::string(item->frame.view()), item->generation});
    return sent;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<links::LinkRuntime> runtime_;
  std::map<std::string, links::LinkOutboundReceiver> queues_;
  std::shared_ptr<GuildLinkHub> hub_;
};

TEST_F(GuildLinkHubOverLinks, PresentedUsersGoToTheFirstTwoDialectsAsOwnUsers) {
  EXPECT_TRUE(run(hub_->present_user(LinkUserOnline{"alice(North)", "Client 1", 12, 100, true, 3, 2})));
  auto a = drain_brokering("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].type, 8013);
  auto record = links::decode_user_sync(protocol::Message{8013, protocol::SharedBytes::copy_of(a[0].payload)},
                                        links::LinkTextMode::Cp932, links::LinkDialect::Brellix);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->nick, "alice(North)");
  EXPECT_EQ(record->client, "Client 1");
  EXPECT_EQ(record->route_id, 7);
  EXPECT_EQ(record->extra_count, 12);
  EXPECT_EQ(record->speed, 3);
  EXPECT_EQ(record->level, 2u);
  auto b = drain_brokering("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].payload, a[0].payload);  // the same record, in the first dialect's layout
  EXPECT_TRUE(drain_brokering("c").empty());

  EXPECT_TRUE(run(hub_->withdraw_user("\xE3\x81\x82(North)")));
  EXPECT_EQ(drain_brokering("a"), (std::vector<links::testing_support::Sent>{{8014, "\x82\xA0(North)", 1}}));
  EXPECT_EQ(drain_brokering("b").size(), 1u);
  EXPECT_TRUE(drain_brokering("c").empty());
  EXPECT_FALSE(run(hub_->withdraw_user("\xF0\x9F\x98\x80(North)")));  // no CP932 form
}

TEST_F(GuildLinkHubOverLinks, ChannelTrafficAndOfflineMessagesUseTheLinkService) {
  EXPECT_TRUE(run(hub_->show_membership(true, "alice(North)", "#Room")));
  EXPECT_EQ(drain_brokering("a"), (std::vector<links::testing_support::Sent>{{8003, "400 7 alice(North) #Room", 1}}));
  EXPECT_EQ(drain_brokering("c").size(), 1u);
  drain_brokering("b");
  // Channel text goes only to the links that carry members, once per link.
  EXPECT_TRUE(run(hub_->relay_channel_text(402, "alice(North)", "#Room hi", {{1, 10}, {1, 10}})));
  EXPECT_EQ(drain_brokering("a"), (std::vector<links::testing_support::Sent>{{402, "alice(North) #Room hi", 1}}));
  EXPECT_TRUE(drain_brokering("b").empty());
  EXPECT_TRUE(run(hub_->relay_channel_text(402, "alice(North)", "#Room hi", {})));
  EXPECT_TRUE(drain_brokering("a").empty());
  EXPECT_TRUE(run(hub_->send_to_linked_servers(10502, "alice(North)", "zed hello")));
  EXPECT_EQ(drain_brokering("b"), (std::vector<links::testing_support::Sent>{{8003, "10502 7 alice(North) zed hello", 2}}));
  // A message beyond the link payload limit is not sent.
  EXPECT_FALSE(run(hub_->send_to_linked_servers(10502, "alice(North)", "zed " + std::string(400, 'x'))));
  // Once the link runtime is gone nothing is taken.
  runtime_.reset();
  EXPECT_FALSE(run(hub_->present_user(LinkUserOnline{"alice(North)", "c", 0, 0, false, 0, 1})));
  EXPECT_FALSE(run(hub_->show_membership(false, "alice(North)", "#Room")));
}

}  // namespace
}  // namespace brellix::guild
