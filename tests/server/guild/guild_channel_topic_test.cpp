// A topic set here after a peer session started reaches the peers that
// offer chat as 9024, under the channel's stored name, only for a channel
// the guild shares and only once the guild reaches the channels.
#include <gtest/gtest.h>

#include <chrono>

#include "channels/channel_operations.h"
#include "features/channels/channel_relays.h"
#include "features/command/command_runtime.h"
#include "guild/guild_channels.h"
#include "guild/guild_command_side.h"
#include "guild/guild_requests.h"
#include "guild/guild_service.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

class GuildChannelTopic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    service_ = GuildService::create(GuildServiceConfig{*database, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), nullptr, nullptr, "local", "", {},
                                                       nullptr, command_side_});
    auto lists = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(lists);
    lists_ = *lists;
    for (auto [name, hidden] : {std::pair{"#Lobby", false}, std::pair{"#back", true}}) {
      channels::ChannelDefinitionRequest request;
      request.name = name;
      request.topic = "old";
      request.is_private = hidden;
      ASSERT_TRUE(channels::save_channel_definition(lists_, request, true));
    }
  }
  void TearDown() override { (void)scheduler_.block_on(service_->stop(std::chrono::seconds(5))); }

  // A live session of `key` offering `capabilities`; the frames it is sent.
  runtime::QueueReceiver<protocol::SharedBytes> connect(const std::string& key,
                                                        std::vector<std::uint8_t> capabilities) {
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    auto table = service_->peer_table().lock();
    EXPECT_TRUE(table);
    features::GuildPeerEntry entry;
    entry.server_name = key;
    entry.session = features::GuildPeerSession{.capabilities = std::move(capabilities), .outbound = sender,
                                              .byte_limit = kPeerByteLimit};
    (*table)->emplace(key, std::move(entry));
    return std::move(receiver);
  }
  void attach_channels() {
    auto parts = brellix::testing::bare_guild_command_parts();
    parts.channels = std::make_shared<const channels::ChannelContext>(lists_.channel);
    command_side_->stage(std::move(parts));
  }
  void set_topic(std::string_view channel, std::string_view topic) {
    features::CommandRuntime runtime;
    runtime.guild = make_guild_port(service_);
    ASSERT_TRUE(scheduler_.block_on(features::relay_channel_topic_to_guild(runtime, std::string(channel),
                                                                           std::string(topic))));
  }
  static std::vector<std::string> sent(runtime::QueueReceiver<protocol::SharedBytes>& peer) {
    std::vector<std::string> out;
    while (auto item = peer.try_receive()) {
      std::string_view cursor = item->view();
      while (auto frame = protocol::split_frame(cursor)) {
        out.push_back(std::to_string(frame->message_type) + " " + std::string(frame->payload));
      }
    }
    return out;
  }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<brellix::testing::StagedGuildCommandSide> command_side_ =
      brellix::testing::unreached_guild_command_side();
  std::shared_ptr<GuildService> service_;
  channels::ChannelListContext lists_;
};

TEST_F(GuildChannelTopic, AChangedTopicOfASharedChannelReachesThePeersThatChat) {
  auto chat = connect("chatty", {0, 1});
  auto search_only = connect("quiet", {3});

  // Before the channels are attached nothing leaves.
  set_topic("#lobby", "early");
  EXPECT_TRUE(sent(chat).empty());

  attach_channels();
  set_topic("#LOBBY", "fresh news");
  set_topic("#lobby", "");
  set_topic("#back", "secret");
  set_topic("#nowhere", "none");
  EXPECT_EQ(sent(chat), (std::vector<std::string>{"9024 local #Lobby fresh news", "9024 local #Lobby "}));
  EXPECT_TRUE(sent(search_only).empty());
}

}  // namespace
}  // namespace brellix::guild
