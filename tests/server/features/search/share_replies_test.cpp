// Reply streams (the non-blocking put of replies filled at once) and the
// end-of-results replies.
#include "features/search/share_replies.h"

#include <gtest/gtest.h>

#include "protocol/qeb/hash.h"
#include "testkit/command_runtime_fixture.h"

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
