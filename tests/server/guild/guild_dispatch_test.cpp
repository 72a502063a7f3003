// The inbound dispatcher's answers: what is dropped, what is refused with
// which 9007 code, keepalive, a received close, the user count check, and
// users online and offline in presence.
#include "guild/guild_dispatch.h"

#include <gtest/gtest.h>

#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

class GuildDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    service_ = GuildService::create(GuildServiceConfig{*database, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), nullptr, nullptr, "local", "", {},
                                                       nullptr, brellix::testing::unreached_guild_command_side()});
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    receiver_.emplace(std::move(receiver));
    // im and search only
    peer_.emplace(PeerContext{"north", "North", {1, 3}, "North", std::nullopt,
                              GuildPeerSender{"north", std::move(sender),
                                              std::make_shared<std::atomic<std::uint64_t>>(0), kPeerByteLimit, 1,
                                              std::make_shared<GuildRequestTable>()},
                              7, 0});
    ASSERT_TRUE(service_->presence().begin_peer("north", 7, "North", std::nullopt));
  }

  std::optional<CloseRecord> dispatch(std::uint16_t type, std::string payload) {
    auto done = scheduler_.block_on(dispatch_guild_frame(service_, &*peer_, type, std::move(payload)));
    EXPECT_TRUE(done);
    return done ? *done : std::nullopt;
  }

  // The frames queued to the peer, as "type payload".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto frame = receiver_->try_receive()) {
      const std::string_view bytes = frame->view();
      const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                   (static_cast<unsigned char>(bytes[3]) << 8));
      out.push_back(std::to_string(type) + " " + std::string(bytes.substr(4)));
    }
    return out;
  }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<GuildService> service_;
  std::optional<runtime::QueueReceiver<protocol::SharedBytes>> receiver_;
  std::optional<PeerContext> peer_;
};

TEST_F(GuildDispatch, RefusalsCarryTheFrameTypeAndTheirCode) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {8000, "anything", {}},
      {9009, "x", {"9007 9009 8"}},
      {9010, "north alice 1 User 1 1 \"\xff\" 0", {"9007 9010 6"}},
      {9001, "1 north " + std::string(32, 'a') + " chat -", {"9007 9001 8"}},
      {9010, "south alice 1 User 1 1 \"c\" 0", {"9007 9010 14"}},
      {9010, "Northx alice 1 User 1 1 \"c\" 0", {"9007 9010 14"}},
      {9022, "north #chat alice hi", {"9007 9022 8"}},
      {9040, "north 1 bob 5 alice", {"9007 9040 8"}},
      {9004, "", {"9005 "}},
      {9004, "123", {"9005 123"}},
      {9005, "123", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(dispatch(c.type, c.payload)) << c.type;
    EXPECT_EQ(sent(), c.answer) << c.type << " " << c.payload;
  }
  EXPECT_EQ(peer_->received_users, 0u);  // refused 9010s are not counted
}

TEST_F(GuildDispatch, ACloseEndsTheSessionWithThePeersCodeAndText) {
  auto close = dispatch(9006, "200 going away");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 200);
  EXPECT_EQ(close->by, "remote");
  EXPECT_EQ(close->description, "going away");
  auto bare = dispatch(9006, "1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, "");
}

TEST_F(GuildDispatch, UsersComeAndGoAndTheCountIsChecked) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dispatch(9010, "NORTH alice 1 User 10 2 \"c\" 0"));  // srv in other letter case
  EXPECT_FALSE(dispatch(9010, "north bob 1 Elite 10 2 \"c\" 1"));
  EXPECT_FALSE(dispatch(9012, "north 2"));
  EXPECT_FALSE(dispatch(9012, "north 3"));
  auto alice = service_->resolve_remote_user("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->peer, "north");
  EXPECT_FALSE(dispatch(9011, "north alice"));
  EXPECT_FALSE(service_->resolve_remote_user("alice"));
  EXPECT_FALSE(dispatch(9011, "north nobody"));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "BRELLIX_GUILD_SYNC_COUNT_MISMATCH peer=North announced=3 received=2\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(GuildDispatch, PeerErrorsAreLoggedWithControlCharactersEscaped) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dispatch(9007, "9030 13 no\x01such"));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find('\x01'), std::string::npos) << lines;
  EXPECT_EQ(lines.rfind("BRELLIX_GUILD_PEER_ERROR peer=North target_type=9030 reason=13 detail=no", 0), 0u) << lines;
}

}  // namespace
}  // namespace brellix::guild
