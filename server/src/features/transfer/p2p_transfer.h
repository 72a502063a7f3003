// Transfer brokering: the download request (203), firewalled download
// request (500), upload acceptance (608) and upload refusal (609) that one
// user sends about another. Each is checked in a fixed order, passed to the
// other user wherever that user is (607, 501, 204 or 609 to a local
// terminal, the same type over the owning link, a guild transfer message to
// a guild peer), and answered with the protocol's failure frames when it may
// not or cannot go on. The download's terminal is remembered so that the
// uploader's answer reaches the terminal that asked.
// One asynchronous operation per message on any worker; locks are taken one
// at a time and never held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/brokering_context.h"
#include "features/command/transfer_gates.h"
#include "features/transfer/request_rate.h"
#include "observability/activity.h"
#include "observability/operation_log.h"
#include "protocol/transfer.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Event lines print the names.
enum class TransferKind : std::uint8_t { Download = 0, DownloadFirewall = 1, UploadAccepted = 2, UploadFailed = 3 };
std::string_view transfer_kind_name(TransferKind kind);
TransferKind transfer_kind_of(protocol::TransferKind kind);

enum class TransferFailure : std::uint8_t {
  NotOnline = 0,
  Ignored = 1,
  Firewalled = 2,
  Leech = 3,
  Membership = 4,
  Consent = 5,
  Points = 6,
  OwnShares = 7,
};

// What the command executor applies: 2 the `leech` block method, 3 `ban`.
struct FloodVerdict {
  std::string nick;
  std::uint32_t verdict = 0;
  std::uint32_t ban_minutes = 0;
};

enum class TransferRoute : std::uint8_t { LocalLocal = 0, LinkedLocal = 1, LocalLinked = 2, LocalGuild = 3, GuildLocal = 4 };
std::string_view transfer_route_name(TransferRoute route);

struct TransferReply {
  std::vector<protocol::SharedBytes> frames;
  std::optional<FloodVerdict> flood;
};

runtime::Awaitable<TransferReply> broker_p2p_delivery(BrokeringContext context, TransferGates gates,
                                                      TransferOrigin origin, protocol::TransferRequest request);

// The local session's entry: the origin from the session's snapshot; no
// reply when the session is gone or the registry fails.
runtime::Awaitable<TransferReply> broker_transfer_command(BrokeringContext context, TransferGates gates,
                                                          registry::SessionKey sender,
                                                          protocol::TransferRequest request, bool exempt,
                                                          protocol::Encoding encoding);

runtime::Awaitable<std::vector<protocol::SharedBytes>> reply_transfer_failure(
    TransferFailure failure, BrokeringContext context, TransferGates gates, TransferOrigin origin,
    protocol::TransferRequest request, std::int64_t credit, std::string_view target_nick);

// None when a text cannot be encoded for the recipient.
std::optional<protocol::Message> build_transfer_message_for_recipient(const TransferOrigin& origin,
                                                                      const protocol::TransferRequest& request,
                                                                      std::string_view file_name, protocol::Encoding recipient_encoding);

void record_transfer_accepted(const TransferGates& gates, std::string_view sender, std::string_view target,
                              std::string_view file_name, TransferRoute route);

// The text after the last slash or backslash, cut to 256 bytes at a UTF-8
// character boundary.
std::string transfer_base_name(std::string_view file_name);

}  // namespace brellix::features
