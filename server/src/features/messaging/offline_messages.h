// Offline messages ("MsgServ"): messages kept for a user, by the
// recipient's lower-cased name, until deleted or cleared.
//
// First, what the login path and the relayed-message handler share: the
// local date and time stamp of a stored message, the private message that
// delivers one stored message as if its writer sent it, the delivery of
// unread messages when a login completes, and the MsgServ actions (write,
// delete, clear) that linked servers relay for their users. Store work runs
// on the blocking pool behind the login store gate; the login delivery runs
// on the session's command task. A message is marked read only after the
// terminal's queue took its frame.
//
// Then the service a session reaches: client messages 10500 to 10504 and
// the MsgServ verbs reach the same operations; a private message to a user
// who cannot be reached is stored here too. Every write, delete and clear is
// relayed to the linked servers. Each operation runs in one command task;
// store work runs on the blocking pool with its own connection; the relay
// handle is held only while a relay is sent. The session's entry point of
// the client messages (`run_msgserv`, declared in
// features/command/query_commands.h) is in the .cpp too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/offline_messages.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"

namespace brellix::features {

struct LocalStamp {
  std::string date;  // YYYY/MM/DD
  std::string time;  // HH:MM:SS
  friend bool operator==(const LocalStamp&, const LocalStamp&) = default;
};
// The host's local date and time of a Unix time; the Unix time in decimal
// and an empty time when it cannot be converted.
LocalStamp format_local_stamp(std::int64_t unix_seconds);

// A private message (205) from the message's writer: "[msg] {date} {time} {body}" in the
// server's language; none when it cannot be encoded or framed.
std::optional<protocol::SharedBytes> offline_message_delivery_frame(const CommandRuntime& runtime,
                                                                    const persistence::OfflineMessage& message,
                                                                    protocol::Encoding encoding);

// Pushes the session's unread messages as one outbound item and marks them
// read; nothing while MsgServ is off. A refused push leaves them unread.
// `preread`: the unread messages the login already read with its account
// (newest first); without it they are read here.
runtime::Awaitable<void> deliver_offline_messages_at_login(
    CommandRuntime runtime, registry::SessionKey key,
    std::optional<std::vector<persistence::OfflineMessage>> preread = std::nullopt);

enum class OfflineWriteOutcome : std::uint8_t {
  Stored = 0,
  Refused = 1,  // over a bound of offline_write_window.h: nothing stored
  Failed = 2    // no main database, or storing failed
};

// Whether a body fits the private-message byte limit, counted in the
// writer's encoding: UTF-8 when `encoding` is set, CP932 when it is clear.
// Without it (a linked server's user, whose encoding is not known here) the
// body counts in CP932 when it encodes so, else in UTF-8.
bool offline_body_fits(const CommandRuntime& runtime, std::string_view body, std::optional<protocol::Encoding> encoding);

// Stamps the message with the local date and time of now and stores it for
// `recipient`, within the bounds: the body's size, the sender's writes of
// the minute and the messages the recipient already holds.
runtime::Awaitable<OfflineWriteOutcome> store_bounded_offline_message(CommandRuntime runtime, std::string sender,
                                                                      std::string recipient, std::string body,
                                                                      std::optional<protocol::Encoding> encoding);

// A MsgServ action of a linked server's user: 10502 write (recipient, then
// the body), 10503 delete (date, time, sender, then the body), 10504 clear.
// `payload` is the decoded payload text. True when it was carried out, or
// handed to the guild for a recipient on a guild peer.
runtime::Awaitable<bool> apply_linked_msgserv_message(CommandRuntime runtime, std::uint16_t message_type,
                                                      std::string actor, std::string payload);

}  // namespace brellix::features

namespace brellix::features {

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
runtime::Awaitable<bool> write_offline_message(features::CommandRuntime runtime, std::string sender,
                                               std::string recipient, std::string body, protocol::Encoding encoding);

// Lists the session user's messages newest first and marks the unread ones
// read; `source` is the reply context of the MsgServ lines.
runtime::Awaitable<registry::EncodedFrames> deliver_offline_message_list(features::CommandRuntime runtime,
                                                                         registry::SessionKey key,
                                                                         std::optional<features::ServerTextSource> source,
                                                                         OfflineListMode mode, protocol::Encoding encoding);

runtime::Awaitable<registry::EncodedFrames> run_msgserv_write(features::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              std::optional<features::ServerTextSource> source,
                                                              protocol::Encoding encoding);
runtime::Awaitable<registry::EncodedFrames> run_msgserv_delete(features::CommandRuntime runtime,
                                                               registry::SessionKey key, protocol::SharedBytes payload,
                                                               std::optional<features::ServerTextSource> source,
                                                               protocol::Encoding encoding);
runtime::Awaitable<registry::EncodedFrames> run_msgserv_clear(features::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              protocol::Encoding encoding);

// A message for a user who cannot be reached: stored, relayed as a MsgServ
// write (10502) with `relay_payload`, confirmed by MsgServ. A message that was
// not kept (the store failed, or it is over a bound) is answered by MsgServ
// with key 238, so that the writer knows; nothing is relayed then.
runtime::Awaitable<registry::EncodedFrames> store_offline_private_message(features::CommandRuntime runtime,
                                                                          std::string sender, std::string recipient,
                                                                          std::string text,
                                                                          protocol::SharedBytes relay_payload,
                                                                          protocol::Encoding encoding);

runtime::Awaitable<void> relay_msgserv_change(features::CommandRuntime runtime, std::uint16_t message_type,
                                              std::string originator, protocol::SharedBytes payload, protocol::Encoding encoding);

// Client messages 10500 to 10504; any other type answers nothing.
runtime::Awaitable<registry::EncodedFrames> run_msgserv_command(features::CommandRuntime runtime,
                                                                registry::SessionKey key, std::uint16_t message_type,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding);

}  // namespace brellix::features
