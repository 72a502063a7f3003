#include "runtime/reactor_pool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "runtime/scheduler.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::vector<std::unique_ptr<udp::socket>> open_sockets(asio::io_context& context, int count) {
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(std::make_unique<udp::socket>(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  }
  return sockets;
}

// Only the records of closed sockets are freed, each once; the sockets open
// meanwhile keep theirs and go on working, and sockets opened afterwards get
// new records.
TEST(ReactorPool, FreesTheRecordsOfClosedSocketsAndKeepsTheOpenOnes) {
  asio::io_context context(1);
  EXPECT_EQ(release_spare_descriptor_records(context), 0u) << "no socket yet";

  auto closed = open_sockets(context, 10);
  auto open = open_sockets(context, 3);
  closed.clear();
  EXPECT_EQ(release_spare_descriptor_records(context), 10u);
  EXPECT_EQ(release_spare_descriptor_records(context), 0u) << "each record is freed once";

  // An open socket still receives through the reactor.
  std::array<char, 8> received{};
  std::size_t got = 0;
  open[0]->async_receive(asio::buffer(received), [&](const boost::system::error_code& error, std::size_t bytes) {
    if (!error) got = bytes;
  });
  const std::array<char, 4> sent{'p', 'i', 'n', 'g'};
  open[1]->send_to(asio::buffer(sent), open[0]->local_endpoint());
  context.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, sent.size());

  auto later = open_sockets(context, 4);
  later.clear();
  open.clear();
  EXPECT_EQ(release_spare_descriptor_records(context), 7u);
}

// The records taken go only once the context has run what it had queued: the
// reactor may have queued a record for a socket that closed since, and reads
// it when the context runs it.
TEST(ReactorPool, TakenRecordsAreFreedByTheContextAfterWhatItHasQueued) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap and its figures";
#endif
  constexpr int kSockets = 1000;
  asio::io_context context(1);
  auto closed = open_sockets(context, kSockets);
  closed.clear();
  const std::size_t before = ::mallinfo2().uordblks;
  EXPECT_EQ(release_spare_descriptor_records(context), static_cast<std::size_t>(kSockets));
  const std::size_t taken = ::mallinfo2().uordblks;
  context.run();
  const std::size_t freed = ::mallinfo2().uordblks;
  // A record is more than 100 bytes; the post's own block is far less than
  // a tenth of them.
  EXPECT_LT(before - std::min(before, taken), kSockets * 10u) << before << " -> " << taken;
  EXPECT_GT(taken - std::min(taken, freed), kSockets * 100u) << taken << " -> " << freed;
}

// The scheduler frees the spare records of every worker's reactor.
TEST(ReactorPool, TheSchedulerFreesTheRecordsOfEveryWorker) {
  Scheduler::Options options;
  options.worker_threads = 2;
  Scheduler scheduler(options);
  auto ring = scheduler.workers();
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (int i = 0; i < 6; ++i) {
    sockets.push_back(std::make_unique<udp::socket>(ring->next(), udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  }
  sockets.clear();
  EXPECT_EQ(scheduler.release_spare_descriptor_records(), 6u);
  EXPECT_EQ(scheduler.release_spare_descriptor_records(), 0u);
}

}  // namespace
}  // namespace brellix::runtime
