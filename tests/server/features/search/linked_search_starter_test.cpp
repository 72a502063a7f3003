// The gate's starter in front of the linked share query service: a local
// user's search goes to the links when the service is there and takes it,
// and stays local otherwise; what the service is asked follows the inputs.
#include "features/search/linked_search_starter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "features/search/linked_share_service.h"
#include "protocol/share_request.h"
#include "runtime/clock.h"
#include "testkit/brokering_fixture.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::features::testing {
namespace {

// A topology of two servers: the search goes to the link of route 7 (whose
// far side also answers for route 8); every send is recorded.
class FloodingLinks final : public FakeLinks {
 public:
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    return {{{7, 1, search}}, {7, 8}};
  }
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t, protocol::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({route_id, message.message_type, message.payload.to_string()});
    co_return true;
  }
  struct Sent {
    std::uint32_t route_id;
    std::uint16_t type;
    std::string payload;
  };
  std::vector<Sent> recorded() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until `count` messages went out, or five seconds passed.
  std::vector<Sent> wait_for(std::size_t count) {
    (void)brellix::testing::wait_until([&] { return recorded().size() >= count; }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(10));
    return recorded();
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;  // guarded: the relay task sends from the workers
};

runtime::Awaitable<std::vector<BrokeringFrame>> read_all(features::ReplyStream stream) {
  std::vector<BrokeringFrame> frames;
  for (;;) {
    auto next = stream.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    std::string_view cursor = item->view();
    while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
  }
  co_return frames;
}

std::vector<std::uint16_t> types_of(const std::vector<BrokeringFrame>& frames) {
  std::vector<std::uint16_t> types;
  for (const auto& frame : frames) types.push_back(frame.type);
  return types;
}

features::ShareQueryInputs search_inputs(std::string payload, features::LocalRequester requester, protocol::Encoding encoding = protocol::Encoding::Cp932,
                                        settings::SearchLimits limits = {}) {
  protocol::Message message{200, protocol::SharedBytes::copy_of(payload)};
  auto parsed = protocol::parse_share_request_checked(message);
  protocol::ShareRequest request = parsed ? std::move(*parsed) : protocol::ShareRequest{protocol::Search{}};
  return features::ShareQueryInputs{std::move(request), std::move(message), std::move(requester), encoding, 2048,
                                   limits, std::nullopt, nullptr, std::nullopt};
}

class LinkedSearchStart : public BrokeringTest {
 protected:
  brellix::testing::ManualClock clock;
  std::shared_ptr<FloodingLinks> flooding = std::make_shared<FloodingLinks>();
  std::unique_ptr<runtime::TaskSet> tasks = std::make_unique<runtime::TaskSet>(scheduler.executor());
  std::shared_ptr<LocalShareQueryStarter> local = std::make_shared<LocalShareQueryStarter>(
      HolderSources{temp.store, registry, &scheduler.blocking_pool()}, *tasks, nullptr);

  std::shared_ptr<LinkedShareQueryService> make_service(bool with_links) {
    LinkedServing serving{.context = context()};
    if (with_links) serving.context.links = flooding;
    return std::make_shared<LinkedShareQueryService>(std::move(serving), clock, scheduler.executor());
  }
  // A search by `requester` through `starter`.
  features::ReplyStream search(LinkedSearchStarter& starter, std::size_t requester, std::string payload) {
    auto [sender, stream] = features::make_reply_stream(features::kShareQueryStreamCapacity);
    features::LocalRequester who{registry::kLevelUser, registry_nick(requester), key(requester)};
    starter.start_share_query(std::move(sender), search_inputs(std::move(payload), std::move(who)));
    return std::move(stream);
  }
  std::vector<BrokeringFrame> answer(features::ReplyStream stream) {
    auto frames = scheduler.block_on(read_all(std::move(stream)));
    return frames ? std::move(*frames) : std::vector<BrokeringFrame>{};
  }
  void relay(LinkedShareQueryService& service, std::uint16_t type, std::string_view payload, std::uint32_t route) {
    auto run = service.handle_relayed(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, {1, route});
    scheduler.block_on(std::move(run));
  }
  std::string registry_nick(std::size_t index) { return index == 0 ? "ann" : "bob"; }
};

// Without a service that takes it the search answers from here alone: its
// hit and one end, and nothing goes to a link.
TEST_F(LinkedSearchStart, StaysLocalWhenTheServiceDoesNotTakeIt) {
  join("ann");
  join("bob", {"song.mp3"});
  struct Case {
    const char* name;
    bool service;
    bool links;
    bool keep_service;
    const char* query;
  };
  const Case cases[] = {
      {"no service", false, true, true, R"(FILENAME CONTAINS "song")"},
      {"service gone", true, true, false, R"(FILENAME CONTAINS "song")"},
      {"no link service", true, false, true, R"(FILENAME CONTAINS "song")"},
      {"LOCAL query", true, true, true, R"(FILENAME CONTAINS "song" LOCAL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LinkedShareQueryService> service;
    if (c.service) service = make_service(c.links);
    LinkedSearchStarter starter(local, service);
    if (!c.keep_service) service.reset();
    auto frames = answer(search(starter, 0, c.query));
    EXPECT_EQ(types_of(frames), (std::vector<std::uint16_t>{201, 202}));
    if (!frames.empty()) {
      EXPECT_NE(frames.front().payload.find("song.mp3"), std::string::npos);
    }
    if (service) {
      EXPECT_FALSE(service->searches()->pending("ann"));
    }
  }
  EXPECT_TRUE(flooding->recorded().empty());
}

// With the links there the search floods to them as the requester's query,
// a second search meanwhile is refused as too many pending, and the first
// ends with exactly one end after the local hit, the link's hit and both
// servers' ends.
TEST_F(LinkedSearchStart, ReachesTheLinksAndEndsOnceAfterTheirAnswers) {
  join("ann");
  join("bob", {"song.mp3"});
  auto service = make_service(true);
  LinkedSearchStarter starter(local, service);

  auto first = search(starter, 0, R"(FILENAME CONTAINS "song")");
  auto sent = flooding->wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route_id, 7u);
  EXPECT_EQ(sent[0].type, 200);
  EXPECT_EQ(sent[0].payload, R"(ann FILENAME CONTAINS "song")");

  auto second = answer(search(starter, 0, R"(FILENAME CONTAINS "other")"));
  EXPECT_EQ(types_of(second), (std::vector<std::uint16_t>{404, 202}));
  EXPECT_EQ(second.back().payload, "");
  EXPECT_EQ(flooding->recorded().size(), 1u) << "the refused search goes nowhere";

  relay(*service, 8018, R"(ann "far.mp3" r1)", 7);
  relay(*service, 8019, "ann", 7);
  EXPECT_TRUE(service->searches()->pending("ann")) << "route 8 has not answered";
  relay(*service, 8019, "ann", 8);
  auto frames = answer(std::move(first));
  EXPECT_EQ(types_of(frames), (std::vector<std::uint16_t>{201, 201, 202}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[0].payload.find("song.mp3"), std::string::npos);
  EXPECT_EQ(frames[1].payload, R"("far.mp3" r1)");
  EXPECT_EQ(frames[2].payload, "");
  EXPECT_FALSE(service->searches()->pending("ann"));
}

// What the service is asked: the query in UTF-8 from the session's
// encoding, the LOCAL term, the limits and the address rule; nothing for a
// browse, a linked requester or a query that is not valid text.
TEST(LinkedSearchRequest, FollowsTheInputs) {
  const registry::SessionKey session{};
  const features::LocalRequester user{registry::kLevelUser, "ann", session};
  const features::LocalRequester moderator{registry::kLevelModerator, "mod", session};
  settings::SearchLimits limits;
  limits.default_results = 100;
  limits.remote_search_max_results = 40;
  limits.remote_search_enabled = false;

  auto plain = linked_search_request_of(search_inputs(R"(FILENAME CONTAINS "song" MAX_RESULTS 5)", user, protocol::Encoding::Cp932, limits));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->requester_nick, "ann");
  EXPECT_EQ(plain->session, session);
  EXPECT_EQ(plain->query, R"(FILENAME CONTAINS "song" MAX_RESULTS 5)");
  EXPECT_FALSE(plain->local_only);
  EXPECT_EQ(plain->encoding, protocol::Encoding::Cp932);
  EXPECT_FALSE(plain->remote_search_enabled);
  EXPECT_EQ(plain->result_limit, 5u);
  EXPECT_EQ(plain->remote_allowance, 40u);
  EXPECT_FALSE(plain->show_addresses);

  auto capped = linked_search_request_of(search_inputs(R"(FILENAME CONTAINS "song" MAX_RESULTS 500 LOCAL)", moderator,
                                                       protocol::Encoding::Cp932, limits));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->result_limit, 100u) << "cut to the default count, as the local search does";
  EXPECT_TRUE(capped->local_only);
  EXPECT_TRUE(capped->show_addresses);
  EXPECT_EQ(linked_search_request_of(search_inputs(R"(FILENAME CONTAINS "song")", user, protocol::Encoding::Cp932, limits))->result_limit,
            100u);

  // 0x8B 0xC8 is one CP932 character; as UTF-8 bytes it is not valid.
  const std::string cp932_query = "FILENAME CONTAINS \"\x8B\xC8\"";
  auto decoded = linked_search_request_of(search_inputs(cp932_query, user));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->query, "FILENAME CONTAINS \"\xE6\x9B\xB2\"");
  EXPECT_FALSE(linked_search_request_of(search_inputs(cp932_query, user, protocol::Encoding::Utf8)).has_value());
  auto raw = linked_search_request_of(search_inputs("FILENAME CONTAINS \"\xE6\x9B\xB2\"", user, protocol::Encoding::Utf8));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->encoding, protocol::Encoding::Utf8);
  EXPECT_EQ(raw->query, "FILENAME CONTAINS \"\xE6\x9B\xB2\"");

  auto browse = search_inputs("bob", user);
  browse.request = protocol::Browse{"bob"};
  browse.message.message_type = 211;
  EXPECT_FALSE(linked_search_request_of(browse).has_value());
  auto linked = search_inputs(R"(FILENAME CONTAINS "song")", user);
  linked.requester = features::RemoteRequester{};
  EXPECT_FALSE(linked_search_request_of(linked).has_value());
}

}  // namespace
}  // namespace brellix::features::testing
