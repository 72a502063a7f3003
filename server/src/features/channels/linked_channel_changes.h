// Channel changes made by users of linked servers (creation, mode, minimum
// level, member limit) and the channel clear, local or relayed: each is
// applied to the live channel registry, told to the local members and to
// the operators who admit CHANNEL notices.
// Changes are serialised by the channel write lock of `LinkedChannels`;
// the clear holds it only for its registry work and waits for the link
// broadcast after releasing it, so a slow link never holds up the other
// channel changes. The clear blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channel_error.h"
#include "channels/channel_registry.h"
#include "channels/channel_text.h"
#include "features/command/command_runtime.h"
#include "features/command/notice_frames.h"
#include "registry/remote_users.h"
#include "runtime/poisonable_mutex.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct LinkedChannels {
  channels::ChannelContext channels;
  // The channel write lock: one channel change at a time.
  std::shared_ptr<runtime::PoisonableMutex<std::monostate>> write_lock =
      std::make_shared<runtime::PoisonableMutex<std::monostate>>();
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  // The channel text byte limit and the operator-text form of the runtime.
  std::uint16_t channel_text_limit = 8192;
  bool old_op_say = false;
};

struct ChannelNotFound {};
using ChannelError = channels::ChannelMembershipError;

// 0 handled, 1 failed.
std::uint8_t create_linked_channel(const CommandRuntime& runtime, const LinkedChannels& linked,
                                   std::uint64_t origin_link, std::string_view actor, std::uint8_t actor_level,
                                   std::string channel);

struct ModeChange {
  std::string channel;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
std::expected<std::variant<ChannelNotFound, ModeChange>, ChannelError> apply_linked_channel_mode(
    const CommandRuntime& runtime, const LinkedChannels& linked, std::string_view actor, std::string_view channel,
    const std::vector<std::string>& words, std::uint8_t actor_level);

enum class SettingResult : std::uint8_t { NotFound = 0, Denied = 1, Unchanged = 2, Changed = 3 };
struct SettingChange {
  std::string channel;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  SettingResult result = SettingResult::NotFound;
};
std::expected<SettingChange, ChannelError> apply_linked_channel_level(const CommandRuntime& runtime,
                                                                      const LinkedChannels& linked,
                                                                      std::string_view actor, std::uint8_t actor_level,
                                                                      bool actor_cloaked, std::string_view channel,
                                                                      std::uint8_t level);
std::expected<SettingChange, ChannelError> apply_linked_channel_limit(const CommandRuntime& runtime,
                                                                      const LinkedChannels& linked,
                                                                      std::string_view actor, std::uint8_t actor_level,
                                                                      bool actor_cloaked, std::string_view channel,
                                                                      std::uint16_t limit);

// A topic change (410) of a remote user; 255 when handled (also when
// refused or the channel is unknown), else the registry's error kind.
// A member's change tells the members and the operators; a staff change
// from outside the channel is silent.
std::uint8_t apply_linked_channel_topic(const CommandRuntime& runtime, const LinkedChannels& linked,
                                        std::string_view actor, std::uint8_t actor_level, std::string_view channel,
                                        std::string_view topic);

// Public text (402, 403) or emote (824) of a remote user, fanned out to the
// local members and passed on to the guild unless it came from there.
// `channel` and `text` are wire bytes in the link's encoding.
struct LinkedText {
  std::uint16_t message_type = 403;
  std::string_view actor;
  std::uint8_t actor_level = 1;
  bool actor_cloaked = false;
  std::string_view channel;
  std::string_view text;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
channels::TextResult<std::monostate> relay_linked_channel_text(const CommandRuntime& runtime,
                                                               const LinkedChannels& linked, const LinkedText& text);
// Text to a channel's operators: a channel wallop (10208), and the operators'
// text (8118) whose emote form needs a cased character.
channels::TextResult<std::monostate> relay_linked_operator_text(const LinkedChannels& linked, const LinkedText& text);
channels::TextResult<std::monostate> relay_linked_operator_text_checked(const LinkedChannels& linked,
                                                                        const LinkedText& text);

struct ClearBundle {
  NoticeContext context;
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  std::string actor;
  std::string reason;
  // Tells the linked servers that the parted members left the channel;
  // blocks until they were told and logs its own failures. Empty: this
  // server alone hears of the clear.
  std::function<void(std::vector<std::string> parted, std::string channel)> link_broadcast;
  // Tells the guild each parted member's part, in a task of its own.
  std::function<void(std::vector<std::string> parted, std::string channel)> guild_parts;
};

struct ClearDenied {
  std::string channel;
};
struct Cleared {
  std::string channel;
  std::vector<std::string> parted;
};
using ClearOutcome = std::expected<std::variant<ChannelNotFound, ClearDenied, Cleared>, ChannelError>;

ClearOutcome clear_channel_local(const LinkedChannels& linked, std::uint8_t actor_level, std::string_view channel,
                                 const ClearBundle& bundle);
ClearOutcome clear_channel_relayed(const LinkedChannels& linked, std::uint8_t actor_level, std::string_view channel,
                                   const ClearBundle& bundle);

}  // namespace brellix::features
