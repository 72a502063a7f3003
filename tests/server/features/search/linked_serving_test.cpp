#include "features/search/linked_serving.h"

#include <gtest/gtest.h>

#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

class WarmingLinks : public FakeLinks {
 public:
  bool settling = false;
  bool route_not_ready(std::uint32_t) override { return settling; }
};

protocol::SharedBytes frame_bytes(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 8192);
}

// A finished local answer: the given frames, then the stream ends.
ResultQueueReceiver local_answer(std::vector<protocol::SharedBytes> items) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
  for (auto& item : items) EXPECT_TRUE(sender.try_send(std::move(item)).has_value());
  return std::move(receiver);
}

class LinkedServingTest : public BrokeringTest {
 protected:
  std::shared_ptr<WarmingLinks> warming = std::make_shared<WarmingLinks>();
  const registry::OwningLink route{2, 5};
  bool paused = false;
  bool remote_search = true;
  std::vector<std::string> started;  // "search|browse requester text"

  LinkedServing serving() {
    LinkedServing s{.context = context()};
    s.context.links = warming;
    s.start_local_search = [this](const registry::RemoteUserRecord& requester, std::string_view query) {
      started.push_back("search " + requester.nick + " " + std::string(query));
      return std::optional(local_answer({frame_bytes(201, "\"a.mp3\" 1"),
                                         protocol::SharedBytes::copy_of(
                                             std::string(frame_bytes(201, "\"b.mp3\" 2").view()) +
                                             std::string(frame_bytes(9999, "hash").view())),
                                         frame_bytes(202, "")}));
    };
    s.start_local_browse = [this](const registry::RemoteUserRecord& requester, std::string_view target) {
      started.push_back("browse " + requester.nick + " " + std::string(target));
      return std::optional(local_answer({frame_bytes(212, "ann \"a.mp3\""), frame_bytes(212, "ann \"b.mp3\"")}));
    };
    s.sharing_paused = [this] { return paused; };
    s.remote_search_enabled = [this] { return remote_search; };
    return s;
  }

  // Serves one request, then lets the dispatch task carry out what it queued;
  // answers the event lines written.
  std::string serve(std::uint16_t type, std::string_view payload, registry::OwningLink from) {
    auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
    auto s = serving();
    ::testing::internal::CaptureStderr();
    if (type == 200) {
      auto run = serve_linked_search(s, sender, protocol::Message{200, protocol::SharedBytes::copy_of(payload)}, from);
      scheduler.block_on(std::move(run));
    } else {
      serve_linked_browse(s, sender, protocol::Message{211, protocol::SharedBytes::copy_of(payload)}, from);
    }
    { auto gone = std::move(sender); }
    auto dispatch = run_linked_dispatch_task(s.context, std::move(receiver));
    scheduler.block_on(std::move(dispatch));
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> link_sent() {
    std::vector<std::string> out;
    for (auto& s : warming->sent) out.push_back(std::to_string(s.type) + " " + s.payload);
    warming->sent.clear();
    return out;
  }
  std::vector<std::string> delivered() { return std::exchange(warming->delivered, {}); }
};

using Lines = std::vector<std::string>;

TEST_F(LinkedServingTest, SearchAnsweredWithResultsThenOneEnd) {
  add_remote("bob", 5, 2);
  add_remote("leech", 5, 2);
  EXPECT_EQ(serve(200, "bob song", route), "");
  EXPECT_EQ(started, Lines{"search bob song"});
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8018 bob \"b.mp3\" 2", "8019 bob"}));

  // The first 8018 the link refuses ends the relaying; the end is still tried.
  warming->accept = false;
  EXPECT_EQ(serve(200, "bob song", route),
            "BRELLIX_LINK_SEARCH_DEGRADED error_id=remote-terminal-queue-unavailable\n");
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8019 bob"}));
}

// Every refusal still ends the asking server's wait; drops do not.
TEST_F(LinkedServingTest, SearchRefusalsAndDrops) {
  add_remote("bob", 5, 2);
  registry::RemoteUserRecord leech;
  leech.nick = "leech";
  leech.route_id = 5;
  leech.link_generation = 2;
  leech.level = 0;
  ASSERT_TRUE(remote_users->register_remote_user(std::move(leech)).has_value());

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string payload;
    registry::OwningLink from;
    std::string lines;
    Lines sent;
  };
  const std::string none;
  std::vector<Case> cases = {
      {"settling link", [&] { warming->settling = true; }, "bob song", route, none, {"8019 bob"}},
      {"remote search off", [&] { remote_search = false; }, "bob song", route, none, {"8019 bob"}},
      {"empty payload", [] {}, "", route, "BRELLIX_LINK_SEARCH_DROPPED error_id=invalid-request-payload\n", {}},
      {"leading space", [] {}, " bob song", route, "BRELLIX_LINK_SEARCH_DROPPED error_id=invalid-request-payload\n",
       {}},
      {"bad name bytes", [] {}, "\x81 song", route,
       "BRELLIX_LINK_SEARCH_DROPPED error_id=invalid-requester-encoding\n", {}},
      {"no query", [] {}, "bob", route, none, {"8019 bob"}},
      {"unknown requester", [] {}, "carl song", route, none, {"8019 carl"}},
      {"other route", [] {}, "bob song", {3, 5}, "BRELLIX_LINK_SEARCH_DROPPED error_id=requester-route-mismatch\n",
       {"8019 bob"}},
      {"leech", [] {}, "leech song", route, none, {"8019 leech"}},
  };
  for (auto& c : cases) {
    warming->settling = false;
    remote_search = true;
    c.arrange();
    EXPECT_EQ(serve(200, c.payload, c.from), c.lines) << c.name;
    EXPECT_EQ(link_sent(), c.sent) << c.name;
  }
  EXPECT_TRUE(started.empty());

  // Paused: the notice to the requester, then the end.
  paused = true;
  EXPECT_EQ(serve(200, "bob song", route), "");
  EXPECT_EQ(delivered(), (Lines{"bob 5 404 Sharing and searching are paused for maintenance. Please try again later."}));
  EXPECT_EQ(link_sent(), Lines{"8019 bob"});

  // No link service: nothing at all.
  auto s = serving();
  s.context.links.reset();
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  auto run = serve_linked_search(s, sender, protocol::Message{200, protocol::SharedBytes::copy_of("bob x")}, route);
  scheduler.block_on(std::move(run));
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST_F(LinkedServingTest, SearchBlockedForTooFewSharedFiles) {
  add_remote("bob", 5, 2);
  auto s = serving();
  s.search_block = [](registry::RemoteUserRecord requester) -> runtime::Awaitable<std::optional<RemoteSearchBlock>> {
    if (requester.nick != "bob") co_return std::nullopt;
    co_return RemoteSearchBlock{"hub", 3, 10};
  };
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  auto run = serve_linked_search(s, sender, protocol::Message{200, protocol::SharedBytes::copy_of("bob song")}, route);
  scheduler.block_on(std::move(run));
  EXPECT_EQ(delivered(), Lines{"bob 5 404 <hub> Remote search denied: insufficient shared files (3/10)"});
  EXPECT_EQ(link_sent(), Lines{"8019 bob"});
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_TRUE(started.empty());
}

TEST_F(LinkedServingTest, AFullDispatchQueueRefusesWithALine) {
  add_remote("bob", 5, 2);
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  for (std::size_t i = 0; i < kDispatchQueueCapacity; ++i) {
    ASSERT_TRUE(sender.try_send(LinkedDispatchItem{FinishSearch{"x", route}}).has_value());
  }
  auto s = serving();
  ::testing::internal::CaptureStderr();
  auto run = serve_linked_search(s, sender, protocol::Message{200, protocol::SharedBytes::copy_of("bob x")}, route);
  scheduler.block_on(std::move(run));
  serve_linked_browse(s, sender, protocol::Message{211, protocol::SharedBytes::copy_of("bob ann")}, route);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_LINK_SEARCH_DEGRADED error_id=dispatch-queue-full\n"
            "BRELLIX_LINK_BROWSE_DEGRADED error_id=dispatch-queue-full\n");
  EXPECT_TRUE(started.empty());
}

TEST_F(LinkedServingTest, BrowseEntriesThenTheEnd) {
  add_remote("bob", 5, 2);
  join("ann");
  EXPECT_EQ(serve(211, "bob ann", route), "");
  EXPECT_EQ(started, Lines{"browse bob ann"});
  EXPECT_EQ(delivered(), (Lines{"bob 5 212 ann \"a.mp3\"", "bob 5 212 ann \"b.mp3\"", "bob 5 213 ann 0"}));

  // A moderator requester sees the target's address (10.0.0.9).
  registry::RemoteUserRecord moderator;
  moderator.nick = "mod";
  moderator.route_id = 5;
  moderator.link_generation = 2;
  moderator.level = 2;
  ASSERT_TRUE(remote_users->register_remote_user(std::move(moderator)).has_value());
  started.clear();
  serve(211, "mod ann", route);
  auto answers = delivered();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], "mod 5 213 ann " + std::to_string(10 + 9 * 16777216));
}

TEST_F(LinkedServingTest, BrowseRefusalsAndDrops) {
  add_remote("bob", 5, 2);
  EXPECT_EQ(serve(211, "", route), "BRELLIX_LINK_BROWSE_DROPPED error_id=invalid-request-payload\n");
  EXPECT_EQ(serve(211, "bob", route), "");
  EXPECT_EQ(serve(211, "carl ann", route), "");
  EXPECT_EQ(serve(211, "bob ann", {3, 5}), "BRELLIX_LINK_BROWSE_DROPPED error_id=requester-route-mismatch\n");
  EXPECT_TRUE(delivered().empty());

  warming->settling = true;
  EXPECT_EQ(serve(211, "bob ann", route), "");
  EXPECT_EQ(delivered(), Lines{"bob 5 213 ann 0"});
  warming->settling = false;

  paused = true;
  EXPECT_EQ(serve(211, "bob ann", route), "");
  EXPECT_EQ(delivered(), (Lines{"bob 5 404 Sharing and searching are paused for maintenance. Please try again later.",
                                "bob 5 213 ann 0"}));
  EXPECT_TRUE(started.empty());
}

// A requester who left its server before the answer gets nothing of it.
TEST_F(LinkedServingTest, BrowseStopsWhenTheRequesterLeftItsRoute) {
  add_remote("bob", 5, 2);
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  ASSERT_TRUE(sender
                  .try_send(LinkedDispatchItem{StreamBrowseResults{
                      "bob", route, "ann", protocol::Message{213, protocol::SharedBytes::copy_of("ann 0")},
                      local_answer({frame_bytes(212, "ann \"a.mp3\"")})}})
                  .has_value());
  { auto gone = std::move(sender); }
  ASSERT_EQ(remote_users->remove_owned_remote_user("bob", registry::OwningLink{2, 5}), 1);
  auto c = context();
  c.links = warming;
  scheduler.block_on(run_linked_dispatch_task(c, std::move(receiver)));
  EXPECT_TRUE(delivered().empty());
}

}  // namespace
}  // namespace brellix::features::testing
