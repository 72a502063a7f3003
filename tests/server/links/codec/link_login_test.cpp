#include "links/codec/link_login.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::links {
namespace {

using testing_support::msg;

protocol::Message link_message(std::uint16_t type, std::string_view payload) { return msg(type, payload); }

std::string login_with(std::string_view port, std::string_view host = "Peer.Example",
                       std::string_view names = "peer", std::string_view ids = "7",
                       std::string_view name = "peer") {
  return std::string("\"") + std::string(host) + "\" " + std::string(port) + " \"Brellix Server 1.1.6\" 19 7 " +
         std::string(name) + " \"\" \"" + std::string(names) + "\" \"" + std::string(ids) + "\"";
}

TEST(LinkLogin, FieldsFollowTheirRules) {
  struct Case {
    std::string payload;
    bool accepted;
  };
  const Case cases[] = {
      {login_with("8888"), true},
      {login_with("+8888"), true},
      {login_with("08888"), true},
      {login_with("-8888"), false},
      {login_with("\"\""), false},
      {login_with("+"), false},
      {login_with("65536"), false},
      {login_with("8888", "peer", "peer", "3  7\t9"), true},
      {login_with("8888", "peer", "peer", "7 7"), false},
      {login_with("8888", "peer", "peer", "3 9"), false},
      {login_with("8888", "peer", "peer", "07"), false},
      {login_with("8888", "peer", "PEER other"), true},
      {login_with("8888", "peer", "peer PEER"), false},
      {login_with("8888", "peer", "other"), false},
      {login_with("8888", "bad\thost"), false},
      {login_with("8888", "bad\x7fhost"), false},
      {"a 1 v 19 7 peer x peer", false},                 // 8 fields
      {"a 1 v 19 7 peer x peer 7 extra", false},         // 10 fields
      {"a 1 v 19 0 peer x peer 7", false},               // route id 0
      {"a 1 v 19 2147483648 peer x peer 2147483648", false},
      {"a 1 v 19 2147483647 peer x peer 2147483647", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_link_login(link_message(8000, c.payload)).has_value(), c.accepted) << c.payload;
  }
  EXPECT_FALSE(parse_link_login(link_message(8001, login_with("8888"))));
}

TEST(LinkLogin, TheParsedLoginCarriesEveryField) {
  // CP932 bytes 0x83 0x41 are KATAKANA LETTER A: high bytes are allowed in
  // the host name and only ASCII letters are lowered.
  auto login = parse_link_login(link_message(8000, login_with("+08888", "Host\x83\x41.EXAMPLE", "peer Other", "9 7", "PEER")));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->host_name, "host\xe3\x82\xa2.example");
  EXPECT_EQ(login->port, 8888);
  EXPECT_EQ(login->version_text, "Brellix Server 1.1.6");
  EXPECT_EQ(login->network_build, "19");
  EXPECT_EQ(login->route_id, 7);
  EXPECT_EQ(login->server_name, "PEER");
  EXPECT_EQ(login->auxiliary_text, "");
  EXPECT_EQ(login->server_names, (std::vector<std::string>{"peer", "Other"}));
  EXPECT_EQ(login->route_ids, (std::vector<std::int32_t>{9, 7}));
}

LinkIdentity identity(std::string_view name = "alpha", std::int32_t route_id = 7) {
  auto made = new_link_identity(kLinkVersionText, kLinkNetworkBuild, route_id, new_shared_name(name), "");
  EXPECT_TRUE(made);
  return *made;
}

TEST(LinkIdentityTest, RefusesTextsALinkCannotCarry) {
  struct Case {
    std::string_view version;
    std::string_view build;
    std::string_view name;
    std::string_view auxiliary;
  };
  const Case refused[] = {
      {"", "19", "alpha", ""},           {"v", "", "alpha", ""},         {"v", "1 9", "alpha", ""},
      {"v", "19", "", ""},               {"v", "19", "al pha", ""},      {"v\t1", "19", "alpha", ""},
      {"v", "19", "al\"pha", ""},        {"v", "19", "alpha", "\xc2\x85"}, {"v", "19", "alpha", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(new_link_identity(c.version, c.build, 7, new_shared_name(c.name), c.auxiliary))
        << c.version << "|" << c.build << "|" << c.name << "|" << c.auxiliary;
  }
  EXPECT_TRUE(new_link_identity("v 1", "19", 7, new_shared_name("alpha"), "some text"));
}

TEST(LinkLoginEncoding, RoundTripsThroughTheParserAndFollowsTheNameCell) {
  LinkIdentity id = identity("alpha", 7);
  const std::int32_t routes[] = {9, 3, 7, 9};
  auto login = encode_link_login("Alpha.Example", 8888, id, routes, true);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->message_type, 8000);
  EXPECT_EQ(login->payload.view(),
            "Alpha.Example 8888 \"Brellix Server 1.1.6\" 19 7 alpha \"\" alpha \"3 7 9\"");
  auto parsed = parse_link_login(*login);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host_name, "alpha.example");
  EXPECT_EQ(parsed->route_ids, (std::vector<std::int32_t>{3, 7, 9}));
  EXPECT_EQ(parsed->network_build, "19");

  **id.server_name->write() = "beta";
  auto renamed = encode_link_login("h", 1, id, {}, false);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->payload.view(), "h 1 \"Brellix Server 1.1.6\" 18 7 beta \"\" beta 7");

  EXPECT_FALSE(encode_link_login("\xf0\x9f\x98\x80", 1, id, {}, true));
}

TEST(LinkLoginEncoding, TheAcceptHasAFifthFieldOnlyForBuild18) {
  LinkIdentity id = identity("alpha", 12);
  auto to19 = encode_link_accept(id, LinkTextMode::Cp932, "19");
  auto to18 = encode_link_accept(id, LinkTextMode::Cp932, "18");
  ASSERT_TRUE(to19 && to18);
  EXPECT_EQ(to19->message_type, 8001);
  EXPECT_EQ(to19->payload.view(), "\"Brellix Server 1.1.6\" 12 alpha \"\"");
  EXPECT_EQ(to18->payload.view(), "\"Brellix Server 1.1.6\" 12 alpha \"\" 0");
}

TEST(LinkChallenge, OnlyCanonicalChallengesAreRead) {
  auto zero = encode_link_challenge(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->message_type, 8005);
  EXPECT_EQ(zero->payload.view(), "0");
  EXPECT_EQ(encode_link_challenge(65534)->payload.view(), "65534");
  EXPECT_FALSE(encode_link_challenge(65535));

  struct Case {
    std::string_view payload;
    bool read;
  };
  const Case cases[] = {
      {"0", true},   {"65534", true}, {"00", false}, {"+5", false}, {"65535", false}, {"65536", false},
      {"", false},   {"+", false},    {"-1", false}, {"5 ", false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_link_challenge(msg(8005, c.payload)).has_value(), c.read) << c.payload;
  }
  EXPECT_EQ(read_link_challenge(msg(8005, "417")), "417");
  EXPECT_FALSE(read_link_challenge(msg(8006, "417")));
}

TEST(LinkChallenge, TheProofIsTheMd5OfChallengeAndPassword) {
  EXPECT_EQ(compute_link_challenge_response("417", ""), support::hex_encode(support::md5(std::string_view("417"))));
  // RFC 1321's test vector: MD5("abc").
  EXPECT_EQ(compute_link_challenge_response("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(LinkChallenge, TheCheckWantsTheExactProofIn8006) {
  const std::string proof = compute_link_challenge_response("417", "secret");
  EXPECT_TRUE(check_link_challenge_response("417", "secret", msg(8006, proof)));
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, proof);
  std::string flipped = proof;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {upper, flipped, proof.substr(0, 31), proof + "0", std::string()}) {
    EXPECT_FALSE(check_link_challenge_response("417", "secret", msg(8006, wrong))) << wrong;
  }
  EXPECT_FALSE(check_link_challenge_response("417", "other", msg(8006, proof)));
  EXPECT_FALSE(check_link_challenge_response("418", "secret", msg(8006, proof)));
  EXPECT_FALSE(check_link_challenge_response("417", "secret", msg(8005, proof)));
}

}  // namespace
}  // namespace brellix::links
