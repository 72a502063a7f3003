// The one answer of a command: its reply sender taken out of the command,
// sent at most once. Every reply kind has an empty form, except the
// nickname check's, whose sender can only be dropped. A send whose receiver
// is gone is not an error. Internal to the features library; one task.
#pragma once

#include "session_command/session_command.h"

namespace brellix::features {

// Sends the frames on a frame-list reply; any other reply kind gets its
// empty form. The command's reply is spent.
void send_frames(session_command::CommandReply& reply, session_command::FrameList frames);

// The empty form of the command's reply kind; a nickname check's sender is
// dropped.
void send_empty_reply(session_command::CommandReply& reply);

// Drops the sender unsent: the session engine sees the command failed.
void drop_reply(session_command::CommandReply& reply);

}  // namespace brellix::features
