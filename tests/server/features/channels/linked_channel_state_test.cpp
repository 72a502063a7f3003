// The voice and operator state a linked server states of a channel here
// (8009, 8010): what it adds, who is told, and the answer that goes back in
// an envelope to the link session that delivered it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "channels/channel_attributes.h"
#include "channels/channel_registry.h"
#include "features/channels/linked_channel_commands.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

// What reaches users of other linked servers through their links.
struct RecordingStateDelivery final : RemoteUserDelivery {
  std::mutex mutex;
  std::vector<std::string> delivered;  // "<user> <type> <payload>"
  runtime::Awaitable<bool> deliver_to_remote_user(std::string name, std::uint16_t type, std::string payload) override {
    std::lock_guard lock(mutex);
    delivered.push_back(name + " " + std::to_string(type) + " " + payload);
    co_return true;
  }
};

class LinkedChannelStateTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    install("#Chat", channels::kModeRegistered);
    install("#Quiet", channels::kModeRegistered | channels::kModeModerated);
  }
  void install(std::string name, std::uint64_t modes) {
    channels::LinkedChannelDefinition definition{1, std::move(name), "t", std::nullopt, modes, 50, false};
    ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, definition));
  }
  bool voiced(std::string_view channel, std::string_view nick) {
    auto found = channels::find_channel_snapshot(lists_.channel, channel);
    EXPECT_TRUE(found && *found);
    if (!found || !*found) return false;
    const auto& voices = (*found)->voices;
    return std::find(voices.begin(), voices.end(), nick) != voices.end();
  }
  Out handle(std::string_view payload) { return apply(handle_channel_state, Kind::Direct, 8009, payload); }
};

TEST_F(LinkedChannelStateTest, VoiceStatementsAddButNeverTakeAwayAndAnswerTheirLink) {
  auto speaker = member("speaker", 1);
  enter(speaker, "#Quiet");
  drain_database(speaker);

  EXPECT_EQ(handle("#Quiet speaker 7 1"), Out::Refused);  // four fields
  EXPECT_EQ(handle("#Chat speaker 7 1 0"), Out::Refused);  // not moderated
  EXPECT_EQ(handle("#Quiet speaker 7 1 0"), Out::Handled);
  EXPECT_TRUE(voiced("#Quiet", "speaker"));
  EXPECT_FALSE(frames_with(speaker, "permission to speak on channel #Quiet").empty());
  EXPECT_EQ(handle("#Quiet speaker 7 1 0"), Out::Handled);  // unchanged
  EXPECT_TRUE(frames_with(speaker, "permission to speak").empty());

  // A denial keeps the voice; asked for it, this server states its own, to
  // the delivering link session only.
  EXPECT_EQ(handle("#Quiet speaker 7 0 0"), Out::Handled);
  EXPECT_TRUE(links_->take_sent().empty());
  EXPECT_EQ(handle("#Quiet speaker 7 0 1"), Out::Handled);
  EXPECT_TRUE(voiced("#Quiet", "speaker"));
  auto sent = links_->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].way, Way::Session);
  EXPECT_EQ(sent[0].generation, kGeneration);
  EXPECT_EQ(sent[0].type, 8009);
  EXPECT_NE(sent[0].payload.find("#Quiet speaker 1 1 1"), std::string::npos) << sent[0].payload;

  // A session that refuses the answer refuses the statement.
  links_->set_session_sends_succeed(false);
  EXPECT_EQ(handle("#Quiet speaker 7 0 1"), Out::Refused);
}

// A voice a linked server gave: the channel's members here and its operators
// on other linked servers read the server's name, the target its alias.
TEST_F(LinkedChannelStateTest, AVoiceFromALinkIsToldToTheChannelsOperatorsOnOtherLinks) {
  auto speaker = member("speaker", 1);
  auto watcher = member("watcher", registry::kLevelModerator);
  enter(speaker, "#Quiet");
  enter(watcher, "#Quiet");
  drain_database(speaker);
  drain_database(watcher);
  auto remote_delivery = std::make_shared<RecordingStateDelivery>();
  auto ctx = context();
  ctx.remote_delivery = remote_delivery;
  use(std::move(ctx));
  registry::LinkOwner east;
  east.server_name = "east.example";
  east.alias = "East Hub";
  east.link_generation = kGeneration;
  ASSERT_TRUE(remote_users_->set_link_owner(9, east));
  link_owner("other", 12, 13);
  remote("farop", registry::kLevelModerator, {"#Quiet"}, 12, 13);
  remote("faruser", registry::kLevelUser, {"#Quiet"}, 12, 13);

  EXPECT_EQ(handle("#Quiet speaker 9 1 0"), Out::Handled);
  std::lock_guard lock(remote_delivery->mutex);
  EXPECT_EQ(remote_delivery->delivered,
            std::vector<std::string>{
                "farop 403 #Quiet Server Server east.example gave speaker permission to speak on this channel."});
  EXPECT_FALSE(frames_with(watcher, "east.example").empty());
  EXPECT_TRUE(frames_with(watcher, "East Hub").empty());
  EXPECT_FALSE(frames_with(speaker, "East Hub").empty());
}

}  // namespace
}  // namespace brellix::features::testing
