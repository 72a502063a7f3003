// Wallops (627, operators to operators) and announcements (628, an
// administrator to every user): the sender's level, one admin.action record
// of the text, delivery as 627/628 frames encoded and cut for each
// recipient, and the relay to linked servers in a task of its own. Also the
// privileged link relays that other operations use, and the cut of encoded
// text at a character boundary.
// Command tasks; the registry lock only inside the summary and the
// collector, the relay cell's lock only for the upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "features/command/command_runtime.h"
#include "protocol/shared_bytes.h"
#include "registry/registry_error.h"
#include "registry/terminal.h"
#include "registry/terminal_egress.h"
#include "protocol/text_payload.h"

namespace brellix::features {

using ReplyFrames = std::expected<registry::EncodedFrames, registry::SessionRegistryError>;

// The sender's relay goes out on `executor`, detached from the command.
ReplyFrames send_client_wallop(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                               const registry::SessionKey& sender, const protocol::SharedBytes& payload,
                               protocol::Encoding encoding);
ReplyFrames send_client_announcement(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                                     const registry::SessionKey& sender, const protocol::SharedBytes& payload,
                                     protocol::Encoding encoding);

// How a delivery names its failures: "<prefix> error_id=<step>", with
// " message_type=<type>" after it when a type is given.
struct BroadcastLines {
  std::string_view prefix;
  std::optional<std::uint16_t> message_type;
};

// Sends "<sender> <text>" as a frame of `message_type` to each recipient,
// encoded for it and cut at a character boundary to the payload limit.
void deliver_privileged_message(const CommandRuntime& runtime, std::uint16_t message_type,
                                std::vector<registry::RecipientRecord> recipients, std::string_view sender,
                                std::string_view text, const BroadcastLines& lines);

// "permission denied" as one error frame (404), or nothing when the sender is
// not to be told or the text cannot be framed.
registry::EncodedFrames permission_denied_reply(const CommandRuntime& runtime, protocol::Encoding encoding, bool tell);

// The admin.action record of a broadcast text, under WALLOP.
void record_console_broadcast(const CommandRuntime& runtime, std::string_view sender, std::string_view text);

// The longest prefix of at most `limit` bytes that is whole characters in
// the encoding (UTF-8 when `encoding`, else CP932). An input that is not
// valid as a whole is cut at the limit as it is.
std::size_t truncate_to_char_boundary(std::string_view bytes, std::size_t limit, protocol::Encoding encoding);

// Hands a privileged message to the server-link side in a detached task;
// a failure writes "OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error=...".
void relay_privileged_message(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                              std::uint16_t message_type, std::string sender, std::string text, std::uint8_t origin);

// The same for a privileged change of a user's speed or port; a failure
// writes "OPENNAP_PRIVILEGED_TARGET_LINK_BROADCAST_DEGRADED error=...".
void relay_privileged_target(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                             std::string first, std::string second, std::uint32_t value, std::uint8_t flag);

// The same step awaited inside the command (the ban family, registration).
runtime::Awaitable<void> broadcast_privileged_link_message(CommandRuntime runtime, std::uint16_t message_type,
                                                           std::string_view actor, std::string_view payload,
                                                           bool has_origin);

}  // namespace brellix::features
