// The public channel message (402, 403): the entry rules every channel text
// passes (sender check, rich-text refusal, shouting, invite alias), the ">"
// text commands in their recognition order, and ordinary speech for a text
// no command takes. Commands that stand for a protocol message rebuild it
// and run its command kind nested, in place, through the network instance.
// Ordinary speech is checked against the channel's talk rules and the
// chat-flood rule, fanned out to the channel's local members as the client
// sent it, credited to the speaker's point account, then relayed to guild
// peers and linked servers, in that order.
// Internal to the features library; one command task, no lock across an
// await.
#pragma once

#include "features/command/user_commands.h"
#include "registry/terminal.h"

namespace brellix::features {

CommandResult run_channel_text(Execution execution, session_command::SessionCommand command);

// Delivers the command's text as speech. `sender` is the sender's snapshot
// taken by the command. Answers the empty list, one "You are muzzled" 404, or
// the flood check's frames; 255 without a reply for a poisoned registry or
// a failing flood check.
CommandResult deliver_channel_speech(Execution execution, session_command::SessionCommand command,
                                     registry::SessionSnapshot sender);

}  // namespace brellix::features
