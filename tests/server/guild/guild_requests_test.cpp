// Searches and browses across the guild: request ids taken per session, the
// 1000 cap, peers without the capability left out, answers fed to the
// requester's queue by id and kind, ends that send 9043 only while a request
// is open, and a peer's requests answered without a backend or from an
// unknown requester.
#include "guild/guild_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

// One connected peer as the service and its dispatcher see it.
struct Peer {
  std::optional<runtime::QueueReceiver<protocol::SharedBytes>> receiver;
  std::optional<PeerContext> context;
};

class GuildRequestFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    service_ = GuildService::create(GuildServiceConfig{*database, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), nullptr, nullptr, "local", "", {},
                                                       nullptr, brellix::testing::unreached_guild_command_side()});
  }
  void TearDown() override { (void)scheduler_.block_on(service_->stop(std::chrono::seconds(5))); }

  // A peer whose live session offers `capabilities`, with users announced.
  Peer& connect(const std::string& key, std::vector<std::uint8_t> capabilities, std::vector<std::string> users) {
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    auto& peer = peers_.emplace_back(std::make_unique<Peer>());
    peer->receiver.emplace(std::move(receiver));
    const std::uint64_t token = peers_.size();
    GuildPeerSender handle{key, sender, std::make_shared<std::atomic<std::uint64_t>>(0), kPeerByteLimit, token * 10,
                           std::make_shared<GuildRequestTable>()};
    peer->context.emplace(PeerContext{key, key, capabilities, key, std::nullopt, handle, token, 0});
    {
      auto table = service_->peer_table().lock();
      EXPECT_TRUE(table);
      features::GuildPeerEntry entry;
      entry.server_name = key;
      features::GuildPeerSession session{.capabilities = capabilities, .outbound = sender};
      session.queued_bytes = handle.queued_bytes;
      session.byte_limit = kPeerByteLimit;
      session.token = token;
      session.generation = handle.generation;
      session.requests = handle.requests;
      entry.session = std::move(session);
      (*table)->emplace(key, std::move(entry));
    }
    EXPECT_TRUE(service_->presence().begin_peer(key, token, key, std::nullopt));
    for (const auto& nick : users) dispatch(*peer, 9010, key + " " + nick + " 1 User 1 2 \"c\" 0");
    (void)sent(*peer);
    return *peer;
  }

  void dispatch(Peer& peer, std::uint16_t type, std::string payload) {
    auto done = scheduler_.block_on(dispatch_guild_frame(service_, &*peer.context, type, std::move(payload)));
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
  }

  // The frames queued to the peer, as "type payload".
  static std::vector<std::string> sent(Peer& peer) {
    std::vector<std::string> out;
    while (auto frame = peer.receiver->try_receive()) {
      const std::string_view bytes = frame->view();
      const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                   (static_cast<unsigned char>(bytes[3]) << 8));
      out.push_back(std::to_string(type) + " " + std::string(bytes.substr(4)));
    }
    return out;
  }

  // Waits (a served request runs as a task of its own) for `count` frames.
  std::vector<std::string> sent_eventually(Peer& peer, std::size_t count) {
    std::vector<std::string> out;
    (void)brellix::testing::wait_until([&] {
      for (auto& frame : sent(peer)) out.push_back(std::move(frame));
      return out.size() >= count;
    });
    return out;
  }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<GuildService> service_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(GuildRequestFlow, ASearchGoesToPeersOfferingSearchAndTheirAnswersReachTheRequester) {
  auto& north = connect("north", {0, 1, 2, 3, 4}, {"alice"});
  auto& south = connect("south", {0, 1}, {});
  auto [events, received] = runtime::make_unbounded_queue<features::GuildQueryEvent>();
  auto made = send_guild_search(*service_, "me", 5000, "dawn", events);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].peer, "north");
  EXPECT_EQ(made[0].session_generation, 10u);
  const std::string id = std::to_string(made[0].request_id);
  EXPECT_EQ(sent(north), std::vector<std::string>{"9050 local " + id + " me 1000 dawn"});
  EXPECT_TRUE(sent(south).empty());

  const std::string record = "\"a.mp3\" 0123456789abcdef0123456789abcdef 1 2 3 4";
  dispatch(north, 9051, "north " + id + " " + record + " alice 7 3");
  dispatch(north, 9051, "north " + id + " " + record + " nobody 7 3");   // holder unknown: dropped
  dispatch(north, 9051, "north 99 " + record + " alice 7 3");           // no such request: dropped
  dispatch(north, 9052, "north " + id + " 0 1");
  auto first = received.try_receive();
  ASSERT_TRUE(first);
  auto* result = std::get_if<features::GuildSearchResult>(&*first);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request, made[0]);
  EXPECT_EQ(result->owner.nick, "alice");
  EXPECT_EQ(result->entry.filename, "a.mp3");
  auto second = received.try_receive();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<features::GuildRequestEnd>(*second));
  EXPECT_FALSE(received.try_receive());

  // Ended by the peer already: no 9043. Still open: exactly one.
  end_guild_requests(*service_, made);
  EXPECT_TRUE(sent(north).empty());
  auto again = send_guild_search(*service_, "me", 5, "dawn", events);
  ASSERT_EQ(again.size(), 1u);
  (void)sent(north);
  end_guild_requests(*service_, again);
  end_guild_requests(*service_, again);
  EXPECT_EQ(sent(north), std::vector<std::string>{"9043 local " + std::to_string(again[0].request_id)});
}

TEST_F(GuildRequestFlow, RequestsAreRefusedAtZeroCountForRemoteRequestersAndBeyondSixteenOpen) {
  auto& north = connect("north", {2, 3}, {"alice"});
  auto [events, received] = runtime::make_unbounded_queue<features::GuildQueryEvent>();
  EXPECT_TRUE(send_guild_search(*service_, "me", 0, "x", events).empty());
  EXPECT_TRUE(send_guild_search(*service_, "alice(north)", 5, "x", events).empty());  // a user of a peer
  EXPECT_TRUE(send_guild_search(*service_, "two words", 5, "x", events).empty());
  EXPECT_FALSE(send_guild_browse(*service_, "me", 0, "north", "alice", events));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(send_guild_browse(*service_, "me", 3, "north", "alice", events)) << i;
  EXPECT_FALSE(send_guild_browse(*service_, "me", 3, "north", "alice", events));
  EXPECT_TRUE(send_guild_search(*service_, "me", 5, "x", events).empty());
  EXPECT_EQ(sent(north).size(), 16u);
  // A browse result for a browse reaches the queue; for another id it does not.
  dispatch(north, 9041, "north 1 alice \"a.mp3\" 0123456789abcdef0123456789abcdef 1 2 3 4");
  dispatch(north, 9041, "north 77 alice \"a.mp3\" 0123456789abcdef0123456789abcdef 1 2 3 4");
  dispatch(north, 9042, "north 1 0 alice 1234");
  auto entry = received.try_receive();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(std::holds_alternative<features::GuildBrowseEntry>(*entry));
  auto end = received.try_receive();
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<features::GuildRequestEnd>(*end));
  EXPECT_EQ(std::get<features::GuildRequestEnd>(*end).address, 1234u);
  // A browse for a peer without browsing is not sent.
  connect("south", {0, 1}, {"sam"});
  EXPECT_FALSE(send_guild_browse(*service_, "me", 3, "south", "sam", events));
}

TEST_F(GuildRequestFlow, APeersRequestsAreAnsweredWithoutABackendAndForUnknownRequesters) {
  auto& north = connect("north", {2, 3}, {"alice"});
  dispatch(north, 9050, "north 5 nobody 10 dawn");
  EXPECT_EQ(sent(north), std::vector<std::string>{"9052 local 5 13 0"});
  dispatch(north, 9040, "north 6 bob 10 nobody");
  EXPECT_EQ(sent(north), std::vector<std::string>{"9042 local 6 13 bob 0"});
  // No share-query backend attached: ended with code 3.
  dispatch(north, 9050, "north 7 alice 10 dawn");
  dispatch(north, 9040, "north 8 bob 10 alice");
  auto answers = sent_eventually(north, 2);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"9042 local 8 3 bob 0", "9052 local 7 3 0"}));
  // A request withdrawn before its task ends is not answered.
  dispatch(north, 9043, "north 9");
  EXPECT_TRUE(sent(north).empty());
  // Sixteen being served: a seventeenth ends at once with code 9; one whose
  // id is being served is malformed.
  std::vector<runtime::WatchReceiver<bool>> held;
  {
    auto table = north.context->sender.requests->state.lock();
    ASSERT_TRUE(table);
    for (std::uint32_t id = 100; id < 116; ++id) {
      auto [cancel, cancelled] = runtime::make_watch(false);
      (*table)->served.emplace(id, std::move(cancel));
      held.push_back(std::move(cancelled));
    }
  }
  dispatch(north, 9050, "north 100 alice 10 dawn");
  dispatch(north, 9050, "north 200 alice 10 dawn");
  EXPECT_EQ(sent(north), (std::vector<std::string>{"9007 9050 6", "9052 local 200 9 0"}));
}

}  // namespace
}  // namespace brellix::guild

namespace brellix::guild {
namespace {

// The features' guild port outlives the service it was made over (command
// runtimes and brokering contexts keep it); once the service has gone, every
// operation answers as "no guild" instead of reaching the dead service.
TEST(GuildPortAfterTheService, EveryOperationAnswersAsNoGuild) {
  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  auto service = GuildService::create(GuildServiceConfig{*database, &scheduler.blocking_pool(), &scheduler.clock(),
                                                         scheduler.executor(), nullptr, nullptr, "local", "", {},
                                                         nullptr, brellix::testing::unreached_guild_command_side()});
  auto port = make_guild_port(service);
  const auto keywords = service->reserved_names();
  ASSERT_TRUE(keywords);
  ASSERT_FALSE(keywords->empty());
  // The match reads the service's keywords.
  EXPECT_EQ(port->name_keywords_match([&](const std::vector<std::string>& seen) { return seen == *keywords; }),
            std::optional<bool>(true));
  (void)scheduler.block_on(service->stop(std::chrono::seconds(5)));
  service.reset();

  EXPECT_EQ(port->name_keywords_match([](const std::vector<std::string>& seen) { return seen.empty(); }),
            std::optional<bool>(true));
  EXPECT_EQ(port->presence_contains("alice"), std::optional<bool>(false));
  port->refresh_user_on_peers("alice");
  port->refresh_presence_after_channel_clear({"alice"}, "#room");
  EXPECT_FALSE(port->guild_presence_resolves("alice"));
  EXPECT_FALSE(port->offers_transfer_to("alice"));
  EXPECT_FALSE(port->offers_search());
  EXPECT_FALSE(port->relay_transfer_failure("alice", 206, "x"));
  EXPECT_FALSE(port->find_guild_presence("alice"));
  auto [sender, receiver] = runtime::make_unbounded_queue<features::GuildQueryEvent>();
  EXPECT_TRUE(port->request_guild_search("bob", "song", 10, sender).empty());
  EXPECT_FALSE(port->request_guild_browse("bob", features::GuildUser{}, 10, sender));
  port->end_remote_requests({});

  auto answers = scheduler.block_on([](std::shared_ptr<features::GuildPort> port) -> runtime::Awaitable<std::string> {
    co_await port->announce_channel_membership("alice", "#room", true);
    co_await port->announce_channel_topic("#room", "topic");
    std::string text = "hi", target = "bob", channel = "#room", inviter = "alice", label = "bob";
    const bool relayed = co_await port->relay_private_message_to_guild("alice", "bob", std::move(text));
    const auto invite = co_await port->offer_channel_invite(std::move(target), std::move(channel), std::move(inviter));
    const bool user_message = co_await port->relay_user_message(205, "alice", "bob", "bob hi", std::nullopt);
    const auto transfer = co_await port->relay_transfer(9060, "alice", "bob", "a.mp3", {1, 6699}, 3);
    const bool presented = co_await port->present_to_links(std::move(label), 1, 6699);
    co_return std::string(relayed ? "relayed " : "") +
           (invite == features::GuildPort::InviteAnswer::Unknown ? "unknown " : "answered ") +
           (user_message ? "messaged " : "") + (transfer ? "transferred " : "") + (presented ? "presented" : "");
  }(port));
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, "unknown ");
}

}  // namespace
}  // namespace brellix::guild
