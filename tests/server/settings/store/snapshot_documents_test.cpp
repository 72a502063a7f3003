#include "settings/store/snapshot_documents.h"

#include <gtest/gtest.h>

#include "settings/store/role_labels.h"
#include "testkit/runtime_document_text.h"

namespace brellix::settings {
namespace {

constexpr std::string_view kIdentity = R"({"serverId":"0f3b1c2d-1111-4222-8333-444455556666"})";
constexpr std::string_view kListeners = R"({"endpoints":[{"address":"0.0.0.0","port":8888}]})";

SettingsResult<OpenNapSettingsRecord> parse(std::string_view runtime, std::string_view listeners = kListeners) {
  return parse_settings_snapshot(SettingsSectionRow{3, std::string(listeners)},
                                 SettingsSectionRow{3, std::string(runtime)},
                                 SettingsSectionRow{1, std::string(kIdentity)});
}

// What the writer makes of a snapshot reads back as the same snapshot.
TEST(SnapshotDocuments, SerialisedSnapshotReadsBackUnchanged) {
  auto record = parse(brellix::testing::runtime_document_with(
      R"("maxNewLoginsPerSecond":3,"forceInviteCommand":"summon","allowShare":false,)"
      R"("roleDisplayNames":["Leech","User","Moderator","Op","Elite","Console"])"),
                      R"({"endpoints":[{"address":"2001:DB8:0:0:0:0:0:1","port":7000},{"address":"10.0.0.1","port":1}]})");
  ASSERT_TRUE(record);
  record->settings.login_timeout = LoginTimeout{1, 500999999};
  auto texts = serialise_settings_documents(record->settings);
  ASSERT_TRUE(texts);
  record->settings.login_timeout = LoginTimeout{1, 500000000};
  EXPECT_EQ(texts->listeners,
            R"({"endpoints":[{"address":"2001:db8::1","port":7000},{"address":"10.0.0.1","port":1}]})");
  for (std::string_view gone : {"maxNewLoginsPerSecond", "forceInviteCommand", "inviteAliases"}) {
    EXPECT_EQ(texts->runtime.find(gone), std::string::npos) << gone;
  }
  for (std::string_view present : {R"("maxNewLoginsPerMinute":180)", R"("inviteAlias":"summon")",
                                   R"("allowShare":false)", R"("loginTimeoutMillis":1500)",
                                   R"("roleReservedKeys":["leech","user","moderator","admin","elite","console","op"])"}) {
    EXPECT_NE(texts->runtime.find(present), std::string::npos) << present;
  }
  auto again = parse(texts->runtime, texts->listeners);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settings, record->settings);
}

TEST(SnapshotDocuments, LoginTimeoutBeyondMillisecondsIsRefused) {
  auto record = parse(brellix::testing::runtime_document_with(R"("motd":"x")"));
  ASSERT_TRUE(record);
  record->settings.login_timeout = LoginTimeout{UINT64_MAX / 1000 + 1, 0};
  EXPECT_FALSE(serialise_settings_documents(record->settings));
}

TEST(SnapshotDocuments, RoleReservedKeys) {
  auto labels = canonical_role_labels();
  EXPECT_EQ(role_reserved_keys(labels),
            (std::vector<std::string>{"leech", "user", "moderator", "admin", "elite", "console"}));
  labels[3] = "Op";
  EXPECT_EQ(role_reserved_keys(labels).back(), "op");
  EXPECT_EQ(role_reserved_keys(labels).size(), 7u);
  EXPECT_EQ(username_key("\xC4\xB0" "X"), "i\xCC\x87x");  // U+0130 maps to i + U+0307
}

}  // namespace
}  // namespace brellix::settings
