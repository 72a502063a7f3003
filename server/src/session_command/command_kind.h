// The kinds of session command. A client message is run by its message
// type's handler: the kind only says whether its payload was read
// (`ClientMessage`) or refused by its type's parser (`RefusedPayload`, which
// runs the type's refusal). The other kinds are the commands that no client
// message type names: the login phase's checks, the repeated login, the
// channel-query probe.
// Plain values.
#pragma once

#include <cstdint>
#include <string_view>

namespace brellix::session_command {

enum class SessionCommandKind : std::uint8_t {
  ClientMessage = 0,
  RefusedPayload = 1,
  RegisteredLogin = 2,
  NicknameCheck = 3,
  PasswordCheck = 4,
  RepeatedLogin = 5,
  ChannelMembershipQuery = 6,
};

inline constexpr std::uint8_t kLastSessionCommandKind = 6;

// "ClientMessage", "RefusedPayload", ... "ChannelMembershipQuery".
std::string_view kind_name(SessionCommandKind kind);

}  // namespace brellix::session_command
