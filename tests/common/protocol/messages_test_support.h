// Helpers for the client-message tests: building a received message and
// reading a built frame back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol::testing {

inline Message message(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

struct Unframed {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const Unframed&, const Unframed&) = default;
};

inline void PrintTo(const Unframed& frame, std::ostream* os) {
  *os << frame.type << " [" << frame.payload << "]";
}

// Reads one frame that must fill `bytes` exactly.
inline Unframed unframe(const SharedBytes& bytes) {
  std::string_view cursor = bytes.view();
  const auto frame = split_frame(cursor);
  EXPECT_TRUE(frame.has_value()) << "not a complete frame";
  EXPECT_TRUE(cursor.empty()) << "bytes after the frame";
  if (!frame) return {};
  return {frame->message_type, std::string(frame->payload)};
}

inline Unframed unframe(const std::expected<SharedBytes, FrameError>& encoded) {
  EXPECT_TRUE(encoded.has_value()) << describe(encoded.error());
  if (!encoded) return {};
  return unframe(*encoded);
}

inline Unframed unframe(const Message& built) {
  return {built.message_type, built.payload.to_string()};
}

template <typename T>
std::string status_of(const ParseOutcome<T>& outcome) {
  switch (outcome.status()) {
    case ParseStatus::OtherType: return "other";
    case ParseStatus::Malformed: return "malformed";
    case ParseStatus::Parsed: return "parsed";
  }
  return "?";
}

}  // namespace brellix::protocol::testing
