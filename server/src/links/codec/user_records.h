// Link user records: 8012 (initial synchronisation) and 8013 (live change)
// announce one online user to a linked server; both share one layout of 17
// fields and a tail per dialect. The credential text travelling in field 1
// is built by `link_credential_text`. Used by the link synchronisation
// (writer) and the link session (reader). Pure functions, safe on any thread.
// Credential bytes are wiped when the values holding them are released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "links/codec/link_frames.h"
#include "links/codec/link_writers.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/row_readers.h"
#include "protocol/frame.h"

namespace brellix::links {

inline constexpr std::uint8_t kConsoleLevel = 5;

// One online user as the link writer reads it.
struct LinkUserSnapshot {
  std::uint8_t level = 1;  // 0 leech to 5 console
  std::string nick;
  std::string client;
  std::optional<std::uint32_t> ipv4;
  WipedBytes password;  // the password the session logged in with
  std::array<std::uint64_t, 4> counters{};
  std::array<std::int64_t, 2> signed_counters{-1, -1};
  std::uint64_t extra_count = 0;
  std::int64_t credential_value = 0;
  std::uint16_t data_port = 0;
  bool registered = false;
  std::uint8_t user_flag = 0;
  std::uint8_t speed = 0;
  std::int32_t route_id = 1;
  std::optional<std::uint64_t> point_balance;
  LinkUserExtension extension;
};

struct LinkCredential {
  WipedBytes text;
  std::int64_t state_bits = 0;  // of the stored row; 0 without one
  std::int64_t credential_value = 0;
};

// With a stored row: its decrypted password (slavanap-encoded unless stored
// so already); nothing without a cipher, a ciphertext or one that does not
// open. Without a row: nothing for a registered user, the password bytes as
// they are for the console, else their slavanap encoding.
std::optional<LinkCredential> link_credential_text(const LinkUserSnapshot& snapshot,
                                                   const persistence::LinkedAccountRow* stored_row,
                                                   const persistence::ApplicationCipher* cipher);

// The 8013 for a link of `dialect`, always CP932; nothing when the credential
// is missing or not UTF-8, or a text cannot be encoded.
std::optional<protocol::Message> encode_user_sync(const LinkUserSnapshot& snapshot,
                                                  const persistence::LinkedAccountRow* stored_row,
                                                  const persistence::ApplicationCipher* cipher,
                                                  LinkDialect dialect);

// The reader's record of an 8012 or 8013.
struct LinkUserRecord {
  std::optional<std::int32_t> point_balance;
  std::uint64_t level = 1;
  std::string nick;
  WipedBytes credential;
  std::string client;
  std::uint16_t counter1 = 0;
  std::uint16_t counter2 = 0;
  std::int16_t counter3 = 0;
  std::int16_t counter4 = 0;
  std::int16_t counter5 = -1;
  std::int16_t counter6 = -1;
  std::uint16_t extra_count = 0;
  std::uint16_t flags = 0;
  std::int64_t credential_value = 0;
  std::uint32_t ipv4 = 0;
  std::int32_t route_id = 0;
  std::optional<std::array<std::uint8_t, 16>> ipv6;
  std::uint8_t extension_code = 255;  // 0 to 3, 255 none
  std::uint16_t data_port = 0;
  std::uint8_t speed = 0;
};

// Nothing for another type, fewer than 17 fields, an undecodable field or a
// route id (field 14) that is not canonical positive decimal; every other
// bad number takes its fallback.
std::optional<LinkUserRecord> decode_user_sync(const protocol::Message& message, LinkTextMode mode,
                                               LinkDialect dialect);

}  // namespace brellix::links
