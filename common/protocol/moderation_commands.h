// Moderation and registration commands: set a user's level (606), kill a
// session (610), nuke (611) or unregister (8124) an account, muzzle (622),
// unmuzzle (623) or invert a muzzle (8108), change another user's data port
// (613) or link speed (625), change another user's password (753), register
// an account (10200), set every linked server's password (8125), and give or
// take channel voice (10211, 10212). Most have a link form, relayed by a
// linked server with the acting user's nick in front.
//
// The parsers only cut the payload; permissions, name rules and effects
// belong to the command handlers. `payload` is always the whole payload that
// was parsed, so a handler can take the free text after the leading fields.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/scalars.h"
#include "protocol/shared_bytes.h"
#include "protocol/user_info.h"

namespace brellix::protocol {

// 610, 611, 8124: the target and an optional reason in the payload.
struct TargetCommand {
  SharedBytes target;
  SharedBytes payload;
};
ParseOutcome<TargetCommand> parse_610(const Message& message);
ParseOutcome<TargetCommand> parse_611(const Message& message);
ParseOutcome<TargetCommand> parse_8124(const Message& message);
std::optional<LinkedCommand<TargetCommand>> parse_linked_610(const Message& message);
std::optional<LinkedCommand<TargetCommand>> parse_linked_611(const Message& message);
std::optional<LinkedCommand<TargetCommand>> parse_linked_8124(const Message& message);

// 606 (value = the level text) and 753 (value = the new password).
struct TargetValueCommand {
  SharedBytes target;
  SharedBytes value;
  SharedBytes payload;
};
ParseOutcome<TargetValueCommand> parse_606(const Message& message);
ParseOutcome<TargetValueCommand> parse_753(const Message& message);
std::optional<LinkedCommand<TargetValueCommand>> parse_linked_606(const Message& message);
std::optional<LinkedCommand<TargetValueCommand>> parse_linked_753(const Message& message);

enum class MuzzleAction : std::uint8_t {
  Muzzle = 0,    // 622
  Unmuzzle = 1,  // 623
  Invert = 2,    // 8108
};
struct MuzzleCommand {
  SharedBytes target;
  SharedBytes payload;
  MuzzleAction action = MuzzleAction::Muzzle;
};
ParseOutcome<MuzzleCommand> parse_muzzle(const Message& message);
// 622 and 623 only; 8108 has no link form.
std::optional<LinkedCommand<MuzzleCommand>> parse_linked_muzzle(const Message& message);

// 613 and 625: never malformed; without a field the target is empty, without
// a second field the value is absent. The value is read where the command
// runs (`parse_port_or_speed_value`).
struct PortOrSpeedChange {
  SharedBytes target;
  std::optional<SharedBytes> value;
  SharedBytes payload;
  PortOrSpeedKind kind = PortOrSpeedKind::DataPort;
};
ParseOutcome<PortOrSpeedChange> parse_port_or_speed_change(const Message& message);
std::optional<LinkedCommand<PortOrSpeedChange>> parse_linked_port_or_speed_change(
    const Message& message);

// 10200: the nick, then optionally password, e-mail and level; a fifth field
// is ignored.
struct RegisterCommand {
  SharedBytes nick;
  std::optional<SharedBytes> password;
  std::optional<SharedBytes> email;
  std::optional<SharedBytes> level;
  SharedBytes payload;
};
ParseOutcome<RegisterCommand> parse_10200(const Message& message);
// The sender is the first field (quotes removed), the inner payload the rest
// from the second field.
std::optional<LinkedCommand<RegisterCommand>> parse_linked_10200(const Message& message);

// 8125: the new password of every linked server, the first field, copied.
ParseOutcome<std::string> parse_set_server_passwords(const Message& message);

// 10211 (voice) and 10212 (unvoice): whitespace-separated words without
// quoting; the channel and at least one nick, copied.
enum class ChannelVoiceKind : std::uint8_t { Voice = 0, Unvoice = 1 };
struct ChannelVoiceCommand {
  std::string channel;
  std::vector<std::string> nicks;
  ChannelVoiceKind kind = ChannelVoiceKind::Voice;
};
ParseOutcome<ChannelVoiceCommand> parse_whitespace_pair_message(const Message& message);

}  // namespace brellix::protocol
