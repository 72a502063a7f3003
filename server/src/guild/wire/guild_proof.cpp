// The GUILD1 transcript, its HMAC-SHA-256 proof and the capability lists the
// hellos carry.
#include <algorithm>
#include <array>

#include "guild/wire/guild_wire.h"
#include "guild/wire/wire_fields.h"
#include "protocol/qeb/capability.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::guild::wire {

namespace {
constexpr std::array<std::string_view, 5> kCapabilityNames = {"chat", "im", "browse", "search", "xfer"};
}  // namespace

std::string handshake_transcript_text(const HandshakeTranscript& t, HandshakeRole role) {
  std::string text = "GUILD1 ";
  text += role == HandshakeRole::Initiator ? "initiator" : "acceptor";
  text += ' ' + ascii_lower(t.initiator_server) + ' ' + ascii_lower(t.acceptor_server);
  text += ' ' + t.initiator_nonce + ' ' + t.acceptor_nonce + ' ' + std::to_string(t.version) + ' ' +
          t.initiator_capabilities + ' ' + t.acceptor_capabilities + ' ' + t.initiator_abbreviation + ' ' +
          t.acceptor_abbreviation;
  return text;
}

std::string guild_handshake_proof(const HandshakeTranscript& transcript, HandshakeRole role, std::string_view key) {
  const std::string text = handshake_transcript_text(transcript, role);
  const auto mac = support::hmac_sha256(support::as_bytes(key), support::as_bytes(text));
  return support::hex_encode(mac);
}

bool proofs_equal(std::string_view a, std::string_view b) {
  return support::constant_time_equal(support::as_bytes(a), support::as_bytes(b));
}

std::string format_capabilities(const std::vector<std::uint8_t>& codes) {
  if (codes.empty()) return "-";
  std::string text;
  for (std::uint8_t code : codes) {
    if (code >= kCapabilityNames.size()) continue;
    if (!text.empty()) text.push_back(',');
    text += kCapabilityNames[code];
  }
  return text.empty() ? std::string("-") : text;
}

std::vector<std::uint8_t> common_capabilities(std::string_view first, std::string_view second) {
  auto codes = protocol::qeb::accepted_capability_codes(first, second);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

}  // namespace brellix::guild::wire
