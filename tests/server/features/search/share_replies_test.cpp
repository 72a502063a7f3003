// Reply streams (the awaiting send that loses no frame, the non-blocking
// put of replies filled at once) and the end-of-results replies.
#include "features/search/share_replies.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/qeb/hash.h"
#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using protocol::Message;
using protocol::SharedBytes;
using testing::ReceivedFrame;

std::vector<ReceivedFrame> drain_stream(ReplyStream& stream) {
  std::vector<ReceivedFrame> out;
  while (auto frame = stream.try_receive()) {
    for (auto& f : testing::split_runtime_frames({*frame})) out.push_back(std::move(f));
  }
  return out;
}

bool finished(ReplyStream& stream) {
  auto next = stream.try_receive();
  return !next && next.error() == runtime::QueueError::Closed;
}

SharedBytes frame_of(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_typed_frame(type, payload, 8192);
}

TEST(ReplyStream, PutDropsBeyondCapacity) {
  auto [sender, stream] = make_reply_stream(2);
  EXPECT_TRUE(sender.put(frame_of(201, "a")));
  EXPECT_TRUE(sender.put(frame_of(201, "b")));
  EXPECT_FALSE(sender.put(frame_of(202, "")));
  EXPECT_EQ(drain_stream(stream).size(), 2u);
}

// A producer far ahead of a slow forwarder: every result and the final end
// frame arrive, in order.
TEST(ReplyStream, AwaitingSendLosesNothingInABurst) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{2, {}});
  auto [sender, stream] = make_reply_stream(kShareQueryStreamCapacity);
  constexpr int kResults = 1000;
  auto produce = [](ReplySender out) -> runtime::Awaitable<int> {
    int sent = 0;
    for (int i = 0; i < kResults; ++i) {
      if (co_await out.send(frame_of(201, std::to_string(i)))) ++sent;
    }
    if (co_await out.send(frame_of(202, ""))) ++sent;
    co_return sent;
  };
  std::vector<ReceivedFrame> received;
  std::thread consumer([&] {
    // Let the queue fill first: the producer, with more to send, is then
    // held by a full queue.
    EXPECT_TRUE(brellix::testing::wait_until([&] { return stream.size() == kShareQueryStreamCapacity; }));
    while (true) {
      auto frame = stream.blocking_receive();
      if (!frame) break;
      for (auto& f : testing::split_runtime_frames({*frame})) received.push_back(std::move(f));
    }
  });
  auto sent = scheduler.block_on(produce(std::move(sender)));
  consumer.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, kResults + 1);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kResults + 1));
  for (int i = 0; i < kResults; ++i) EXPECT_EQ(received[i].payload, std::to_string(i));
  EXPECT_EQ(received.back(), (ReceivedFrame{202, ""}));
}

TEST(ReplyStream, AwaitingSendAnswersFalseOnceTheStreamIsClosed) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  auto [sender, stream] = make_reply_stream(1);
  stream.close();
  auto produce = [](ReplySender out) -> runtime::Awaitable<bool> { co_return co_await out.send(frame_of(202, "")); };
  auto sent = scheduler.block_on(produce(std::move(sender)));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
}

TEST(ShareEndFrames, ByRequestType) {
  const Message search{200, SharedBytes::copy_of("FILENAME CONTAINS \"abc\"")};
  const Message browse{211, SharedBytes::copy_of("nick1")};
  const Message message{205, SharedBytes::copy_of("nick1 hi")};

  auto end = build_end_of_results_frame(search, 8192);
  ASSERT_TRUE(end);
  EXPECT_EQ(testing::split_runtime_frames({*end}), (std::vector<ReceivedFrame>{{202, ""}}));
  EXPECT_FALSE(build_end_of_results_frame(message, 8192));

  auto browse_end = build_end_of_results_frame(browse, 8192);
  ASSERT_TRUE(browse_end);
  EXPECT_EQ(testing::split_runtime_frames({*browse_end}), (std::vector<ReceivedFrame>{{213, ""}}));

  auto query = end_of_query_reply(browse, 8192);
  EXPECT_EQ(drain_stream(query), (std::vector<ReceivedFrame>{{213, "nick1"}}));
  auto other = end_of_query_reply(message, 8192);
  EXPECT_TRUE(finished(other));

  // The echo is refused over the payload limit.
  EXPECT_FALSE(browse_end_frame_echo(browse, 3));
}

TEST(ShareEndFrames, HashQueryEndLine) {
  const std::string hex(64, 'a');
  auto reply = end_of_query_reply({9274, SharedBytes::copy_of("find " + hex)}, 8192);
  EXPECT_EQ(drain_stream(reply), (std::vector<ReceivedFrame>{{9275, "end " + hex + " 0"}}));
  EXPECT_TRUE(finished(reply));

  const std::string upper(64, 'A');
  auto bad = end_of_query_reply({9274, SharedBytes::copy_of("find " + upper)}, 8192);
  EXPECT_TRUE(finished(bad));
}

TEST(ShareEndFrames, InvalidArguments) {
  auto quiet = invalid_arguments_reply(settings::ProtocolLocale::En, protocol::Encoding::Cp932, 8192, true);
  EXPECT_TRUE(finished(quiet));
  auto loud = invalid_arguments_reply(settings::ProtocolLocale::En, protocol::Encoding::Cp932, 8192, false);
  EXPECT_EQ(drain_stream(loud), (std::vector<ReceivedFrame>{{404, "Invalid arguments"}}));
  EXPECT_TRUE(finished(loud));
  auto empty = empty_reply_stream();
  EXPECT_TRUE(finished(empty));
}

}  // namespace
}  // namespace brellix::features
