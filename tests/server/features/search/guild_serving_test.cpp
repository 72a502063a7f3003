// Searches and browses that guild peers ask of this server: the refusal codes,
// the local answers as records, a search carried on to the linked servers
// under the forwarding name, and a browse of a linked server's user answered
// through the relay entry.
#include "features/search/guild_serving.h"

#include <gtest/gtest.h>

#include <limits>

#include "features/search/linked_browse.h"
#include "registry/terminal_preferences.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

const std::string kRecord = "\"a.mp3\" 0 1000 128 44100 60 ann 0 3";
const std::string kQuery = "FILENAME CONTAINS \"song\"";

protocol::SharedBytes frame_bytes(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 8192);
}

ResultQueueReceiver local_answer(std::vector<protocol::SharedBytes> items) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
  for (auto& item : items) EXPECT_TRUE(sender.try_send(std::move(item)).has_value());
  return std::move(receiver);
}

// Runs one browse request to its answer (the answer type has no empty state,
// so it comes back through `out`).
runtime::Awaitable<void> browse_into(const LinkedServing* serving, GuildShareRequest request,
                                     std::optional<GuildBrowseAnswer>* out) {
  auto serve = serve_guild_browse(*serving, std::move(request));
  out->emplace(co_await std::move(serve));
}

class RouteSevenLinks : public FakeLinks {
 public:
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    return {{{7, 1, search}}, {7}};
  }
};

template <typename T>
std::vector<T> drain_queue(runtime::QueueReceiver<T>& queue, bool& ended) {
  std::vector<T> out;
  for (;;) {
    auto item = queue.try_receive();
    if (!item) {
      ended = item.error() == runtime::QueueError::Closed;
      return out;
    }
    out.push_back(std::move(*item));
  }
}

class GuildServing : public BrokeringTest {
 protected:
  runtime::TaskSet tasks{scheduler.executor()};
  std::shared_ptr<RouteSevenLinks> route_links = std::make_shared<RouteSevenLinks>();
  std::shared_ptr<LinkedSearchTable> table = std::make_shared<LinkedSearchTable>(registry, 8192);
  bool paused = false;
  bool remote_search = true;
  std::uint64_t remote_max = 3;
  std::vector<protocol::SharedBytes> local_items{frame_bytes(201, kRecord), frame_bytes(201, "not a record"),
                                                 frame_bytes(202, "")};
  std::vector<std::string> started;

  LinkedServing serving() {
    LinkedServing s{.context = context()};
    s.context.links = route_links;
    s.sharing_paused = [this] { return paused; };
    s.remote_search_enabled = [this] { return remote_search; };
    s.remote_search_max_results = [this] { return remote_max; };
    s.start_guild_search = [this](std::string_view requester, std::string_view query) {
      started.push_back("search " + std::string(requester) + " " + std::string(query));
      return std::optional(local_answer(local_items));
    };
    s.start_guild_browse = [this](std::string_view requester, std::string_view target) {
      started.push_back("browse " + std::string(requester) + " " + std::string(target));
      return std::optional(local_answer({frame_bytes(212, "ann \"a.mp3\" 0 1000 128 44100 60"),
                                         frame_bytes(212, "ann \"broken.mp3\""), frame_bytes(213, "ann 5")}));
    };
    s.tasks = &tasks;
    s.clock = &clock;
    s.searches = table;
    return s;
  }
  GuildSearchAnswer search(std::string query, std::optional<std::string> forwarding = std::nullopt,
                           std::uint32_t asked = std::numeric_limits<std::uint32_t>::max()) {
    return serve_guild_search(serving(),
                              GuildShareRequest{"peeruser", std::move(query), std::move(forwarding), {}, asked});
  }
  GuildBrowseAnswer browse(std::string target, std::optional<std::string> forwarding = std::nullopt) {
    auto s = serving();
    std::optional<GuildBrowseAnswer> answer;
    scheduler.block_on(
        browse_into(&s, GuildShareRequest{"peeruser", std::move(target), std::move(forwarding), {}}, &answer));
    return std::move(*answer);
  }
  void settle() { (void)scheduler.block_on(tasks.join()); }
};

TEST_F(GuildServing, SearchRefusalCodes) {
  paused = true;
  EXPECT_EQ(search(kQuery).error(), guild_refusal::kPaused);
  paused = false;
  remote_search = false;
  EXPECT_EQ(search(kQuery).error(), guild_refusal::kPaused);
  remote_search = true;
  EXPECT_EQ(search("FILENAME CONTAINS \"\xF0\x9F\x98\x80\"").error(), guild_refusal::kNotEncodable);
  EXPECT_EQ(search("BOGUS").error(), guild_refusal::kInvalidSearch);
  EXPECT_TRUE(started.empty());
}

TEST_F(GuildServing, LocalSearchAnsweredAsRecordsThenTheQueueEnds) {
  auto answer = search(kQuery);
  ASSERT_TRUE(answer.has_value());
  settle();
  bool ended = false;
  auto records = drain_queue(*answer, ended);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(format_search_record(records[0]), kRecord);
  EXPECT_TRUE(ended);
  EXPECT_EQ(started, std::vector<std::string>{"search peeruser " + kQuery});
  EXPECT_TRUE(route_links->sent.empty());  // no forwarding name: no link is asked
}

TEST_F(GuildServing, SearchCarriedOnToTheLinksUnderTheForwardingName) {
  auto answer = search(kQuery, "fwd");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  ASSERT_EQ(route_links->sent.size(), 1u);
  EXPECT_EQ(route_links->sent[0].type, 200);
  EXPECT_EQ(route_links->sent[0].payload, "fwd " + kQuery);
  // The links may add what the local results left (3 - 1).
  accept_linked_search_result(*table, 7, "fwd \"b.mp3\" 0 1000 128 44100 60 cid 0 3");
  accept_linked_search_result(*table, 7, "fwd \"c.mp3\" 0 1000 128 44100 60 cid 0 3");
  accept_linked_search_result(*table, 7, "fwd \"over.mp3\" 0 1000 128 44100 60 cid 0 3");
  accept_linked_search_end(*table, 7, "fwd");
  settle();  // the last 8019 ends the wait before the window
  bool ended = false;
  auto records = drain_queue(*answer, ended);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].filename, "b.mp3");
  EXPECT_EQ(records[2].filename, "c.mp3");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(table->pending("fwd"));
}

TEST_F(GuildServing, SearchStaysLocalWithALocalTermAFullLocalAnswerOrABusyName) {
  // Each search keeps its guild-side queue open, as a waiting peer does: a
  // dropped queue would end the task before any link is asked. A search that
  // did ask the links would wait out their window; it is let run out.
  const auto stays_local = [&](std::string query, std::uint32_t asked) {
    auto answer = search(std::move(query), "fwd", asked);
    ASSERT_TRUE(answer.has_value());
    if (clock.wait_for_timers(1, std::chrono::milliseconds(300))) clock.advance(kLinkResponseWindow);
    settle();
    EXPECT_TRUE(route_links->sent.empty());
    route_links->sent.clear();
  };
  {
    SCOPED_TRACE("a local term");
    stays_local(kQuery + " LOCAL", std::numeric_limits<std::uint32_t>::max());
  }
  {
    SCOPED_TRACE("the remote search limit reached by the local answer");
    remote_max = 1;
    stays_local(kQuery, std::numeric_limits<std::uint32_t>::max());
    remote_max = 3;
  }
  {
    SCOPED_TRACE("the one result the peer asked for given by the local answer");
    stays_local(kQuery, 1);
  }
  {
    SCOPED_TRACE("a linked search under the name already pending");
    ASSERT_TRUE(table->open("fwd", std::nullopt, protocol::Encoding::Cp932, 10).has_value());
    stays_local(kQuery, std::numeric_limits<std::uint32_t>::max());
  }
}

TEST_F(GuildServing, SearchWindowEndsUnansweredLinksAndTheGuildSideMayGiveUp) {
  auto answer = search(kQuery, "fwd");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(kLinkResponseWindow);
  settle();
  EXPECT_FALSE(table->pending("fwd"));

  // The guild side dropped its queue: the task stops at its first put and
  // asks no link.
  route_links->sent.clear();
  auto [results, dropped] = runtime::make_bounded_queue<SearchRecord>(kGuildQueueCapacity);
  { auto gone = std::move(dropped); }
  GuildSearchTask task{local_answer(local_items), std::move(results), 3,
                       GuildSearchTask::LinkPart{"fwd", kQuery, kLinkResponseWindow, route_links, table, true},
                       &clock};
  scheduler.block_on(run_guild_search_task(std::move(task)));
  EXPECT_TRUE(route_links->sent.empty());
  EXPECT_FALSE(table->pending("fwd"));
}

TEST_F(GuildServing, BrowseRefusalCodes) {
  auto ann = join("ann");
  add_remote("cid", 7, 1);
  paused = true;
  EXPECT_EQ(browse("ann").error(), guild_refusal::kPaused);
  paused = false;
  EXPECT_EQ(browse("nobody", "fwd").error(), guild_refusal::kTargetUnreachable);
  EXPECT_EQ(browse("cid").error(), guild_refusal::kTargetUnreachable);  // no forwarding name
  EXPECT_EQ(browse("cid", "\xF0\x9F\x98\x80").error(), guild_refusal::kNotEncodable);
  // The link does not take the 211: the relay entry goes again.
  route_links->accept = false;
  EXPECT_EQ(browse("cid", "fwd").error(), guild_refusal::kTargetUnreachable);
  EXPECT_TRUE(registry::open_browse_response_route(*egress, "fwd", 1, {1, 7}).has_value());
  EXPECT_EQ(browse("cid", "fwd").error(), guild_refusal::kRelayUnavailable);
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(ann), "peeruser", std::nullopt).has_value());
  EXPECT_EQ(browse("ann").error(), guild_refusal::kTargetIgnores);
}

TEST_F(GuildServing, LocalBrowseEntriesThenTheEndInformation) {
  join("Ann");
  auto answer = browse("ann");
  ASSERT_TRUE(answer.has_value());
  settle();
  bool ended = false;
  auto entries = drain_queue(answer->entries, ended);
  EXPECT_EQ(entries, (std::vector<BrowseRecord>{{"ann", "a.mp3", "0 1000 128 44100 60"}}));
  EXPECT_TRUE(ended);
  auto end = answer->end.try_receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, (GuildBrowseEnd{"Ann", 0}));
}

TEST_F(GuildServing, LinkedBrowseAnsweredThroughTheRelayEntry) {
  add_remote("cid", 7, 1);
  auto answer = browse("cid", "fwd");
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(route_links->sent.size(), 1u);
  EXPECT_EQ(route_links->sent[0].type, 211);
  EXPECT_EQ(route_links->sent[0].payload, "fwd cid");
  auto c = context();
  auto relayed = [&](std::uint16_t type, std::string_view payload, registry::OwningLink from) {
    return route_linked_browse_answer(c, "fwd", protocol::Message{type, protocol::SharedBytes::copy_of(payload)},
                                      from, protocol::Encoding::Cp932, tasks);
  };
  // From the link that owns the browsed user only, converted to UTF-8.
  EXPECT_EQ(relayed(212, "cid \"\x82\xA0.mp3\" 0 1000 128 44100 60", {1, 7}), registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(relayed(212, "cid \"other.mp3\" 0 1000 128 44100 60", {1, 8}), registry::DeliveryOutcome::Refused);
  EXPECT_EQ(relayed(213, "cid +7", {1, 7}), registry::DeliveryOutcome::Delivered);
  settle();
  bool ended = false;
  auto entries = drain_queue(answer->entries, ended);
  EXPECT_EQ(entries, (std::vector<BrowseRecord>{{"cid", "\xE3\x81\x82.mp3", "0 1000 128 44100 60"}}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(*answer->end.try_receive(), (GuildBrowseEnd{"cid", 7}));
  // The 213 removed the entry.
  EXPECT_TRUE(registry::open_browse_response_route(*egress, "fwd", 1, {1, 7}).has_value());
}

TEST_F(GuildServing, LinkedBrowseWithoutItsEndGivesNoEndInformation) {
  add_remote("cid", 7, 1);
  // The window passes.
  auto answer = browse("cid", "fwd");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(kLinkResponseWindow);
  settle();
  EXPECT_EQ(answer->end.try_receive().error(), runtime::OneshotError::SenderDropped);
  EXPECT_TRUE(registry::open_browse_response_route(*egress, "fwd2", 1, {1, 7}).has_value());

  // The link goes: its relay entries are forgotten and the answers end.
  auto second = browse("cid", "fwd");
  ASSERT_TRUE(second.has_value());
  on_link_browse_routes_lost(context(), {{1, 7}}, tasks);
  settle();
  EXPECT_EQ(second->end.try_receive().error(), runtime::OneshotError::SenderDropped);
  EXPECT_TRUE(registry::open_browse_response_route(*egress, "fwd", 1, {1, 7}).has_value());
}

}  // namespace
}  // namespace brellix::features::testing
