// The global user list: the type-831 request (a name pattern followed by
// option words), one type-832 line per listed user, and the empty type-831
// frame that ends the list.
//
// Users: the client session engine parses the request in the session's text
// mode; the registered-login command executor selects users and builds the
// lines. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::protocol {

// Every text is lower-cased and in the session's encoding. How patterns match
// and how the level flags combine is the executor's business.
struct GlobalUserListQuery {
  std::optional<std::string> client_pattern;  // "-client", "-software"
  std::string name_pattern = "*";             // the first field
  std::string address_pattern = "*";          // "i", "-ip"
  bool console = false;
  bool elite = false;
  bool admin = false;
  bool moderator = false;
  bool user = false;
  bool leech = false;
  bool cloaked = false;
  bool not_sharing = false;
  bool show_shared = false;
  bool show_client = false;
  bool show_server = false;
};

// Type 831. `encoding` is the session's UTF-8 flag. Malformed only when the
// payload does not decode, or its lower-cased form does not encode back.
ParseOutcome<GlobalUserListQuery> parse_global_user_list(const Message& message, Encoding encoding);

// The payload of one 832 line: nick, address, then the shared count, the
// client text and the server text when given.
SharedBytes encode_global_user_list_line(std::string_view nick, std::string_view address,
                                         std::optional<std::uint64_t> shared_count,
                                         std::optional<std::string_view> client,
                                         std::optional<std::string_view> server);

// A text as a line writes it: two double quotes when it holds no byte above
// 0x20, between double quotes when it contains a space, unchanged otherwise.
std::string quote_list_field(std::string_view text);

// The empty 831 frame that ends the list.
std::expected<SharedBytes, FrameError> encode_empty_831_frame(std::size_t max_payload);

}  // namespace brellix::protocol
