// The starter behind the query gate: a local requester's facts are read from
// its session, and the task's frames reach the gate's reply stream in order,
// ending with the stream itself.
#include "features/search/share_query_starter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/registry/registry_fixture.h"
#include "server/shares/share_test_support.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"

namespace brellix::features {
namespace {

using registry::PeerAddress;
namespace st = shares::test;

struct Collected {
  bool closes = false;
  std::vector<std::pair<std::uint16_t, std::string>> frames;
};

// Starts the query (through `start_closing_share_query` when `closing`) and
// reads the stream to its end.
runtime::Awaitable<Collected> collect(HolderSources sources, features::ShareQueryInputs inputs, bool closing) {
  runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
  LocalShareQueryStarter starter(std::move(sources), tasks, nullptr);
  auto [sender, stream] = features::make_reply_stream(features::kShareQueryStreamCapacity);
  Collected out;
  if (closing) {
    out.closes = starter.start_closing_share_query(std::move(sender), std::move(inputs));
  } else {
    starter.start_share_query(std::move(sender), std::move(inputs));
  }
  while (auto frame = co_await stream.receive()) {
    std::string_view cursor = frame->view();
    while (auto split = protocol::split_frame(cursor)) out.frames.emplace_back(split->message_type, split->payload);
  }
  (void)co_await tasks.join();
  co_return out;
}

// A store and registry with bob logged in, reachable on a data port.
class ShareQueryStarterTest : public ::testing::Test {
 protected:
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  st::TempShareStore temp;
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  registry::SessionKey bob = join("bob", PeerAddress::v4(10, 0, 0, 2), 6699);

  registry::SessionKey join(const std::string& nick, PeerAddress peer, std::uint16_t data_port) {
    auto login = registry::testing::login_of(nick);
    login.identity.data_port = data_port;
    auto terminal = registry::testing::log_in(*registry, std::move(login), peer);
    if (!terminal) throw std::runtime_error("login of " + nick + " failed");
    return terminal->key;
  }
  HolderSources sources() { return HolderSources{temp.store, registry, &scheduler.blocking_pool()}; }
};

TEST_F(ShareQueryStarterTest, ForwardsTheTaskIntoTheReplyStream) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 0);
  std::vector<shares::SpoolEntry> files;
  for (int i = 0; i < 100; ++i) files.push_back(st::add("song" + std::to_string(i) + ".mp3", 5));
  st::seed(temp.store, share_identity_of(bob), "bob", std::move(files));

  protocol::ShareRequest request = protocol::Search{
      {{protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, "song"}}};
  features::ShareQueryInputs inputs{request,
                                   protocol::Message{200, {}},
                                   features::LocalRequester{registry::kLevelUser, "alice", alice},
                                   protocol::Encoding::Cp932,
                                   2048,
                                   settings::SearchLimits{},
                                   std::nullopt,
                                   nullptr,
                                   std::nullopt};
  auto collected = scheduler.block_on(collect(sources(), std::move(inputs), false));
  ASSERT_TRUE(collected.has_value());
  std::vector<std::uint16_t> received;
  for (const auto& frame : collected->frames) received.push_back(frame.first);
  ASSERT_EQ(received.size(), 101u) << "more hits than the stream holds, none lost";
  EXPECT_EQ(received.back(), 202);
  EXPECT_EQ(std::ranges::count(received, 202), 1);
}

// Only a local requester's query with a closing frame is closed by the task
// itself (the caller then adds no forwarder): its stream ends with the
// closing frame when the requester left before the end, with the task's own
// end frame otherwise. A linked server's query, or one without a closing
// frame, is left to the caller as before.
TEST_F(ShareQueryStarterTest, ClosingFrameOnlyForALocalRequestersOwnStream) {
  st::seed(temp.store, share_identity_of(bob), "bob", {st::add("song.mp3", 5)});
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
    auto asker = join(nick, PeerAddress::v4(10, 0, 0, 1), 0);
    protocol::ShareRequest request = protocol::Search{
        {{protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, "song"}}};
    std::variant<features::LocalRequester, features::RemoteRequester> requester =
        features::LocalRequester{registry::kLevelUser, nick, asker};
    if (!c.local) requester = features::RemoteRequester{1, "linked", "", 0, std::nullopt, protocol::Encoding::Cp932, 2};
    features::ShareQueryInputs inputs{request, protocol::Message{200, {}}, requester, protocol::Encoding::Cp932, 2048,
                                     settings::SearchLimits{}, std::nullopt, nullptr, std::nullopt};
    if (c.with_closing) inputs.closing_end = closing;
    if (c.requester_leaves) {
      ASSERT_TRUE(registry->withdraw_terminal(asker).value());
    }
    auto got = scheduler.block_on(collect(sources(), std::move(inputs), true));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->closes, c.closes);
    ASSERT_EQ(got->frames.size(), 1 + c.tail.size());
    EXPECT_EQ(got->frames.front().first, 201);
    EXPECT_EQ(Frames(got->frames.begin() + 1, got->frames.end()), c.tail);
  }
}

}  // namespace
}  // namespace brellix::features
