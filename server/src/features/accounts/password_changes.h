// Password changes: a user's own (701, NickServ "pass", MsgServ "pass") and
// an Admin's change of another user's password (753). The own change is
// checked against every password rule, written into the user's live
// terminals and then the account (or only into the session of an
// unregistered user), and relayed as a password change (701) by the caller
// once confirmed; the
// other user's change is checked against the actor's rank, stored, told to
// the CHANGE operators and relayed as an operator's password change (753). The session command of the own
// change (declared with the other user commands) is built here as well.
// One command task each. Store work runs on the blocking pool under the
// password worker limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/privileged_actor.h"
#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The rules every stored password keeps, whoever sets it (a user here, an
// operator here or a user or administrator of a linked server): at most
// 1,024 bytes, no control byte below 32 and no 127.
bool is_storable_password(std::string_view password);

// The two frames the password commands send as they are, built once per
// runtime: the refusal (key 79 as a 404) and the confirmation (key 67).
struct PasswordReplyFrames {
  protocol::SharedBytes refusal;
  protocol::SharedBytes confirmation;
};
PasswordReplyFrames prepare_password_frames(const features::CommandRuntime& runtime);

struct OwnPasswordChange {
  enum class Kind : std::uint8_t { None, Refused, Changed };
  Kind kind = Kind::None;
  bool reply = false;  // the sender has not switched ERROR off
  std::string name;    // Changed: the sender's user name
};

runtime::Awaitable<OwnPasswordChange> change_own_password(features::CommandRuntime runtime,
                                                          registry::SessionKey key, protocol::SharedBytes password,
                                                          protocol::Encoding encoding);

// The own change (701) to the linked servers; a failure writes
// "BRELLIX_PASSWORD_CHANGE_LINK_DEGRADED error=<kind>".
runtime::Awaitable<void> relay_password_change(features::CommandRuntime runtime, std::string name,
                                               protocol::SharedBytes password, protocol::Encoding encoding);

struct AlterPasswordRequest {
  protocol::SharedBytes target;
  protocol::SharedBytes password;
  protocol::SharedBytes payload;  // the whole payload of the operator's change, relayed as it is
};

// Another user's password (753). `reply`: the actor's reply switch (never
// set without a session).
runtime::Awaitable<registry::EncodedFrames> alter_user_password(features::CommandRuntime runtime,
                                                                ActorIdentity actor, bool reply, protocol::Encoding encoding,
                                                                std::optional<AlterPasswordRequest> request,
                                                                PasswordReplyFrames frames);

}  // namespace brellix::features
