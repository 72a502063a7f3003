#include "protocol/global_user_list.h"

#include <vector>

#include "encoding/cp932.h"
#include "protocol/field_join.h"
#include "protocol/fields.h"
#include "support/unicode.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kGlobalUserList = 831;

// Option words longer than this cannot match and are skipped unread.
constexpr std::size_t kMaxOptionLength = 14;

// The payload lower-cased with the full Unicode mapping, in the session's
// encoding again; nothing when it does not decode or encode back.
std::optional<std::string> lowercase_payload(std::string_view payload, Encoding encoding) {
  std::string text;
  if (encoding == Encoding::Utf8) {
    if (!support::is_valid_utf8(payload)) return std::nullopt;
    text.assign(payload);
  } else {
    std::expected<std::string, encoding::Cp932Error> decoded = encoding::decode_cp932(payload);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  }
  std::optional<std::string> lowered = support::lowercase_utf8(text);
  if (!lowered) return std::nullopt;
  if (encoding == Encoding::Utf8) return lowered;
  std::expected<std::string, encoding::Cp932Error> encoded = encoding::encode_cp932(*lowered);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

void set_flag_option(GlobalUserListQuery& query, std::string_view word) {
  if (word == "-mods") {
    query.console = query.elite = query.admin = query.moderator = true;
  } else if (word == "c" || word == "-c" || word == "-console") {
    query.console = true;
  } else if (word == "e" || word == "-e" || word == "-elite") {
    query.elite = true;
  } else if (word == "a" || word == "-a" || word == "-admin" || word == "-administrator") {
    query.admin = true;
  } else if (word == "m" || word == "-m" || word == "-mod" || word == "-moderator") {
    query.moderator = true;
  } else if (word == "u" || word == "-u" || word == "-user") {
    query.user = true;
  } else if (word == "l" || word == "-l" || word == "-leech") {
    query.leech = true;
  } else if (word == "-cl" || word == "-cloak") {
    query.cloaked = true;
  } else if (word == "-notshare") {
    query.not_sharing = true;
  } else if (word == "-showshared") {
    query.show_shared = true;
  } else if (word == "-showclient" || word == "-showsoftware") {
    query.show_client = true;
  } else if (word == "-showserver") {
    query.show_server = true;
  }
}

}  // namespace

ParseOutcome<GlobalUserListQuery> parse_global_user_list(const Message& message, Encoding encoding) {
  if (message.message_type != kGlobalUserList) return OtherType{};
  const std::optional<std::string> lowered = lowercase_payload(message.payload.view(), encoding);
  if (!lowered) return Malformed{};
  const std::string_view text = *lowered;

  GlobalUserListQuery query;
  const FieldList fields = split_fields(text);
  if (fields.empty()) return query;
  query.name_pattern = std::string(fields[0].in(text));
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view word = fields[i].in(text);
    if (word.size() > kMaxOptionLength) continue;
    const bool address = word == "i" || word == "-ip";
    const bool client = word == "-client" || word == "-software";
    if (!address && !client) {
      set_flag_option(query, word);
      continue;
    }
    // An argument option without a following field is ignored.
    if (i + 1 >= fields.size()) continue;
    std::string argument(fields[++i].in(text));
    if (address) {
      query.address_pattern = std::move(argument);
    } else {
      query.client_pattern = std::move(argument);
    }
  }
  return query;
}

SharedBytes encode_global_user_list_line(std::string_view nick, std::string_view address,
                                         std::optional<std::uint64_t> shared_count,
                                         std::optional<std::string_view> client,
                                         std::optional<std::string_view> server) {
  ByteBuffer out;
  out.append(nick);
  out.push_back(' ');
  out.append(address);
  if (shared_count) {
    out.push_back(' ');
    out.append(DecimalText(*shared_count).view());
  }
  for (const std::optional<std::string_view>& column : {client, server}) {
    if (!column) continue;
    out.push_back(' ');
    out.append(quote_list_field(*column));
  }
  return out.freeze();
}

std::string quote_list_field(std::string_view text) {
  const FieldPart part = list_field(text);
  if (!part.quoted) return std::string(part.text);
  std::string written;
  written.reserve(part.text.size() + 2);
  written.push_back('"');
  written.append(part.text);
  written.push_back('"');
  return written;
}

std::expected<SharedBytes, FrameError> encode_empty_831_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kGlobalUserList, max_payload);
}

}  // namespace brellix::protocol
