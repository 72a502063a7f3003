// The link writer over a loopback socket: queued frames in order with the
// link's header order and a reply for a request, and the ends of a link
// whose queue holds an item of another generation or one that waited too
// long.
#include "links/supervision/link_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "links/codec/link_container.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

namespace asio = boost::asio;

features::LinkOutboundMessage item(std::uint16_t type, std::string payload, std::uint64_t generation,
                                   runtime::SteadyTime queued_at) {
  features::LinkOutboundMessage message;
  message.frame = protocol::SharedBytes::copy_of(payload);
  message.message_type = type;
  message.generation = generation;
  message.queued_at = queued_at;
  return message;
}

// Runs the writer for generation 5 over a socket pair until it ends (the
// queue's sender is dropped first); what the peer received.
std::string written(runtime::Scheduler& scheduler, std::vector<features::LinkOutboundMessage> items, bool big_endian,
                    LinkCompression compression = {}) {
  auto run = [](runtime::Clock* clock, std::vector<features::LinkOutboundMessage> items, bool big_endian,
                LinkCompression compression) -> runtime::Awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(executor);
    auto connecting = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await std::move(connecting);
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    auto server = co_await std::move(accepting);
    {
      auto [sender, receiver] = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
      for (auto& message : items) (void)sender.send(std::move(message));
      {
        auto dropped = std::move(sender);  // the queue closes once drained
      }
      auto writing = run_link_writer(server, std::move(receiver), 5, big_endian, clock, compression);
      co_await std::move(writing);
    }
    server.close();
    std::string bytes;
    boost::system::error_code error;
    std::array<char, 4096> chunk{};
    for (;;) {
      auto reading = client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      auto got = co_await std::move(reading);
      if (error) break;
      bytes.append(chunk.data(), got);
    }
    co_return bytes;
  }(&scheduler.clock(), std::move(items), big_endian, compression);
  return scheduler.block_on(std::move(run)).value();
}

TEST(LinkWriter, WritesQueuedFramesInOrderAndAnswersRequests) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  const auto now = scheduler.clock().now();
  auto [reply, answer] = runtime::make_oneshot<std::uint8_t>();
  auto request = item(8007, "b", 5, now);
  request.kind = features::LinkOutboundKind::Request;
  request.reply = std::make_shared<runtime::OneshotSender<std::uint8_t>>(std::move(reply));
  std::vector<features::LinkOutboundMessage> items;
  items.push_back(item(8011, "a", 5, now));
  items.push_back(std::move(request));
  EXPECT_EQ(written(scheduler, std::move(items), true), std::string("\0\x01\x1f\x4b" "a" "\0\x01\x1f\x47" "b", 10));
  EXPECT_EQ(answer.try_receive().value(), 0);

  std::vector<features::LinkOutboundMessage> little;
  little.push_back(item(205, "hi", 5, now));
  EXPECT_EQ(written(scheduler, std::move(little), false), std::string("\x02\0\xcd\0hi", 6));
}

TEST(LinkWriter, EndsTheLinkOnAnotherGenerationOrAnItemThatWaitedTooLong) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  const auto now = scheduler.clock().now();
  struct Case {
    std::uint64_t generation;
    std::chrono::seconds waited;
  };
  for (auto [generation, waited] : {Case{6, std::chrono::seconds(0)}, Case{5, std::chrono::seconds(61)}}) {
    std::vector<features::LinkOutboundMessage> items;
    items.push_back(item(8011, "stale", generation, now - waited));
    items.push_back(item(8011, "after", 5, now));
    // Nothing is written, not even what came after.
    EXPECT_EQ(written(scheduler, std::move(items), true), "") << generation << " " << waited.count();
  }
}

// The containers a compressed link received, each as its inner frames'
// types and payload sizes ("8011:2000").
std::vector<std::vector<std::string>> containers_of(std::string_view bytes) {
  std::vector<std::vector<std::string>> containers;
  while (bytes.size() >= 4) {
    const auto length = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    const auto type = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
    EXPECT_EQ(type, 8016);
    auto inner = unpack_link_container(bytes.substr(4, length), 8192);
    EXPECT_TRUE(inner);
    std::vector<std::string> frames;
    if (inner)
      for (const auto& message : *inner)
        frames.push_back(std::to_string(message.message_type) + ":" + std::to_string(message.payload.size()));
    containers.push_back(std::move(frames));
    bytes.remove_prefix(4 + length);
  }
  EXPECT_TRUE(bytes.empty());
  return containers;
}

TEST(LinkWriter, CompressedLinksPackWhatIsQueuedIntoContainersOfAtMost4091Bytes) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  const auto now = scheduler.clock().now();
  const LinkCompression compressed{true, 2048};
  // Two frames of 2,004 bytes share a container; a third would pass 4,091
  // and starts the next; a request travels alone, after what preceded it.
  auto [reply, answer] = runtime::make_oneshot<std::uint8_t>();
  auto request = item(8007, "ask", 5, now);
  request.kind = features::LinkOutboundKind::Request;
  request.reply = std::make_shared<runtime::OneshotSender<std::uint8_t>>(std::move(reply));
  std::vector<features::LinkOutboundMessage> items;
  items.push_back(item(8011, std::string(2000, 'a'), 5, now));
  items.push_back(item(8012, std::string(2000, 'b'), 5, now));
  items.push_back(item(8013, std::string(2000, 'c'), 5, now));
  items.push_back(std::move(request));
  items.push_back(item(8014, "d", 5, now));
  EXPECT_EQ(containers_of(written(scheduler, std::move(items), true, compressed)),
            (std::vector<std::vector<std::string>>{
                {"8011:2000", "8012:2000"}, {"8013:2000"}, {"8007:3"}, {"8014:1"}}));
  EXPECT_EQ(answer.try_receive().value(), 0);

  // Frames that fill a container exactly stay together.
  std::vector<features::LinkOutboundMessage> exact;
  exact.push_back(item(8011, std::string(2000, 'a'), 5, now));
  exact.push_back(item(8012, std::string(4091 - 2004 - 4, 'b'), 5, now));
  EXPECT_EQ(containers_of(written(scheduler, std::move(exact), true, compressed)),
            (std::vector<std::vector<std::string>>{{"8011:2000", "8012:2083"}}));

  // A frame no container can carry ends the link with nothing written.
  std::vector<features::LinkOutboundMessage> huge;
  huge.push_back(item(8011, "first", 5, now));
  huge.push_back(item(8012, std::string(4088, 'x'), 5, now));
  EXPECT_EQ(written(scheduler, std::move(huge), true, LinkCompression{true, 8192}), "");
}

// A payload longer than a header's length word can carry ends the link
// before anything of that write reaches the peer: its frame would be read
// with a wrong length and every frame after it would be garbage.
TEST(LinkWriter, APayloadLongerThanAFrameCanSayEndsTheLink) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  const auto now = scheduler.clock().now();
  EXPECT_EQ(written(scheduler, {item(402, std::string(65536, 'x'), 5, now), item(403, "after", 5, now)}, false), "");
  const auto largest = written(scheduler, {item(402, std::string(65535, 'x'), 5, now)}, true);
  ASSERT_EQ(largest.size(), 65539u);
  EXPECT_EQ(largest.substr(0, 4), std::string("\xff\xff\x01\x92", 4));
}

}  // namespace
}  // namespace brellix::links
