// Offline messages: the local stamp, the delivery at login (switch, refused
// queue, marking) and the MsgServ actions relayed by linked servers,
// including a write for a user of a guild peer.
#include "features/messaging/offline_message_delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "features/command/runtime_steps.h"
#include "persistence/accounts/offline_messages.h"
#include "testkit/guild_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::effects {
namespace {

using testing::drain;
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
  EXPECT_EQ(drain(bob), (std::vector<ReceivedFrame>{{205, "Dave [msg] 2026/03/03 10:00:00 second"},
                                                     {205, "alice [msg] 2026/03/01 10:00:00 first"}}));
  EXPECT_TRUE(mailbox("bob", true).empty());
  EXPECT_EQ(mailbox("bob").size(), 3u);
  run(deliver_offline_messages_at_login(rt, bob.key));
  EXPECT_TRUE(drain(bob).empty());
}

TEST_F(OfflineMessageDeliveryTest, LoginDeliversNothingWhileMsgServIsOff) {
  put("bob", "alice", "2026/03/01", "first");
  settings_->message_service.store(false);
  auto bob = log_in("bob", 1);
  run(deliver_offline_messages_at_login(runtime(), bob.key));
  EXPECT_TRUE(drain(bob).empty());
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
  EXPECT_EQ(drain(bob), (std::vector<ReceivedFrame>{{404, "busy"}}));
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
}  // namespace brellix::effects
