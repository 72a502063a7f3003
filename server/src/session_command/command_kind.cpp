#include "session_command/command_kind.h"

#include <array>

namespace brellix::session_command {

namespace {

constexpr std::array<std::string_view, kLastSessionCommandKind + 1> kNames = {
    "ClientMessage", "RefusedPayload", "RegisteredLogin",        "NicknameCheck",
    "PasswordCheck", "RepeatedLogin",  "ChannelMembershipQuery",
};

}  // namespace

std::string_view kind_name(SessionCommandKind kind) {
  auto tag = static_cast<std::size_t>(kind);
  return tag < kNames.size() ? kNames[tag] : std::string_view("Unknown");
}

}  // namespace brellix::session_command
