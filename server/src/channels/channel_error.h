// The two error vocabularies of channel code: `ChannelError`, the failures of
// the registered-channel store and the channel runtime policy, and
// `ChannelMembershipError`, the codes 0 to 8 of every operation on the live
// channel registry. Callers map them onto replies and API error codes by
// variant. Pure values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::channels {

// Declaration order is fixed; `Persistence` and `Storage` share one text.
enum class ChannelErrorKind : std::uint8_t {
  Persistence,
  Storage,
  InvalidChannel,
  InvalidStoredChannel,
  DuplicateChannel,
  TooManyChannels,
  RevisionConflict,
  RevisionOverflow,
  InvalidChannelPolicy,
};

// A store failure; the two wrapping kinds keep the underlying error's words
// in `detail` for logs (the displayed text stays the fixed one).
struct ChannelError {
  ChannelErrorKind kind = ChannelErrorKind::Storage;
  std::string detail;

  ChannelError() = default;
  ChannelError(ChannelErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}  // NOLINT
  friend bool operator==(const ChannelError& a, ChannelErrorKind b) { return a.kind == b; }
};

std::string_view describe(ChannelErrorKind kind);
inline std::string_view describe(const ChannelError& error) { return describe(error.kind); }

// The codes of the live registry; the numbers are part of the interface
// (byte-coded results answer 255 for done and otherwise one of these).
enum class ChannelMembershipError : std::uint8_t {
  InvalidChannel = 0,
  DynamicCreateDenied = 1,
  TooManyChannels = 2,
  ChannelFull = 3,
  PermissionDenied = 4,
  StaleSession = 5,
  Encoding = 6,
  LockPoisoned = 7,
  Storage = 8,
};

inline constexpr std::uint8_t kMembershipDone = 255;

std::string_view describe(ChannelMembershipError error);
inline constexpr std::uint8_t code_of(ChannelMembershipError error) {
  return static_cast<std::uint8_t>(error);
}

}  // namespace brellix::channels
