#include "features/channels/channel_relays.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "server/features/messaging/messages_fixture.h"

namespace brellix::features {
namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    EXPECT_EQ(pipe(fds_), 0);
    dup2(fds_[1], STDERR_FILENO);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds_[0]);
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// A link side that carries the privileged and the channel relays, recording
// each call as one line.
struct RecordingChannelRelay : features::LinkedServersPort {
  std::vector<std::string> calls;
  std::vector<std::string> privileged;
  std::optional<features::LinkBroadcastError> channel_fail;

  void broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) override {
    for (const auto& name : names) calls.push_back("parts " + name + " " + channel);
  }

  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override {
    co_return std::vector<features::LinkAttachedUser>{};
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t type, std::string_view, protocol::SharedBytes,
                                                        protocol::Encoding, bool) override {
    privileged.push_back(std::to_string(type));
    co_return false;
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t type, std::string_view, std::string_view, bool) override {
    privileged.push_back(std::to_string(type));
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  // Declared without `override`: the link side's interface is still growing.
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_target(
      std::string_view, std::string_view, std::uint32_t, std::uint8_t) {
    co_return std::expected<void, features::LinkBroadcastError>{};
  }

  std::expected<void, features::LinkBroadcastError> answer() {
    if (channel_fail) return std::unexpected(*channel_fail);
    return {};
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_membership_to_links(
      bool joined, std::string_view nick, std::string_view channel, bool op, bool voiced) override {
    calls.push_back(fmt::format("{} {} {} op={} voice={}", joined ? 400 : 401, nick, channel, op, voiced));
    co_return answer();
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_message_to_links(
      std::uint16_t type, std::string_view sender, std::string_view payload, std::vector<std::string> users,
      bool broadcast) override {
    calls.push_back(fmt::format("{} {} {} users={} broadcast={}", type, sender, payload, users.size(), broadcast));
    co_return answer();
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_payload_to_links(
      std::uint16_t type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
      std::size_t prefix, std::vector<std::string>, bool broadcast) override {
    calls.push_back(
        fmt::format("{} {} {} raw={} prefix={} broadcast={}", type, sender, payload.view(), encoding == protocol::Encoding::Utf8, prefix, broadcast));
    co_return answer();
  }
};

struct RecordingGuild : features::GuildPort {
  std::vector<std::string> calls;
  runtime::Awaitable<void> announce_channel_membership(std::string_view nick, std::string_view channel,
                                                       bool joined) override {
    calls.push_back(fmt::format("{} {} {}", joined ? 9020 : 9021, nick, channel));
    co_return;
  }
  runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) override {
    calls.push_back(fmt::format("9024 {} {}", channel, topic));
    co_return;
  }
};

class ChannelRelaysTest : public message_testing::MessagesTest {
 protected:
  void install_channel_relay() { link_relay_ = channel_relay_; }
  std::shared_ptr<RecordingChannelRelay> channel_relay_ = std::make_shared<RecordingChannelRelay>();
};

TEST_F(ChannelRelaysTest, WithoutALinkSideNothingIsSentOrLogged) {
  StderrCapture capture;
  auto plain = runtime();
  run(broadcast_channel_membership(plain, {"alice", "#room", true, true, false}));
  run(relay_channel_text_to_links(plain, {829, "op", "#room alice bye", {}, true}));
  EXPECT_EQ(capture.finish(), "");
  EXPECT_TRUE(channel_relay_->calls.empty());
}

TEST_F(ChannelRelaysTest, MembershipGoesToTheGuildFirstThenToTheLinks) {
  install_channel_relay();
  auto guild = std::make_shared<RecordingGuild>();
  auto with_guild = runtime();
  with_guild.guild = guild;
  run(broadcast_channel_membership(with_guild, {"alice", "#room", true, true, true}));
  run(broadcast_channel_membership(with_guild, {"alice", "#room", false, false, false}));
  EXPECT_EQ(guild->calls, (std::vector<std::string>{"9020 alice #room", "9021 alice #room"}));
  EXPECT_EQ(channel_relay_->calls, (std::vector<std::string>{"400 alice #room op=true voice=true",
                                                             "401 alice #room op=false voice=false"}));

  // Without a guild the links still hear of it.
  channel_relay_->calls.clear();
  run(broadcast_channel_membership(runtime(), {"bob", "#room", true, false, false}));
  EXPECT_EQ(channel_relay_->calls, (std::vector<std::string>{"400 bob #room op=false voice=false"}));
}

TEST_F(ChannelRelaysTest, TextAndPayloadRelaysPassTheirArguments) {
  install_channel_relay();
  const auto relaying = runtime();
  run(relay_channel_text_to_links(relaying, {10204, "op", "#room alice", {"alice"}, false}));
  run(relay_channel_payload_to_links(runtime(), {410, "op", {}, protocol::SharedBytes::copy_of("#room \xff\xfe"), 5,
                                                 protocol::Encoding::Utf8, true}));
  EXPECT_EQ(channel_relay_->calls, (std::vector<std::string>{"10204 op #room alice users=1 broadcast=false",
                                                             "410 op #room \xff\xfe raw=true prefix=5 broadcast=true"}));
}

TEST_F(ChannelRelaysTest, LinkErrorsAreLoggedOnceAndNotReported) {
  install_channel_relay();
  channel_relay_->channel_fail = features::LinkBroadcastError::EncodingUnavailable;
  StderrCapture capture;
  const auto relaying = runtime();
  run(relay_channel_text_to_links(relaying, {829, "op", "#room alice", {}, true}));
  run(relay_channel_payload_to_links(runtime(), {410, "op", {}, protocol::SharedBytes::copy_of("x"), 9, protocol::Encoding::Cp932, true}));
  channel_relay_->channel_fail = features::LinkBroadcastError::RuntimeUnavailable;
  run(broadcast_channel_membership(runtime(), {"alice", "#room", false, false, false}));
  EXPECT_EQ(capture.finish(),
            "OPENNAP_CHANNEL_TEXT_LINK_DEGRADED error=EncodingUnavailable message_type=829\n"
            "OPENNAP_CHANNEL_TEXT_LINK_DEGRADED error=EncodingUnavailable message_type=410\n"
            "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=RuntimeUnavailable\n");
}

}  // namespace
}  // namespace brellix::features
