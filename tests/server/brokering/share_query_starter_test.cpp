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
                                   nullptr};
  auto received = scheduler.block_on(
      collect(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(inputs)));
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->size(), 101u) << "more hits than the stream holds, none lost";
  EXPECT_EQ(received->back(), 202);
  EXPECT_EQ(std::ranges::count(*received, 202), 1);
}

}  // namespace
}  // namespace brellix::brokering
