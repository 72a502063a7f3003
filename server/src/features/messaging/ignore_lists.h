// The ignore-list commands of a session (320 list, 322 add, 323 remove, 326
// clear): they change or read the list in the session's terminal entry and
// answer through a reply stream. A listing is streamed by a task of its own
// that waits while the stream is full, so no name and never the closing ignore
// list (320) is lost. The session's entry point of these commands
// (`run_ignore_list`, declared in features/command/query_commands.h) is in the
// .cpp too. Called from the session's command task; the registry lock is taken
// only inside the registry's operations.
#pragma once

#include <cstdint>
#include <optional>

#include "features/command/command_runtime.h"
#include "features/command/reply_stream.h"
#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

enum class IgnoreCommandKind : std::uint8_t { List = 0, Add = 1, Remove = 2, Clear = 3 };

struct IgnoreCommand {
  IgnoreCommandKind kind = IgnoreCommandKind::List;
  protocol::SharedBytes name;  // add and remove: the name as received
};

// `max_entries` is the setting maxIgnoreListEntries (0: no limit); it binds
// sessions of level 0 and 1 only. No reply (none) when the registry fails
// or the session is gone.
runtime::Awaitable<std::optional<ReplyStream>> run_ignore_list_command(CommandRuntime runtime,
                                                                       registry::SessionKey key, IgnoreCommand command,
                                                                       protocol::Encoding encoding, std::uint16_t max_entries);

// A stream holding exactly this frame, closed for sending.
ReplyStream single_frame_reply(protocol::SharedBytes frame);

}  // namespace brellix::features
