// The offline message service ("MsgServ"): messages kept for a user, by the
// recipient's lower-cased name, until deleted or cleared. Client messages
// 10500 to 10504 and the MsgServ verbs reach the same operations; a private
// message to a user who cannot be reached is stored here too. Every write,
// delete and clear is relayed to the linked servers.
// Each operation runs in one command task; store work runs on the blocking
// pool with its own connection; the relay handle is held only while a relay
// is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/moderation/privileged_command.h"
#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::handlers {

enum class OfflineListMode : std::uint8_t {
  Every = 0,       // every message, with its status, as MsgServ lines
  UnreadLines = 1, // unread messages as MsgServ lines
  UnreadAsSent = 2 // unread messages as private messages from their senders
};

// Stamps the message with the local date and time of now and stores it;
// false (with "BRELLIX_MSGSERV_DEGRADED write") when storing failed, and
// false without a line when the message is over a bound of the offline store
// (the body's size in the writer's encoding, the sender's writes of the
// minute, the messages the recipient holds).
runtime::Awaitable<bool> write_offline_message(effects::CommandRuntime runtime, std::string sender,
                                               std::string recipient, std::string body, protocol::Encoding encoding);

// Lists the session user's messages newest first and marks the unread ones
// read; `source` is the reply context of the MsgServ lines.
runtime::Awaitable<registry::EncodedFrames> deliver_offline_message_list(effects::CommandRuntime runtime,
                                                                         registry::SessionKey key,
                                                                         std::optional<effects::ServerTextSource> source,
                                                                         OfflineListMode mode, protocol::Encoding encoding);

runtime::Awaitable<registry::EncodedFrames> run_msgserv_write(effects::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              std::optional<effects::ServerTextSource> source,
                                                              protocol::Encoding encoding);
runtime::Awaitable<registry::EncodedFrames> run_msgserv_delete(effects::CommandRuntime runtime,
                                                               registry::SessionKey key, protocol::SharedBytes payload,
                                                               std::optional<effects::ServerTextSource> source,
                                                               protocol::Encoding encoding);
runtime::Awaitable<registry::EncodedFrames> run_msgserv_clear(effects::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              protocol::Encoding encoding);

// A message for a user who cannot be reached: stored, relayed as 10502 with
// `relay_payload`, confirmed by MsgServ. A message that was not kept (the
// store failed, or it is over a bound) is answered by MsgServ with key 238,
// so that the writer knows; nothing is relayed then.
runtime::Awaitable<registry::EncodedFrames> store_offline_private_message(effects::CommandRuntime runtime,
                                                                          std::string sender, std::string recipient,
                                                                          std::string text,
                                                                          protocol::SharedBytes relay_payload,
                                                                          protocol::Encoding encoding);

runtime::Awaitable<void> relay_msgserv_change(effects::CommandRuntime runtime, std::uint16_t message_type,
                                              std::string originator, protocol::SharedBytes payload, protocol::Encoding encoding);

// Client messages 10500 to 10504; any other type answers nothing.
runtime::Awaitable<registry::EncodedFrames> run_msgserv_command(effects::CommandRuntime runtime,
                                                                registry::SessionKey key, std::uint16_t message_type,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding);

}  // namespace brellix::handlers
