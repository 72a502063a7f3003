// A logged-in session over a loopback socket: forwarding and replies, the
// reader's frame handling and the direct answers. Its outbound side and its
// end are in online_session_outbound_test.cpp.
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

TEST(OnlineSession, ForwardsACommandAndWritesItsReplyFrames) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(205, "bob hello there");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 205);
  EXPECT_EQ(command->session, session.key());
  ASSERT_TRUE(command->parsed);
  const auto& parsed = std::get<protocol::PrivateMessage>(*command->parsed);
  EXPECT_EQ(parsed.text, "hello there");
  SessionHarness::reply(*command, {testing::frame(404, "one"), testing::frame(404, "two")});
  EXPECT_EQ(payload_of(session.receive()), "one");
  EXPECT_EQ(payload_of(session.receive()), "two");
}

// The commands run in the session's reader, one at a time: the reader reads
// the next frame only once the command before it has run, so each command
// reaches the executor alone and in frame order, and its reply is written
// before the next one starts. (A command run apart would let the next ones
// through at once.) The 100 ms looks are real time: the absence of a second
// command can only be seen by waiting.
TEST(OnlineSession, CommandsRunInTheReaderInFrameOrder) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(205, "bob one");
  session.send(214, "");
  session.send(205, "bob two");
  for (std::uint16_t type : {205, 214, 205}) {
    auto command = session.next_command();
    ASSERT_TRUE(command.has_value()) << type;
    EXPECT_EQ(command->kind, Kind::ClientMessage);
    EXPECT_EQ(command->message.message_type, type);
    EXPECT_FALSE(session.next_command(std::chrono::milliseconds(100))) << type;
    SessionHarness::reply(*command, {testing::frame(404, "answered")});
    EXPECT_EQ(payload_of(session.receive()), "answered") << type;
  }
}

// Reads are smaller than the largest frame: a frame several reads long, and
// the one written right behind it in the same burst, both arrive whole.
TEST(OnlineSession, AFrameLongerThanOneReadArrivesWhole) {
  SessionOptions options;
  options.values.max_payload = 65535;
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  std::string text(60'000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + (i / 997) % 26);
  session.send_bytes(testing::frame(205, "bob " + text).to_string() + testing::frame(205, "bob after").to_string());
  auto first = session.next_command();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->parsed);
  EXPECT_EQ(std::get<protocol::PrivateMessage>(*first->parsed).text.to_string(), text);
  SessionHarness::reply(*first, {});
  auto second = session.next_command();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->parsed);
  EXPECT_EQ(std::get<protocol::PrivateMessage>(*second->parsed).text, "after");
}

// Frames whose ends fall just before, on and just after the boundary of a
// quiet read, sent as one burst after a quiet spell and again after another:
// each is echoed whole and in order.
TEST(OnlineSession, BurstsAfterQuietSpellsAreReadWholeAndInOrder) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  std::vector<std::string> payloads;
  for (std::size_t size : {0, 1, 251, 252, 253, 508, 2048, 3, 1000, 2047}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i + payloads.size()) % 26);
    payloads.push_back(std::move(payload));
  }
  for (int round = 0; round < 2; ++round) {
    // The quiet spell is the case: the session parked with nothing to read.
    ASSERT_TRUE(session.hand_over_when_idle("quiet"));
    EXPECT_EQ(payload_of(session.receive()), "quiet");
    std::string burst;
    for (const auto& payload : payloads) burst += testing::frame(4, payload).view();
    session.send_bytes(burst);
    for (const auto& payload : payloads) {
      auto echo = session.receive();
      ASSERT_TRUE(echo) << round << " " << payload.size();
      EXPECT_EQ(echo->message_type, 4);
      EXPECT_EQ(echo->payload.view(), payload) << round << " " << payload.size();
    }
  }
}

// A frame whose first bytes arrive before a quiet spell: the session parks
// with them buffered and keeps them, whatever it gives back while parked, so
// the frame is whole once its rest arrives; the next frame after another
// quiet spell too. Splits fall inside the header, on its end and inside the
// payload.
TEST(OnlineSession, AFrameSplitAcrossAQuietSpellArrivesWhole) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  const std::string payload = "split across a quiet spell";
  const std::string bytes(testing::frame(4, payload).view());
  for (std::size_t split : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, bytes.size() - 1}) {
    SCOPED_TRACE(split);
    session.send_bytes(bytes.substr(0, split));
    // Real time on purpose: the quiet spell is the case, the session parked
    // with part of a frame buffered, and nothing shows from outside that it
    // has read the part and parked again (20 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.send_bytes(bytes.substr(split));
    auto echo = session.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->message_type, 4);
    EXPECT_EQ(echo->payload.view(), payload);
    // Then a quiet spell with nothing buffered.
    ASSERT_TRUE(session.hand_over_when_idle("quiet"));
    EXPECT_EQ(payload_of(session.receive()), "quiet");
    session.send(4, "whole");
    auto whole = session.receive();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->payload.view(), "whole");
  }
}

// A quiet session parks and wakes again, round after round: a notice queued
// for it reaches the client, a frame from the client after a quiet spell is
// forwarded and its reply written. A stop change to false before a round
// wakes it without ending it. The close signal, or the stop turning true,
// still ends the parked session.
TEST(OnlineSession, AParkedSessionWakesForNoticesInputAndItsEndRoundAfterRound) {
  struct Case {
    const char* name;
    bool stop_false_first;
    bool end_by_stop;
    SessionCloseReason end;
  };
  const Case cases[] = {
      {"close signal", false, false, close::Backpressure},
      {"stop change to false, then stop", true, true, close::Shutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    for (int round = 0; round < 10; ++round) {
      const std::string n = std::to_string(round);
      // Parked first: it takes a frame handed straight to its writer only
      // while it waits idle, and taking one leaves it parked.
      ASSERT_TRUE(session.hand_over_when_idle("parked " + n)) << round;
      EXPECT_EQ(payload_of(session.receive()), "parked " + n);
      if (c.stop_false_first) {
        session.stop().send(false);
        // Real time on purpose: the change wakes the parked session, and
        // nothing shows from outside that it has looked at it and parked
        // again (a parked session stays idle through its wake), so the
        // notice after it is given 2 ms, many scheduler turns, to find the
        // session parked once more.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Queued, so that it wakes the parked session.
      ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "notice " + n)}}),
                registry::PushOutcome::Queued);
      EXPECT_EQ(payload_of(session.receive()), "notice " + n);
      // Parked again after the notice, for the frame from the client.
      ASSERT_TRUE(session.hand_over_when_idle("parked again " + n)) << round;
      EXPECT_EQ(payload_of(session.receive()), "parked again " + n);
      session.send(205, "bob message " + n);
      auto command = session.next_command();
      ASSERT_TRUE(command) << round;
      ASSERT_TRUE(command->parsed) << round;
      EXPECT_EQ(std::get<protocol::PrivateMessage>(*command->parsed).text.to_string(), "message " + n);
      SessionHarness::reply(*command, {testing::frame(404, "reply " + n)});
      EXPECT_EQ(payload_of(session.receive()), "reply " + n);
    }
    // The end finds the session parked.
    ASSERT_TRUE(session.hand_over_when_idle("last"));
    EXPECT_EQ(payload_of(session.receive()), "last");
    if (c.end_by_stop) {
      session.stop().send(true);
    } else {
      registry::signal_close(session.close_signal());
    }
    EXPECT_EQ(session.outcome(), c.end);
  }
}

// A payload its type's parser refuses goes on as a refused payload of the
// same type, without its payload; the type's refusal answers it.
TEST(OnlineSession, MalformedMessagesBecomeRefusedPayloads) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    Kind kind;
    bool parsed;
  };
  const Case cases[] = {
      {700, "11", Kind::RefusedPayload, false},
      {700, "7", Kind::ClientMessage, true},
      {703, "70000", Kind::RefusedPayload, false},
      {703, "6699", Kind::ClientMessage, true},
      {619, "", Kind::RefusedPayload, false},
      {603, "", Kind::RefusedPayload, false},
      {603, "bob", Kind::ClientMessage, true},
      {600, "", Kind::RefusedPayload, false},
      {600, "bob", Kind::ClientMessage, false},
      {10119, "bob", Kind::ClientMessage, false},
      {823, "#chan", Kind::ClientMessage, false},
      {8120, "", Kind::ClientMessage, true},
  };
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  for (const auto& c : cases) {
    session.send(c.type, c.payload);
    auto command = session.next_command();
    ASSERT_TRUE(command) << c.type;
    EXPECT_EQ(command->kind, c.kind) << c.type;
    EXPECT_EQ(command->message.message_type, c.type);
    EXPECT_EQ(command->parsed.has_value(), c.parsed) << c.type;
    if (c.kind == Kind::RefusedPayload) {
      EXPECT_TRUE(command->message.payload.empty()) << c.type;
      EXPECT_FALSE(command->attached_text) << c.type;
    }
    SessionHarness::reply(*command, {});
  }
}

TEST(OnlineSession, DirectAnswersDropsAndUnknownTypes) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(642, "x");
  session.send(19999, "x");
  session.send(9999, "a");
  session.send(9999, "b");
  session.send(9250, "c");
  session.send(10123, "");
  auto answer = session.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, 10124);
  EXPECT_EQ(answer->payload, "0 0 0 0 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=9999\n"
            "BRELLIX_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=9250\n");
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
}

// The types already reported are kept with the session's rarely used parts
// for the whole session: a quiet park, which gives back the blocks that only
// a busy stretch needs, must not make the session report a type again.
TEST(OnlineSession, AnUnknownTypeIsReportedOnceAcrossAQuietPark) {
  SessionOptions options;
  options.as_set_task = true;
  SessionHarness session(std::move(options));
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(9999, "a");
  session.send(10123, "");
  auto first = session.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_type, 10124);
  // Handed over only once the session waits idle, with nothing queued.
  ASSERT_TRUE(session.hand_over_when_idle("quiet"));
  auto handed = session.receive();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->message_type, 404);
  session.send(9999, "b");
  session.send(10123, "");
  auto second = session.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message_type, 10124);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=9999\n");
}

TEST(OnlineSession, ServerPongIsConsumedAndMarked) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  EXPECT_FALSE(session.registry().ping_answered(session.key()));
  session.send(752, "SERVER 12345");
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
  EXPECT_TRUE(session.registry().ping_answered(session.key()));
}

// The probe answer is told by the first field under the quoting rules: a
// quoted "server" is the answer, a user field that only starts with
// "server" before a TAB is another user's name and goes on as a user ping.
TEST(OnlineSession, ServerPongIsTheFirstQuotedField) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(752, "\"Server\" 12345");
  session.send(752, "server\t12345");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 752);
  EXPECT_EQ(command->message.payload.view(), "server\t12345");
  SessionHarness::reply(*command, {});
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
}

TEST(OnlineSession, DroppedReplyEndsWithIo) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(214, "");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  command.reset();
  EXPECT_EQ(session.outcome(), close::Io);
}

// Whatever escapes a command run in place is logged with the command's kind
// and type, and goes no further: the session ends as for a reply dropped
// unsent.
TEST(OnlineSession, ACommandThatThrowsInPlaceIsLoggedAndEndsWithIo) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.executor().throw_at_once();
  ::testing::internal::CaptureStderr();
  session.send(214, "");
  EXPECT_EQ(session.outcome(), close::Io);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=214 error=handler failed"),
            std::string::npos);
}

// A command the executor runs as a plain call keeps the order of one run in
// its own task: its answer is written before the next frame is read, one
// that must wait holds the frames behind it until it ends, and a declined
// command goes to the executor's task as before.
TEST(OnlineSession, PlainCallCommandsAnswerInFrameOrder) {
  using Executor = testing::RecordingExecutor;
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.executor().run_directly(205, Executor::AtOnce{session_command::FrameList{testing::frame(404, "first")}});
  session.executor().run_directly(205, Executor::Later{});
  session.executor().run_directly(205, Executor::AtOnce{session_command::FrameList{}});
  session.executor().run_directly(205, Executor::AtOnce{session_command::FrameList{testing::frame(404, "third")}});
  for (std::string_view text : {"bob one", "bob two", "bob three", "bob four", "bob five"}) session.send(205, text);
  EXPECT_EQ(payload_of(session.receive()), "first");
  ASSERT_TRUE(brellix::testing::wait_until([&] { return session.executor().direct_runs() == 2; },
                                           std::chrono::seconds(5), testing::kLookInterval));
  // The 100 ms look is real time: a frame read past the waiting rest can only
  // be seen by waiting for it.
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(100)));
  EXPECT_EQ(session.executor().direct_runs(), 2u);
  ASSERT_TRUE(session.executor().end_rest({testing::frame(404, "second")}));
  EXPECT_EQ(payload_of(session.receive()), "second");
  EXPECT_EQ(payload_of(session.receive()), "third");
  // Declined: the fifth goes to the executor's task and is answered there.
  auto fifth = session.next_command();
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(fifth->parsed);
  EXPECT_EQ(std::get<protocol::PrivateMessage>(*fifth->parsed).text, "five");
  SessionHarness::reply(*fifth, {testing::frame(404, "fifth")});
  EXPECT_EQ(payload_of(session.receive()), "fifth");
  EXPECT_EQ(session.executor().direct_runs(), 4u);
}

// What is queued for the session while a plain call waits is written after
// its answer, all of it and in its order: a draining kind drains the queue.
TEST(OnlineSession, ItemsQueuedDuringAPlainCallFollowItsAnswer) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.executor().run_directly(205, testing::RecordingExecutor::Later{});
  session.send(205, "bob hello");
  ASSERT_TRUE(brellix::testing::wait_until([&] { return session.executor().direct_runs() == 1; },
                                           std::chrono::seconds(5), testing::kLookInterval));
  for (std::string_view text : {"queued 1", "queued 2", "queued 3"}) {
    ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, text)}}),
              registry::PushOutcome::Queued);
  }
  ASSERT_TRUE(session.executor().end_rest({testing::frame(404, "answer")}));
  for (std::string_view text : {"answer", "queued 1", "queued 2", "queued 3"}) {
    EXPECT_EQ(payload_of(session.receive()), text);
  }
}

// A plain call that ends without an answer, at once or after a wait, or
// that throws, ends the session as a command run in its own task does.
TEST(OnlineSession, PlainCallsWithoutAnAnswerEndWithIo) {
  using Executor = testing::RecordingExecutor;
  const Executor::DirectWay ways[] = {Executor::AtOnce{std::nullopt}, Executor::Later{}, Executor::Throws{}};
  for (const auto& way : ways) {
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    session.executor().run_directly(205, way);
    ::testing::internal::CaptureStderr();
    session.send(205, "bob hello");
    if (std::holds_alternative<Executor::Later>(way)) {
      ASSERT_TRUE(brellix::testing::wait_until([&] { return session.executor().direct_runs() == 1; },
                                               std::chrono::seconds(5), testing::kLookInterval));
      session.executor().drop_rests();
    }
    EXPECT_EQ(session.outcome(), close::Io) << way.index();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (std::holds_alternative<Executor::Throws>(way)) {
      EXPECT_NE(lines.find("BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=205 error=plain call failed"),
                std::string::npos)
          << lines;
    }
  }
}

TEST(OnlineSession, ClosedEventQueueEndsWithEventQueueClosed) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.close_events();
  session.send(214, "");
  EXPECT_EQ(session.outcome(), close::EventQueueClosed);
}

TEST(OnlineSession, SecondLoginWritesTheReplyThenEnds) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  session.send(2, testing::login_payload());
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::RepeatedLogin);
  EXPECT_EQ(command->peer.ip_text(), "127.0.0.1");
  SessionHarness::reply(*command, {testing::frame(404, "already logged in")});
  EXPECT_EQ(payload_of(session.receive()), "already logged in");
  EXPECT_EQ(session.outcome(), SessionCloseReason::rejected(LoginFrameError::second_login()));
}

TEST(OnlineSession, LinkTypesAndLoginSixEndTheSession) {
  for (std::uint16_t type : {6, 8003}) {
    SessionHarness session;
    ASSERT_TRUE(session.log_in());
    session.send(type, "x");
    EXPECT_EQ(session.outcome(), SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type)));
  }
}

TEST(OnlineSession, OnlinePasswordCheckNeverEndsTheSession) {
  using Form = session_command::PasswordCheckReply::Form;
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(11, "alice pw");
  auto check = session.next_command();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->logged_in, 1);
  check->answer(session_command::PasswordCheckReply{Form::CheckRefusal, testing::frame(13, "no")});
  session.send(11, "alice pw");
  auto notice = session.next_command();
  ASSERT_TRUE(notice);
  notice->answer(session_command::PasswordCheckReply{Form::Notice, testing::frame(404, "notice")});
  EXPECT_EQ(payload_of(session.receive()), "notice");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_PASSWORD_CHECK_DEGRADED user=alice ip=127.0.0.1 online-response-invariant"),
            std::string::npos);
}

}  // namespace
}  // namespace brellix::session
