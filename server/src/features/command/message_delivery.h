// What the message handlers (private, anonymous, ping, data-port error,
// redirect and cycle) share: one delivery to a user's terminal or through
// its owning link folded into one outcome, the offline reply ("user <name>
// is not online") and catalogue replies in the sender's encoding, and the
// guild relay of a message for a user known only through a guild peer.
// Pure apart from the registry and delivery calls, which lock inside; any
// command task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/privileged_command.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "registry/user_egress.h"
#include "runtime/select.h"
#include "texts/protocol_text_key.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Why a message command failed; the executor drops a failed command.
enum class MessageCommandError : std::uint8_t { RegistryUnavailable = 0, EncodingFailed = 1, PayloadTooLarge = 2 };

using MessageReplies = std::expected<registry::EncodedFrames, MessageCommandError>;

// The result of one delivery. Local and Linked mean delivered; Gone means
// the terminal or route no longer exists.
enum class UserDelivery : std::uint8_t { Local, Linked, Gone, Refused, EncodingFailed, PayloadTooLarge };

inline bool delivered(UserDelivery outcome) {
  return outcome == UserDelivery::Local || outcome == UserDelivery::Linked;
}

// One outcome from many: any delivery wins; else a refusal replaces what
// came before; a gone outcome is replaced by a newer one; else the earlier
// outcome stays.
UserDelivery combine_deliveries(std::optional<UserDelivery> earlier, UserDelivery next);

// A local terminal gets the message pushed within its byte budget; a remote
// user's entry hands it (payload already in the link's encoding) to the
// owning link. Without a remote delivery service a remote user is gone.
runtime::Awaitable<UserDelivery> deliver_user_message(features::CommandRuntime runtime,
                                                      registry::TerminalTarget target,
                                                      protocol::Message message,
                                                      RemoteUserDelivery* remote);

// A private message (205) for local terminals before its encoding (see
// registry::DeliveryPayload::user_text): "<sender> <text>" in UTF-8.
protocol::Message user_text_message(std::string_view sender, std::string_view text);

// The target entry of a route: the local terminal, or the remote user as
// one entry reached through its link.
registry::TerminalTarget route_target(const std::variant<std::monostate, registry::LocalUserRoute,
                                                         registry::RemoteUserRoute>& route);

// Users of linked servers take CP932: the link converts on its side.
inline constexpr protocol::Encoding kLinkEncoding = protocol::Encoding::Cp932;

// "server" in any ASCII case: the name under which the server itself speaks.
bool is_server_name(std::string_view name);

// "user <name> is not online" in the protocol language and the sender's
// encoding; the name (bytes already in that encoding) is cut at a character
// boundary to fit the maximum payload. None when it cannot be built.
std::optional<protocol::SharedBytes> offline_reply_text(const features::CommandRuntime& runtime,
                                                        std::string_view encoded_name, protocol::Encoding encoding);

// The offline reply as one error frame (404), or none when `error_excluded`.
registry::EncodedFrames offline_reply_frame(const features::CommandRuntime& runtime, std::string_view encoded_name,
                                            protocol::Encoding encoding, bool error_excluded);

// The offline reply as a server text: from the source when one is set, else
// an error frame (404) that `error_excluded` suppresses.
registry::EncodedFrames offline_reply_server_text(const features::CommandRuntime& runtime,
                                                  std::string_view encoded_name, protocol::Encoding encoding, bool error_excluded,
                                                  const std::optional<features::ServerTextSource>& source);

// A catalogue text without parameters as a server text.
registry::EncodedFrames catalogue_server_text(const features::CommandRuntime& runtime, texts::Key key, protocol::Encoding encoding,
                                              bool error_excluded,
                                              const std::optional<features::ServerTextSource>& source);

}  // namespace brellix::features
