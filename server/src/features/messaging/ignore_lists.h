// The ignore-list commands of a session (320 list, 322 add, 323 remove, 326
// clear): they change or read the list in the session's terminal entry and
// answer with frames: one, or for a listing every name of the list as the
// command saw it and then the closing count (320). The session's entry point
// of these commands (`run_ignore_list`, declared in
// features/command/query_commands.h) is in the .cpp too. Runs on the
// caller's thread; the registry lock is taken only inside the registry's
// operations.
#pragma once

#include <cstdint>
#include <optional>

#include "features/command/command_runtime.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"

namespace brellix::features {

enum class IgnoreCommandKind : std::uint8_t { List = 0, Add = 1, Remove = 2, Clear = 3 };

struct IgnoreCommand {
  IgnoreCommandKind kind = IgnoreCommandKind::List;
  protocol::SharedBytes name;  // add and remove: the name as received
};

// `max_entries` is the setting maxIgnoreListEntries (0: no limit); it binds
// sessions of level 0 and 1 only. No answer (none) when the registry fails,
// the session is gone or a listed name does not encode; an empty one when
// the name to add or remove does not decode.
std::optional<registry::EncodedFrames> run_ignore_list_command(const CommandRuntime& runtime,
                                                               const registry::SessionKey& key,
                                                               const IgnoreCommand& command,
                                                               protocol::Encoding encoding, std::uint16_t max_entries);

}  // namespace brellix::features
