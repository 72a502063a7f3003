// The guild codec both ways: payloads that decode and are written back byte
// for byte, payloads refused as malformed, encoder refusals by field name,
// the records and relay bodies, the handshake proof against OpenSSL's own
// HMAC, capability lists and the tie-break order.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "guild/wire/guild_wire.h"

namespace brellix::guild::wire {
namespace {

const std::string kNonce(32, 'a');
const std::string kProof(64, '0');

struct RoundTrip {
  std::uint16_t type;
  std::string payload;
};

TEST(GuildWire, CatalogueTypesDecodeAndEncodeBackByteForByte) {
  const RoundTrip cases[] = {
      {9000, "GUILD 1 1 North-Hub " + kNonce + " chat,im,browse,search,xfer -"},
      {9000, "GUILD 0 65535 a " + kNonce + " - NH"},
      {9001, "1 south " + kNonce + " chat S"},
      {9002, kProof},
      {9003, kProof},
      {9004, ""},
      {9005, "1700000000"},
      {9006, "3"},
      {9006, "200 some words"},
      {9007, "9010 6"},
      {9008, "north -"},
      {9008, "north a b.c"},
      {9010, "north alice 1700000000 Moderator 4294967295 10 \"Client 1.0\" 1"},
      {9011, "north alice"},
      {9012, "north 3"},
      {9020, "north #chat alice 5 3"},
      {9021, "north #chat alice 0 0"},
      {9022, "north #chat alice "},
      {9022, "north #chat alice hello \"there\" you"},
      {9023, "north #chat alice \"\""},
      {9023, "north #chat alice \"waves \"hi\"\""},
      {9024, "north #chat "},
      {9030, "north bob alice hi bob"},
      {9031, "north bob alice 2"},
      {9040, "north 1 bob 4294967295 alice"},
      {9041, "north 4294967295 bob \"dir\\file.mp3\" abc 100 128 44100 60"},
      {9042, "north 7 0 bob 12"},
      {9043, "north 7"},
      {9050, "north 9 alice 1000 some \"query\" words"},
      {9051, "north 9 \"a b.mp3\" abc 100 128 44100 60 bob 16777343 3 extra words"},
      {9052, "north 9 0 15"},
      {9060, "north bob alice \"a b.mp3\""},
      {9061, "north bob bob 16777343 6699 \"a b.mp3\" abc 3"},
      {9062, "north bob alice \"\""},
      {9063, "north bob alice \"x\""},
      {9064, "north bob bob 0 0 \"x\" - 0"},
      {9065, "north bob 5 alice \"x\""},
      {9080, "north 641 bob 16777343 6699 alice"},
      {9080, "north 619 bob 0 0 alice \"file name\" 18446744073709551615"},
      {9080, "north 751 bob 0 0 alice 12345 x"},
      {9081, "north 430 bob alice 3"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_guild_message(c.type, c.payload);
    ASSERT_TRUE(std::holds_alternative<GuildMessage>(parsed)) << c.type << " " << c.payload;
    const auto& message = std::get<GuildMessage>(parsed);
    EXPECT_EQ(guild_message_type(message), c.type);
    auto encoded = encode_guild_message(message, kGuildMaxPayload);
    ASSERT_TRUE(encoded) << c.type << " " << c.payload << " refused " << encoded.error().field;
    EXPECT_EQ(encoded->message_type, c.type);
    EXPECT_EQ(encoded->payload.view(), c.payload);
  }
}

TEST(GuildWire, DecodedFieldsCarryTheirValues) {
  auto online = decode_guild_message(9010, "north Alice 12 Elite 5 0 \"c\x01\" 3");
  ASSERT_TRUE(online);  // the client is not checked for control characters
  const auto& user = std::get<UserOnline>(*online);
  EXPECT_EQ(user.nick, "Alice");
  EXPECT_EQ(user.level, 4);
  EXPECT_EQ(user.login_time, 12);
  EXPECT_EQ(user.hidden, 3u);
  auto close = decode_guild_message(9006, "3 ");
  ASSERT_TRUE(close);
  EXPECT_EQ(std::get<Close>(*close).reason, GuildCloseReason::VersionMismatch);
  EXPECT_EQ(std::get<Close>(*close).description, "");
  auto other = decode_guild_message(9006, "0");
  ASSERT_TRUE(other);
  EXPECT_EQ(close_code(std::get<Close>(*other).reason), 0);
  auto cluster = decode_guild_message(9008, "north a b");
  ASSERT_TRUE(cluster);
  EXPECT_EQ(std::get<ClusterMembers>(*cluster).members, (std::vector<std::string>{"a", "b"}));
  auto relay = decode_guild_message(9080, "north 9999 bob 0 0 word");
  ASSERT_TRUE(relay);  // the relayed type is the receiver's to check
}

TEST(GuildWire, ParseAnswersNotGuildUnknownAndMalformed) {
  EXPECT_TRUE(std::holds_alternative<NotGuild>(parse_guild_message(8000, "x")));
  EXPECT_TRUE(std::holds_alternative<NotGuild>(parse_guild_message(9200, "x")));
  EXPECT_TRUE(std::holds_alternative<UnknownGuildType>(parse_guild_message(9009, "x")));
  EXPECT_TRUE(std::holds_alternative<UnknownGuildType>(parse_guild_message(9199, "x")));
  EXPECT_TRUE(std::holds_alternative<Malformed>(parse_guild_message(9010, "north a 1 User 1 1 \"\xff\" 0")));
}

TEST(GuildWire, MalformedPayloadsAreRefusedWhole) {
  const RoundTrip cases[] = {
      {9004, std::string(33, 'x')},
      {9004, "a b"},
      {9004, "\x7f"},
      {9000, "guild 1 1 a " + kNonce + " chat -"},
      {9000, "GUILD 2 1 a " + kNonce + " chat -"},
      {9000, "GUILD 1 1 a " + std::string(32, 'A') + " chat -"},
      {9000, "GUILD 1 1 a " + kNonce + " chat " + std::string(17, 'x')},
      {9002, std::string(63, '0')},
      {9002, std::string(64, 'F')},
      {9006, "07"},
      {9006, "256"},
      {9006, "+3"},
      {9006, "abc"},
      {9008, "north a  b"},
      {9008, "north a "},
      {9008, "north a -"},
      {9008, "north a b!c"},
      {9010, "north alice 1 User 1 1 \"client\""},
      {9010, "north alice 1 user 1 1 \"c\" 0"},
      {9010, "north alice 1 User 1 11 \"c\" 0"},
      {9010, "north alice -1 User 1 1 \"c\" 0"},
      {9011, "north"},
      {9011, "north alice "},
      {9012, "north 4294967296"},
      {9022, "north #chat alice"},
      {9023, "north #chat alice \""},
      {9040, "north 0 bob 1 alice"},
      {9040, "north 1 bob 0 alice"},
      {9041, "north 0 bob \"f\" a b c d e"},
      {9041, "north 1 bob \"f\" a b c d e "},
      {9042, "north 0 0 bob 1"},
      {9043, "north 0"},
      {9050, "north 1 alice 1001 q"},
      {9050, "north 1 alice 5 "},
      {9050, "north 1 alice 5 a\tb"},
      {9051, "north 0 \"f\" a b c d e bob 1 3"},
      {9051, "north 1 \"f\" a b c d e bob 1 "},
      {9052, "north 0 0 1"},
      {9060, "north bob alice \"a\"b\""},
      {9060, "north bob alice \"a"},
      {9061, "north bob bob 1 2 \"f\" abc 11"},
      {9061, "north bob bob 1 65536 \"f\" abc 1"},
      {9061, "north bob bob 01 2 \"f\" abc 1"},
      {9080, "north 751 bob 0 0 "},
      {9080, "north 751 bob 0 0 a\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(std::holds_alternative<Malformed>(parse_guild_message(c.type, c.payload))) << c.type << " " << c.payload;
  }
}

struct Refusal {
  GuildMessage message;
  std::string_view field;
};

TEST(GuildWire, EncoderNamesTheFirstBadField) {
  const Refusal cases[] = {
      {InitiatorHello{2, 1, "bad name", kNonce, "chat", "-"}, "version"},
      {InitiatorHello{1, 1, "a", std::string(32, 'A'), "chat", "-"}, "nonce"},
      {InitiatorHello{1, 1, "a", kNonce, "chat", std::string(17, 'x')}, "abbr"},
      {InitiatorHello{1, 1, "a", kNonce, "chat", ""}, "abbr"},
      {InitiatorHello{1, 1, "a", kNonce, "", "-"}, "capabilities"},
      {AcceptorProof{{"xyz"}}, "proof"},
      {Ping{{std::string(33, 'x')}}, "cookie"},
      {Close{GuildCloseReason::NormalClose, "bad\xc2\x85"}, "description"},
      {PeerError{9010, 6, "line\nbreak"}, "description"},
      {ClusterMembers{"north", {"ok", "not ok"}}, "srv"},
      {UserOnline{"north", "alice", -1, 1, 0, 11, "", 0}, "speed"},
      {UserOnline{"bad srv", "alice", -1, 1, 0, 1, "", 0}, "login_time"},
      {UserOnline{"north", "alice", 1, 1, 0, 1, "a\"b", 0}, "client"},
      {UserOnline{"north", "al ice", 1, 1, 0, 1, "", 0}, "nick"},
      {ChannelJoin{{"north", "a b", "alice", 0, 0}}, "ch"},
      {BrowseRequest{"north", 0, "bob", 1, "alice"}, "request_id"},
      {BrowseRequest{"north", 1, "bob", 0, "alice"}, "max_count"},
      {SearchRequest{"bad srv", 1, "alice", 5, ""}, "query"},
      {SearchRequest{"north", 1, "alice", 1001, "q"}, "max_count"},
      {SearchRequest{"north", 1, "alice", 0, "q"}, "max_count"},
      {SearchResult{"north", 1, {"f", "a b c d e", "bo b", "3", 1}}, "body"},
      {BrowseResult{"north", 1, {"bob", "f", "a b c d"}}, "body"},
      {TransferAnswer{{"north", "bob", {"bob", "f", "abc", 1, 2, 11}}}, "body"},
      {TransferRequest{{"north", "bob", "alice", "a\"b"}}, "filename"},
      {UserRelay{"north", 620, "bob", 0, 0, "alice"}, "type"},
      {UserRelay{"north", 430, "bob", 0, 0, "alice"}, "body"},
      {UserRelay{"north", 430, "bob", 0, 1, "alice #chat"}, "endpoint"},
      {UserRelay{"north", 751, "bob", 1, 0, "alice"}, "endpoint"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_guild_message(c.message, kGuildMaxPayload);
    ASSERT_FALSE(encoded) << c.field;
    EXPECT_EQ(encoded.error().kind, GuildEncodeError::Kind::InvalidField);
    EXPECT_EQ(encoded.error().field, c.field);
  }
  EXPECT_TRUE(encode_guild_message(UserRelay{"north", 641, "bob", 7, 8, "alice"}, kGuildMaxPayload));
}

TEST(GuildWire, PayloadLimitIsTheSmallerOfTheAllowedSizeAnd65535) {
  const std::string text(100 - std::string("north #c a ").size(), 'x');
  ChannelText message{{"north", "#c", "a", text}};
  EXPECT_TRUE(encode_guild_message(message, 100));
  auto over = encode_guild_message(message, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (GuildEncodeError{GuildEncodeError::Kind::PayloadOverLimit, {}, 100}));
  ChannelText huge{{"north", "#c", "a", std::string(65'535, 'x')}};
  EXPECT_FALSE(encode_guild_message(huge, 100'000));
}

TEST(GuildWire, RelayBodiesReadByKind) {
  EXPECT_FALSE(parse_relay_body(1, "alice \"f\"1"));
  EXPECT_FALSE(parse_relay_body(1, "alice \"f"));
  auto number = parse_relay_body(1, "alice \"f\" 18446744073709551615");
  ASSERT_TRUE(number);
  EXPECT_EQ(std::get<features::RelayTargetFile>(*number).number, 18446744073709551615ull);
  EXPECT_FALSE(parse_relay_body(2, "alice "));
  auto alone = parse_relay_body(5, "alice");
  ASSERT_TRUE(alone);
  EXPECT_EQ(features::render_relay_body(*alone), "alice");
  EXPECT_FALSE(parse_relay_body(0, "alice"));
  EXPECT_FALSE(parse_relay_body(3, "a b"));
}

std::string openssl_hmac_hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 15]);
  }
  return hex;
}

TEST(GuildWire, ProofIsHmacSha256OfTheTranscriptText) {
  HandshakeTranscript t{"North-Hub", "South", std::string(32, '1'), std::string(32, '2'), 1, "chat,IM", "xfer",
                        "NH",        "-"};
  const std::string expected_text = "GUILD1 initiator north-hub south " + std::string(32, '1') + " " +
                                    std::string(32, '2') + " 1 chat,IM xfer NH -";
  EXPECT_EQ(handshake_transcript_text(t, HandshakeRole::Initiator), expected_text);
  const std::string key(100, 'k');  // longer than a block: hashed first
  EXPECT_EQ(guild_handshake_proof(t, HandshakeRole::Initiator, key), openssl_hmac_hex(key, expected_text));
  EXPECT_NE(guild_handshake_proof(t, HandshakeRole::Initiator, key),
            guild_handshake_proof(t, HandshakeRole::Acceptor, key));
  t.version = 0;
  EXPECT_NE(handshake_transcript_text(t, HandshakeRole::Acceptor).find(" 0 chat,IM"), std::string::npos);
  std::string other = kProof;
  other.back() = '1';
  EXPECT_FALSE(proofs_equal(kProof, other));
  EXPECT_FALSE(proofs_equal(kProof, kProof.substr(1)));
  EXPECT_TRUE(proofs_equal(kProof, kProof));
}

TEST(GuildWire, CapabilityListsAndTieBreak) {
  EXPECT_EQ(format_capabilities({}), "-");
  EXPECT_EQ(format_capabilities({4, 0}), "xfer,chat");
  EXPECT_EQ(common_capabilities("xfer,chat,xfer,bogus", "chat,im,xfer"), (std::vector<std::uint8_t>{0, 4}));
  EXPECT_EQ(common_capabilities("search,chat,chat,zzz", kAllCapabilities), (std::vector<std::uint8_t>{0, 3}));
  EXPECT_TRUE(tiebreak_before("bravo", 1, "alpha", 2));
  EXPECT_FALSE(tiebreak_before("alpha", 1, "bravo", 2));
  EXPECT_TRUE(tiebreak_before("alphabet", 9, "alpha", 1));  // a proper prefix sorts first
  EXPECT_TRUE(tiebreak_before("North", 1, "north", 2));     // same name: the newer number wins
  EXPECT_FALSE(tiebreak_before("North", 2, "north", 1));
}

}  // namespace
}  // namespace brellix::guild::wire
