// How the server speaks in its own voice to one session: the notice
// context copied from a command runtime, the three frame shapes of a server
// text (a private message from a service pseudo-user, a channel message from
// "Server", a plain 404 error) with the rule that picks one, multi-line
// "Server" channel text, the runtime's reply-line queue, and the identity
// re-checks of an actor after a wait.
// Synchronous and short; only the registry lookups take a lock, inside the
// registry. Callable from any command task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// What a notice needs from the runtime; it can outlive the command.
struct NoticeContext {
  observability::OperationRecorder operation_log;
  std::string server_name;
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<settings::OpenNapSettingsControl> settings;  // the console-name cell
  std::uint64_t max_payload = 0;
};

NoticeContext notice_context_from_session(const CommandRuntime& runtime);

// One frame from the source, or none when the channel name cannot be
// encoded for the recipient or the payload is over the limit.
std::optional<protocol::SharedBytes> build_server_text_frame(const CommandRuntime& runtime,
                                                             const ServerTextSource& source, std::string_view text,
                                                             protocol::Encoding encoding);

// The reply rule: with a source, its frame; without one, an error frame (404)
// unless the recipient's user mode excludes ERROR. At most one frame.
registry::EncodedFrames build_server_text_frames(const CommandRuntime& runtime, bool error_excluded,
                                                 const std::optional<ServerTextSource>& source,
                                                 std::string_view text, protocol::Encoding encoding);

// A refusal for an actor: outcome Refused with the frames of the reply rule
// (a local actor's ERROR exclusion looked up first; none without a text).
PrivilegedOutcome build_target_text_frames(const CommandRuntime& runtime, const CommandActor& actor,
                                        std::optional<std::string_view> text,
                                        const std::optional<ServerTextSource>& source, protocol::Encoding encoding);

// A channel message (403) from "Server"; an unencodable line writes
// "BRELLIX_CHANNEL_TEXT_DEGRADED error_id=line-encoding".
std::optional<protocol::SharedBytes> channel_line_frame(const CommandRuntime& runtime, std::string_view channel,
                                                        std::string line, protocol::Encoding encoding);

// One 403 frame from "Server" per line that can be built, in line order.
registry::EncodedFrames build_channel_text_frames(const CommandRuntime& runtime, std::string_view channel,
                                                  const std::vector<std::string>& lines, protocol::Encoding encoding);

// Queues a copy of the line for the runtime's observer; dropped silently
// when no queue is attached or it is closed.
void send_reply_line(const CommandRuntime& runtime, std::string_view text);

// True for an actor that is not a local session; for a local one, true only
// while its terminal is live with exactly this name and level.
bool target_session_matches(const CommandRuntime& runtime, const CommandActor& actor, std::string_view nick,
                            std::uint64_t level);

// As above for a local actor. Otherwise with an origin: the name must still
// be a user of that link at that level. Without one: only the console user
// (level 5, name compared under Unicode lower case).
bool target_identity_matches(const CommandRuntime& runtime, const CommandActor& actor, std::string_view nick,
                             std::uint64_t level, const std::optional<registry::OwningLink>& origin);

}  // namespace brellix::features
