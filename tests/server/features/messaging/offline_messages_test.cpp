#include "features/messaging/offline_messages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "protocol/text_payload.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::handlers {
namespace {

using testing::Frame;

class OfflineMessagesTest : public testing::HandlersTest {
 protected:
  std::vector<Frame> command(const testing::TestTerminal& terminal, std::uint16_t type, std::string_view payload) {
    return testing::split_frames(
        run(run_msgserv_command(runtime(), terminal.key, type, protocol::SharedBytes::copy_of(payload), protocol::Encoding::Cp932)));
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
                                           effects::ServiceNick::MsgServ, protocol::Encoding::Cp932));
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

// A write the store cannot take is not relayed, and MsgServ tells the
// writer that it was not kept; the next write after the store recovers is
// stored.
TEST_F(OfflineMessagesTest, AWriteTheStoreRefusesIsAnsweredAsNotKept) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
  auto exec = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  ASSERT_EQ(exec("CREATE TRIGGER refuse_write BEFORE INSERT ON msgserv_messages "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(command(alice, 10502, "bob hello"),
            (std::vector<Frame>{msgserv("This server operation is currently unavailable.")}));
  // The MsgServ verb answers the same way.
  auto via_service = run(run_msgserv_write(runtime(), alice.key, protocol::SharedBytes::copy_of("bob hello"),
                                           effects::ServiceNick::MsgServ, protocol::Encoding::Cp932));
  EXPECT_EQ(testing::split_frames(via_service),
            (std::vector<Frame>{msgserv("This server operation is currently unavailable.")}));
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_MSGSERV_DEGRADED write"), std::string::npos) << lines;
  EXPECT_TRUE(relay_->broadcasts.empty());

  ASSERT_EQ(exec("DROP TRIGGER refuse_write"), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(command(alice, 10502, "bob hello"), (std::vector<Frame>{msgserv("Message stored.")}));
  EXPECT_EQ(command(bob, 10500, "").size(), 1u);
}

// A write over a bound is answered as a failed store is: nothing stored,
// nothing relayed, and MsgServ says it was not kept.
TEST_F(OfflineMessagesTest, WritesStayWithinTheBounds) {
  install_relay();
  const std::vector<Frame> stored{msgserv("Message stored.")};
  const std::vector<Frame> not_kept{msgserv("This server operation is currently unavailable.")};
  auto held = [&](const testing::TestTerminal& recipient) { return command(recipient, 10500, "").size(); };

  // The body: at most the private-message byte limit, in the writer's encoding.
  settings_->private_message_limit.store(16);
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  EXPECT_EQ(command(alice, 10502, "bob " + std::string(16, 'x')), stored);
  EXPECT_EQ(command(alice, 10502, "bob " + std::string(17, 'x')), not_kept);
  // Eight kana are 16 bytes in CP932 (24 in UTF-8).
  std::string eight_kana;
  for (int i = 0; i < 8; ++i) eight_kana += "\xe3\x81\x82";
  auto kana = protocol::encode_text("bob " + eight_kana, protocol::Encoding::Cp932);
  ASSERT_TRUE(kana);
  EXPECT_EQ(command(alice, 10502, kana->view()), stored);
  EXPECT_EQ(held(bob), 2u);
  settings_->private_message_limit.store(8192);

  // One sender: 20 writes a minute.
  auto flooder = log_in("flooder", registry::kLevelUser);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(command(flooder, 10502, "nobody" + std::to_string(i) + " hi"), stored) << i;
  relay_->broadcasts.clear();
  EXPECT_EQ(command(flooder, 10502, "bob hi"), not_kept);
  EXPECT_TRUE(relay_->broadcasts.empty());
  EXPECT_EQ(held(bob), 2u);

  // One recipient: 100 held messages, read or not.
  auto target = log_in("target", registry::kLevelUser);
  for (int w = 0; w < 5; ++w) {
    auto writer = log_in("writer" + std::to_string(w), registry::kLevelUser);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(command(writer, 10502, "Target m" + std::to_string(i)), stored) << w << i;
  }
  auto last = log_in("last", registry::kLevelUser);
  EXPECT_EQ(command(last, 10502, "target one more"), not_kept);
  EXPECT_EQ(held(target), 100u);
  // Clearing makes room again.
  EXPECT_EQ(command(target, 10504, ""), (std::vector<Frame>{msgserv("Deleted every message.")}));
  EXPECT_EQ(command(last, 10502, "target one more"), stored);
}

TEST_F(OfflineMessagesTest, WithoutADatabaseNothingIsAnswered) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bare = effects::with_listener_delivery(effects::CommandRuntimeBuilder().build(), egress_);
  for (std::uint16_t type : {10500, 10501, 10502, 10503, 10504}) {
    EXPECT_TRUE(run(run_msgserv_command(bare, alice.key, type, protocol::SharedBytes::copy_of("a b c d"), protocol::Encoding::Cp932))
                    .empty())
        << type;
  }
}

}  // namespace
}  // namespace brellix::handlers
