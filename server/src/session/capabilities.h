// The client extension's capability exchange as the session side uses it:
// the negotiation of a 9200 offer into the 9201/9202 answer and the flags
// handed to the session, the unpacking of a received 9230 container, and the
// 9204/9206 extension frames attached to relayed messages for recipients
// that negotiated them. Pure functions; the fingerprint cell locks itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "session_command/extension_frames.h"
#include "session_command/fingerprint_cell.h"

namespace brellix::session {

struct NegotiatedCapabilities {
  std::uint32_t extended = 0;        // 9204
  std::uint32_t extension_9400 = 0;  // meaningful only with 9204
  bool client_max_payload = false;   // 9203
  bool starttls = false;             // 9210; not handed to the session
  bool hash_proof = false;           // 9274
  bool fingerprint = false;          // 9205
  bool compression = false;          // 9230
  bool share_done = false;           // 9240
  bool capability_9320 = false;      // 9320
  std::vector<std::uint16_t> accepted;  // in offer order, no repeats
  friend bool operator==(const NegotiatedCapabilities&, const NegotiatedCapabilities&) = default;
};

struct CapabilityReply {
  std::uint16_t message_type = 9202;  // 9201 accepted, 9202 refused
  std::string payload;
  NegotiatedCapabilities capabilities;  // all clear for 9202
};

// Nothing when the offer is malformed.
std::optional<CapabilityReply> negotiate_capabilities(std::string_view offer, bool tls_available,
                                                      bool fingerprint_permitted);

enum class ContainerError : std::uint8_t { Corrupt = 0, TooLarge = 1, Partial = 2, Nested = 3 };
// "corrupt", "too-large", "partial", "nested".
std::string_view describe(ContainerError error);

// The messages a 9230 payload holds, in order; `limit` bounds the inflated
// size (exactly `limit` bytes is accepted).
std::expected<std::vector<protocol::Message>, ContainerError> unpack_compressed_container(
    std::string_view payload, std::size_t limit);

using session_command::FingerprintCell;

// Records a 9205 payload: declare stores the value, withdraw and a malformed
// payload empty the cell. True when the payload was malformed.
bool record_client_fingerprint(FingerprintCell& cell, std::string_view payload);

// The extension states the 9204/9206 frames are built from, one layer down
// (session_command/extension_frames.h).
using session_command::ExtensionRecipient;
using session_command::ExtensionSender;

}  // namespace brellix::session
