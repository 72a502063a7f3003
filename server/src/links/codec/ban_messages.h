// Link ban messages: the 8024 rows of an initial synchronisation (eight
// fields for build-"19" links, at least four for build "18"), and the pair a
// kick across a link sends: 8014 naming the target, then 8021 with the ban
// that covers it. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "links/codec/link_frames.h"
#include "protocol/frame.h"

namespace brellix::links {

struct BanEntryRecord {
  std::optional<std::string> user_part;     // absent: any user
  std::optional<std::string> address_part;  // absent: any address
  std::string admin;
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;
  std::string reason;
  friend bool operator==(const BanEntryRecord&, const BanEntryRecord&) = default;
};

struct BanMaskParts {
  std::optional<std::string> user_part;
  std::optional<std::string> address_part;
  friend bool operator==(const BanMaskParts&, const BanMaskParts&) = default;
};
// "user!address"; without "!", a text holding "." is an address. An empty
// part or "*" means any ("*.*", "*.*.*", "*.*.*.*" too for the address).
BanMaskParts split_ban_mask(std::string_view mask);

std::optional<std::string> decode_ban_target(const protocol::Message& message, LinkTextMode mode);
std::optional<BanEntryRecord> decode_ban_entry(const protocol::Message& message, LinkTextMode mode);
// The reason runs from field 4 to the end of the payload, spaces included.
std::optional<BanEntryRecord> decode_ban_entry_short(const protocol::Message& message, LinkTextMode mode);

// 8014 (the target) and 8021 (mask, admin, times, reason), both in `mode`;
// nothing when either text cannot be encoded.
std::optional<std::pair<protocol::Message, protocol::Message>> encode_ban_pair(std::string_view target,
                                                                              const BanEntryRecord& record,
                                                                              LinkTextMode mode);

}  // namespace brellix::links
