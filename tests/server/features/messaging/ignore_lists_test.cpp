// Ignore-list commands: each answer frame, the level limit, and the listing
// in full, newest first, or not at all.
#include "features/messaging/ignore_lists.h"

#include <gtest/gtest.h>

#include "protocol/private_messages.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

class IgnoreListTest : public testing::EffectsTest {
 protected:
  std::vector<ReceivedFrame> run(const testing::RuntimeTerminal& who, IgnoreCommandKind kind, std::string_view name = {},
                                 protocol::Encoding encoding = protocol::Encoding::Cp932, std::uint16_t max_entries = 32, bool* replied = nullptr) {
    auto reply = run_ignore_list_command(runtime_, who.key, IgnoreCommand{kind, SharedBytes::copy_of(name)}, encoding,
                                         max_entries);
    std::vector<ReceivedFrame> frames;
    if (replied) *replied = reply.has_value();
    if (!reply) return frames;
    for (auto& f : testing::split_runtime_frames(*reply)) frames.push_back(std::move(f));
    return frames;
  }

  CommandRuntime runtime_ = delivered(builder());
};

TEST_F(IgnoreListTest, AddRemoveClearAnswers) {
  auto user = log_in("user", 1);
  EXPECT_EQ(run(user, IgnoreCommandKind::Add, "Bob"), (std::vector<ReceivedFrame>{{322, "Bob"}}));
  EXPECT_EQ(run(user, IgnoreCommandKind::Add, "BOB"), (std::vector<ReceivedFrame>{{325, "BOB"}}));
  EXPECT_EQ(run(user, IgnoreCommandKind::Remove, "carol"), (std::vector<ReceivedFrame>{{324, "carol"}}));
  EXPECT_EQ(run(user, IgnoreCommandKind::Remove, "bOb"), (std::vector<ReceivedFrame>{{323, "bOb"}}));
  EXPECT_EQ(run(user, IgnoreCommandKind::Clear), (std::vector<ReceivedFrame>{{326, "0"}}));
  run(user, IgnoreCommandKind::Add, "a");
  run(user, IgnoreCommandKind::Add, "b");
  EXPECT_EQ(run(user, IgnoreCommandKind::Clear), (std::vector<ReceivedFrame>{{326, "2"}}));
  // A name that does not decode: an empty, finished reply.
  bool replied = false;
  EXPECT_TRUE(run(user, IgnoreCommandKind::Add, "\xFF\xFF", protocol::Encoding::Utf8, 32, &replied).empty());
  EXPECT_TRUE(replied);
}

TEST_F(IgnoreListTest, LimitBindsUsersOnly) {
  auto user = log_in("user", 1);
  auto mod = log_in("mod", 2);
  for (auto* who : {&user, &mod}) {
    run(*who, IgnoreCommandKind::Add, "a", protocol::Encoding::Cp932, 2);
    run(*who, IgnoreCommandKind::Add, "b", protocol::Encoding::Cp932, 2);
  }
  EXPECT_EQ(run(user, IgnoreCommandKind::Add, "c", protocol::Encoding::Cp932, 2), (std::vector<ReceivedFrame>{{324, "c"}}));
  EXPECT_EQ(run(mod, IgnoreCommandKind::Add, "c", protocol::Encoding::Cp932, 2), (std::vector<ReceivedFrame>{{322, "c"}}));
  EXPECT_EQ(run(user, IgnoreCommandKind::Add, "c", protocol::Encoding::Cp932, 0), (std::vector<ReceivedFrame>{{322, "c"}}));
}

TEST_F(IgnoreListTest, ListingNewestFirstThenCount) {
  auto user = log_in("user", 1);
  EXPECT_EQ(run(user, IgnoreCommandKind::List), (std::vector<ReceivedFrame>{{320, "0"}}));
  for (auto name : {"one", "two", "three"}) run(user, IgnoreCommandKind::Add, name);
  EXPECT_EQ(run(user, IgnoreCommandKind::List),
            (std::vector<ReceivedFrame>{{321, "three"}, {321, "two"}, {321, "one"}, {320, "3"}}));
}

// More names than the stream holds: every one arrives, then the count.
TEST_F(IgnoreListTest, LongListingLosesNothing) {
  auto user = log_in("user", 1);
  for (int i = 0; i < 200; ++i) run(user, IgnoreCommandKind::Add, "name" + std::to_string(i), protocol::Encoding::Cp932, 0);
  auto frames = run(user, IgnoreCommandKind::List);
  ASSERT_EQ(frames.size(), 201u);
  EXPECT_EQ(frames.front(), (ReceivedFrame{321, "name199"}));
  EXPECT_EQ(frames.back(), (ReceivedFrame{320, "200"}));
}

TEST_F(IgnoreListTest, UnencodableNameMeansNoAnswer) {
  auto user = log_in("user", 1, 0, protocol::Encoding::Utf8);
  run(user, IgnoreCommandKind::Add, "ok", protocol::Encoding::Utf8);
  run(user, IgnoreCommandKind::Add, "smile\xF0\x9F\x98\x80", protocol::Encoding::Utf8);
  EXPECT_EQ(run(user, IgnoreCommandKind::List, {}, protocol::Encoding::Utf8).size(), 3u);
  bool replied = true;
  EXPECT_TRUE(run(user, IgnoreCommandKind::List, {}, protocol::Encoding::Cp932, 32, &replied).empty());
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

// The ignore-list commands through the executor.
class IgnoreListCommandTest : public testing::CommandsTest {
 protected:
  // The answer's frames; nothing when the command ended without an answer
  // (the session then ends, as for any command that gives none).
  std::optional<Frames> ignore(const registry::SessionKey& key, std::uint16_t type, std::string_view name = {}) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, type, name);
    auto parsed = protocol::parse_ignore_command(command.message);
    EXPECT_TRUE(parsed);
    if (parsed) command.parsed = std::move(*parsed);
    auto end = run(network()->execute_session_command(std::move(command)));
    const auto outcome = end.outcome;
    auto reply = session_command::answer_as<session_command::FrameList>(std::move(end));
    EXPECT_EQ(outcome, reply ? CommandOutcome::Done : CommandOutcome::FailedWithoutReply);
    if (!reply) return std::nullopt;
    return testing::split_frames(*reply);
  }
};

TEST_F(IgnoreListCommandTest, IgnoreListAnswersWithItsFrames) {
  auto alice = log_in("alice", registry::kLevelUser);
  EXPECT_EQ(ignore(alice.key, 322, "bob"), (Frames{{322, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 322, "bob"), (Frames{{325, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 320), (Frames{{321, "bob"}, {320, "1"}}));
  EXPECT_EQ(ignore(alice.key, 323, "bob"), (Frames{{323, "bob"}}));
  EXPECT_EQ(ignore(alice.key, 323, "bob"), (Frames{{324, "bob"}}));
  EXPECT_EQ(ignore(gone_key(), 320), std::nullopt);
}

TEST_F(IgnoreListCommandTest, LongListsAndTheLimit) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto limit = std::make_shared<std::atomic<std::uint16_t>>(2);
  services_.commands.max_ignore_list_entries = limit;
  EXPECT_EQ(ignore(alice.key, 322, "a1"), (Frames{{322, "a1"}}));
  EXPECT_EQ(ignore(alice.key, 322, "a2"), (Frames{{322, "a2"}}));
  EXPECT_EQ(ignore(alice.key, 322, "a3"), (Frames{{324, "a3"}}));

  limit->store(0);
  for (int i = 3; i <= 200; ++i) ignore(alice.key, 322, "a" + std::to_string(i));
  auto listed = ignore(alice.key, 320);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 201u) << "every name and the count";
  EXPECT_EQ(listed->back(), (testing::Frame{320, "200"}));
  EXPECT_EQ(ignore(alice.key, 326), (Frames{{326, "200"}}));
}

}  // namespace
}  // namespace brellix::features
