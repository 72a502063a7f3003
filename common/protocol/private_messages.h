// Commands about other users: the private message (205), the ignore list
// (320 list, 322 add, 323 remove, 326 clear) and the friends list (8115 with
// the sub-commands add, remove and list).
//
// Users: the client session engine and the registered-login command executor.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// 205: the target (first field) and the rest from the second field, byte for
// byte, except that one quoted field ending the payload loses its quotes.
struct PrivateMessage {
  SharedBytes target;
  SharedBytes text;  // may be empty
  SharedBytes payload;
};
ParseOutcome<PrivateMessage> parse_private_message(const Message& message);

struct IgnoreCommand {
  enum class Kind : std::uint8_t { List, Add, Remove, Clear };
  Kind kind = Kind::List;
  SharedBytes payload;  // Add and Remove: the whole payload
};
ParseOutcome<IgnoreCommand> parse_ignore_command(const Message& message);

// 8115: a sub-command word and an optional argument. An unknown word is a
// parsed value, so that the handler answers it apart from a malformed one.
struct FriendsCommand {
  enum class Kind : std::uint8_t { Add, Remove, List, Unknown };
  Kind kind = Kind::Unknown;
  std::string user;  // Add and Remove; trailing whitespace removed
};
ParseOutcome<FriendsCommand> parse_friends_command(const Message& message);

}  // namespace brellix::protocol
