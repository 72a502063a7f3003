// Offline messages: the local stamp, the delivery at login (switch, refused
// queue, marking) and the MsgServ actions relayed by linked servers,
// including a write for a user of a guild peer; then the MsgServ commands
// of a session (write, list, delete, clear), their relays and their bounds.
#include "features/messaging/offline_messages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "features/command/runtime_steps.h"
#include "persistence/accounts/offline_messages.h"
#include "protocol/text_payload.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/database_runtime_fixture.h"
#include "testkit/guild_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::ReceivedFrame;

class OfflineMessageDeliveryTest : public testing::OperationTest {
 protected:
  persistence::OfflineMessageStore store() { return {database_}; }
  void put(std::string recipient, std::string sender, std::string date, std::string body, bool read = false) {
    ASSERT_EQ(persistence::store_offline_message(store(), recipient, sender, date, "10:00:00", body, 100), true);
    if (read) {
      auto listed = persistence::list_offline_messages(store(), recipient, true);
      ASSERT_TRUE(listed);
      ASSERT_TRUE(persistence::mark_offline_message_read(store(), {listed->front().id}));
    }
  }
  std::vector<persistence::OfflineMessage> mailbox(std::string recipient, bool unread_only = false) {
    auto listed = persistence::list_offline_messages(store(), recipient, unread_only);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<persistence::OfflineMessage>{};
  }
  bool linked(const CommandRuntime& runtime, std::uint16_t type, std::string actor, std::string payload) {
    return run(apply_linked_msgserv_message(runtime, type, std::move(actor), std::move(payload)));
  }
};

TEST(LocalStampTest, ZeroPaddedDateAndTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_local_stamp(1772874303), (LocalStamp{"2026/03/07", "09:05:03"}));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(OfflineMessageDeliveryTest, LoginDeliversUnreadMessagesOnceNewestFirst) {
  put("bob", "alice", "2026/03/01", "first");
  put("bob", "carol", "2026/03/02", "old news", true);
  put("bob", "Dave", "2026/03/03", "second");
  auto bob = log_in("Bob", 1);
  auto rt = runtime();
  run(deliver_offline_messages_at_login(rt, bob.key));
  EXPECT_EQ(drain_runtime(bob), (std::vector<ReceivedFrame>{{205, "Dave [msg] 2026/03/03 10:00:00 second"},
                                                     {205, "alice [msg] 2026/03/01 10:00:00 first"}}));
  EXPECT_TRUE(mailbox("bob", true).empty());
  EXPECT_EQ(mailbox("bob").size(), 3u);
  run(deliver_offline_messages_at_login(rt, bob.key));
  EXPECT_TRUE(drain_runtime(bob).empty());
}

TEST_F(OfflineMessageDeliveryTest, LoginDeliversNothingWhileMsgServIsOff) {
  put("bob", "alice", "2026/03/01", "first");
  settings_->message_service.store(false);
  auto bob = log_in("bob", 1);
  run(deliver_offline_messages_at_login(runtime(), bob.key));
  EXPECT_TRUE(drain_runtime(bob).empty());
  EXPECT_EQ(mailbox("bob", true).size(), 1u);
}

TEST_F(OfflineMessageDeliveryTest, RefusedDeliveryLeavesMessagesUnread) {
  put("bob", "alice", "2026/03/01", std::string(400, 'x'));
  auto bob = log_in("bob", 1, 0, protocol::Encoding::Cp932, 256);
  // A queue holding an item refuses what passes the budget.
  auto snapshot = registry_->snapshot_session(bob.key);
  ASSERT_TRUE(snapshot && *snapshot);
  auto filler = protocol::encode_typed_frame(404, "busy", 8192);
  ASSERT_TRUE(filler);
  registry::OutboundItem item = registry::FramesItem{{std::move(*filler)}};
  ASSERT_EQ(registry::push_outbound((*snapshot)->egress, std::move(item)), registry::PushOutcome::Queued);
  run(deliver_offline_messages_at_login(runtime(), bob.key));
  EXPECT_EQ(drain_runtime(bob), (std::vector<ReceivedFrame>{{404, "busy"}}));
  EXPECT_EQ(mailbox("bob", true).size(), 1u);
}

TEST_F(OfflineMessageDeliveryTest, LinkedActionsWriteDeleteAndClear) {
  auto rt = runtime();
  EXPECT_TRUE(linked(rt, 10502, "remote1", "Bob hello there"));
  auto box = mailbox("bob");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].sender, "remote1");
  EXPECT_EQ(box[0].body, "hello there");
  EXPECT_TRUE(box[0].unread);
  EXPECT_EQ(box[0].stamp_date.size(), 10u);
  EXPECT_EQ(box[0].stamp_time.size(), 8u);

  EXPECT_FALSE(linked(rt, 10502, "remote1", "Bob"));  // no body

  put("remote1", "Bob", "2026/03/01", "to be deleted");
  put("remote1", "Bob", "2026/03/02", "kept");
  EXPECT_FALSE(linked(rt, 10503, "remote1", "2026/03/01 10:00:00"));  // date and time only
  EXPECT_TRUE(linked(rt, 10503, "remote1", "2026/03/01 10:00:00 bob to be deleted"));
  ASSERT_EQ(mailbox("remote1").size(), 1u);
  EXPECT_EQ(mailbox("remote1")[0].body, "kept");
  EXPECT_TRUE(linked(rt, 10503, "remote1", "2026/03/09 10:00:00 bob no such message"));

  EXPECT_TRUE(linked(rt, 10504, "remote1", ""));
  EXPECT_TRUE(mailbox("remote1").empty());
  EXPECT_EQ(mailbox("bob").size(), 1u);  // another user's mailbox is untouched

  EXPECT_FALSE(linked(rt, 10500, "remote1", "Bob hello"));
}

// A linked server's user is held to the same bounds; its body counts in
// CP932 when it encodes so (the writer's encoding is not known here).
TEST_F(OfflineMessageDeliveryTest, LinkedWritesStayWithinTheBounds) {
  auto rt = runtime();
  auto kana = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xE3\x81\x82";  // 2 bytes in CP932, 3 in UTF-8
    return text;
  };
  std::string emoji;
  for (int i = 0; i < 2048; ++i) emoji += "\xF0\x9F\x98\x80";  // no CP932 form: 8192 UTF-8 bytes
  struct Case {
    std::string actor;
    std::string body;
    bool held;
  };
  const Case cases[] = {
      {"remote2", kana(4096), true},
      {"remote3", kana(4097), false},
      {"remote4", emoji, true},
      {"remote5", emoji + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linked(rt, 10502, c.actor, "bob " + c.body), c.held) << c.actor;
  EXPECT_EQ(mailbox("bob").size(), 2u);

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(linked(rt, 10502, "chatty", "r" + std::to_string(i) + " hi")) << i;
  EXPECT_FALSE(linked(rt, 10502, "Chatty", "bob hi"));

  for (int i = 0; i < 100; ++i) put("full", "someone", "2026/03/01", "m" + std::to_string(i));
  EXPECT_FALSE(linked(rt, 10502, "remote6", "full one more"));
  EXPECT_EQ(mailbox("full").size(), 100u);
}

TEST_F(OfflineMessageDeliveryTest, LinkedActionsWithoutDatabaseFail) {
  auto rt = delivered(builder().accounts(login_auth_, nullptr));
  EXPECT_FALSE(linked(rt, 10502, "remote1", "Bob hello"));
  EXPECT_FALSE(linked(rt, 10504, "remote1", ""));
}

TEST_F(OfflineMessageDeliveryTest, LinkedWriteForAGuildUserGoesToTheGuild) {
  auto guild = std::make_shared<testing::FakeGuild>();
  guild->users.push_back(testing::guild_user("peer.example", "Zed"));
  auto queue = guild->connect_peer("peer.example", {0, 1});
  auto rt = with_service_group(delivered(builder().accounts(login_auth_, database_)), GuildServiceGroup{guild, nullptr});
  EXPECT_TRUE(linked(rt, 10502, "remote1", "zed see you"));
  EXPECT_EQ(testing::drain_texts(queue), (std::vector<std::string>{"9030 home.example Zed remote1 see you"}));
  EXPECT_EQ((guild->peer_entry("peer.example").private_message_pairs[{"remote1", "Zed"}]), 1u);
  EXPECT_TRUE(mailbox("zed").empty());

  // A peer that does not offer im: still handed to the guild, not stored.
  guild->users.push_back(testing::guild_user("other.example", "Yan"));
  auto other = guild->connect_peer("other.example", {0});
  EXPECT_TRUE(linked(rt, 10502, "remote1", "yan hi"));
  EXPECT_TRUE(testing::drain_texts(other).empty());
  EXPECT_TRUE(mailbox("yan").empty());

  // A name no guild peer reports is stored here.
  EXPECT_TRUE(linked(rt, 10502, "remote1", "bob hi"));
  EXPECT_EQ(mailbox("bob").size(), 1u);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class OfflineMessagesTest : public testing::HandlersTest {
 protected:
  std::vector<DatabaseFrame> command(const testing::DatabaseTerminal& terminal, std::uint16_t type, std::string_view payload) {
    return testing::split_database_frames(
        run(run_msgserv_command(runtime(), terminal.key, type, protocol::SharedBytes::copy_of(payload), protocol::Encoding::Cp932)));
  }
  static DatabaseFrame msgserv(std::string_view text) { return {205, "MsgServ " + std::string(text)}; }
};

TEST_F(OfflineMessagesTest, WriteListAndMarkRead) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("Bob", registry::kLevelUser);
  EXPECT_EQ(command(alice, 10502, "BOB hello there"), (std::vector<DatabaseFrame>{msgserv("Message stored.")}));
  EXPECT_EQ(command(alice, 10502, "bob second"), (std::vector<DatabaseFrame>{msgserv("Message stored.")}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{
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
  EXPECT_EQ(command(alice, 10502, "bob"), (std::vector<DatabaseFrame>{{404, "wrong number of arguments"}}));
  EXPECT_EQ(command(alice, 10503, "2026/01/01 10:00:00 bob"), (std::vector<DatabaseFrame>{{404, "wrong number of arguments"}}));
  EXPECT_TRUE(command(quiet, 10502, "bob").empty());
  auto via_service = run(run_msgserv_write(runtime(), quiet.key, protocol::SharedBytes::copy_of("bob"),
                                           features::ServiceNick::MsgServ, protocol::Encoding::Cp932));
  EXPECT_EQ(testing::split_database_frames(via_service), (std::vector<DatabaseFrame>{msgserv("wrong number of arguments")}));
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
            (std::vector<DatabaseFrame>{msgserv("Deleted one message.")}));
  EXPECT_EQ(command(bob, 10503, date + " " + time + " alice two words"),
            (std::vector<DatabaseFrame>{msgserv("No such message.")}));
  EXPECT_EQ(command(bob, 10500, "").size(), 1u);
  EXPECT_EQ(command(bob, 10504, ""), (std::vector<DatabaseFrame>{msgserv("Deleted every message.")}));
  EXPECT_TRUE(command(bob, 10500, "").empty());
  EXPECT_EQ(command(bob, 10504, ""), (std::vector<DatabaseFrame>{msgserv("Deleted every message.")}));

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
            (std::vector<DatabaseFrame>{msgserv("This server operation is currently unavailable.")}));
  // The MsgServ verb answers the same way.
  auto via_service = run(run_msgserv_write(runtime(), alice.key, protocol::SharedBytes::copy_of("bob hello"),
                                           features::ServiceNick::MsgServ, protocol::Encoding::Cp932));
  EXPECT_EQ(testing::split_database_frames(via_service),
            (std::vector<DatabaseFrame>{msgserv("This server operation is currently unavailable.")}));
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_MSGSERV_DEGRADED write"), std::string::npos) << lines;
  EXPECT_TRUE(relay_->broadcasts.empty());

  ASSERT_EQ(exec("DROP TRIGGER refuse_write"), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(command(alice, 10502, "bob hello"), (std::vector<DatabaseFrame>{msgserv("Message stored.")}));
  EXPECT_EQ(command(bob, 10500, "").size(), 1u);
}

// A write over a bound is answered as a failed store is: nothing stored,
// nothing relayed, and MsgServ says it was not kept.
TEST_F(OfflineMessagesTest, WritesStayWithinTheBounds) {
  install_relay();
  const std::vector<DatabaseFrame> stored{msgserv("Message stored.")};
  const std::vector<DatabaseFrame> not_kept{msgserv("This server operation is currently unavailable.")};
  auto held = [&](const testing::DatabaseTerminal& recipient) { return command(recipient, 10500, "").size(); };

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
  EXPECT_EQ(command(target, 10504, ""), (std::vector<DatabaseFrame>{msgserv("Deleted every message.")}));
  EXPECT_EQ(command(last, 10502, "target one more"), stored);
}

TEST_F(OfflineMessagesTest, WithoutADatabaseNothingIsAnswered) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bare = features::with_listener_delivery(features::CommandRuntimeBuilder().build(), egress_);
  for (std::uint16_t type : {10500, 10501, 10502, 10503, 10504}) {
    EXPECT_TRUE(run(run_msgserv_command(bare, alice.key, type, protocol::SharedBytes::copy_of("a b c d"), protocol::Encoding::Cp932))
                    .empty())
        << type;
  }
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

// MsgServ's client messages through the executor.
class MsgServCommandTest : public testing::CommandsTest {};

TEST_F(MsgServCommandTest, MsgServMessagesWriteAndRead) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto msgserv = [&](const registry::SessionKey& key, std::uint16_t type, std::string_view payload = {}) {
    return execute(command_of(SessionCommandKind::ClientMessage, key, type, payload));
  };
  auto written = msgserv(alice.key, 10502, "bob see you at noon");
  EXPECT_EQ(written.outcome, CommandOutcome::Done);
  ASSERT_TRUE(written.frames);
  ASSERT_EQ(written.frames->size(), 1u);
  EXPECT_EQ(written.frames->front().type, 205);

  auto read = msgserv(bob.key, 10500);
  ASSERT_TRUE(read.frames);
  ASSERT_FALSE(read.frames->empty());
  bool found = false;
  for (const auto& frame : *read.frames) found |= frame.payload.find("see you at noon") != std::string::npos;
  EXPECT_TRUE(found);

  EXPECT_EQ(msgserv(alice.key, 10502, "bob").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(msgserv(gone_key(), 10500).frames, Frames{});
}

}  // namespace
}  // namespace brellix::features
