// Queue-limit notices: the 620 to the downloader's terminals (the asking one
// when a return route names it), the uploader's file size, the link and
// guild legs, and the not-online answer.
#include "features/search/queue_limit.h"

#include "registry/return_routes.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features {
namespace {

using testing::BrokeringTest;
using testing::drain_brokering;
using testing::BrokeringFrame;

protocol::QueueLimitRequest parse(std::string payload) {
  auto parsed = protocol::parse_queue_limit({619, protocol::SharedBytes::copy_of(payload)});
  EXPECT_TRUE(parsed);
  return std::move(parsed).value();
}

class QueueLimit : public BrokeringTest {
 protected:
  QueueLimitActor local_actor(std::size_t uploader, std::string name) {
    QueueLimitActor actor;
    actor.session = key(uploader);
    actor.name = std::move(name);
    return actor;
  }
  QueueLimitReply relay(const BrokeringContext& c, QueueLimitActor actor, std::string payload) {
    auto answer = scheduler.block_on(relay_queue_limit(c, std::move(actor), parse(std::move(payload))));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer && answer->has_value());
    return answer && *answer ? **answer : QueueLimitReply{};
  }
};

TEST_F(QueueLimit, NoticeCarriesTheUploadersSizeAndTheLimit) {
  auto uploader = join("Ulla", {"song.mp3=3000000000", "small.mp3=42"});
  auto downloader = join("dan");
  struct Case {
    std::string payload;
    BrokeringFrame expected;
  };
  const Case cases[] = {
      {"dan \"small.mp3\" 3", {620, "Ulla \"small.mp3\" 42 3"}},
      {"dan \"small.mp3\"", {620, "Ulla \"small.mp3\" 42 0"}},
      {"dan \"small.mp3\" lots", {620, "Ulla \"small.mp3\" 42 lots"}},
      // The low 32 bits of 3,000,000,000, signed.
      {"DAN \"song.mp3\" 1", {620, "Ulla \"song.mp3\" -1294967296 1"}},
      {"dan \"unknown.mp3\" 2", {620, "Ulla \"unknown.mp3\" 0 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(relay(context(), local_actor(uploader, "Ulla"), c.payload).empty()) << c.payload;
    EXPECT_EQ(drain_brokering(terminals[downloader]), (std::vector<BrokeringFrame>{c.expected})) << c.payload;
  }
  EXPECT_EQ(queue_limit_size_field(3000000000ULL), -1294967296);

  auto without_store = context();
  without_store.shares.reset();
  relay(without_store, local_actor(uploader, "Ulla"), "dan \"small.mp3\" 3");
  EXPECT_EQ(drain_brokering(terminals[downloader]), (std::vector<BrokeringFrame>{{620, "Ulla \"small.mp3\" 0 3"}}));
}

TEST_F(QueueLimit, ReturnRouteSelectsTheAskingTerminal) {
  auto uploader = join("ulla", {"a.mp3"});
  auto first = join("dan");
  auto second = join("dan");
  relay(context(), local_actor(uploader, "ulla"), "dan \"a.mp3\" 1");
  EXPECT_EQ(drain_brokering(terminals[first]).size(), 1u);
  EXPECT_EQ(drain_brokering(terminals[second]).size(), 1u) << "without a route every terminal is told";

  registry::record_return_route(*egress, "dan", key(second), "ulla", std::string("a.mp3"));
  relay(context(), local_actor(uploader, "ulla"), "dan \"a.mp3\" 1");
  relay(context(), local_actor(uploader, "ulla"), "dan \"a.mp3\" 1");
  EXPECT_EQ(drain_brokering(terminals[first]).size(), 0u);
  EXPECT_EQ(drain_brokering(terminals[second]).size(), 2u) << "the route is not taken out";
}

TEST_F(QueueLimit, UnrepresentableNameSkipsThatTerminalOnly) {
  auto uploader = join("ulla", {"a.mp3"}, 6699, registry::PeerAddress::v4(10, 0, 0, 1), protocol::Encoding::Utf8);
  auto cp932 = join("dan");
  auto utf8 = join("dan", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 2), protocol::Encoding::Utf8);
  relay(context(), local_actor(uploader, "ulla\xF0\x9F\x98\x80"), "dan \"a.mp3\" 1");
  EXPECT_TRUE(drain_brokering(terminals[cp932]).empty());
  EXPECT_EQ(drain_brokering(terminals[utf8]).size(), 1u);
}

TEST_F(QueueLimit, LinkedDownloaderGetsTheLinkForm) {
  auto uploader = join("ulla", {"a.mp3"});
  add_remote("Rita", 77, 5);
  auto c = linked_context();
  EXPECT_TRUE(relay(c, local_actor(uploader, "ulla"), "rita \"a.mp3\" 4").empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].route_id, 77u);
  EXPECT_EQ(links->sent[0].generation, 5u);
  EXPECT_EQ(links->sent[0].type, 619);
  EXPECT_EQ(links->sent[0].payload, "ulla rita \"a.mp3\" 4");

  links->flag = 2;
  EXPECT_TRUE(relay(c, local_actor(uploader, "ulla"), "rita \"a.mp3\" 4").empty());
  EXPECT_EQ(links->sent.size(), 1u) << "no ready link: nothing sent, nothing answered";
  EXPECT_TRUE(relay(context(), local_actor(uploader, "ulla"), "rita \"a.mp3\" 4").empty()) << "no link service";
}

TEST_F(QueueLimit, NowhereAnswersNotOnlineUnlessQuietOrGuildTakesIt) {
  auto uploader = join("ulla", {"a.mp3"});
  auto reply = relay(context(), local_actor(uploader, "ulla"), "ghost \"a.mp3\" 4");
  ASSERT_EQ(reply.size(), 1u);
  std::string_view cursor = reply[0].view();
  auto frame = protocol::split_frame(cursor);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->message_type, 404);
  EXPECT_EQ(frame->payload, "user ghost is not online");

  auto quiet = local_actor(uploader, "ulla");
  quiet.quiet = true;
  EXPECT_TRUE(relay(context(), quiet, "ghost \"a.mp3\" 4").empty());

  auto c = linked_context();
  guild->accept = true;
  EXPECT_TRUE(relay(c, local_actor(uploader, "ulla"), "ghost \"a.mp3\" 4").empty());
  EXPECT_EQ(guild->relayed, (std::vector<std::string>{"619 ulla ghost ghost \"a.mp3\" 4"}));

  // A linked uploader's notice is never forwarded over another link nor
  // answered.
  add_remote("rita", 77, 5);
  QueueLimitActor linked;
  linked.kind = QueueLimitActor::Kind::Linked;
  linked.name = "remo";
  linked.quiet = true;
  guild->accept = false;
  EXPECT_TRUE(relay(c, linked, "rita \"a.mp3\" 4").empty());
  EXPECT_TRUE(links->sent.empty());
}

}  // namespace
}  // namespace brellix::features
