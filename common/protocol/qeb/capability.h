// The capability extension's payloads and list fields: the capability list
// the server grants (9204), a client's fingerprint declaration (9205) and its
// echo (9206), the capability offer a client may send first (9200), the share
// completion reply (9241), and the two list fields of guild messages
// (capability names, server names).
//
// Users: the connection layer (negotiation and offer), the client session
// (fingerprint, share completion) and the guild codec (list fields).
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/shared_bytes.h"

namespace brellix::protocol::qeb {

using Fingerprint = std::array<std::uint8_t, 32>;

// 9204: the text, then one space and each number in decimal.
SharedBytes encode_capability_list_payload(std::string_view text,
                                           std::span<const std::uint16_t> numbers);
// 9206: the text, one space, then the value as 64 lower-case hex digits.
SharedBytes encode_fingerprint_payload(std::string_view text, const Fingerprint& value);

// 9205: "withdraw", or "declare " and 64 lower-case hex digits.
struct FingerprintDeclaration {
  enum class Kind : std::uint8_t { Declare, Withdraw, Invalid };
  Kind kind = Kind::Invalid;
  Fingerprint value{};  // only for Declare
};
FingerprintDeclaration parse_fingerprint_declaration(std::string_view payload);

// Hands out the items of a list field one by one, cut at every single
// occurrence of the separator (two separators in a row give an empty item).
class ListItemCursor {
 public:
  ListItemCursor(std::string_view text, char separator) : rest_(text), separator_(separator) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  char separator_;
  bool done_ = false;
};

// A server name is 1 to 63 bytes, each an ASCII letter or digit, "-", "."
// or "_".
bool is_valid_server_name(std::string_view name);

// The next item as an owned copy; nothing when the cursor is exhausted. An
// item that breaks the server-name rule sets `error` and gives nothing,
// which ends the list.
std::optional<std::string> next_server_name_item(ListItemCursor& cursor, bool& error);

// 9200: the first number, then the offered capability numbers (order and
// duplicates kept). Every number is decimal digits, at most 65,535, leading
// zeros allowed; an empty item makes the offer invalid.
struct CapabilityOffer {
  std::uint16_t first = 0;
  std::vector<std::uint16_t> capabilities;
  friend bool operator==(const CapabilityOffer&, const CapabilityOffer&) = default;
};
std::optional<CapabilityOffer> parse_capability_offer(std::string_view payload);

// 9241: first SP second.
std::string format_share_done_reply(std::uint64_t first, std::uint64_t second);

// Guild capability codes; in text the names are joined by commas and "-"
// stands for an empty list.
enum class GuildCapability : std::uint8_t { Chat = 0, Im = 1, Browse = 2, Search = 3, Xfer = 4 };

// The codes of the names in `ours` that `theirs` also names, in the order of
// `ours`, duplicates kept. Names match byte for byte; unknown names are
// skipped.
std::vector<std::uint8_t> accepted_capability_codes(std::string_view ours, std::string_view theirs);

// Names separated by single spaces ("-" for an empty list is the caller's to
// recognise); nothing when any name breaks the server-name rule.
std::optional<std::vector<std::string>> read_server_name_list(std::string_view text);

// The field name reported for a bad server-name list.
struct InvalidListField {
  std::string_view field;
};
// The names unchanged when every one is valid, else the error naming "srv".
std::expected<std::span<const std::string>, InvalidListField> check_server_name_list(
    std::span<const std::string> names);

}  // namespace brellix::protocol::qeb
