// The link's two stored sections: the strict `pellar` document with its
// folding and repair, the lenient merged `pellar_ipv6` document, revisions
// and the sealed secrets.
#include <gtest/gtest.h>

#include "pellar_link/link.h"
#include "persistence/runtime_document_access.h"
#include "server/pellar_link/link_fixture.h"
#include "settings/store/sql_helpers.h"
#include "support/text_codec.h"

namespace brellix::pellar_link {
namespace {

class StoreTest : public LinkFixture {
 protected:
  void put(std::string_view section, std::string_view text) {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(settings::execute_bound(*connection,
                                        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
                                        "VALUES (?1, 1, ?2, '2026-01-01T00:00:00.000Z', 'test') ON CONFLICT(section) "
                                        "DO UPDATE SET json_value = excluded.json_value",
                                        {section, text}));
  }
  std::optional<std::string> text_of(std::string_view section) {
    auto connection = persistence::open_main_database(*database_);
    auto text = persistence::read_section_text(*connection, section);
    return text ? *text : std::nullopt;
  }
  std::pair<std::int64_t, std::string> revision_of(std::string_view section) {
    auto connection = persistence::open_main_database(*database_);
    auto statement = settings::prepare_bound(*connection, "SELECT revision, updated_by FROM app_settings WHERE section = ?1",
                                             {section});
    EXPECT_TRUE(statement && settings::step_row(*statement).value_or(false));
    return {statement->column_int64(0).value_or(-1), statement->column_text(1).value_or("")};
  }
};

TEST_F(StoreTest, TheStrictDocumentRefusesWhatItDoesNotKnow) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  const Case cases[] = {
      {"{}", true},
      {"  {\"deviceSeed\":\"ab\"}  ", true},
      {R"({"account":null,"primary":null,"hosts":[]})", true},
      {R"({"newerKey":1})", false},
      {R"({"deviceSeed":"a","deviceSeed":"b"})", false},
      {R"({"hosts":null})", false},
      {R"({"hosts":[{"fqdn":"a.example.net","extra":1}]})", false},
      {R"({"account":{"email":"a@b.c"}})", false},
      {R"({"registration":{"id":"r","pollToken":"t","privateKey":"k","email":"e","expiresAt":1}})", false},
      {R"({"lastResult":{"code":"good","at":"soon"}})", false},
      {R"({} trailing)", false},
      {R"(["seed"])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_link_state_text(c.text).has_value(), c.readable) << c.text;
  }
}

TEST_F(StoreTest, AnUnreadableDocumentFailsEveryReadWithItsLineAndIsLeftAsItIs) {
  put("pellar", R"({"hosts":[],"fromANewerBuild":true})");
  ::testing::internal::CaptureStderr();
  auto read = read_pellar_link_state(*database_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PellarLinkErrorKind::Storage);
  EXPECT_NE(err.find("BRELLIX_PELLAR_LINK_UNREADABLE error="), std::string::npos) << err;
  EXPECT_NE(err.find("fromANewerBuild"), std::string::npos) << err;
  EXPECT_FALSE(store_pending_registration(*link_, StoredRegistration{}));
  EXPECT_EQ(text_of("pellar"), R"({"hosts":[],"fromANewerBuild":true})");
}

TEST_F(StoreTest, TheOlderSingleHostFoldsAndThePrimaryIsRepaired) {
  struct Case {
    std::string_view text;
    std::vector<std::string> hosts;
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {R"({"fqdn":"old.example.net"})", {"old.example.net"}, "old.example.net"},
      {R"({"fqdn":"old.example.net","primary":"x.example.net"})", {"old.example.net"}, "old.example.net"},
      {R"({"fqdn":"old.example.net","hosts":[{"fqdn":"a.example.net"},{"fqdn":"b.example.net"}],"primary":"b.example.net"})",
       {"a.example.net", "b.example.net"},
       "b.example.net"},
      {R"({"hosts":[{"fqdn":"a.example.net"}],"primary":"gone.example.net"})", {"a.example.net"}, "a.example.net"},
      {R"({"primary":"lonely.example.net"})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = read_link_state_text(c.text);
    ASSERT_TRUE(state) << c.text;
    std::vector<std::string> hosts;
    for (const auto& host : state->hosts) hosts.push_back(host.fqdn);
    EXPECT_EQ(hosts, c.hosts) << c.text;
    EXPECT_EQ(state->primary, c.primary) << c.text;
  }
  put("pellar", R"({"fqdn":"old.example.net"})");
  auto state = read_pellar_link_state(*database_);
  ASSERT_TRUE(state);
  save(*state);
  EXPECT_EQ(text_of("pellar"), R"({"hosts":[{"fqdn":"old.example.net"}],"primary":"old.example.net"})");
}

TEST_F(StoreTest, SavesWriteTheDeclaredOrderAndCountRevisions) {
  EXPECT_EQ(stored(), StoredLinkState{});  // no row
  save(StoredLinkState{});
  EXPECT_EQ(text_of("pellar"), "{}");
  EXPECT_EQ(revision_of("pellar"), (std::pair<std::int64_t, std::string>{1, "pellar-link"}));
  StoredLinkState state;
  state.registration_outcome = "failed";
  state.halted = "abuse";
  state.hosts.push_back(StoredHost{"a.example.net", StoredResult{"good", 5}, std::nullopt});
  state.primary = "a.example.net";
  state.device_seed = "seed";
  state.last_success = StoredSuccess{"198.51.99.1", 4};
  save(state);
  EXPECT_EQ(text_of("pellar"),
            R"({"deviceSeed":"seed","hosts":[{"fqdn":"a.example.net","result":{"code":"good","at":5}}],)"
            R"("primary":"a.example.net","lastSuccess":{"ip":"198.51.99.1","at":4},"halted":"abuse",)"
            R"("registrationOutcome":"failed"})");
  EXPECT_EQ(revision_of("pellar").first, 2);
  EXPECT_EQ(stored(), state);
  // The result code follows the saved halt.
  EXPECT_EQ(link_->with_status([](RuntimeStatus& s) { return s.result_code; }), std::optional<std::uint8_t>(5));
}

TEST_F(StoreTest, TheIpv6DocumentIsLenientAndMergedOverWhatIsStored) {
  EXPECT_EQ(stored_ipv6(), StoredIpv6{});  // defaults: registration on
  put("pellar_ipv6", R"({"registerIpv6":false,"fromANewerBuild":{"kept":[1,2]}})");
  auto state = stored_ipv6();
  EXPECT_FALSE(state.register_ipv6);
  EXPECT_EQ(state.last_sent_at, 0);
  state.pending_hosts = {"a.example.net"};
  save_ipv6(state);
  EXPECT_EQ(text_of("pellar_ipv6"),
            R"({"deletePending":true,"fromANewerBuild":{"kept":[1,2]},"lastDelete":null,"lastSentAt":0,)"
            R"("lastSentIpv6":null,"pendingHosts":["a.example.net"],"registerIpv6":false})");

  // Unreadable texts give the defaults with their line; the next save starts afresh.
  for (std::string_view bad : {R"({"registerIpv6":true,"registerIpv6":false})", "not json",
                               R"({"lastDelete":{"code":"removed"}})", R"({"pendingHosts":null})"}) {
    put("pellar_ipv6", bad);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stored_ipv6(), StoredIpv6{}) << bad;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_PELLAR_IPV6_UNREADABLE error="),
              std::string::npos);
  }
  save_ipv6(StoredIpv6{});
  EXPECT_EQ(text_of("pellar_ipv6"),
            R"({"deletePending":false,"lastDelete":null,"lastSentAt":0,"lastSentIpv6":null,"pendingHosts":[],)"
            R"("registerIpv6":true})");
}

TEST_F(StoreTest, APendingDeletionWithoutNamesListsEveryStoredHost) {
  link_with({"a.example.net", "b.example.net"});
  put("pellar_ipv6", R"({"deletePending":true})");
  EXPECT_EQ(stored_ipv6().pending_hosts, (std::vector<std::string>{"a.example.net", "b.example.net"}));
  put("pellar_ipv6", R"({"deletePending":false})");
  EXPECT_TRUE(stored_ipv6().pending_hosts.empty());
}

TEST_F(StoreTest, SecretsAreSealedAndRefusedWhenDamaged) {
  const std::string plain = "the-password";
  auto sealed = encrypt_link_secret(*link_, support::as_bytes(plain));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(plain), std::string::npos);
  auto opened = decrypt_link_secret(*link_, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  std::string tampered = *sealed;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  const std::string eleven_bytes = support::base64_encode(std::vector<std::uint8_t>(11, 7));
  for (const std::string& bad : {tampered, eleven_bytes, std::string("not base64!")}) {
    auto refused = decrypt_link_secret(*link_, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, PellarLinkErrorKind::Storage);
  }
}

TEST_F(StoreTest, ReplacingTheAccountKeepsHostsOnlyForTheSameAddress) {
  StoredLinkState state;
  state.account = StoredAccount{"Op@Example.net", "sealed"};
  state.hosts = {StoredHost{"a.example.net", StoredResult{"good", 1}, std::nullopt}};
  state.primary = "a.example.net";
  state.last_success = StoredSuccess{"198.51.99.1", 1};
  state.halted = "badauth";
  state.device_seed = "seed";

  StoredLinkState same = state;
  replace_account(same, "op@example.NET", "sealed2");
  EXPECT_EQ(same.hosts.size(), 1u);
  EXPECT_EQ(same.primary, "a.example.net");
  EXPECT_FALSE(same.halted);
  EXPECT_EQ(same.account->password, "sealed2");

  StoredLinkState other = state;
  replace_account(other, "new@example.net", "sealed3");
  EXPECT_TRUE(other.hosts.empty());
  EXPECT_FALSE(other.primary || other.last_success || other.halted);
  EXPECT_EQ(other.device_seed, "seed");
}

TEST(LinkValues, HostNamesNormalize) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string label64(64, 'a');
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 bytes
  const Case cases[] = {
      {"  My-Host.Example.NET..  ", "my-host.example.net"},
      {"example", std::nullopt},
      {label64 + ".example.net", std::nullopt},
      {long_name, std::nullopt},
      {long_name.substr(1), long_name.substr(1)},
      {"my_host.example.net", std::nullopt},
      {"a..example.net", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_host_name(c.input);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.expected) << c.input;
  }
}

TEST(LinkValues, UpdateIsDueByAddressAgeAndIpv6) {
  const std::uint32_t ip = 0xC6336301u;  // 198.51.99.1
  const StoredSuccess success{"198.51.99.1", kNow - 86'399};
  const auto a = v6("2a00:1::5");
  EXPECT_TRUE(is_update_due(std::nullopt, std::nullopt, ip, false, std::nullopt, kNow));
  EXPECT_FALSE(is_update_due(success, std::nullopt, ip, false, std::nullopt, kNow));
  EXPECT_TRUE(is_update_due(success, std::nullopt, ip, false, std::nullopt, kNow + 1));
  EXPECT_TRUE(is_update_due(success, std::nullopt, ip + 1, false, std::nullopt, kNow));
  EXPECT_TRUE(is_update_due(success, std::nullopt, ip, true, a, kNow));
  EXPECT_TRUE(is_update_due(success, std::string("garbage"), ip, true, a, kNow));
  EXPECT_FALSE(is_update_due(success, std::string("2a00:1:0::5"), ip, true, a, kNow));
  EXPECT_TRUE(is_update_due(success, std::string("2a00:1::6"), ip, true, a, kNow));
}

}  // namespace
}  // namespace brellix::pellar_link
