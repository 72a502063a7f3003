// Transfer negotiation: the download and upload requests that clients send
// (203, 500, 608, 609) and the queue-limit notice of an uploader (619), their
// link form (the sender's name, one space and the client's payload, under the
// same type), and the frames the server sends to clients (204, 501, 607, 206,
// 609, 620). The server relays negotiation only, never a file.
//
// Parsed values are views sharing the frame's payload buffer, so a relay can
// forward the payload or its rest without copying it. Encoders take texts
// already in the recipient's encoding and copy them unchanged, never escaping
// a quote.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::protocol {

enum class TransferKind : std::uint8_t {
  Download = 0,           // 203
  AlternateDownload = 1,  // 500: the uploader connects out
  AcceptUpload = 2,       // 608
  AcceptFailed = 3,       // 609
};

struct TransferRequest {
  SharedBytes target;     // first field
  SharedBytes file_name;  // second field, quotes removed
  SharedBytes payload;    // the whole payload
  // The payload from the second field on; when the second field is a quoted
  // last field, its content without the quotes.
  SharedBytes rest;
  TransferKind kind = TransferKind::Download;
};

// 203, 500, 608 or 609 with at least a target and a file name.
ParseOutcome<TransferRequest> parse_transfer_request(const Message& message);

struct LinkedTransferRequest {
  SharedBytes sender;  // the first field of the link payload
  TransferRequest request;
};
// The link form: nothing unless the payload after the sender's name parses.
std::optional<LinkedTransferRequest> parse_linked_transfer_request(const Message& message);

struct QueueLimitRequest {
  SharedBytes user;
  SharedBytes file_name;
  SharedBytes payload;
  std::optional<SharedBytes> limit;  // the third field when present
};
// Type 619 with at least a user and a file name.
ParseOutcome<QueueLimitRequest> parse_queue_limit(const Message& message);

struct LinkedQueueLimit {
  SharedBytes sender;
  QueueLimitRequest request;
};
std::optional<LinkedQueueLimit> parse_linked_queue_limit(const Message& message);

// 203, 500, 608 or 609 by kind: first, a space, then `rest` verbatim.
Message encode_transfer_request_message(std::string_view first, TransferKind kind,
                                        std::string_view rest);

// Download acknowledgement: user address port "file name" hash speed.
Message encode_transfer_ack_message(std::uint16_t message_type, std::string_view user,
                                    std::uint32_t address, std::uint16_t port,
                                    std::string_view file_name, std::string_view hash,
                                    std::uint8_t speed);
Message encode_204_message(std::string_view user, std::uint32_t address, std::uint16_t port,
                           std::string_view file_name, std::string_view hash, std::uint8_t speed);
Message encode_501_message(std::string_view user, std::uint32_t address, std::uint16_t port,
                           std::string_view file_name, std::string_view hash, std::uint8_t speed);

// Upload request to the uploader: user "file name" speed.
Message encode_607_message(std::string_view user, std::string_view file_name, std::uint8_t speed);
// Peer not available: user "file name".
Message encode_206_message(std::string_view user, std::string_view file_name);
// Upload failed: user "file name"; without a user the file-name text alone,
// verbatim and unquoted.
Message encode_609_message(std::optional<std::string_view> user, std::string_view file_name);
// Queue limit (619): first, a space, then `rest` verbatim.
Message build_queue_limit_message(std::string_view first, std::string_view rest);
// Remote queue limit: user "file name" number limit.
Message encode_620_message(std::string_view user, std::string_view file_name, std::int32_t number,
                           std::string_view limit);

// A transfer notice (204, 206, 501, 607, 609, 642) re-encoded for a recipient
// whose text encoding differs from the sender's: the same message when both
// use one encoding; nothing for another type, for a payload that does not
// decode, or for a text the target cannot carry (the caller skips that
// recipient).
std::optional<Message> transcode_transfer_notice(const Message& message, Encoding source_encoding,
                                                 Encoding target_encoding);

}  // namespace brellix::protocol
