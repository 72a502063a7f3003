#include "handlers/offline_messages.h"

#include <gtest/gtest.h>

#include <regex>

#include "handlers_fixture.h"

namespace brellix::handlers {
namespace {

using testing::Frame;

class OfflineMessagesTest : public testing::HandlersTest {
 protected:
  std::vector<Frame> command(const testing::TestTerminal& terminal, std::uint16_t type, std::string_view payload) {
    return testing::split_frames(
        run(run_msgserv_command(runtime(), terminal.key, type, protocol::SharedBytes::copy_of(payload), false)));
  }
  static Frame msgserv(std::string_view text) { return {205, "MsgServ " + std::string(text)}; }
};

TEST_F(OfflineMessagesTest, WriteListAndMarkRead) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("Bob", registry::kLevelUser);
  EXPECT_EQ(command(alice, 10502, "BOB hello there"), (std::vector<Frame>{msgserv("Message stored.")}));
  EXPECT_EQ(command(alice, 10502, "bob second"), (std::vector<Frame>{msgserv("Message stored.")}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::RecordingRelay::Broadcast>{
                                    {10502, "alice", "BOB hello there"}, {10502, "alice", "bob second"}}));

  auto first = command(bob, 10500, "");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].payload.starts_with("MsgServ new ")) << first[0].payload;
  EXPECT_TRUE(first[0].payload.ends_with(" <alice> second")) << first[0].payload;  // newest first
  EXPECT_TRUE(first[1].payload.ends_with(" <alice> hello there")) << first[1].payload;
  auto second = command(bob, 10500, "");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].payload.starts_with("MsgServ old ")) << second[0].payload;
  // Nothing unread is left to deliver.
  EXPECT_TRUE(command(bob, 10501, "").empty());
}

TEST_F(OfflineMessagesTest, UnreadMessagesArriveAsPrivateMessagesFromTheirSenders) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  command(alice, 10502, "bob hi");
  auto delivered = command(bob, 10501, "");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, 205);
  // The writer, then the local date and time the message was stored at.
  EXPECT_TRUE(std::regex_match(delivered[0].payload,
                               std::regex(R"(alice \[msg\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hi)")))
      << delivered[0].payload;
}

TEST_F(OfflineMessagesTest, WrongArgumentCountsFollowTheReplyRule) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(command(alice, 10502, "bob"), (std::vector<Frame>{{404, "wrong number of arguments"}}));
  EXPECT_EQ(command(alice, 10503, "2026/01/01 10:00:00 bob"), (std::vector<Frame>{{404, "wrong number of arguments"}}));
  EXPECT_TRUE(command(quiet, 10502, "bob").empty());
  auto via_service = run(run_msgserv_write(runtime(), quiet.key, protocol::SharedBytes::copy_of("bob"),
                                           effects::ServiceNick::MsgServ, false));
  EXPECT_EQ(testing::split_frames(via_service), (std::vector<Frame>{msgserv("wrong number of arguments")}));
}

TEST_F(OfflineMessagesTest, DeleteMatchesExactlyAndClearRemovesEverything) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  command(alice, 10502, "bob one");
  command(alice, 10502, "bob two words");
  auto listed = command(bob, 10500, "");
  ASSERT_EQ(listed.size(), 2u);
  // "MsgServ new <date> <time> <alice> two words"
  std::string line = listed[0].payload;
  auto date = line.substr(12, 10);
  auto time = line.substr(23, 8);

  EXPECT_EQ(command(bob, 10503, date + " " + time + " ALICE two words"),
            (std::vector<Frame>{msgserv("Deleted one message.")}));
  EXPECT_EQ(command(bob, 10503, date + " " + time + " alice two words"),
            (std::vector<Frame>{msgserv("No such message.")}));
  EXPECT_EQ(command(bob, 10500, "").size(), 1u);
  EXPECT_EQ(command(bob, 10504, ""), (std::vector<Frame>{msgserv("Deleted every message.")}));
  EXPECT_TRUE(command(bob, 10500, "").empty());
  EXPECT_EQ(command(bob, 10504, ""), (std::vector<Frame>{msgserv("Deleted every message.")}));

  std::vector<std::uint16_t> types;
  for (const auto& b : relay_->broadcasts) types.push_back(b.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{10502, 10502, 10503, 10503, 10504, 10504}));
}

TEST_F(OfflineMessagesTest, WithoutADatabaseNothingIsAnswered) {
  auto alice = log_in("alice", registry::kLevelUser);
  effects::CommandRuntimeBuilder b;
  b.registry(registry_, egress_);
  auto bare = b.build();
  for (std::uint16_t type : {10500, 10501, 10502, 10503, 10504}) {
    EXPECT_TRUE(run(run_msgserv_command(bare, alice.key, type, protocol::SharedBytes::copy_of("a b c d"), false))
                    .empty())
        << type;
  }
}

}  // namespace
}  // namespace brellix::handlers
