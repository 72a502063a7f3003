// The brellix-ext1 extension: Brellix peers add fields to some link records
// behind the marker "brellix-ext1"; peers of other dialects must get them
// cut, given their own tail instead, or not at all. `adapt_link_message`
// decides per target link; the readers take the extension fields of 8020
// and 8008. `is_ip_ban_mask` tells a ban target that names an address or a
// network. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "links/codec/link_writers.h"
#include "protocol/frame.h"

namespace brellix::links {

// A ban target (user, address, or user "!" address) whose address part is an
// IPv4 or IPv6 address, or one followed by "/", an optional "+" and a
// prefix length (0 to 32, 0 to 128). Surrounding white space and double
// quotes are ignored.
bool is_ip_ban_mask(std::string_view target);

// Types 612, 614, 8030, 8116 and 8117 whose field 1, or 8022 whose field 0,
// is a UTF-8 IP ban mask: never sent to a peer that is not Brellix.
bool carries_ip_ban_mask(const protocol::Message& message);

struct LinkAdaptation {
  enum class Outcome : std::uint8_t { Unchanged = 0, Rewritten = 1, Withheld = 2 };
  Outcome outcome = Outcome::Unchanged;
  std::optional<protocol::Message> message;  // Rewritten only; same type
};

// How `message`, received or built in the `source` dialect, goes to a peer of
// the `target` dialect. The kept bytes are the received ones; only the
// Tolvane tails are added.
LinkAdaptation adapt_link_message(LinkDialect source, LinkDialect target, const protocol::Message& message,
                                  bool registered_rows);

// The Tolvane tail of a user record: " 1 0 0 \"\" 0" for the console,
// " 0 0 0 0 0" otherwise.
void append_tolvane_user_tail(bool console, std::string& payload);

// The e-mail extension of an 8020.
enum class AccountExtension : std::uint8_t { NotExtended, ExtendedWithoutAddress, NoAddress, InvalidAddress };
using AccountExtensionRead = std::variant<AccountExtension, std::string>;  // the address when valid
AccountExtensionRead read_account_extension(std::span<const std::string> fields, std::size_t count);

// The optional text of an 8008 (an anonymous label).
enum class ChannelExtension : std::uint8_t { Declined, Absent };
using ChannelExtensionRead = std::variant<ChannelExtension, std::string>;  // the text when present
ChannelExtensionRead read_channel_extension(std::span<const std::string> fields, std::size_t count);

}  // namespace brellix::links
