// The answers that refuse a login, queued on the session's login reply
// channel with a rejection reason (with a type-0 error frame when one can be
// made), the reconnect cooldown's record of refused addresses, and the
// notice that the holder of a name gets when someone else tries to log in
// with it.
// Run in the login's command task. The recent-address list has its own
// mutex; the settings cell is read under its read lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "registry/login_check.h"
#include "registry/peer_address.h"
#include "registry/user_egress.h"
#include "runtime/select.h"
#include "session_command/login.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct LoginRefusalInput {
  session_command::LoginReplySender reply;
  registry::PeerAddress address;
  // The connection speaks UTF-8 instead of CP932.
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // Where refused addresses are kept for the reconnect cooldown; none: not
  // kept.
  registry::RecentClientAddresses* recent_addresses = nullptr;
  std::uint64_t now_unix = 0;
};

// The reason queued, or nothing when the reply channel was closed.
using LoginRefusalResult = std::optional<session_command::RegisteredLoginRejection>;

LoginRefusalResult refuse_login_access_denied(const features::CommandRuntime& runtime, LoginRefusalInput input);
LoginRefusalResult refuse_login_server_full(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                            std::uint64_t local_users);
LoginRefusalResult refuse_login_duplicate_username(const features::CommandRuntime& runtime, LoginRefusalInput input);
LoginRefusalResult refuse_login_unusable_username(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                                  std::string_view username);

// Records the address while the reconnect cooldown is on (a poisoned cell
// counts as on), then queues the refusal with its frame.
LoginRefusalResult send_login_refusal_with_frame(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                                 protocol::SharedBytes frame,
                                                 session_command::RegisteredLoginRejection reason);
// Queues the refusal without a frame; the address is not recorded.
LoginRefusalResult send_login_refusal(session_command::LoginReplySender reply,
                                      session_command::RegisteredLoginRejection reason);

struct DuplicateLoginAttempt {
  registry::UserLevel holder_level = 0;
  registry::TerminalTarget holder;
  // A remote holder's SAMENIC opt-out and encoding, as the executor knows them.
  bool remote_same_nick_off = false;
  protocol::Encoding remote_encoding = protocol::Encoding::Cp932;
  std::string client_info;
  registry::PeerAddress address;
};

// Below Moderator: an empty duplicate-login signal (748) on every terminal of the holder. Otherwise
// the "Someone (...) is trying to use your nic" notice on every terminal that
// has not switched SAMENIC off. Delivery outcomes are not examined.
runtime::Awaitable<void> notify_duplicate_login_attempt(features::CommandRuntime runtime,
                                                        DuplicateLoginAttempt attempt,
                                                        RemoteUserDelivery* remote = nullptr);

}  // namespace brellix::features
