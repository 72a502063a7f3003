// Ordinary speech in a channel, the public channel message (402, 403) that
// no ">" text command takes (the entry of both is `run_channel_text`, in
// the text commands): checked against the channel's talk rules and the
// chat-flood rule, fanned out to the channel's local members as the client
// sent it, credited to the speaker's point account, then relayed to guild
// peers and linked servers, in that order.
// Internal to the features library; one command task, no lock across an
// await.
#pragma once

#include "features/command/user_commands.h"
#include "registry/terminal.h"

namespace brellix::features {

// Delivers the command's text as speech. `sender` is the sender's snapshot
// taken by the command. Answers the empty list, one "You are muzzled" 404, or
// the flood check's frames; 255 without a reply for a poisoned registry or
// a failing flood check.
CommandResult deliver_channel_speech(Execution execution, session_command::SessionCommand command,
                                     registry::SessionSnapshot sender);

}  // namespace brellix::features
