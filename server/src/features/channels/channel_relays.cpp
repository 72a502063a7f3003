#include "features/channels/channel_relays.h"

#include <memory>
#include <utility>

#include "observability/event_line.h"

namespace brellix::features {
namespace {

std::shared_ptr<LinkedServersPort> channel_link_relay(const features::CommandRuntime& runtime) {
  return features::read_link_relay(runtime);
}

void report_text_relay(const std::expected<void, features::LinkBroadcastError>& result, std::uint16_t type) {
  if (result) return;
  observability::write_event_line("OPENNAP_CHANNEL_TEXT_LINK_DEGRADED error={} message_type={}",
                                  features::describe(result.error()), type);
}

}  // namespace

runtime::Awaitable<void> broadcast_channel_membership(features::CommandRuntime runtime,
                                                      ChannelMembershipChange change) {
  if (auto guild = runtime.guild) {
    co_await guild->announce_channel_membership(change.nick, change.channel, change.joined);
  }
  auto relay = channel_link_relay(runtime);
  if (!relay) co_return;
  auto result = co_await relay->broadcast_membership_to_links(change.joined, change.nick, change.channel,
                                                              change.channel_operator, change.voiced);
  if (!result) {
    observability::write_event_line("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error={}",
                                    features::describe(result.error()));
  }
}

runtime::Awaitable<void> relay_channel_topic_to_guild(features::CommandRuntime runtime, std::string channel,
                                                      std::string topic) {
  if (auto guild = runtime.guild) {
    co_await guild->announce_channel_topic(channel, topic);
  }
}

std::function<void(std::vector<std::string> parted, std::string channel)> channel_clear_link_broadcast(
    const features::CommandRuntime& runtime) {
  auto relay = channel_link_relay(runtime);
  if (!relay) return {};
  return [relay](std::vector<std::string> parted, std::string channel) {
    relay->broadcast_channel_parts_blocking(std::move(parted), std::move(channel));
  };
}

// kept alive by: the calling command, which holds the runtime and awaits this call
runtime::Awaitable<void> relay_channel_text_to_links(const features::CommandRuntime& runtime, ChannelTextRelay relay) {
  auto link = channel_link_relay(runtime);
  if (!link) co_return;
  auto result = co_await link->relay_message_to_links(relay.message_type, relay.sender, relay.payload,
                                                      relay.user_names, relay.broadcast);
  report_text_relay(result, relay.message_type);
}

runtime::Awaitable<void> relay_channel_payload_to_links(features::CommandRuntime runtime,
                                                        ChannelPayloadRelay relay) {
  auto link = channel_link_relay(runtime);
  if (!link) co_return;
  auto result = co_await link->relay_payload_to_links(relay.message_type, relay.sender, relay.payload,
                                                      relay.encoding, relay.prefix_length, relay.user_names,
                                                      relay.broadcast);
  report_text_relay(result, relay.message_type);
}

}  // namespace brellix::features
