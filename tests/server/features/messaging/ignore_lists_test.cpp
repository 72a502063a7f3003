// Ignore-list commands: each answer frame, the level limit, and the listing
// streamed in full, newest first, or not at all.
#include "features/messaging/ignore_lists.h"

#include <gtest/gtest.h>

#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::effects {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

class IgnoreListTest : public testing::EffectsTest {
 protected:
  std::vector<ReceivedFrame> run(const testing::TestTerminal& who, IgnoreCommandKind kind, std::string_view name = {},
                                 protocol::Encoding encoding = protocol::Encoding::Cp932, std::uint16_t max_entries = 32, bool* replied = nullptr) {
    auto task = run_ignore_list_command(runtime_, who.key, IgnoreCommand{kind, SharedBytes::copy_of(name)}, encoding,
                                        max_entries);
    auto reply = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(reply);
    std::vector<ReceivedFrame> frames;
    if (replied) *replied = reply && reply->has_value();
    if (!reply || !*reply) return frames;
    while (true) {
      auto frame = (*reply)->blocking_receive();
      if (!frame) break;
      for (auto& f : testing::split_frames({*frame})) frames.push_back(std::move(f));
    }
    return frames;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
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
}  // namespace brellix::effects
