// The guild-peer request documents as the request reader reads them:
// required, defaulted and nullable keys in object and array form, the
// refusal texts, and the key text decoding.
#include <gtest/gtest.h>

#include "admin/links/guild_peers.h"

namespace brellix::admin {
namespace {

using documents::FieldValue;

http::Headers json_headers() {
  http::Headers headers;
  headers.add("Content-Type", "application/json");
  return headers;
}

std::string rejection_text(std::string_view body, const documents::DocumentSpec& spec) {
  auto read = documents::read_json_document(json_headers(), body, spec);
  EXPECT_FALSE(read) << body;
  return read ? std::string() : read.error().message;
}

TEST(GuildPeerDocuments, DefaultsAndNulls) {
  auto read = documents::read_json_document(
      json_headers(), R"({"hostname":"peer.example","port":9000,"enabled":true,"autoReconnect":false})",
      kGuildPeerRequestSpec);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], FieldValue(std::string("peer.example")));
  EXPECT_EQ((*read)[1], FieldValue(std::uint64_t{9000}));
  EXPECT_EQ((*read)[2], FieldValue());  // connectHost: none
  EXPECT_EQ((*read)[4], FieldValue());  // key: none
  EXPECT_EQ((*read)[6], FieldValue());  // comment: the caller's empty default

  auto nulls = documents::read_json_document(
      json_headers(),
      R"({"hostname":"p","port":1,"connectHost":null,"enabled":true,"key":null,"autoReconnect":true,"comment":"c"})",
      kGuildPeerRequestSpec);
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)[2], FieldValue());
  EXPECT_EQ((*nulls)[4], FieldValue());
  EXPECT_EQ((*nulls)[6], FieldValue(std::string("c")));

  // The array form: defaulted elements may be left off at the end.
  auto listed = documents::read_json_document(json_headers(), R"(["p",1,null,true,null,false])", kGuildPeerRequestSpec);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[5], FieldValue(false));
  EXPECT_EQ((*listed)[6], FieldValue());
}

TEST(GuildPeerDocuments, Refusals) {
  struct Case {
    std::string_view body;
    const documents::DocumentSpec* spec;
    std::string_view starts;
  };
  const Case cases[] = {
      {R"({"hostname":"p","port":1,"enabled":true})", &kGuildPeerRequestSpec, "missing field `autoReconnect`"},
      {R"({"hostname":"p","port":1,"enabled":true,"autoReconnect":true,"comment":null})", &kGuildPeerRequestSpec,
       "comment: invalid type: null, expected a string"},
      {R"({"hostname":"p","port":70000,"enabled":true,"autoReconnect":true})", &kGuildPeerRequestSpec,
       "port: invalid value: integer `70000`, expected u16"},
      {R"(["p",1])", &kGuildPeerRequestSpec, "invalid length 3, expected struct GuildPeerRequest with 7 elements"},
      {R"({"hostname":"p","extra":1})", &kHostnameRequestSpec, "unknown field `extra`, expected `hostname`"},
      {R"({})", &kHostnameRequestSpec, "missing field `hostname`"},
  };
  for (const auto& c : cases) {
    const auto text = rejection_text(c.body, *c.spec);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.body << " -> " << text;
  }
}

TEST(GuildPeerDocuments, KeyTextDecoding) {
  const std::string hex32 = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {hex32, 16},
      {"  " + hex32 + "\t", 16},
      {"00112233445566778899AABBCCDDEEFF", 16},
      {hex32.substr(0, 31), std::nullopt},
      {hex32 + "0", std::nullopt},
      {hex32.substr(0, 30), std::nullopt},
      {hex32.substr(0, 30) + "zz", std::nullopt},
      {hex32.substr(0, 30) + "0x", std::nullopt},
      {std::string(2050, 'a'), 1025},  // decodes; the store refuses the length
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = decode_guild_peer_key(c.text);
    EXPECT_EQ(key ? std::optional<std::size_t>(key->size()) : std::nullopt, c.bytes) << c.text;
  }
  EXPECT_EQ(*decode_guild_peer_key(hex32), (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
}

}  // namespace
}  // namespace brellix::admin
