// The client extension inside a session: a 9200 answered by the session,
// 9205 fingerprints, received 9230 containers, and the refused-login linger.
#include <gtest/gtest.h>

#include "protocol/qeb/hash.h"
#include "session_harness.h"
#include "support/compression.h"

namespace brellix::session {
namespace {

using testing::Kind;
using testing::SessionHarness;
using testing::SessionOptions;

std::string container_of(const std::string& frames) {
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size());
  auto packed = support::deflate_bytes(input, 6);
  return std::string(packed->begin(), packed->end());
}

NegotiatedCapabilities caps(std::initializer_list<std::uint16_t> accepted) {
  std::string offer = "1";
  for (auto number : accepted) offer += " " + std::to_string(number);
  return negotiate_capabilities(offer, false, true)->capabilities;
}

TEST(ExtensionSession, NegotiationIsAnsweredOnlyAsTheFirstFrame) {
  SessionOptions options;
  options.negotiation_pending = true;
  SessionHarness session(options);
  session.send(9200, "1 9203 9205 9204 9230");
  auto answer = session.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, 9201);
  EXPECT_EQ(answer->payload, "1 9203 9205 9204 9230");  // the session permits 9205
  // A second offer is no longer answered: an unknown type, then dropped.
  ::testing::internal::CaptureStderr();
  session.send(9200, "1 9203");
  session.send(215, "");
  EXPECT_EQ(session.receive()->message_type, 217);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_UNKNOWN_FRAME_DROPPED user=- ip=127.0.0.1 message_type=9200\n");
}

TEST(ExtensionSession, GrantedCapabilitiesReachTheLoginRequest) {
  // Negotiated before the session started, or answered by the session;
  // with and without 9320, which the session itself never acts on.
  for (bool in_session : {false, true}) {
    for (bool with_9320 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (in_session ? "in session" : "handed over") << " 9320=" << with_9320);
      const std::vector<std::uint16_t> granted =
          with_9320 ? std::vector<std::uint16_t>{9203, 9274, 9320} : std::vector<std::uint16_t>{9203, 9274};
      SessionOptions options;
      if (in_session) {
        options.negotiation_pending = true;
      } else {
        options.capabilities = with_9320 ? caps({9203, 9274, 9320}) : caps({9203, 9274});
      }
      SessionHarness session(options);
      if (in_session) {
        session.send(9200, with_9320 ? "1 9203 9274 9320" : "1 9203 9274");
        auto answer = session.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message_type, 9201);
      }
      session.send(2, testing::login_payload());
      auto command = session.next_command();
      ASSERT_TRUE(command);
      ASSERT_TRUE(command->login);
      EXPECT_EQ(command->login->negotiated_capabilities, granted);
      EXPECT_TRUE(command->login->hash_proof);
      EXPECT_EQ(command->login->capability_9320, with_9320);
      EXPECT_FALSE(command->login->compression);
    }
  }
}

TEST(ExtensionSession, MalformedFirstOfferIsAMalformedLogin) {
  SessionOptions options;
  options.negotiation_pending = true;
  SessionHarness session(options);
  session.send(9200, "1 nine");
  EXPECT_EQ(session.outcome(), SessionCloseReason::rejected(LoginFrameError::malformed_login()));
}

TEST(ExtensionSession, FingerprintMalformedIsLoggedAndEmptiesTheCell) {
  SessionOptions options;
  options.capabilities = caps({9204, 9205});
  SessionHarness session(options);
  ::testing::internal::CaptureStderr();
  session.send(9205, "declare nothex");
  session.send(215, "");
  EXPECT_EQ(session.receive()->message_type, 217);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_QEB_FINGERPRINT_MALFORMED user=- ip=127.0.0.1 payload_len=14\n");
}

TEST(ExtensionSession, ContainersAreUnpackedAndTheirMessagesHandledInOrder) {
  SessionOptions options;
  options.capabilities = caps({9230});
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  std::string inner = testing::frame(4, "one").to_string() + testing::frame(10118, "").to_string() +
                      testing::frame(4, "two").to_string();
  session.send(9230, container_of(inner));
  EXPECT_EQ(session.receive()->payload, "one");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 10118);
  SessionHarness::reply(*command, {});
  EXPECT_EQ(session.receive()->payload, "two");
}

TEST(ExtensionSession, BadContainersEndTheSessionWithTheirReason) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  const Case cases[] = {
      {"garbage", "corrupt"},
      {container_of(testing::frame(9230, "x").to_string()), "nested"},
      {container_of(testing::frame(4, "abc").to_string().substr(0, 5)), "partial"},
      {container_of(testing::frame(4, std::string(9000, 'a')).to_string()), "too-large"},
  };
  for (const auto& c : cases) {
    SessionOptions options;
    options.capabilities = caps({9230});
    SessionHarness session(options);
    ASSERT_TRUE(session.log_in());
    ::testing::internal::CaptureStderr();
    session.send(9230, c.payload);
    EXPECT_EQ(session.outcome(), close::Framing);
    auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("BRELLIX_QEB_CHUNK_REJECTED user=alice ip=127.0.0.1 reason=" + c.reason +
                         " payload_len=" + std::to_string(c.payload.size())),
              std::string::npos)
        << lines;
  }
}

TEST(ExtensionSession, ContainerWithoutTheCapabilityIsAnUnknownType) {
  SessionHarness session;
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(9230, container_of(testing::frame(4, "x").to_string()));
  session.send(215, "");
  EXPECT_EQ(session.receive()->message_type, 217);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=9230\n");
}

TEST(ExtensionSession, AttachWithoutShareStorageIsRejectedAndMalformedWithCodeOne) {
  SessionOptions options;
  options.capabilities = caps({9203, 9274});
  SessionHarness session(options);
  ASSERT_TRUE(session.log_in());
  std::string root(64, 'a');
  session.send(9274, "attach \"song.mp3\" 100 " + root);
  auto reject = session.receive();
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->message_type, 9275);
  EXPECT_EQ(reject->payload, "reject 2 \"song.mp3\"");
  session.send(9274, "attach \"song.mp3\" 0 " + root);
  EXPECT_EQ(session.receive()->payload, "reject 1");
  // A root search is a share message: without share storage its end line
  // comes back at once.
  session.send(9274, "find " + root);
  auto end = session.receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message_type, 9275);
  EXPECT_EQ(end->payload, "end " + root + " 0");
}

TEST(ExtensionSession, RefusedLoginLingersUntilTheStopSignal) {
  SessionHarness session;
  session.send(205, "not a login");
  EXPECT_EQ(session.outcome(), SessionCloseReason::rejected(LoginFrameError::wrong_message_type(205)));
  // Lingering: the socket stays open, unread.
  EXPECT_FALSE(session.closed_by_server());
  session.stop().send(true);
  EXPECT_TRUE(session.closed_by_server());
}

TEST(ExtensionSession, RefusedLoginLingersFiveSeconds) {
  SessionHarness session;
  session.send(205, "not a login");
  ASSERT_TRUE(session.outcome());
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(session.closed_by_server());
  session.clock().advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(session.closed_by_server());
}

TEST(ExtensionSession, FramingErrorClosesAtOnce) {
  SessionOptions options;
  options.values.max_payload = 64;
  SessionHarness session(options);
  session.send(2, std::string(100, 'x'));  // a header announcing more than the maximum
  EXPECT_EQ(session.outcome(), close::Framing);
  EXPECT_TRUE(session.closed_by_server());
}

}  // namespace
}  // namespace brellix::session
