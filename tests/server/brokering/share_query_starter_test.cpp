// The starter behind the query gate: a local requester's facts are read from
// its session, and the task's frames reach the gate's reply stream in order,
// ending with the stream itself.
#include "brokering/share_query_starter.h"

#include <gtest/gtest.h>

#include "../registry/registry_fixture.h"
#include "../shares/share_test_support.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::brokering {
namespace {

using registry::PeerAddress;
namespace st = shares::test;

struct Collected {
  bool closes = false;
  std::vector<std::pair<std::uint16_t, std::string>> frames;
};

// Starts through `start_closing_share_query` and reads the stream to its end.
runtime::Awaitable<Collected> collect_closing(HolderSources sources, effects::ShareQueryInputs inputs) {
  runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
  LocalShareQueryStarter starter(std::move(sources), tasks, nullptr);
  auto [sender, stream] = effects::make_reply_stream(effects::kShareQueryStreamCapacity);
  Collected out;
  out.closes = starter.start_closing_share_query(std::move(sender), std::move(inputs));
  while (auto frame = co_await stream.receive()) {
    std::string_view cursor = frame->view();
    while (auto split = protocol::split_frame(cursor)) out.frames.emplace_back(split->message_type, split->payload);
  }
  (void)co_await tasks.join();
  co_return out;
}

runtime::Awaitable<std::vector<std::uint16_t>> collect(HolderSources sources, effects::ShareQueryInputs inputs) {
  runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
  LocalShareQueryStarter starter(std::move(sources), tasks, nullptr);
  auto [sender, stream] = effects::make_reply_stream(effects::kShareQueryStreamCapacity);
  starter.start_share_query(std::move(sender), std::move(inputs));
  std::vector<std::uint16_t> types;
  while (auto frame = co_await stream.receive()) {
    std::string_view cursor = frame->view();
    while (auto split = protocol::split_frame(cursor)) types.push_back(split->message_type);
  }
  (void)co_await tasks.join();
  co_return types;
}

TEST(ShareQueryStarter, ForwardsTheTaskIntoTheReplyStream) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  st::TempShareStore temp;
  auto registry = registry::SessionRegistry::create();
  auto alice_login = registry::testing::login_of("alice");
  alice_login.identity.data_port = 0;
  auto alice = registry::testing::log_in(*registry, std::move(alice_login), PeerAddress::v4(10, 0, 0, 1));
  auto bob_login = registry::testing::login_of("bob");
  bob_login.identity.data_port = 6699;
  auto bob = registry::testing::log_in(*registry, std::move(bob_login), PeerAddress::v4(10, 0, 0, 2));
  ASSERT_TRUE(alice && bob);
  std::vector<shares::SpoolEntry> files;
  for (int i = 0; i < 100; ++i) files.push_back(st::add("song" + std::to_string(i) + ".mp3", 5));
  st::seed(temp.store, share_identity_of(bob->key), "bob", std::move(files));

  protocol::ShareRequest request = protocol::Search{
      {{protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, "song"}}};
  effects::ShareQueryInputs inputs{request,
                                   protocol::Message{200, {}},
                                   effects::LocalRequester{registry::kLevelUser, "alice", alice->key},
                                   false,
                                   2048,
                                   settings::SearchLimits{},
                                   std::nullopt,
                                   nullptr,
                                   std::nullopt};
  auto received = scheduler.block_on(
      collect(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(inputs)));
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->size(), 101u) << "more hits than the stream holds, none lost";
  EXPECT_EQ(received->back(), 202);
  EXPECT_EQ(std::ranges::count(*received, 202), 1);
}

// Only a local requester's query with a closing frame is closed by the task
// itself (the caller then adds no forwarder): its stream ends with the
// closing frame when the requester left before the end, with the task's own
// end frame otherwise. A linked server's query, or one without a closing
// frame, is left to the caller as before.
TEST(ShareQueryStarter, ClosingFrameOnlyForALocalRequestersOwnStream) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  st::TempShareStore temp;
  auto registry = registry::SessionRegistry::create();
  auto bob_login = registry::testing::login_of("bob");
  bob_login.identity.data_port = 6699;
  auto bob = registry::testing::log_in(*registry, std::move(bob_login), PeerAddress::v4(10, 0, 0, 2));
  ASSERT_TRUE(bob);
  st::seed(temp.store, share_identity_of(bob->key), "bob", {st::add("song.mp3", 5)});
  const auto closing = *protocol::encode_typed_frame(202, "closing", 2048);
  using Frames = std::vector<std::pair<std::uint16_t, std::string>>;

  struct Case {
    const char* name;
    bool local;
    bool with_closing;
    bool requester_leaves;
    bool closes;
    Frames tail;  // after bob's one hit
  };
  const Case cases[] = {
      {"local, stays", true, true, false, true, {{202, ""}}},
      {"local, left", true, true, true, true, {{202, "closing"}}},
      {"local, no closing frame, left", true, false, true, false, {}},
      {"linked server", false, true, false, false, {{202, ""}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nick = "asker" + std::to_string(round++);
    auto asker = registry::testing::log_in(*registry, registry::testing::login_of(nick), PeerAddress::v4(10, 0, 0, 1));
    ASSERT_TRUE(asker);
    protocol::ShareRequest request = protocol::Search{
        {{protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, "song"}}};
    std::variant<effects::LocalRequester, effects::RemoteRequester> requester =
        effects::LocalRequester{registry::kLevelUser, nick, asker->key};
    if (!c.local) requester = effects::RemoteRequester{1, "linked", "", 0, std::nullopt, false, 2};
    effects::ShareQueryInputs inputs{request, protocol::Message{200, {}}, requester, false, 2048,
                                     settings::SearchLimits{}, std::nullopt, nullptr, std::nullopt};
    if (c.with_closing) inputs.closing_end = closing;
    if (c.requester_leaves) {
      ASSERT_TRUE(registry->withdraw_terminal(asker->key).value());
    }
    auto got = scheduler.block_on(
        collect_closing(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(inputs)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->closes, c.closes);
    Frames expected{{201, ""}};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    ASSERT_EQ(got->frames.size(), expected.size());
    EXPECT_EQ(got->frames.front().first, 201);
    EXPECT_EQ(Frames(got->frames.begin() + 1, got->frames.end()), c.tail);
  }
}

}  // namespace
}  // namespace brellix::brokering
