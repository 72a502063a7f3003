// Hash attaches and the piece challenge over a loopback session, with a
// real share store behind the session and the manual clock.
#include <gtest/gtest.h>

#include "protocol/qeb/hash.h"
#include "session_harness.h"
#include "share_store_fixture.h"
#include "support/crypto.h"
#include "testkit/operation_logs.h"
#include "testkit/temp_dir.h"

namespace brellix::session {
namespace {

using testing::payload_of;
using testing::SessionHarness;
using testing::SessionOptions;

HashRoot filled(std::uint8_t fill) {
  HashRoot root{};
  root.fill(fill);
  return root;
}

struct HashFixture {
  // Before the session: the session ends, and releases its shares, first.
  testing::ShareStoreFixture store;
  std::optional<SessionHarness> session;

  // `adjust` changes the session's values before the session starts; the
  // operation log is handed over with the connection, as the listener does.
  explicit HashFixture(void (*adjust)(SessionValues&) = nullptr, observability::OperationRecorder log = nullptr) {
    SessionOptions options;
    if (adjust) adjust(options.values);
    options.operation_log = std::move(log);
    options.share_runtime = store.side();
    options.capabilities = negotiate_capabilities("1 9203 9274", false, false)->capabilities;
    session.emplace(options);
    session->set_share_session(store.session());
    EXPECT_TRUE(session->log_in());
  }

  // Shares one file and attaches a root to it, the only share with a root,
  // so the challenges pick it; waits until the attach is settled and
  // answers the root's hex.
  std::string attach_picked(std::uint8_t fill, std::uint64_t size, const std::string& name = "a.mp3") {
    store.spool({{name, static_cast<std::int64_t>(size)}});
    std::string root = protocol::qeb::format_hash_hex(filled(fill));
    session->send(9274, "attach \"" + name + "\" " + std::to_string(size) + " " + root);
    session->send(215, "");
    auto pong = session->receive();
    EXPECT_TRUE(pong && pong->message_type == 217);
    // Real time on purpose: the attach goes on in the share store's writer
    // after the pong; 10 s is many writer rounds.
    EXPECT_TRUE(brellix::testing::wait_until([&] { return store.picked_root() == filled(fill); },
                                             testing::kHangLimit, testing::kLookInterval));
    return root;
  }
};

std::string root_hex(char digit) { return std::string(64, digit); }

HashRoot root_of(std::string_view data) {
  auto digest = support::sha256(support::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  HashRoot root{};
  std::copy(digest.begin(), digest.end(), root.begin());
  return root;
}

// The files are only spooled when the attach comes: the attach commits the
// spool first, then the store answers by what it holds.
TEST(HashAttach, AnswersEachEntryByTheShareStoresCode) {
  HashFixture f;
  f.store.spool({{"a.mp3", 10}, {"c.mp3", 20}});
  auto& session = *f.session;
  session.send(9274, "attach \"a.mp3\" 10 " + root_hex('a') + " \"b.mp3\" 10 " + root_hex('b') + " \"c.mp3\" 10 " +
                         root_hex('c'));
  EXPECT_EQ(payload_of(session.receive()), "reject 2 \"b.mp3\"");
  EXPECT_EQ(payload_of(session.receive()), "reject 3 \"c.mp3\"");
  EXPECT_EQ(f.store.flushes_completed(), 1u);
  EXPECT_EQ(f.store.picked_root(), filled(0xaa));  // a.mp3's root, from root_hex('a')
}

// A long list goes to the writer in many slices after its admission; the
// attach that follows must still find its last file, not overtake it.
TEST(HashAttach, TheLastFileOfALongListJustSharedIsFound) {
  HashFixture f;
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (int i = 0; i < 500; ++i) files.emplace_back("f" + std::to_string(i) + ".mp3", 10);
  f.store.spool(files);
  auto& session = *f.session;
  session.send(9274, "attach \"f499.mp3\" 10 " + root_hex('a') + " \"none.mp3\" 10 " + root_hex('b'));
  EXPECT_EQ(payload_of(session.receive()), "reject 2 \"none.mp3\"");
  EXPECT_EQ(f.store.picked_root(), filled(0xaa));
}

TEST(HashAttach, MalformedRequestsKeepTheirPlaceAndAllAcceptedSendsNothing) {
  HashFixture f;
  f.store.spool({{"y.mp3", 10}});
  auto& session = *f.session;
  session.send(9274, "attach \"x.mp3\" 10 " + root_hex('a'));
  session.send(9274, "attach \"x.mp3\" 10");  // four fields short of a triple: malformed
  EXPECT_EQ(payload_of(session.receive()), "reject 2 \"x.mp3\"");
  EXPECT_EQ(payload_of(session.receive()), "reject 1");
  session.send(9274, "attach \"y.mp3\" 10 " + root_hex('b'));
  session.send(215, "");
  EXPECT_EQ(session.receive()->message_type, 217);
}

TEST(HashAttach, AShareChangeCancelsAWaitingAttach) {
  HashFixture f;
  f.store.spool({{"song.mp3", 10}});
  auto hold = f.store.hold_flushes();
  auto& session = *f.session;
  session.send(9274, "attach \"song.mp3\" 10 " + root_hex('a'));
  session.send(102, "\"song.mp3\"");
  auto removal = session.next_command();
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->kind, testing::Kind::ClientMessage);
  EXPECT_EQ(removal->message.message_type, 102);
  auto [results, stream] = runtime::make_bounded_queue<protocol::SharedBytes>(1);
  session_command::ShareReply reply;
  reply.stream.emplace(std::move(stream));
  removal->answer(std::move(reply));
  {
    auto ended = std::move(results);
  }
  hold->open();
  EXPECT_EQ(payload_of(session.receive()), "reject 2 \"song.mp3\"");
  // The cancelled attach never reached the store.
  EXPECT_EQ(f.store.picked_root(), std::nullopt);
}

TEST(HashProof, ChallengeAfterAnAcceptedAttachAndAVerifiedProof) {
  HashFixture f;
  const std::string data = "hello";
  f.store.spool({{"a.mp3", static_cast<std::int64_t>(data.size())}});
  auto& session = *f.session;
  session.send(9274, "attach \"a.mp3\" 5 " + protocol::qeb::format_hash_hex(root_of(data)));
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(60));
  auto challenge = session.receive();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->message_type, 9276);
  std::string root = protocol::qeb::format_hash_hex(root_of(data));
  EXPECT_EQ(challenge->payload, root + " 0");
  ::testing::internal::CaptureStderr();
  session.send(9277, "proof " + root + " 0 0 5 " + data);
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_QEB_HASH_PROOF user=alice ip=127.0.0.1 result=ok root=" + root.substr(0, 16) +
                       " piece=0 elapsed_ms=0"),
            std::string::npos)
      << lines;
  EXPECT_EQ(f.store.picked_root(), root_of(data)) << "a verified root stays";
}

TEST(HashProof, AbsentAndTimeoutRemoveTheRootAndBlockItsReattach) {
  brellix::testing::TempDir temp;
  auto log = brellix::testing::start_operation_log_in(temp.path());
  ASSERT_TRUE(log);
  HashFixture f(nullptr, log);
  auto& session = *f.session;
  const std::string root = f.attach_picked(0xab, 16385);  // two pieces
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(60));
  auto challenge = session.receive();
  ASSERT_TRUE(challenge);
  auto piece = challenge->payload.view().substr(65);
  ASSERT_TRUE(piece == "0" || piece == "1");

  // A reply for another piece is ignored; the absent form for this one is not.
  std::string other_piece = piece == "0" ? "1" : "0";
  session.send(9277, "absent " + root + " " + other_piece);
  session.send(9277, "absent " + root + " " + std::string(piece));
  EXPECT_EQ(payload_of(session.receive()), "removed 2 " + root);
  EXPECT_EQ(f.store.picked_root(), std::nullopt) << "the store cleared the failed root";
  // The removal is recorded in the server's operation log, with the user.
  auto recorded = log->query_snapshot(std::nullopt, observability::kAllOperationCategories, 100);
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->events.size(), 1u);
  EXPECT_NE(recorded->events[0].find("\"transfer.hash_proof_failed\""), std::string::npos) << recorded->events[0];
  EXPECT_NE(recorded->events[0].find("\"username\":\"alice\""), std::string::npos) << recorded->events[0];
  EXPECT_NE(recorded->events[0].find("\"root\":\"" + root.substr(0, 16) + "\""), std::string::npos)
      << recorded->events[0];

  // The failed root is refused at once from now on.
  session.send(9274, "attach \"a.mp3\" 16385 " + root);
  EXPECT_EQ(payload_of(session.receive()), "reject 4 \"a.mp3\"");
  // Another share with a root keeps the challenges going.
  const std::string next = f.attach_picked(0xbc, 5, "b.mp3");

  // The next challenge one interval after the last was sent; no answer.
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(60));
  ASSERT_EQ(session.receive()->message_type, 9276);
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(10));
  EXPECT_EQ(payload_of(session.receive()), "removed 3 " + next);
}

// The proof's state is made by the session's first attach: the interval and
// the reply timeout still come from the session's values (here not the
// defaults). A step short of each, the client's ping is answered first.
TEST(HashProof, TheIntervalAndTheReplyTimeoutOfTheSessionsValuesApply) {
  HashFixture f([](SessionValues& values) {
    values.hash_proof_interval = std::chrono::seconds(25);
    values.hash_proof_reply_timeout = std::chrono::seconds(4);
  });
  auto& session = *f.session;
  const std::string root = f.attach_picked(0xcd, 5);
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(24));
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  session.clock().advance(std::chrono::seconds(1));
  auto challenge = session.receive();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->message_type, 9276);

  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  session.clock().advance(std::chrono::seconds(3));
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  EXPECT_EQ(f.store.picked_root(), filled(0xcd)) << "removed before the reply timeout";
  session.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(payload_of(session.receive()), "removed 3 " + root);
  EXPECT_EQ(f.store.picked_root(), std::nullopt) << "the store cleared the timed-out root";
}

TEST(HashProof, NoShareWithARootStopsTheChallenges) {
  HashFixture f;
  auto& session = *f.session;
  f.attach_picked(0xaa, 5);
  ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
  // The share goes before the challenge is due: nothing carries a root.
  f.store.unshare("a.mp3");
  ASSERT_EQ(f.store.picked_root(), std::nullopt);
  session.clock().advance(std::chrono::seconds(60));
  session.send(215, "");
  ASSERT_EQ(session.receive()->message_type, 217);
  EXPECT_EQ(session.clock().pending_timers(), 0u);
}

TEST(ProofHelpers, PieceCountsAndOutcomeTexts) {
  EXPECT_EQ(piece_count(0), 1u);
  EXPECT_EQ(piece_count(16384), 1u);
  EXPECT_EQ(piece_count(16385), 2u);
  EXPECT_EQ(outcome_text(ProofOutcome::Absent), "absent");
  EXPECT_EQ(outcome_text(ProofOutcome::Timeout), "timeout");
}

}  // namespace
}  // namespace brellix::session

namespace brellix::session {
namespace {

TEST(HashAttach, QueuedAttachesPastTheByteLimitHoldTheSession) {
  testing::ShareStoreFixture store;
  SessionOptions options;
  options.share_runtime = store.side();
  options.capabilities = negotiate_capabilities("1 9203 9274", false, false)->capabilities;
  options.values.outbound_byte_limit = 64;
  SessionHarness session(options);
  session.set_share_session(store.session());
  ASSERT_TRUE(session.log_in());
  std::string name(40, 'n');
  store.spool({{name, 5}});
  auto hold = store.hold_flushes();
  session.send(9274, "attach \"" + name + "\" 5 " + std::string(64, 'a'));  // in progress, gated
  session.send(9274, "attach \"" + name + "\" 5 " + std::string(64, 'b'));  // 80 bytes: past the limit
  session.send(214, "");
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(200)));
  hold->open();
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, testing::Kind::ClientMessage);
  EXPECT_EQ(command->message.message_type, 214);
  // The first batch settled before the session went on (its root is in the
  // store); the second is in progress behind it, within the limit again.
  EXPECT_TRUE(store.picked_root().has_value());
}

}  // namespace
}  // namespace brellix::session
