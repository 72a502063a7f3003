// What follows a change of a channel's operators or voices: the actor's
// answers per target, the operators who follow channel events, the target
// user's own notice (a channel line at its terminals in the channel, or a
// 404 at every terminal), and the voice notice for channel operators who are
// users of linked servers.
// Run in the command's task after the change; registries lock inside their
// own calls only. Nothing here fails towards the caller: delivery problems
// become event lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/privileged_command.h"
#include "protocol/text_payload.h"
#include "runtime/select.h"

namespace brellix::features {

// The target's notice about its voice: keys 158 ("Operator {actor} gave
// you ..."), 159 (server form) or 160 (taken).
runtime::Awaitable<void> notify_channel_voice_target(features::CommandRuntime runtime,
                                                     channels::ChannelContext channels, std::string target,
                                                     std::string channel, std::string actor_label, bool voiced,
                                                     bool target_in_channel, bool server_form);

// The target's notice about its operator status: keys 171 or 172.
runtime::Awaitable<void> notify_channel_operator_target(features::CommandRuntime runtime,
                                                        channels::ChannelContext channels, std::string target,
                                                        std::string channel, bool deopped, bool target_in_channel);

struct OperatorChangeReport {
  std::string actor;
  std::string channel;  // as the registry stores it
  std::vector<std::string> targets;
  // 0 changed, 3 already an operator, 4 not an operator, 5 refused, 6
  // invalid name; anything else says nothing.
  std::vector<std::uint8_t> results;
  // 0 local and not in the channel, 1 local and in it, 2 not local; may be
  // shorter than the targets.
  std::vector<std::uint8_t> presence;
  bool deop = false;
  // The actor's text encoding; none when the actor hears no answer.
  std::optional<protocol::Encoding> encoding = protocol::Encoding::Cp932;
  // Where a typed command answers: a channel message (403) from "Server" in
  // its channel or a private message (205) from its service pseudo-user; an
  // error frame (404) without one.
  std::optional<features::ServerTextSource> source;
};

// The operator command's answers and notices, for the client message and
// the typed command alike: the actor's replies in target order; the
// CHANNEL-mode notice and the target's notice for every changed target.
runtime::Awaitable<registry::EncodedFrames> report_channel_operator_changes(features::CommandRuntime runtime,
                                                                           channels::ChannelContext channels,
                                                                           OperatorChangeReport report);

// The voice notice (keys 164, 165 or 166) to every channel operator who is a
// user of a linked server; local members are told by the caller.
runtime::Awaitable<void> notify_remote_channel_operators_of_voice(features::CommandRuntime runtime,
                                                                  channels::ChannelContext channels,
                                                                  std::string channel, std::string actor,
                                                                  std::string target, bool voiced, bool server_issued,
                                                                  RemoteUserDelivery* remote);

}  // namespace brellix::features
