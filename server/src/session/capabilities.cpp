#include "session/capabilities.h"

#include <algorithm>

#include "protocol/qeb/capability.h"
#include "support/compression.h"

namespace brellix::session {

namespace {

bool offered(const std::vector<std::uint16_t>& list, std::uint16_t number) {
  return std::find(list.begin(), list.end(), number) != list.end();
}

}  // namespace

std::optional<CapabilityReply> negotiate_capabilities(std::string_view offer, bool tls_available,
                                                      bool fingerprint_permitted) {
  auto parsed = protocol::qeb::parse_capability_offer(offer);
  if (!parsed) return std::nullopt;
  CapabilityReply reply;
  if (parsed->first == 0) {
    reply.message_type = 9202;
    reply.payload = "1";
    return reply;
  }
  const auto& list = parsed->capabilities;
  bool has_9204 = offered(list, 9204);
  bool has_9203 = offered(list, 9203);
  auto& caps = reply.capabilities;
  for (std::uint16_t number : list) {
    bool accept = false;
    switch (number) {
      case 9203: accept = true; caps.client_max_payload = true; break;
      case 9204: accept = true; caps.extended = 1; break;
      case 9205: accept = has_9204 && fingerprint_permitted; if (accept) caps.fingerprint = true; break;
      case 9210: accept = tls_available; if (accept) caps.starttls = true; break;
      case 9230: accept = true; caps.compression = true; break;
      case 9240: accept = true; caps.share_done = true; break;
      case 9274: accept = has_9203; if (accept) caps.hash_proof = true; break;
      case 9320: accept = true; caps.capability_9320 = true; break;
      case 9400: accept = has_9204; if (accept) caps.extension_9400 = 1; break;
      default: break;
    }
    if (accept && !offered(caps.accepted, number)) caps.accepted.push_back(number);
  }
  reply.message_type = 9201;
  reply.payload = "1";
  for (std::uint16_t number : caps.accepted) {
    reply.payload += ' ';
    reply.payload += std::to_string(number);
  }
  return reply;
}

std::string_view describe(ContainerError error) {
  switch (error) {
    case ContainerError::Corrupt: return "corrupt";
    case ContainerError::TooLarge: return "too-large";
    case ContainerError::Partial: return "partial";
    case ContainerError::Nested: return "nested";
  }
  return "corrupt";
}

std::expected<std::vector<protocol::Message>, ContainerError> unpack_compressed_container(
    std::string_view payload, std::size_t limit) {
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto inflated = support::inflate_bytes(input, limit);
  if (!inflated) {
    if (inflated.error() == support::CompressionError::OutputTooLarge) {
      return std::unexpected(ContainerError::TooLarge);
    }
    return std::unexpected(ContainerError::Corrupt);
  }
  std::string_view cursor(reinterpret_cast<const char*>(inflated->data()), inflated->size());
  std::vector<protocol::Message> messages;
  while (!cursor.empty()) {
    auto frame = protocol::split_frame(cursor);
    if (!frame) return std::unexpected(ContainerError::Partial);
    if (frame->message_type == 9230) return std::unexpected(ContainerError::Nested);
    messages.push_back({frame->message_type, protocol::SharedBytes::copy_of(frame->payload)});
  }
  return messages;
}

bool record_client_fingerprint(FingerprintCell& cell, std::string_view payload) {
  auto declaration = protocol::qeb::parse_fingerprint_declaration(payload);
  std::lock_guard lock(cell.mutex);
  cell.seen = true;
  switch (declaration.kind) {
    case protocol::qeb::FingerprintDeclaration::Kind::Declare:
      cell.valid = true;
      cell.fingerprint = declaration.value;
      return false;
    case protocol::qeb::FingerprintDeclaration::Kind::Withdraw:
      cell.valid = false;
      cell.fingerprint = {};
      return false;
    case protocol::qeb::FingerprintDeclaration::Kind::Invalid:
      cell.valid = false;
      cell.fingerprint = {};
      return true;
  }
  return true;
}

}  // namespace brellix::session
