// What a guild peer's private messages do here. A peer's user writes to a
// user of this server or of a linked server (9030): delivered to the user's
// terminals or along its link, kept for it when it is not online, or
// refused with the code of the 9031 the peer is answered with. A peer that
// could not pass on a message of one of our users (9031, 9081) has the
// sender told on each of its terminals.
// The guild decodes the peer's message, finds the peer's user and sends the
// answer; these rules read only the brokering context it attached. Run on
// the peer session's task; no lock is held across a suspension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/brokering_context.h"

namespace brellix::features {

// Codes of the 9031 this server answers with.
inline constexpr std::uint8_t kGuildImNotOnline = 1;
inline constexpr std::uint8_t kGuildImRefused = 2;
inline constexpr std::uint8_t kGuildImNotEncodable = 7;
inline constexpr std::uint8_t kGuildImNoVisibleName = 11;

// The peer's user as this server names it: to local users by its visible
// name, to linked servers by its label.
struct GuildSenderNames {
  std::optional<std::string> visible_name;
  std::optional<std::string> label;
};

struct GuildImVerdict {
  // The 9031 code the peer is answered with; none when nothing is answered
  // (delivered, or dropped without a word).
  std::optional<std::uint8_t> failure;
  // Set for a message to keep for a user not online here: the sender's name
  // it is kept under. The guild stores it (when the offline-message service
  // is attached) before it answers.
  std::optional<std::string> keep_offline_from;
  friend bool operator==(const GuildImVerdict&, const GuildImVerdict&) = default;
};

// Delivers one 9030 from `sender` to `to`. Without a context (or its user
// egress) the recipient is not online. Blank text is delivered to no one,
// after the refusals that do not depend on the text.
runtime::Awaitable<GuildImVerdict> deliver_guild_private_message(std::shared_ptr<const BrokeringContext> context,
                                                                 GuildSenderNames sender, std::string to,
                                                                 std::string text);

// The "could not reach" notice naming `target_name`, as a 404 on each
// terminal of the local `sender`; `failure_line` is the error id logged when
// some delivery was refused and none taken.
void deliver_guild_failure_notice(const BrokeringContext& context, std::string_view sender,
                                  const std::string& target_name, std::string_view failure_line);

// A direct browse request (640) or answer (641) the peer could not pass
// on: a 642 on each terminal of the local `sender`, with the firewall
// notice (naming the target for a request) for code 16, else the "could
// not reach" notice.
void deliver_guild_direct_browse_failure(const BrokeringContext& context, std::string_view sender,
                                         const std::string& target_name, std::uint16_t relayed_type,
                                         std::uint8_t code);

}  // namespace brellix::features
