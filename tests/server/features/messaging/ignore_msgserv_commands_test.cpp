// The ignore list through its bounded stream, and MsgServ's client messages.
#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"
#include "protocol/private_messages.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class IgnoreMsgServArmsTest : public testing::CommandsTest {
 protected:
  // The frames of the stream, read to its end; nothing for the failure mark.
  std::optional<Frames> ignore(const registry::SessionKey& key, std::uint16_t type, std::string_view name = {}) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, type, name);
    auto parsed = protocol::parse_ignore_command(command.message);
    EXPECT_TRUE(parsed);
    if (parsed) command.parsed = std::move(*parsed);
    auto [sender, receiver] = runtime::make_oneshot<session_command::IgnoreListReply>();
    command.reply = std::move(sender);
    EXPECT_EQ(run(network()->execute_session_command(std::move(command))), CommandOutcome::Done);
    auto reply = receiver.try_receive();
    EXPECT_TRUE(reply);
    if (!reply || !reply->stream) return std::nullopt;
    Frames frames;
    for (;;) {
      auto item = run(reply->stream->receive());
      if (!item) break;
      EXPECT_FALSE(item->failure);
      for (auto& frame : testing::split_frames({item->frame})) frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_F(IgnoreMsgServArmsTest, IgnoreListAnswersThroughTheStream) {
  auto alice = log_in("alice", registry::kLevelUser);
  EXPECT_EQ(ignore(alice.key, 322, "bob"), (Frames{{322, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 322, "bob"), (Frames{{325, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 320), (Frames{{321, "bob"}, {320, "1"}}));
  EXPECT_EQ(ignore(alice.key, 323, "bob"), (Frames{{323, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 323, "bob"), (Frames{{324, "bob"}}));
  EXPECT_EQ(ignore(gone_key(), 320), std::nullopt);
}

TEST_F(IgnoreMsgServArmsTest, LongListsAndTheLimit) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto limit = std::make_shared<std::atomic<std::uint16_t>>(2);
  services_.arms.max_ignore_list_entries = limit;
  EXPECT_EQ(ignore(alice.key, 322, "a1"), (Frames{{322, "a1"}}));
  EXPECT_EQ(ignore(alice.key, 322, "a2"), (Frames{{322, "a2"}}));
  EXPECT_EQ(ignore(alice.key, 322, "a3"), (Frames{{324, "a3"}}));

  limit->store(0);
  for (int i = 3; i <= 200; ++i) ignore(alice.key, 322, "a" + std::to_string(i));
  auto listed = ignore(alice.key, 320);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 201u) << "every name and the count, through 64 slots";
  EXPECT_EQ(listed->back(), (testing::Frame{320, "200"}));
  EXPECT_EQ(ignore(alice.key, 326), (Frames{{326, "200"}}));
}

TEST_F(IgnoreMsgServArmsTest, MsgServMessagesWriteAndRead) {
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
}  // namespace brellix::commands
