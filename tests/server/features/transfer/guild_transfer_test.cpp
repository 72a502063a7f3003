#include "features/transfer/guild_transfer.h"

#include <gtest/gtest.h>

#include "registry/return_routes.h"
#include "registry/terminal_preferences.h"
#include "runtime/clock.h"
#include "testkit/brokering_fixture.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features::testing {
namespace {

using registry::PeerAddress;

class GuildAnswer : public BrokeringTest {
 protected:
  TransferGates gates;
  std::shared_ptr<observability::ActivityCounters> activity = std::make_shared<observability::ActivityCounters>();

  GuildAnswer() { gates.activity = activity; }

  GuildTransferAnswer answer(GuildAnswerKind kind, std::uint8_t reason = 0) {
    GuildTransferAnswer a;
    a.downloader = "ann";
    a.uploader = "gus";
    a.uploader_for_links = "gus@guild";
    a.file_name = "a.mp3";
    a.kind = kind;
    a.hash = "h1";
    a.address = 167772169;
    a.data_port = 6699;
    a.link_speed = 7;
    a.reason = reason;
    return a;
  }
  void deliver(GuildTransferAnswer a, BrokeringContext c) {
    auto run = deliver_guild_transfer_answer(std::move(c), gates, std::move(a));
    scheduler.block_on(std::move(run));
  }
  std::string text(texts::Key key) { return std::string(texts::lookup_protocol_text(key, settings::ProtocolLocale::En)); }
};

TEST_F(GuildAnswer, AcceptedReachesTheAskingTerminalAndIsRecorded) {
  auto first = join("ann");
  auto second = join("ann", {}, 6699, PeerAddress::v4(10, 0, 0, 3));
  registry::record_return_route(*egress, "ann", key(second), "gus", std::string("a.mp3"));
  deliver(answer(GuildAnswerKind::AnswerAccepted), context());
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
  EXPECT_EQ(drain_brokering(terminals[second]), (std::vector<BrokeringFrame>{{204, "gus 167772169 6699 \"a.mp3\" h1 7"}}));
  // Accepted across the guild: a remote transfer, in this minute at once.
  EXPECT_EQ(activity->transfers_remote.load(), 1u);
  EXPECT_EQ(activity->transfers_accepted.load(), 0u);
  activity->advance_minute();
  EXPECT_EQ(activity->transfer_minutes.last_minute(), 1u);
  // The route was taken: a second answer reaches every terminal.
  deliver(answer(GuildAnswerKind::AnswerUnreachable), context());
  EXPECT_EQ(drain_brokering(terminals[first]), (std::vector<BrokeringFrame>{{206, "gus \"a.mp3\""}}));
  EXPECT_EQ(drain_brokering(terminals[second]), (std::vector<BrokeringFrame>{{206, "gus \"a.mp3\""}}));
}

TEST_F(GuildAnswer, RefusalsCarryTheirReasonText) {
  auto ann = join("ann");
  struct Case {
    std::uint8_t reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {2, text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX) + "gus" + text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX)},
      {16, text(texts::Key::TRANSFER_FIREWALL)},
      {3, text(texts::Key::GUILD_TRANSFER_REFUSED)},
      {99, text(texts::Key::GUILD_TRANSFER_REFUSED)},
  };
  for (const auto& c : cases) {
    deliver(answer(GuildAnswerKind::AnswerRefused, c.reason), context());
    EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{609, "gus \"a.mp3\""}, {404, c.text}})) << int(c.reason);
  }
  deliver(answer(GuildAnswerKind::AnswerFailed), context());
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{609, "gus \"a.mp3\""}}));
  EXPECT_EQ(activity->transfers_remote.load(), 0u);
}

TEST_F(GuildAnswer, LinkedDownloaderGetsTheLinkNameAndNoText) {
  add_remote("ann", 4, 8);
  links->flag = 0;
  deliver(answer(GuildAnswerKind::AnswerRefused, 16), linked_context());
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"ann 4 609 gus@guild \"a.mp3\""}));
  EXPECT_EQ(activity->transfers_remote.load(), 0u);
  links->delivered.clear();
  links->flag = 2;  // no ready link
  deliver(answer(GuildAnswerKind::AnswerAccepted), linked_context());
  EXPECT_TRUE(links->delivered.empty());
}

TEST_F(GuildAnswer, AnswerACp932TerminalCannotCarryIsDroppedWithALine) {
  auto ann = join("ann");
  auto a = answer(GuildAnswerKind::AnswerFailed);
  a.file_name = "\xF0\x9F\x98\x80.mp3";
  ::testing::internal::CaptureStderr();
  deliver(std::move(a), context());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-answer-unrepresentable\n");
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty());
}

runtime::Awaitable<bool> answer(bool blocked) { co_return blocked; }

class GuildRequest : public BrokeringTest {
 protected:
  TransferGates gates;
  TransferRequestLimiter limiter{clock};
  std::set<std::string> consent_blocked;

  GuildRequest() {
    gates.user_blocked_by_consent = [this](std::string nick) { return answer(consent_blocked.contains(nick)); };
    gates.guild_request_rate = [this](std::string_view peer, std::string_view nick, bool count) {
      return limiter.allow_guild_transfer_request(peer, nick, count);
    };
  }

  GuildTransferRequest request(std::string target = "ulla", bool firewalled = false) {
    GuildTransferRequest r;
    r.target = std::move(target);
    r.file_name = "a.mp3";
    r.requester_for_clients = "gus";
    r.requester_for_links = "gus@guild";
    r.link_speed = 7;
    r.peer = "peer1";
    if (firewalled) r.firewall = GuildTransferRequest::Firewall{167772169, 0, 3, "h"};
    return r;
  }
  GuildRequestResult deliver(GuildTransferRequest r, BrokeringContext c) {
    auto run = deliver_guild_transfer_request(std::move(c), gates, std::move(r));
    return *scheduler.block_on(std::move(run));
  }
};

TEST_F(GuildRequest, PeersAreRefusedUntilTheBrokeringIsAttached) {
  auto ulla = join("ulla");
  auto shared_gates = std::make_shared<const TransferGates>(gates);
  auto shared_context = std::make_shared<const BrokeringContext>(context());
  auto answer = [&](std::shared_ptr<const BrokeringContext> c, std::shared_ptr<const TransferGates> g) {
    return *scheduler.block_on(answer_guild_transfer_request(std::move(c), std::move(g), request()));
  };
  EXPECT_EQ(answer(nullptr, shared_gates), (GuildRequestResult{2, 3}));
  EXPECT_EQ(answer(shared_context, nullptr), (GuildRequestResult{2, 3}));
  EXPECT_TRUE(drain_brokering(terminals[ulla]).empty());
  EXPECT_EQ(answer(shared_context, shared_gates), (GuildRequestResult{0, 0}));
  EXPECT_EQ(drain_brokering(terminals[ulla]), (std::vector<BrokeringFrame>{{607, "gus \"a.mp3\" 7"}}));
}

TEST_F(GuildRequest, LocalUploaderInDecisionOrder) {
  auto ulla = join("ulla");
  auto walled = join("wally", {}, 0);
  auto sjis = join("sjis");
  EXPECT_EQ(deliver(request(), context()), (GuildRequestResult{0, 0}));
  EXPECT_EQ(drain_brokering(terminals[ulla]), (std::vector<BrokeringFrame>{{607, "gus \"a.mp3\" 7"}}));
  EXPECT_EQ(deliver(request("ulla", true), context()), (GuildRequestResult{0, 0}));
  EXPECT_EQ(drain_brokering(terminals[ulla]), (std::vector<BrokeringFrame>{{501, "gus 167772169 0 \"a.mp3\" h 3"}}));

  EXPECT_EQ(deliver(request("wally", true), context()), (GuildRequestResult{2, 16}));
  EXPECT_EQ(deliver(request("nobody"), context()), (GuildRequestResult{1, 0}));
  auto anonymous = request();
  anonymous.requester_for_clients.reset();
  EXPECT_EQ(deliver(anonymous, context()), (GuildRequestResult{2, 11}));
  auto emoji = request("sjis");
  emoji.file_name = "\xF0\x9F\x98\x80.mp3";
  EXPECT_EQ(deliver(emoji, context()), (GuildRequestResult{2, 7}));
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(ulla), "gus", std::nullopt).has_value());
  EXPECT_EQ(deliver(request(), context()), (GuildRequestResult{2, 2}));
  consent_blocked.insert("ulla");
  EXPECT_EQ(deliver(request(), context()), (GuildRequestResult{2, 3})) << "consent comes before the ignore list";
  EXPECT_TRUE(drain_brokering(terminals[ulla]).empty());
  EXPECT_TRUE(drain_brokering(terminals[walled]).empty());
  EXPECT_TRUE(drain_brokering(terminals[sjis]).empty());
}

TEST_F(GuildRequest, RateLimitRefusesPlainDownloads) {
  join("ulla");
  TransferRequestLimit limit;
  limit.enabled = true;
  limit.window_minutes = 10;
  limit.request_count = 1;
  limiter.configure(limit);
  EXPECT_EQ(deliver(request(), context()), (GuildRequestResult{0, 0}));
  EXPECT_EQ(deliver(request(), context()), (GuildRequestResult{2, 15}));
  EXPECT_EQ(deliver(request("ulla", true), context()), (GuildRequestResult{0, 0})) << "firewalled ones are not counted";
}

TEST_F(GuildRequest, LinkedUploaderGetsA203OnItsRoute) {
  add_remote("rob", 4, 8);
  EXPECT_EQ(deliver(request("rob"), linked_context()), (GuildRequestResult{0, 0}));
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].route_id, 4u);
  EXPECT_EQ(links->sent[0].generation, 8u);
  EXPECT_EQ(links->sent[0].type, 203);
  EXPECT_EQ(links->sent[0].payload, "gus@guild rob \"a.mp3\"");
  auto unnamed = request("rob");
  unnamed.requester_for_links.reset();
  EXPECT_EQ(deliver(unnamed, linked_context()), (GuildRequestResult{2, 11}));
  EXPECT_EQ(deliver(request("rob"), context()), (GuildRequestResult{1, 0})) << "no link service";
  links->flag = 2;
  EXPECT_EQ(deliver(request("rob"), linked_context()), (GuildRequestResult{1, 0}));
  links->flag = 0;
  links->accept = false;
  EXPECT_EQ(deliver(request("rob"), linked_context()), (GuildRequestResult{1, 0}));
  EXPECT_EQ(links->sent.size(), 2u);
}

// A firewalled request reaches a linked uploader only once the requester is
// presented to the links with the address and port it takes connections on.
TEST_F(GuildRequest, LinkedUploaderGetsAFirewalledRequestAfterThePresentation) {
  add_remote("rob", 4, 8);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(deliver(request("rob", true), linked_context()), (GuildRequestResult{1, 0}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-push-presentation\n");
  EXPECT_TRUE(links->sent.empty());

  guild->present = true;
  EXPECT_EQ(deliver(request("rob", true), linked_context()), (GuildRequestResult{0, 0}));
  EXPECT_EQ(guild->presented, (std::vector<std::string>{"gus@guild 167772169:0", "gus@guild 167772169:0"}));
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 500);
  EXPECT_EQ(links->sent[0].payload, "gus@guild rob \"a.mp3\"");

  // Both behind a firewall: refused before anything is presented.
  registry::RemoteUserRecord walled;
  walled.nick = "wally";
  walled.route_id = 4;
  walled.link_generation = 8;
  walled.login_value = 167772170;
  ASSERT_TRUE(remote_users->register_remote_user(std::move(walled)).has_value());
  EXPECT_EQ(deliver(request("wally", true), linked_context()), (GuildRequestResult{2, 16}));
  EXPECT_EQ(guild->presented.size(), 2u);
  EXPECT_EQ(links->sent.size(), 1u);
}

}  // namespace
}  // namespace brellix::features::testing
