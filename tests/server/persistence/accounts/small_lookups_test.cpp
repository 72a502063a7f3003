// The current consent state and the case-insensitive configuration lookup.
#include "persistence/accounts/small_lookups.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

struct Entry {
  std::string key;
  std::string value;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
};
struct Configuration {
  std::vector<Section> sections;
};

TEST(ConfigurationLookup, FirstSectionOfTheNameOnly) {
  const Configuration document{{
      {"Server", {{"Port", "8888"}, {"Name", "first"}}},
      {"SERVER", {{"Extra", "later"}}},
      {"Straße", {{"Ä", "x"}}},
  }};
  auto port = find_entry_ignore_case(document, "server", "PORT");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->value, "8888");
  EXPECT_EQ(find_entry_ignore_case(document, "server", "extra"), nullptr);
  EXPECT_NE(find_entry_ignore_case(document, "STRAßE", "Ä"), nullptr);
  EXPECT_EQ(find_entry_ignore_case(document, "straße", "ä"), nullptr);  // only ASCII letters fold
  EXPECT_EQ(find_entry_ignore_case(document, "nowhere", "port"), nullptr);
}

using ConsentLookup = testing::AccountDatabaseTest;

TEST_F(ConsentLookup, StateCodes) {
  settings::ConsentDocument consent;
  EXPECT_EQ(current_login_consent_state(database_, consent, "alice"), 0);
  consent.enabled = true;
  EXPECT_EQ(current_login_consent_state(database_, consent, "alice"), 1);
  exec(
      "INSERT INTO login_consent (subject_key, approved_at, banned_until, mistyped) VALUES (CAST('alice' AS BLOB), "
      "NULL, NULL, 0)");
  EXPECT_EQ(current_login_consent_state(database_, consent, "Alice"), 1);
  exec("UPDATE login_consent SET approved_at = 'soon'");
  EXPECT_EQ(current_login_consent_state(database_, consent, "alice"), kConsentStateUnreadable);
  const MainDatabase missing = make_main_database(dir_.path() / "no" / "such" / "main.sqlite");
  EXPECT_EQ(current_login_consent_state(missing, consent, "alice"), kConsentStateUnreadable);
}

}  // namespace
}  // namespace brellix::persistence
