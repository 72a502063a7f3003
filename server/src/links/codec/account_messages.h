// Link account and statistics messages: the 8026 rows of registered accounts
// in an initial synchronisation (a long build-"19" form and a short build-"18"
// form), the 8020 account change with its optional brellix-ext1 e-mail
// field, and the 8017 user statistics with the point balance. Pure
// functions, safe on any thread; credential bytes are wiped on release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "links/codec/link_extension.h"
#include "links/codec/link_frames.h"
#include "links/codec/link_writers.h"
#include "links/store/linked_servers.h"
#include "protocol/frame.h"

namespace brellix::links {

struct RegisteredAccountRecord {
  std::string nick;
  WipedBytes credential;  // the slavanap-encoded password text
  std::uint8_t level = 1;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint32_t last_ipv4 = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t state_bits = 0;
  std::uint64_t created = 0;  // the build-"19" form of 8026 only
  std::string created_by;
  std::string last_set_by;
  std::optional<std::int32_t> point_balance;
  bool has_creation_data = false;
};

// The plain 8020: the nick in CP932 whatever the link, the credential bytes
// as they are, then level, downloads, uploads, last IPv4, last seen and state
// bits. Nothing when the nick has no CP932 form.
std::optional<protocol::Message> encode_registered_account(const RegisteredAccountRecord& record);

// Whether the extended 8020 carries the e-mail field, and the address.
struct AccountEmail {
  bool send = false;
  std::optional<std::string> address;  // "-" goes for none
};
// The plain 8020 followed by "brellix-ext1" and, when sent, the address;
// nothing when the address fails the e-mail check.
std::optional<protocol::Message> encode_registered_account_ext(const RegisteredAccountRecord& record,
                                                               const AccountEmail& email);

struct UserStatsRecord {
  std::string nick;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::array<std::int64_t, 4> signed_figures{};
  std::uint8_t byte_figure = 0;
  std::uint64_t last = 0;
  std::uint8_t level = 1;
};
// 8017 for Brellix (10 fields) and Tolvane (15 fields) links; nothing for the
// other dialects or a nick without a CP932 form.
std::optional<protocol::Message> encode_user_stats(const UserStatsRecord& record, std::int64_t point_balance,
                                                   LinkDialect dialect);

// 8026, at least 11 fields; Brellix reads the point balance of field 11.
std::optional<RegisteredAccountRecord> decode_registered_account(const protocol::Message& message,
                                                                 LinkTextMode mode, LinkDialect dialect);
// 8026, at least 8 fields, state bits cut to 4; Tolvane reads field 8.
std::optional<RegisteredAccountRecord> decode_registered_account_short(const protocol::Message& message,
                                                                       LinkTextMode mode, LinkDialect dialect);
// 8020, at least 8 fields; build-"18" dialects keep 4 bits of the state.
std::optional<RegisteredAccountRecord> decode_account_update(const protocol::Message& message,
                                                             LinkTextMode mode, LinkDialect dialect);
// The e-mail extension of an 8020 (the type is the caller's to check).
AccountExtensionRead decode_account_email(const protocol::Message& message, LinkTextMode mode);

struct UserStatsBalance {
  std::string nick;
  std::int32_t point_balance = 0;
};
std::optional<UserStatsBalance> decode_user_stats(const protocol::Message& message, LinkTextMode mode);

}  // namespace brellix::links
