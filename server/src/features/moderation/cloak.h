// Cloak effects: what follows a change of a user's cloak state, whether an
// operator toggled it (the administration API) or the user cloaked himself
// (run by the executor after the change): the CLOAK notice, the guild
// peers, the user's own terminals, the cloak (652) relay, the channel
// memberships and the hotlist watchers. Failures after the change are event
// lines only. The session's own cloak command (declared with the other user
// commands) is defined beside these effects.
// Command tasks; the relay runs detached on `executor`.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "features/command/command_runtime.h"
#include "registry/terminal.h"
#include "protocol/text_payload.h"

namespace brellix::features {

enum class CloakResult : std::uint8_t { Uncloaked = 0, Cloaked = 1, NotOnline = 2, Refused = 3, RegistryFailed = 4 };

// Toggles the cloak of an online local user, acting as the console user.
CloakResult cloak_user(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                       std::string_view target);

// After a session toggled its own cloak: the same effects, with the user as
// actor and the personal notice first on its own terminal.
void cloak_sibling_terminals(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                             const registry::SessionSnapshot& own, bool cloaked);

// "You are now cloaked." / "You are no longer cloaked." as one error frame (404) in
// the terminal's encoding; empty when it cannot be built.
registry::EncodedFrames build_cloak_notice_frames(const CommandRuntime& runtime, protocol::Encoding encoding, bool cloaked);

}  // namespace brellix::features
