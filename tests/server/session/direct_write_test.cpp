// Frames handed straight to an idle session's socket by the producer's own
// thread: per-session order against the session's own replies and other
// producers, a reader too slow to take them, and a close racing them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "session_harness.h"

namespace brellix::session {
namespace {

using testing::payload_of;
using testing::SessionHarness;
using testing::SessionOptions;

registry::PushOutcome push_direct(SessionHarness& session, std::string_view payload,
                                  registry::OutboundClass kind = registry::OutboundClass::Message) {
  return registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, payload)}}, kind);
}

// A delivery that comes while the session waits for a command's reply goes
// out after that reply, as it does when it is queued: the session is busy
// from the moment it takes the command's frame.
TEST(DirectWrite, DeliveriesWhileACommandRunsFollowItsReply) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  for (int round = 0; round < 5; ++round) {
    const std::string n = std::to_string(round);
    // The delivery before the command finds the session idle: handed
    // straight to its writer once it is back in its wait.
    ASSERT_TRUE(session.hand_over_when_idle("idle " + n)) << round;
    EXPECT_EQ(payload_of(session.receive()), "idle " + n);
    session.send(205, "bob message " + n);
    auto command = session.next_command();
    ASSERT_TRUE(command) << round;
    ASSERT_EQ(push_direct(session, "during " + n), registry::PushOutcome::Queued);
    SessionHarness::reply(*command, {testing::frame(404, "reply " + n)});
    EXPECT_EQ(payload_of(session.receive()), "reply " + n);
    EXPECT_EQ(payload_of(session.receive()), "during " + n);
  }
}

// What goes straight to an idle session's socket counts among the
// listener's sent bytes, as the session's own writes do.
TEST(DirectWrite, AHandOverCountsAmongTheSentBytes) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  // Back in its wait after this one, the session has counted its own writes.
  ASSERT_TRUE(session.hand_over_when_idle("settled"));
  EXPECT_EQ(payload_of(session.receive()), "settled");
  const std::uint64_t before = session.sent_bytes();
  ASSERT_TRUE(session.hand_over_when_idle("counted"));
  EXPECT_EQ(payload_of(session.receive()), "counted");
  EXPECT_EQ(session.sent_bytes(), before + 4 + 7);
}

// Producers on several threads, some handing frames over and some queueing
// them, while the client's commands are answered: every frame arrives
// whole, each producer's in the order it sent them, the replies in theirs.
TEST(DirectWrite, ConcurrentProducersAndRepliesKeepTheirOrder) {
  SessionOptions options;
  options.values.outbound_byte_limit = 1 << 22;
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  constexpr int kReplies = 50;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&session, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        registry::FramesItem item{{testing::frame(404, "p" + std::to_string(p) + " " + std::to_string(i) +
                                                           std::string(static_cast<std::size_t>(i % 300), 'x'))}};
        registry::PushOutcome outcome;
        do {
          outcome = p % 2 == 0 ? registry::push_outbound(session.egress(), registry::FramesItem(item),
                                                         registry::OutboundClass::Message)
                               : registry::push_outbound(session.egress(), registry::FramesItem(item));
          if (outcome == registry::PushOutcome::Full) std::this_thread::yield();
        } while (outcome == registry::PushOutcome::Full);
        ASSERT_EQ(outcome, registry::PushOutcome::Queued);
      }
    });
  }
  std::map<int, int> next_of;
  int next_reply = 0;
  int deliveries = 0;
  std::string failure;
  std::thread reader([&] {
    while (deliveries < kProducers * kPerProducer || next_reply < kReplies) {
      auto message = session.receive();
      if (!message) {
        failure = "the stream ended or stalled";
        return;
      }
      std::string text = message->payload.to_string();
      if (message->message_type == 405) {
        if (text != "reply " + std::to_string(next_reply)) failure = "reply out of order: " + text;
        ++next_reply;
        continue;
      }
      int p = -1;
      int i = -1;
      if (std::sscanf(text.c_str(), "p%d %d", &p, &i) != 2 || p < 0 || p >= kProducers ||
          text.size() != text.find(' ') + 1 + std::to_string(i).size() + static_cast<std::size_t>(i % 300)) {
        failure = "a frame arrived broken: " + text.substr(0, 40);
        return;
      }
      if (next_of[p] != i) failure = "producer " + std::to_string(p) + " out of order at " + std::to_string(i);
      next_of[p] = i + 1;
      ++deliveries;
    }
  });
  for (int r = 0; r < kReplies; ++r) {
    session.send(205, "bob message " + std::to_string(r));
    auto command = session.next_command();
    ASSERT_TRUE(command) << r;
    SessionHarness::reply(*command, {testing::frame(405, "reply " + std::to_string(r))});
  }
  for (auto& producer : producers) producer.join();
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(deliveries, kProducers * kPerProducer);
  EXPECT_EQ(next_reply, kReplies);
}

// A reader slower than its producers. Hand-overs never wait: once the socket
// is full the frames are queued, and a send that went out in part is
// completed before anything queued after it. A reader that catches up later
// gets every frame whole and in order; one that never reads meets its byte
// limit exactly as with queued frames only, and a reader beside it gets
// everything meanwhile. The same holds for queued frames that the wake of
// a session parked off its frames writes in place.
TEST(DirectWrite, ASlowReaderKeepsItsOrderAndItsLimitWithoutSlowingOthers) {
  struct Case {
    const char* name;
    std::uint64_t byte_limit;
    int pushes;
    bool reads_later;
    registry::OutboundClass kind;
    bool as_set_task;
  };
  const Case cases[] = {
      {"catches up later", std::uint64_t{1} << 26, 20'000, true, registry::OutboundClass::Message, false},
      {"never reads", std::uint64_t{1} << 15, 50'000, false, registry::OutboundClass::Message, false},
      {"queued, parked, catches up later", std::uint64_t{1} << 26, 20'000, true, registry::OutboundClass::Ordinary,
       true},
      {"queued, parked, never reads", std::uint64_t{1} << 15, 50'000, false, registry::OutboundClass::Ordinary, true},
  };
  const std::string padding(1000, 'y');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions options;
    options.values.outbound_byte_limit = c.byte_limit;
    options.as_set_task = c.as_set_task;
    const int at_least = c.kind == registry::OutboundClass::Message ? 32 : 0;
    SessionHarness slow(options);
    SessionOptions other_options;
    other_options.as_set_task = c.as_set_task;
    // Queued frames wait in the budget until the session writes them.
    if (c.kind == registry::OutboundClass::Ordinary) other_options.values.outbound_byte_limit = std::uint64_t{1} << 26;
    SessionHarness other(other_options);
    ASSERT_TRUE(slow.log_in("slow"));
    ASSERT_TRUE(other.log_in("other"));
    // Both sessions settled in their idle wait after the login.
    for (auto* session : {&slow, &other}) {
      ASSERT_TRUE(session->hand_over_when_idle("settled"));
      ASSERT_EQ(payload_of(session->receive()), "settled");
    }
    std::atomic<int> other_received{0};
    std::thread other_reader([&] {
      while (other.receive()) ++other_received;
    });
    int accepted = 0;
    auto outcome = registry::PushOutcome::Queued;
    auto started = std::chrono::steady_clock::now();
    for (; accepted < c.pushes; ++accepted) {
      outcome = push_direct(slow, std::to_string(accepted) + " " + padding, c.kind);
      if (outcome != registry::PushOutcome::Queued) break;
      ASSERT_EQ(push_direct(other, "beside " + std::to_string(accepted), c.kind), registry::PushOutcome::Queued);
    }
    // A refused push raises the close signal, as every producer does; the
    // session may also have ended itself on the bytes it holds.
    if (outcome == registry::PushOutcome::Full) registry::signal_close(slow.close_signal());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.reads_later) {
      EXPECT_EQ(accepted, c.pushes);
    } else {
      // Loopback buffers hold a few megabytes: the push that is refused comes
      // long before the bound, and, for hand-overs, after more frames than
      // the queue alone could hold (queued frames may fill the budget before
      // the session takes any).
      EXPECT_LT(accepted, c.pushes);
      EXPECT_GT(accepted, at_least);
    }
    int received = 0;
    for (; received < accepted; ++received) {
      auto message = slow.receive();
      if (!message) break;
      ASSERT_EQ(message->payload.to_string(), std::to_string(received) + " " + padding) << received;
    }
    if (c.reads_later) {
      EXPECT_EQ(received, accepted);
    } else {
      EXPECT_GT(received, at_least);
      if (c.as_set_task) {
        EXPECT_TRUE(slow.closed_by_server());
      } else {
        EXPECT_EQ(slow.outcome(), close::Backpressure);
      }
    }
    EXPECT_TRUE(brellix::testing::wait_until([&] { return other_received.load() >= accepted; },
                                             std::chrono::seconds(5), testing::kLookInterval));
    EXPECT_EQ(other_received.load(), accepted);
    // Ended from the server's side, so that the reader sees the end of its
    // stream.
    registry::signal_close(other.close_signal());
    other_reader.join();
  }
}

// Items queued for a quiet session, of every kind its wake may find, reach
// the client in queue order: lone frames, items of several frames, frames
// addressed to it, a frame over the client's limit (left out, with those
// around it kept), and bursts larger than one gathered send. Run both as
// the listener runs a session (parked off its frames, its wake writes in
// place what it can) and awaited from a frame.
TEST(DirectWrite, QueuedItemsReachAQuietSessionInQueueOrder) {
  const std::string padding(900, 'z');
  const std::string oversize(3000, 'o');
  for (bool as_set_task : {true, false}) {
    SCOPED_TRACE(as_set_task ? "parked off its frames" : "awaited");
    SessionOptions options;
    options.values.outbound_byte_limit = 1 << 24;
    options.values.default_client_max_payload = 2048;
    options.as_set_task = as_set_task;
    SessionHarness session(options);
    ASSERT_TRUE(session.log_in());
    std::vector<std::string> expected;
    auto push = [&](registry::OutboundItem item) {
      ASSERT_EQ(registry::push_outbound(session.egress(), std::move(item)), registry::PushOutcome::Queued);
    };
    auto frames_of = [&](const std::vector<std::string>& payloads) {
      registry::EncodedFrames frames;
      for (const auto& payload : payloads) {
        frames.push_back(testing::frame(404, payload));
        if (payload != oversize) expected.push_back(payload);
      }
      return frames;
    };
    for (int round = 0; round < 30; ++round) {
      const std::string r = std::to_string(round) + " ";
      // The session settles in its quiet park first.
      ASSERT_TRUE(session.hand_over_when_idle(r + "settled"));
      expected.push_back(r + "settled");
      push(registry::FramesItem{frames_of({r + "lone"})});
      push(registry::FramesItem{frames_of({r + "one of three", r + "two of three", r + "three of three"})});
      push(registry::AddressedFramesItem{session.key(), session.open_flag(), frames_of({r + "addressed"})});
      push(registry::FramesItem{frames_of({r + "before"})});
      push(registry::FramesItem{frames_of({oversize})});
      push(registry::FramesItem{frames_of({r + "after"})});
      const int burst = round % 3 == 0 ? 150 : 3;
      for (int i = 0; i < burst; ++i) {
        push(registry::FramesItem{frames_of({r + "burst " + std::to_string(i) + " " + padding})});
      }
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto message = session.receive();
      ASSERT_TRUE(message) << "frame " << i << " of " << expected.size();
      ASSERT_EQ(message->payload.to_string(), expected[i]) << i;
    }
    EXPECT_TRUE(session.wait_budget_empty());
  }
}

// Hand-overs racing the close signal: the session ends as it would with
// queued frames only, whatever reached the client is whole, and pushes
// after the end are refused as closed.
TEST(DirectWrite, ACloseSignalRacingHandOvers) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    std::atomic<bool> stop_pushing{false};
    std::atomic<int> queued{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
      pushers.emplace_back([&, t] {
        while (!stop_pushing.load()) {
          if (push_direct(session, "from " + std::to_string(t)) == registry::PushOutcome::Queued) ++queued;
        }
      });
    }
    std::atomic<int> broken{0};
    std::thread reader([&] {
      while (auto message = session.receive()) {
        if (message->payload.to_string().rfind("from ", 0) != 0) ++broken;
      }
    });
    while (queued.load() < 200) std::this_thread::yield();
    registry::signal_close(session.close_signal());
    auto reason = session.outcome();
    stop_pushing = true;
    for (auto& pusher : pushers) pusher.join();
    reader.join();
    EXPECT_EQ(reason, close::Backpressure);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(push_direct(session, "after the end"), registry::PushOutcome::Closed);
  }
}

}  // namespace
}  // namespace brellix::session
