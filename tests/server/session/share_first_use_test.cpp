// A session whose login left its share session due opens it at its first
// share: an idle session registers nothing with the share store, the first
// share-list change, search or share done opens it once, its end releases
// it, and a first share that the store cannot take is answered as sharing
// unavailable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/sharing/share_opening.h"
#include "features/sharing/share_step.h"
#include "session_harness.h"
#include "share_store_fixture.h"

namespace brellix::session {
namespace {

using testing::Kind;
using testing::SessionHarness;
using testing::SessionOptions;

struct FirstShareFixture {
  // Before the session: the session ends, and releases its shares, first.
  testing::RunningShareStore store;
  std::optional<SessionHarness> session;

  explicit FirstShareFixture(bool share_done = false) {
    SessionOptions options;
    auto opener = std::make_shared<features::ShareSessionOpener>(store.runtime, std::chrono::seconds(10), nullptr,
                                                                 nullptr);
    options.share_runtime = std::make_shared<features::SessionShareRuntime>(store.runtime, std::move(opener));
    if (share_done) {
      NegotiatedCapabilities caps;
      caps.share_done = true;
      caps.accepted = {9240};
      options.capabilities = caps;
    }
    session.emplace(options);
    session->set_share_due();
  }

  std::size_t registered() {
    std::lock_guard lock(store.runtime->registrations->mutex);
    return store.runtime->registrations->entries.size();
  }
  bool registered_as_the_session() {
    return shares::is_share_session_current(*store.runtime->registrations,
                                            features::share_identity_of_terminal(session->key()));
  }
  // A round trip with a message that is no share: what came before it is done.
  void round_trip() {
    session->send(215, "");
    auto pong = session->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->message_type, 217);
  }
};

TEST(ShareFirstUse, AnIdleSessionRegistersNothingAndItsFirstShareOpensItsShareSessionOnce) {
  FirstShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  f.round_trip();
  EXPECT_EQ(f.registered(), 0u);

  std::shared_ptr<session_command::ShareSession> first;
  for (int i = 0; i < 2; ++i) {
    session.send(100, "\"x" + std::to_string(i) + ".mp3\" 1 2 3 4 5");
    auto command = session.next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind, Kind::ClientMessage);
    ASSERT_TRUE(command->share_session);
    ASSERT_TRUE(command->share_pending);
    if (!first) first = command->share_session;
    // The second share finds the session opened by the first.
    EXPECT_EQ(command->share_session, first);
    testing::answer_with_stream(*command, {});
  }
  EXPECT_EQ(f.registered(), 1u);
  EXPECT_TRUE(f.registered_as_the_session());
  const auto* store_session = dynamic_cast<const features::StoreShareSession*>(first.get());
  ASSERT_NE(store_session, nullptr);
  EXPECT_EQ(store_session->handle().core()->owner, "alice");
  first.reset();

  session.close_client();
  EXPECT_EQ(session.outcome(), close::PeerClosed);
  EXPECT_EQ(f.registered(), 0u);
}

TEST(ShareFirstUse, AShareDoneFirstAnswersTheEmptyTotals) {
  FirstShareFixture f(true);
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(9240, "");
  auto answer = session.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, 9241);
  EXPECT_EQ(answer->payload, "0 0");
  EXPECT_TRUE(f.registered_as_the_session());
}

TEST(ShareFirstUse, AFirstShareTheStoreCannotTakeIsAnsweredAsUnavailable) {
  FirstShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  // The writer ends as one that died would: its queue closes.
  ASSERT_TRUE(shares::stop_share_writer(std::move(*f.store.writer)).has_value());
  f.store.writer.reset();
  f.store.start.shutdown->store(false);
  ::testing::internal::CaptureStderr();
  session.send(200, "FILENAME CONTAINS \"a\"");
  session.send(100, "\"x.mp3\" 1 2 3 4 5");
  auto notice = session.receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message_type, 404);
  EXPECT_EQ(session.receive()->message_type, 202);
  f.round_trip();  // nothing for the 100
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 share-storage-unavailable message_type=200\n");
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
  EXPECT_EQ(f.registered(), 0u);
}

}  // namespace
}  // namespace brellix::session
