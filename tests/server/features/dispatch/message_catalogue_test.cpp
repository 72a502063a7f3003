#include "features/command/message_catalogue.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brellix::features {
namespace {

using K = session_command::SessionCommandKind;
using F = Forwarding;
using M = MalformedRule;

// How a row reads its payload: whole (refusing an empty one, or not), or
// through its parser with the rule for a payload the parser refuses.
enum class Read : std::uint8_t { Whole, WholeUnlessEmpty, Unparsed, Refusal, Drop, Unknown };

// The whole catalogue, by the feature that handles each type: every
// forwarded type with its malformed rule, its send form and its drain.
struct ForwardedType {
  std::uint16_t type;
  Read read;
  F forwarding;
  bool drain;
};
constexpr ForwardedType kForwardedTypes[] = {
    // Login.
    {8120, Read::Unparsed, F::Watched, false},
    // Accounts.
    {701, Read::Refusal, F::Watched, false},
    {606, Read::Unparsed, F::Watched, false},
    {8124, Read::Unparsed, F::Watched, false},
    {10200, Read::Unparsed, F::Watched, false},
    {700, Read::Refusal, F::Watched, false},
    {703, Read::Refusal, F::Watched, false},
    // Whois.
    {10121, Read::Refusal, F::Unwatched, false},
    {603, Read::Refusal, F::Watched, false},
    {10203, Read::Whole, F::Watched, false},
    {207, Read::Refusal, F::Watched, false},
    {208, Read::Refusal, F::Watched, false},
    {303, Read::Refusal, F::Watched, false},
    {831, Read::Unknown, F::Watched, false},
    {600, Read::WholeUnlessEmpty, F::Watched, false},
    // Messaging.
    {821, Read::Unparsed, F::Watched, false},
    {822, Read::Unparsed, F::Watched, false},
    {205, Read::Refusal, F::Watched, true},
    {627, Read::Whole, F::Watched, true},
    {628, Read::Whole, F::Watched, true},
    {8121, Read::Whole, F::Watched, true},
    {320, Read::Refusal, F::Watched, false},
    {322, Read::Refusal, F::Watched, false},
    {323, Read::Refusal, F::Watched, false},
    {326, Read::Refusal, F::Watched, false},
    {751, Read::Refusal, F::Watched, true},
    {752, Read::Refusal, F::Watched, true},
    {626, Read::Refusal, F::Watched, true},
    {10500, Read::Whole, F::Watched, false},
    {10501, Read::Whole, F::Watched, false},
    {10502, Read::Whole, F::Watched, false},
    {10503, Read::Whole, F::Watched, false},
    {10504, Read::Whole, F::Watched, false},
    // Channels.
    {617, Read::Whole, F::Watched, false},
    {823, Read::Unparsed, F::Watched, true},
    {410, Read::Unparsed, F::Topic, false},
    {826, Read::Unparsed, F::Watched, true},
    {829, Read::Unparsed, F::Watched, true},
    {430, Read::Unparsed, F::Watched, true},
    {10210, Read::Unparsed, F::Watched, true},
    {432, Read::Whole, F::Watched, true},
    {400, Read::Whole, F::Membership, false},
    {401, Read::Whole, F::Membership, false},
    {830, Read::Unparsed, F::Watched, false},
    {827, Read::Whole, F::Watched, false},
    {8114, Read::Whole, F::Watched, true},
    {820, Read::Unparsed, F::Watched, true},
    {10207, Read::Unparsed, F::Watched, true},
    {10211, Read::Unparsed, F::Watched, true},
    {10212, Read::Unparsed, F::Watched, true},
    {10209, Read::Unparsed, F::Watched, true},
    {420, Read::Unparsed, F::Watched, true},
    {422, Read::Unparsed, F::Watched, true},
    {423, Read::Unparsed, F::Watched, true},
    {424, Read::Unparsed, F::Watched, true},
    {8111, Read::Unparsed, F::Watched, true},
    {10204, Read::Unparsed, F::Watched, true},
    {10205, Read::Unparsed, F::Watched, true},
    {10208, Read::Unparsed, F::Watched, true},
    {402, Read::Drop, F::ChannelQuery, true},
    {403, Read::Drop, F::ChannelQuery, true},
    {824, Read::Unparsed, F::Watched, true},
    {8118, Read::Unparsed, F::Watched, true},
    // Moderation.
    {652, Read::Whole, F::Watched, false},
    {610, Read::Unparsed, F::Watched, false},
    {622, Read::Unparsed, F::Unwatched, false},
    {623, Read::Unparsed, F::Unwatched, false},
    {8108, Read::Unparsed, F::Unwatched, false},
    {611, Read::Unparsed, F::Watched, false},
    {612, Read::Whole, F::Unwatched, false},
    {614, Read::Whole, F::Unwatched, false},
    {615, Read::Whole, F::Unwatched, false},
    {8116, Read::Whole, F::Unwatched, false},
    {8117, Read::Whole, F::Unwatched, false},
    // Sharing.
    {100, Read::Whole, F::ShareWait, false},
    {102, Read::Whole, F::ShareWait, false},
    {110, Read::Whole, F::ShareWait, false},
    {200, Read::Whole, F::ShareWait, false},
    {211, Read::Whole, F::ShareWait, false},
    {870, Read::Whole, F::ShareWait, false},
    {10300, Read::Whole, F::ShareWait, false},
    {9274, Read::Whole, F::ShareWait, false},
    // Transfer.
    {640, Read::Refusal, F::Watched, false},
    {641, Read::Refusal, F::Watched, false},
    {619, Read::Refusal, F::Watched, false},
    {203, Read::Refusal, F::Watched, false},
    {500, Read::Refusal, F::Watched, false},
    {608, Read::Refusal, F::Watched, false},
    {609, Read::Refusal, F::Watched, false},
    {218, Read::Whole, F::Watched, false},
    {219, Read::Whole, F::Watched, false},
    {220, Read::Whole, F::Watched, false},
    {221, Read::Whole, F::Watched, false},
    {8112, Read::Whole, F::Watched, false},
    {8113, Read::Whole, F::Watched, false},
    // Server administration.
    {621, Read::Whole, F::Unwatched, false},
    {753, Read::Unparsed, F::Unwatched, false},
    {8125, Read::Unparsed, F::Unwatched, false},
    {10100, Read::Unparsed, F::Watched, false},
    {10101, Read::Unparsed, F::Watched, false},
    {10110, Read::Unparsed, F::Watched, false},
    {10111, Read::Unparsed, F::Watched, false},
    {613, Read::Unparsed, F::Watched, false},
    {625, Read::Unparsed, F::Watched, false},
    {214, Read::Whole, F::Watched, false},
    {801, Read::Whole, F::Watched, false},
    {10112, Read::Whole, F::Watched, false},
    {10115, Read::Whole, F::Watched, false},
    {10118, Read::Whole, F::Watched, false},
    {10120, Read::Unparsed, F::Watched, false},
    {750, Read::Unparsed, F::Watched, false},
    {8115, Read::Unparsed, F::Unwatched, false},
    {8109, Read::Unparsed, F::Watched, false},
    {810, Read::Unparsed, F::Watched, false},
    {8126, Read::Unparsed, F::Watched, false},
    {8127, Read::Unparsed, F::Watched, false},
    {8128, Read::Unparsed, F::Watched, false},
    {800, Read::Whole, F::Watched, false},
    {8104, Read::Whole, F::Watched, false},
    {8105, Read::Unparsed, F::Unwatched, false},
    {8106, Read::Unparsed, F::Unwatched, false},
    {8107, Read::Unparsed, F::Unwatched, false},
    {8122, Read::Unparsed, F::Watched, false},
    {8123, Read::Unparsed, F::Watched, false},
    {8119, Read::Whole, F::Watched, false},
    {10119, Read::Whole, F::Watched, false},
};

// Every row as the catalogue holds it, and the types the online dispatch
// does not forward through the catalogue.
TEST(MessageCatalogue, EveryForwardedType) {
  for (const auto& row : kForwardedTypes) {
    const CatalogueRow* found = catalogue_row(row.type);
    ASSERT_TRUE(found) << row.type;
    // Checked here rather than at compile time: with the null-pointer
    // sanitizer GCC 12 no longer folds a function's address, so a
    // static_assert on it breaks the sanitizer build.
    EXPECT_NE(found->handler, nullptr) << row.type;
    const CatalogueEntry* entry = &found->entry;
    const bool whole = row.read == Read::Whole || row.read == Read::WholeUnlessEmpty;
    EXPECT_EQ(entry->parse == nullptr, whole) << row.type;
    M rule = M::Unparsed;
    switch (row.read) {
      case Read::WholeUnlessEmpty:
      case Read::Refusal: rule = M::Refusal; break;
      case Read::Drop: rule = M::Drop; break;
      case Read::Unknown: rule = M::UnknownType; break;
      case Read::Whole:
      case Read::Unparsed: break;
    }
    EXPECT_EQ(entry->malformed, rule) << row.type;
    EXPECT_EQ(entry->forwarding, row.forwarding) << row.type;
    EXPECT_EQ(entry->drain, row.drain) << row.type;
  }
  std::size_t catalogued = 0;
  for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
    if (catalogue_row(static_cast<std::uint16_t>(type))) ++catalogued;
  }
  EXPECT_EQ(catalogued, std::size(kForwardedTypes));
  // Answered, dropped, handled by the login phase, or unknown.
  for (std::uint16_t type : {2, 4, 6, 7, 11, 215, 642, 702, 9200, 9230, 9277, 8003, 10123, 9999}) {
    EXPECT_FALSE(catalogue_row(type)) << type;
  }
}

// Each row reads its message with its own type's parser, as the console's
// commands do: the value the arm expects, or nothing for a payload the
// parser refuses, a type taken whole, or a type not catalogued.
TEST(MessageCatalogue, EachTypeIsReadByItsOwnParser) {
  using protocol::SharedBytes;
  auto parse = [](std::uint16_t type, std::string payload, protocol::Encoding encoding = protocol::Encoding::Cp932) {
    return parse_catalogued_message(protocol::Message{type, SharedBytes::copy_of(payload)}, encoding);
  };
  auto message = parse(205, "bob hello there");
  ASSERT_TRUE(message);
  const auto& pm = std::get<protocol::PrivateMessage>(*message);
  EXPECT_EQ(pm.target.view(), "bob");
  EXPECT_EQ(pm.text.view(), "hello there");
  EXPECT_FALSE(parse(205, ""));

  auto speech = parse(402, "#chat hi");
  ASSERT_TRUE(speech);
  EXPECT_TRUE(std::holds_alternative<protocol::PublicMessage>(*speech));
  auto speed = parse(700, "3");
  ASSERT_TRUE(speed);
  EXPECT_EQ(std::get<std::uint32_t>(*speed), 3u);
  EXPECT_FALSE(parse(700, "fast"));
  // The ghost command's parser always answers; it tells its outcomes apart.
  auto ghost = parse(8120, "");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(std::holds_alternative<protocol::Parsed8120>(*ghost));
  auto users = parse(831, "a*", protocol::Encoding::Utf8);
  ASSERT_TRUE(users);
  EXPECT_EQ(std::get<protocol::GlobalUserListQuery>(*users).name_pattern, "a*");

  EXPECT_FALSE(parse(621, ""));       // taken whole
  EXPECT_FALSE(parse(200, "FILENAME CONTAINS \"x\""));  // a search: taken whole
  EXPECT_FALSE(parse(9999, "bob hi"));  // not catalogued
}

// What each malformed rule makes of a payload its parser refuses, beside
// the well-formed and whole forms.
TEST(MessageCatalogue, ReadingFollowsTheRowsRule) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    protocol::Encoding encoding;
    std::optional<Unread> unread;
    K kind;
    bool parsed;
  };
  const Case cases[] = {
      {205, "bob hi", protocol::Encoding::Cp932, std::nullopt, K::ClientMessage, true},
      {205, "", protocol::Encoding::Cp932, std::nullopt, K::RefusedPayload, false},    // Refusal
      {823, "", protocol::Encoding::Cp932, std::nullopt, K::ClientMessage, false},      // Unparsed
      {402, "", protocol::Encoding::Cp932, Unread::Dropped, K::ClientMessage, false},  // Drop
      {831, "\xff\xfe", protocol::Encoding::Utf8, Unread::UnknownType, K::ClientMessage, false},
      {600, "", protocol::Encoding::Cp932, std::nullopt, K::RefusedPayload, false},
      {600, "bob", protocol::Encoding::Cp932, std::nullopt, K::ClientMessage, false},
      {621, "anything", protocol::Encoding::Cp932, std::nullopt, K::ClientMessage, false},      // whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const CatalogueRow* row = catalogue_row(c.type);
    ASSERT_TRUE(row);
    auto read = read_catalogued(row->entry, protocol::Message{c.type, protocol::SharedBytes::copy_of(c.payload)},
                                c.encoding);
    if (c.unread) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.unread);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->parsed.has_value(), c.parsed);
  }
}

}  // namespace
}  // namespace brellix::features
