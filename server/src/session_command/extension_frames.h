// The client extension's frames that go with a message relayed from one
// user to another (a transfer answer, a direct-browse acceptance): 9204
// (capability list) with the extension list both sides enabled and, when
// the recipient negotiated 9204 and the sender declared a valid
// fingerprint, 9206 (fingerprint echo) with it. The registry keeps each
// terminal's side as its authorization cookie: present when 9204 was
// agreed, the value holding the enabled extension bits (bit 0: 9400) and
// the handle the fingerprint cell when 9205 (fingerprint declaration) was.
// Pure functions; the fingerprint cell locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "registry/terminal.h"
#include "session_command/fingerprint_cell.h"

namespace brellix::session_command {

struct ExtensionRecipient {
  bool extended = false;             // negotiated 9204
  std::uint32_t extension_bits = 0;  // bit 0: 9400
};

struct ExtensionSender {
  std::uint32_t extension_bits = 0;
  std::shared_ptr<FingerprintCell> fingerprint;
};


// The cookie a terminal registers with, from the capabilities its
// connection agreed: none without 9204.
std::optional<registry::AuthorizationCookie> authorization_cookie_of(std::span<const std::uint16_t> accepted,
                                                                      std::shared_ptr<FingerprintCell> fingerprint);

// The messages that follow a transfer message from the terminal with
// `sender`'s cookie to the one with `recipient`'s, queued like any other
// message; none when either negotiated nothing.
std::vector<protocol::Message> build_extension_transfer_frames(
    const std::optional<registry::AuthorizationCookie>& sender,
    const std::optional<registry::AuthorizationCookie>& recipient, std::string_view text, std::size_t max_payload);

}  // namespace brellix::session_command
