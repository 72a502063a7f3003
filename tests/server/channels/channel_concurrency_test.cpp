// Many sessions joining, talking and leaving one channel at once: every
// operation is one critical section, so the channel ends empty and gone, and
// every text reaches the members present at that moment without tearing.
#include <gtest/gtest.h>

#include <thread>

#include "channel_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_leave.h"
#include "channels/channel_text.h"

namespace brellix::channels {
namespace {

TEST(ChannelConcurrencyTest, JoinTalkAndPartFromManyThreads) {
  auto context = new_channel_context(2048, ProtocolLocale::En);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<testing::TestMember>> members;
  for (int i = 0; i < kThreads; ++i) {
    members.push_back(std::make_unique<testing::TestMember>(static_cast<std::uint8_t>(i + 1), "user" + std::to_string(i),
                                                            1, protocol::text_encoding(i % 2 == 0), 4096));
    ASSERT_TRUE(register_channel_session(context, members.back()->member.session_key));
  }
  const ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto& m = members[static_cast<std::size_t>(i)]->member;
      for (int round = 0; round < kRounds; ++round) {
        auto joined = join_channel(context, {}, policy, JoinRequest{"#busy", &m, false, "", true, false});
        if (!joined || !std::holds_alternative<JoinedChannel>(*joined)) {
          ++failures;
          continue;
        }
        deliver_member_frames(std::move(std::get<JoinedChannel>(*joined).deliveries),
                              ChannelNotificationKind::ChannelMembership);
        const std::string text = "round " + std::to_string(round);
        const std::string relay = "#busy " + text;
        if (!deliver_channel_text(context, LocalChannelText{m.session_key, "#busy", text, relay, m.encoding, 8192, false},
                                  false)) {
          ++failures;
        }
        auto parted = part_channel(context, m.session_key, "#busy", m.encoding, true);
        if (!parted || !parted->parted) ++failures;
        if (parted) {
          deliver_member_frames(std::move(parted->deliveries), ChannelNotificationKind::ChannelMembership);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*channel_count(context), 0u);
  for (auto& member : members) {
    // Each member saw at least its own texts, each frame whole.
    const auto frames = member->received();
    const auto own = std::count_if(frames.begin(), frames.end(), [&](const std::string& f) {
      return f.starts_with("403 #busy " + member->member.nickname + " round ");
    });
    EXPECT_EQ(own, kRounds);
  }
}

}  // namespace
}  // namespace brellix::channels
