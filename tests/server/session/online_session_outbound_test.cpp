// A logged-in session over a loopback socket, its outbound side: items by
// kind, barriers and receipts, held bytes and backpressure, the close and
// stop signals, the session end with its close requests and cleanup, and
// what concurrent pushers meet.
#include <gtest/gtest.h>

#include <thread>

#include "channels/grouped_delivery.h"
#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "session_harness.h"
#include "share_store_fixture.h"

namespace brellix::session {
namespace {

using testing::Kind;
using testing::payload_of;
using testing::SessionHarness;
using testing::SessionOptions;

TEST(OnlineSession, OutboundItemsByKind) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  auto push = [&](registry::OutboundItem item) {
    ASSERT_EQ(registry::push_outbound(session.egress(), std::move(item)), registry::PushOutcome::Queued);
  };
  push(registry::FramesItem{{testing::frame(404, "plain")}});
  EXPECT_EQ(payload_of(session.receive()), "plain");

  // Addressed to an earlier session of the user: dropped; a close item for
  // it clears this terminal's close mark.
  ASSERT_TRUE(session.registry().set_terminal_close_mark(session.key(), registry::ghost_kill_close_mark(4000, 6699)));
  registry::SessionKey other = session.key();
  other.generation = 0;
  push(registry::AddressedFramesItem{other, session.open_flag(), {testing::frame(404, "not mine")}});
  push(registry::FramesThenCloseItem{other, session.open_flag(), {testing::frame(404, "not mine either")}});
  // Of the same key but another terminal's flag: dropped too.
  push(registry::AddressedFramesItem{session.key(), std::make_shared<std::atomic<bool>>(true),
                                     {testing::frame(404, "an earlier terminal's")}});
  push(registry::AddressedFramesItem{session.key(), session.open_flag(), {testing::frame(404, "addressed")}});
  EXPECT_EQ(payload_of(session.receive()), "addressed");
  EXPECT_FALSE(session.registry().read_terminal_close_mark(session.key()));

  // A barrier is answered only once what came before it is written.
  auto [ack_sender, ack_receiver] = runtime::make_oneshot<std::monostate>();
  push(registry::FramesItem{{testing::frame(404, "before barrier")}});
  push(registry::BarrierItem{std::move(ack_sender)});
  EXPECT_EQ(payload_of(session.receive()), "before barrier");
  EXPECT_TRUE(ack_receiver.blocking_receive().has_value());

  push(registry::FramesThenCloseItem{session.key(), session.open_flag(), {testing::frame(404, "bye")}});
  EXPECT_EQ(payload_of(session.receive()), "bye");
  EXPECT_EQ(session.outcome(), close::Shutdown);
}

// A session handed an open flag made apart from its terminal's block tells
// its own items by that flag, not by the one in the block.
TEST(OnlineSession, AFlagMadeApartTellsTheTerminalsOwnItems) {
  SessionHarness session;
  session.send(2, testing::login_payload("alice"));
  ASSERT_TRUE(session.accept_login("alice", {}, std::make_shared<std::atomic<bool>>(true)));
  auto push = [&](registry::OutboundItem item) {
    ASSERT_EQ(registry::push_outbound(session.egress(), std::move(item)), registry::PushOutcome::Queued);
  };
  const registry::OpenFlag in_block = session.egress().queue.share_with_state(&session.egress().budget()->open);
  push(registry::AddressedFramesItem{session.key(), in_block, {testing::frame(404, "the block's")}});
  push(registry::AddressedFramesItem{session.key(), session.open_flag(), {testing::frame(404, "addressed")}});
  EXPECT_EQ(payload_of(session.receive()), "addressed");
}

TEST(OnlineSession, AnAnsweredBarrierLeavesTheSessionReadingInput) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  auto [ack_sender, ack_receiver] = runtime::make_oneshot<std::monostate>();
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::BarrierItem{std::move(ack_sender)}),
            registry::PushOutcome::Queued);
  EXPECT_TRUE(ack_receiver.blocking_receive().has_value());
  // Once answered, the session waits for what comes next again: the
  // client's input still reaches it.
  session.send(205, "bob after the barrier");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 205);
}

TEST(OnlineSession, ItemForThisSessionWithItsFlagClearIsBackpressure) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.open_flag()->store(false);
  ASSERT_EQ(registry::push_outbound(session.egress(),
                                    registry::AddressedFramesItem{session.key(), session.open_flag(),
                                                                  {testing::frame(404, "late")}}),
            registry::PushOutcome::Queued);
  EXPECT_EQ(session.outcome(), close::Backpressure);
}

TEST(OnlineSession, ReceiptFiresAfterTheBufferedInputIsConsumed) {
  testing::ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  // While a result stream is open a 100-byte frame arrives and stays
  // buffered; the receipt of an item written after the stream waits until
  // more than those bytes have been consumed.
  auto stream = session.open_search_stream();
  ASSERT_TRUE(stream);
  auto base = session.received_bytes();
  session.send(10118, std::string(96, 'x'));  // 100 bytes buffered
  ASSERT_TRUE(session.wait_received(base + 100));
  auto [receipt_sender, receipt_receiver] = runtime::make_oneshot<std::monostate>();
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesWithReceiptItem{std::move(receipt_sender),
                                                                                       {testing::frame(751, "probe")}}),
            registry::PushOutcome::Queued);
  // The stream wait takes the item off the queue (its budget comes back)
  // and holds it; then the stream ends.
  ASSERT_TRUE(session.wait_budget_empty());
  stream.reset();
  EXPECT_EQ(payload_of(session.receive()), "probe");
  auto second = session.next_command();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::ClientMessage);
  EXPECT_EQ(second->message.message_type, 10118);
  // Exactly the buffered 100 bytes are consumed: not more than that yet.
  EXPECT_FALSE(receipt_receiver.try_receive().has_value());
  SessionHarness::reply(*second, {});
  session.send(214, "");
  auto third = session.next_command();
  ASSERT_TRUE(third);
  EXPECT_TRUE(receipt_receiver.blocking_receive().has_value());
}

TEST(OnlineSession, ABarrierAnsweredWhileAReceiptWaitsLeavesTheReceiptWaiting) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  auto [receipt_sender, receipt_receiver] = runtime::make_oneshot<std::monostate>();
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesWithReceiptItem{std::move(receipt_sender),
                                                                                       {testing::frame(751, "probe")}}),
            registry::PushOutcome::Queued);
  EXPECT_EQ(payload_of(session.receive()), "probe");
  // The barrier is answered at once; the receipt still waits for input.
  auto [ack_sender, ack_receiver] = runtime::make_oneshot<std::monostate>();
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::BarrierItem{std::move(ack_sender)}),
            registry::PushOutcome::Queued);
  EXPECT_TRUE(ack_receiver.blocking_receive().has_value());
  EXPECT_FALSE(receipt_receiver.try_receive().has_value());
  session.send(205, "bob after the probe");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(receipt_receiver.blocking_receive().has_value());
  SessionHarness::reply(*command, {});
  // With nothing left waiting, a later barrier is answered as the first was.
  auto [again_sender, again_receiver] = runtime::make_oneshot<std::monostate>();
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::BarrierItem{std::move(again_sender)}),
            registry::PushOutcome::Queued);
  EXPECT_TRUE(again_receiver.blocking_receive().has_value());
}

TEST(OnlineSession, ItemsQueuedWhileACommandRunsAreWrittenAfterItsReplyAndDrainAfterDrainingKinds) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(627, "wallop");  // drains after its reply
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 627);
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "held 1")}}),
            registry::PushOutcome::Queued);
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "held 2")}}),
            registry::PushOutcome::Queued);
  SessionHarness::reply(*command, {testing::frame(404, "reply")});
  EXPECT_EQ(payload_of(session.receive()), "reply");
  EXPECT_EQ(payload_of(session.receive()), "held 1");
  EXPECT_EQ(payload_of(session.receive()), "held 2");
}

// One busy round: two items queued while a command runs go out after its
// reply, in order; two held while a result stream is open go out after its
// end; then a channel command's converted message follows its query.
// A quiet spell after each part lets the session park: real time on
// purpose, since nothing shows from outside that it has (2 ms each).
void busy_round(SessionHarness& session, int round) {
  SCOPED_TRACE(round);
  const std::string n = std::to_string(round);
  auto item = [](std::string payload) { return registry::FramesItem{{testing::frame(404, std::move(payload))}}; };
  session.send(214, "");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  ASSERT_EQ(registry::push_outbound(session.egress(), item("first " + n)), registry::PushOutcome::Queued);
  ASSERT_EQ(registry::push_outbound(session.egress(), item(std::string(200, 'x') + n)), registry::PushOutcome::Queued);
  SessionHarness::reply(*command, {testing::frame(404, "reply " + n)});
  EXPECT_EQ(payload_of(session.receive()), "reply " + n);
  EXPECT_EQ(payload_of(session.receive()), "first " + n);
  EXPECT_EQ(payload_of(session.receive()), std::string(200, 'x') + n);
  auto stream = session.open_search_stream();
  ASSERT_TRUE(stream);
  ASSERT_EQ(registry::push_outbound(session.egress(), item("held " + n)), registry::PushOutcome::Queued);
  ASSERT_TRUE(session.wait_budget_empty());
  ASSERT_EQ(registry::push_outbound(session.egress(), item(std::string(200, 'y') + n)), registry::PushOutcome::Queued);
  ASSERT_TRUE(session.wait_budget_empty());
  ASSERT_TRUE(stream->try_send(testing::frame(201, "result " + n)));
  stream.reset();
  EXPECT_EQ(payload_of(session.receive()), "result " + n);
  EXPECT_EQ(payload_of(session.receive()), "held " + n);
  EXPECT_EQ(payload_of(session.receive()), std::string(200, 'y') + n);
  // Back in its wait, where a quiet session parks and gives back what it held.
  ASSERT_TRUE(session.hand_over_when_idle("quiet " + n));
  EXPECT_EQ(payload_of(session.receive()), "quiet " + n);

  session.send(402, "#Music >603 bob" + n);
  auto query = session.next_command();
  ASSERT_TRUE(query);
  ASSERT_EQ(query->kind, Kind::ChannelMembershipQuery);
  query->answer(session_command::ChannelTextAnswer{protocol::SharedBytes::copy_of("#music")});
  auto whois = session.next_command();
  ASSERT_TRUE(whois);
  EXPECT_EQ(whois->kind, Kind::ClientMessage);
  EXPECT_EQ(whois->message.message_type, 603);
  EXPECT_EQ(whois->message.payload, "bob" + n);
  SessionHarness::reply(*whois, {testing::frame(404, "whois " + n)});
  EXPECT_EQ(payload_of(session.receive()), "whois " + n);
  ASSERT_TRUE(session.hand_over_when_idle("quiet again " + n));
  EXPECT_EQ(payload_of(session.receive()), "quiet again " + n);
}

// What a busy session holds, and a converted channel command, are kept apart
// from the session and given back when it parks: the limit applies as well
// at once as after rounds that made and gave them back.
TEST(OnlineSession, HeldBytesOverTheLimitEndWithBackpressure) {
  for (int rounds : {0, 5}) {
    SCOPED_TRACE(rounds);
    SessionOptions options;
    options.values.outbound_byte_limit = 600;
    testing::ShareFixture f(true, false, 1000, options);
    auto& session = *f.session;
    ASSERT_TRUE(session.log_in());
    for (int round = 0; round < rounds; ++round) {
      busy_round(session, round);
      if (HasFatalFailure()) return;
    }
    auto stream = session.open_search_stream();
    ASSERT_TRUE(stream);
    // The first item is always held, even beyond the limit; the budget has room
    // because receipt gives its cost back.
    auto big = [] { return registry::FramesItem{{testing::frame(404, std::string(400, 'x'))}}; };
    ASSERT_EQ(registry::push_outbound(session.egress(), big()), registry::PushOutcome::Queued);
    ASSERT_TRUE(session.wait_budget_empty());
    ASSERT_EQ(registry::push_outbound(session.egress(), big()), registry::PushOutcome::Queued);
    EXPECT_EQ(session.outcome(), close::Backpressure);
  }
}

TEST(OnlineSession, CloseSignalAndStopSignal) {
  {
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    session.send(215, "");
    ASSERT_TRUE(session.receive());
    registry::signal_close(session.close_signal());
    EXPECT_EQ(session.outcome(), close::Backpressure);
  }
  {
    // A stop change to false while a result stream is open keeps waiting;
    // true ends it.
    testing::ShareFixture f;
    auto& session = *f.session;
    ASSERT_TRUE(session.log_in());
    auto stream = session.open_search_stream();
    ASSERT_TRUE(stream);
    session.stop().send(false);
    ASSERT_TRUE(stream->try_send(testing::frame(201, "still here")));
    EXPECT_EQ(payload_of(session.receive()), "still here");
    session.stop().send(true);
    EXPECT_EQ(session.outcome(), close::Shutdown);
  }
}

TEST(OnlineSession, SessionEndAppliesCloseMarksOnlyToShutdownAndBackpressure) {
  // The stats push's mark (any code but the ghost kill's).
  constexpr registry::CloseMark kStatsPushFull{65535, 0};
  struct Case {
    std::optional<registry::CloseMark> mark;  // what another task recorded on the terminal
    bool by_stop;  // stop signal (Shutdown), else the client closes (PeerClosed)
    SessionCloseReason expected;
  };
  const Case cases[] = {
      {registry::ghost_kill_close_mark(4000, 6699), true, close::GhostKill},
      {registry::ghost_kill_close_mark(4000, 6699), false, close::PeerClosed},
      {kStatsPushFull, true, close::StatsPushFull},
      {std::nullopt, true, close::Shutdown},
  };
  for (const auto& c : cases) {
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    if (c.mark) {
      ASSERT_TRUE(session.registry().set_terminal_close_mark(session.key(), *c.mark));
    }
    session.send(215, "");
    ASSERT_TRUE(session.receive());
    ::testing::internal::CaptureStderr();
    if (c.by_stop) {
      session.stop().send(true);
    } else {
      session.close_client();
    }
    EXPECT_EQ(session.outcome(), c.expected);
    // The session-end line names the new connection's ports of a ghost kill.
    auto lines = ::testing::internal::GetCapturedStderr();
    bool ghost_killed = c.expected == close::GhostKill;
    EXPECT_EQ(lines.find(" new_peer_port=4000 new_local_port=6699 end=GhostKill") != std::string::npos, ghost_killed)
        << lines;
    if (!ghost_killed) {
      EXPECT_EQ(lines.find("new_peer_port="), std::string::npos) << lines;
    }
  }
}

TEST(OnlineSession, CleanupFailuresReplaceTheReason) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(215, "");
  ASSERT_TRUE(session.receive());
  session.registry().impl().state.poison();
  ::testing::internal::CaptureStderr();
  session.close_client();
  EXPECT_EQ(session.outcome(), close::RegistryCleanupFailed);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_SESSION_CLEANUP_FAILED user=alice ip=127.0.0.1 operation=logical-disconnect "
                       "error=session registry lock is poisoned"),
            std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_SESSION_CLOSED_ABNORMALLY user=alice ip=127.0.0.1 reason=registry-cleanup-failed"),
            std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_SESSION_END user=alice"), std::string::npos);
  // The persist step still ran after the failed first step.
  EXPECT_NE(lines.find("BRELLIX_SESSION_CLEANUP_FAILED user=alice ip=127.0.0.1 operation=persist "
                       "error=session registry lock is poisoned"),
            std::string::npos)
      << lines;
  // What the release left to the registry's retry worker ends with it.
  EXPECT_TRUE(registry::shut_down_session_cleanup(session.registry()).has_value());
}

TEST(OnlineSession, PipelinedInputWhileAReplyIsAwaitedIsKeptAndHandledInOrder) {
  SessionOptions options;
  options.values.max_payload = 64;  // a decoder of 68 bytes, a read buffer of 68
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  session.send(214, "");
  auto first = session.next_command();
  ASSERT_TRUE(first);
  // Far more than the decoder and the read buffer hold.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += testing::frame(10118, "x" + std::to_string(i)).view();
  session.send_bytes(burst);
  // Real time on purpose: the burst is to fill the session's buffers while
  // the reply is awaited, and nothing shows when it has stopped reading
  // (50 ms is loopback delivery many times over).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SessionHarness::reply(*first, {});
  for (int i = 0; i < 200; ++i) {
    auto command = session.next_command();
    ASSERT_TRUE(command) << i;
    ASSERT_EQ(command->kind, Kind::ClientMessage);
    EXPECT_EQ(command->message.message_type, 10118);
    ASSERT_EQ(command->message.payload, "x" + std::to_string(i));
    SessionHarness::reply(*command, {});
  }
}

TEST(OnlineSession, ChannelJoinDeliversMembershipNoticesEvenWhenItsOwnWriteFails) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  // Another member's terminal.
  auto [member_egress, member_receiver, member_close, member_watch] = registry::make_terminal_egress(1 << 16);
  session.send(400, "#music");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 400);
  session_command::MembershipReply reply;
  reply.frames = {testing::frame(405, "#music")};
  std::vector<registry::TerminalDelivery> batch;
  batch.push_back({registry::SessionKey{}, member_egress, member_close, {testing::frame(406, "#music alice")}});
  reply.batch = channels::PendingMembershipBatch(std::move(batch));
  session.close_client();
  command->answer(std::move(reply));
  auto outcome = session.outcome();
  ASSERT_TRUE(outcome);
  auto notice = member_receiver.try_receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<registry::FramesItem>(*notice).frames.front(), testing::frame(406, "#music alice"));
}

TEST(OnlineSession, ChannelCommandIsAskedThenDispatchedWithTheChannelText) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(402, "#Music >603 bob");
  auto query = session.next_command();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->kind, Kind::ChannelMembershipQuery);
  EXPECT_EQ(query->channel, "#Music");
  query->answer(session_command::ChannelTextAnswer{protocol::SharedBytes::copy_of("#music")});
  auto whois = session.next_command();
  ASSERT_TRUE(whois);
  EXPECT_EQ(whois->kind, Kind::ClientMessage);
  EXPECT_EQ(whois->message.message_type, 603);
  EXPECT_EQ(whois->message.payload, "bob");
  ASSERT_TRUE(whois->attached_text);
  EXPECT_EQ(*whois->attached_text, "#music");
  SessionHarness::reply(*whois, {});

  // Not a command: plain channel text.
  session.send(402, "#music >0 hello");
  auto text = session.next_command();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Kind::ClientMessage);
  EXPECT_EQ(text->message.message_type, 402);
  SessionHarness::reply(*text, {});
  // The raw form with a leading plus.
  session.send(402, "#music >RAW +10118 abc");
  auto raw = session.next_command();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->kind, Kind::ChannelMembershipQuery);
  raw->answer(session_command::ChannelTextAnswer{protocol::SharedBytes::copy_of("#music")});
  auto converted = session.next_command();
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->kind, Kind::ClientMessage);
  EXPECT_EQ(converted->message.message_type, 10118);
  EXPECT_EQ(converted->message.payload, "abc");
}

TEST(OnlineSession, MotdRequestOnlyAfterTheGuardInterval) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(621, "");
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
  session.clock().advance(std::chrono::seconds(31));
  session.send(621, "");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 621);
}

TEST(OnlineSession, CancelledSessionStillReleasesItsRegistration) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(214, "");
  auto command = session.next_command();  // kept: its reply stays unsent
  ASSERT_TRUE(command);
  EXPECT_TRUE(session.terminal_listed());
  ::testing::internal::CaptureStderr();
  // The connection task is dropped while it waits for the reply.
  session.drop_session();
  auto lines = ::testing::internal::GetCapturedStderr();
  // No session-end sequence ran, but releasing the registration cleaned the
  // terminal out of the registry.
  EXPECT_EQ(lines.find("BRELLIX_SESSION_END"), std::string::npos) << lines;
  EXPECT_TRUE(brellix::testing::wait_until([&] { return !session.terminal_listed(); }, testing::kHangLimit,
                                           testing::kLookInterval));
}

// A quiet session waits in its park; dropping the task set that runs it
// cancels that wait, so the session ends there and then, not only when the
// scheduler stops and destroys what is still parked.
TEST(OnlineSession, AParkedSessionDroppedByItsTaskSetEndsAtOnce) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  // Nothing to do, so the session parks: it takes a frame handed straight to
  // its writer, which leaves it parked.
  ASSERT_TRUE(session.hand_over_when_idle("parked"));
  EXPECT_EQ(payload_of(session.receive()), "parked");
  ::testing::internal::CaptureStderr();
  session.drop_session();
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("BRELLIX_SESSION_END"), std::string::npos) << lines;
  EXPECT_TRUE(brellix::testing::wait_until([&] { return !session.terminal_listed(); }, testing::kHangLimit,
                                           testing::kLookInterval))
      << "the parked wait missed its cancellation";
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

// Several threads push to one terminal (directly and by grouped delivery)
// while the client reads; one of them finally raises the close signal. The
// session ends with Backpressure and every push after its end is refused as
// closed; under ThreadSanitizer nothing races.
TEST(OnlineSession, ConcurrentPushersAndACloseSignalSetter) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  std::atomic<bool> stop_pushing{false};
  std::atomic<std::uint64_t> queued{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&, t] {
      while (!stop_pushing.load()) {
        auto frame = testing::frame(404, "from " + std::to_string(t));
        if (t == 0) {
          std::vector<registry::TerminalDelivery> batch;
          batch.push_back({session.key(), session.egress(), session.close_signal(), {frame}});
          if (registry::deliver_grouped_frames(std::move(batch)).failed == 0) ++queued;
        } else if (registry::push_outbound(session.egress(), registry::FramesItem{{frame}}) ==
                   registry::PushOutcome::Queued) {
          ++queued;
        }
      }
    });
  }
  std::thread reader([&] {
    while (session.receive()) {
    }
  });
  while (queued.load() < 200) std::this_thread::yield();
  registry::signal_close(session.close_signal());
  auto reason = session.outcome();
  stop_pushing = true;
  for (auto& pusher : pushers) pusher.join();
  reader.join();  // the server closed the socket: the reader sees its end
  // A grouped delivery may have raised the signal first when the queue was full.
  EXPECT_EQ(reason, close::Backpressure);
  EXPECT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{}), registry::PushOutcome::Closed);
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

// A transfer count answers with frames like any other command: an empty
// answer (the sender's terminal not found) writes nothing and the session
// goes on to its next command.
TEST(OnlineSession, AnEmptyTransferCountAnswerWritesNothing) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(218, "");
  auto first = session.next_command();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::ClientMessage);
  EXPECT_EQ(first->message.message_type, 218);
  first->answer(session_command::FrameList{});
  session.send(8113, "");
  auto second = session.next_command();
  ASSERT_TRUE(second);
  second->answer(session_command::FrameList{testing::frame(8113, "1 2")});
  EXPECT_EQ(payload_of(session.receive()), "1 2");
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

// A write is slow once it took the login timeout: with a timeout of zero
// (the login deadline handed over instead) every write is, and only the
// first is reported. The sent-bytes counter counts what went out.
TEST(OnlineSession, SlowWriteIsReportedOncePerSession) {
  SessionOptions options;
  options.values.first_frame_timeout = std::chrono::milliseconds(0);
  options.login_deadline_in = std::chrono::seconds(30);
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(215, "");
  ASSERT_TRUE(session.receive());
  session.send(215, "");
  ASSERT_TRUE(session.receive());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SLOW_WRITE user=alice ip=127.0.0.1 message_type=217 waited_ms=0\n");
  // Counted once the write completed, which the client may see first.
  auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (session.sent_bytes() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(session.sent_bytes(), 8u);
}

// The close signal is polled before the reply: a reply that comes with (or
// after) a close-signal change is never written, and frames still buffered
// are never handled.
// A close signal raised while a command runs ends the session once it has
// ended: the message that came meanwhile is not run.
TEST(OnlineSession, CloseSignalRaisedWhileACommandRunsEndsTheSessionBeforeTheNextMessage) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(214, "");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  session.send(10118, "");
  registry::signal_close(session.close_signal());
  SessionHarness::reply(*command, {testing::frame(404, "too late")});
  EXPECT_EQ(session.outcome(), close::Backpressure);
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

TEST(OnlineSession, ResetByThePeerIsPeerClosed) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(215, "");
  ASSERT_TRUE(session.receive());
  ::testing::internal::CaptureStderr();
  session.reset_client();
  EXPECT_EQ(session.outcome(), close::PeerClosed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("BRELLIX_SESSION_CLOSED_ABNORMALLY"), std::string::npos);
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

// A notice queued right before the close signal (as a ghost kill queues its
// "killed by" notice) is written before the connection closes, whether the
// session was idle or waiting for a reply when both arrived. Repeated, since
// the order in which the session sees the two is up to the scheduler.
TEST(OnlineSession, WhatIsQueuedBeforeTheCloseSignalIsWrittenFirst) {
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    testing::ShareFixture f;
    auto& session = *f.session;
    ASSERT_TRUE(session.log_in());
    // Odd runs: while a result stream is open, so that the items are held.
    std::optional<runtime::BoundedSender<protocol::SharedBytes>> stream;
    if (run % 2 == 1) {
      stream = session.open_search_stream();
      ASSERT_TRUE(stream);
    }
    ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "first")}}),
              registry::PushOutcome::Queued);
    ASSERT_EQ(registry::push_outbound(session.egress(),
                                      registry::FramesThenCloseItem{session.key(), session.open_flag(),
                                                                    {testing::frame(404, "killed by x: ghosting")}}),
              registry::PushOutcome::Queued);
    registry::signal_close(session.close_signal());
    EXPECT_EQ(payload_of(session.receive()), "first");
    EXPECT_EQ(payload_of(session.receive()), "killed by x: ghosting");
    (void)session.outcome();
  }
}

}  // namespace
}  // namespace brellix::session
