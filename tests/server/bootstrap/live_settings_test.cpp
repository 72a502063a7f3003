#include "bootstrap/live_settings.h"

#include <gtest/gtest.h>

#include "guild/guild_service.h"
#include "persistence/accounts/account_names.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/snapshot_save.h"
#include "testkit/temp_dir.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::bootstrap {
namespace {

TEST(LiveSettings, EachTargetTakesItsSavedValue) {
  auto first = settings::default_settings_snapshot("first.example");
  ASSERT_TRUE(first);
  LiveSettingsTargets targets{std::make_shared<features::ServerIdentityCell>("first.example"),
                              std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true),
                              nullptr};
  targets.max_ignore_list_entries = std::make_shared<std::atomic<std::uint16_t>>(32);
  targets.max_hotlist_entries = std::make_shared<std::atomic<std::uint16_t>>(32);
  targets.block_allow_share = std::make_shared<std::atomic<bool>>(false);
  targets.block_allow_share_admins = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    std::string name;
    bool two_byte;
    bool cooldown;
    bool blacklist;
    bool shouting;
    bool filenames;
    std::uint16_t ignore_limit;
    std::uint16_t hotlist_limit;
    bool users_share_blocked;
    bool mods_share_blocked;
  };
  const Case cases[] = {
      {"second.example", true, false, true, false, false, 2, 0, true, false},
      {"second.example", false, true, false, true, true, 0, 256, false, true},
      {"third.example", true, true, true, false, false, 256, 7, true, true},
  };
  for (const auto& c : cases) {
    auto saved = settings::clone_settings_snapshot(*first);
    saved.server_fqdn = c.name;
    saved.allow_two_byte_username = c.two_byte;
    saved.reconnect_cooldown_enabled = c.cooldown;
    saved.user_id_blacklist_enabled = c.blacklist;
    saved.prevent_shouting = c.shouting;
    saved.filename_blocklist_enabled = c.filenames;
    saved.max_ignore_list_entries = c.ignore_limit;
    saved.max_hotlist_entries = c.hotlist_limit;
    saved.block_allow_share = c.users_share_blocked;
    saved.block_allow_share_admins = c.mods_share_blocked;
    apply_live_settings(targets, saved);
    EXPECT_EQ(targets.identity->name(), c.name);
    EXPECT_EQ(persistence::wide_name_mode(), c.two_byte);
    EXPECT_EQ(targets.remember_recent_addresses->load(), c.cooldown);
    EXPECT_EQ(targets.user_id_blacklist_enabled->load(), c.blacklist);
    EXPECT_EQ(targets.prevent_shouting->load(), c.shouting);
    EXPECT_EQ(targets.filename_blocklist_enabled->load(), c.filenames);
    EXPECT_EQ(targets.max_ignore_list_entries->load(), c.ignore_limit);
    EXPECT_EQ(targets.max_hotlist_entries->load(), c.hotlist_limit);
    EXPECT_EQ(targets.block_allow_share->load(), c.users_share_blocked);
    EXPECT_EQ(targets.block_allow_share_admins->load(), c.mods_share_blocked);
  }
  // Only a changed name counts as a change of the cell.
  EXPECT_EQ(targets.identity->version(), 2u);
  apply_live_settings(LiveSettingsTargets{}, *first);  // absent targets are skipped
  persistence::set_wide_name_mode(false);
}

// A saved server name and display name become the local guild identity at
// once, and the names reserved for local logins follow: the new ones in,
// the old ones out. A display name that is no abbreviation gives none.
TEST(LiveSettings, TheGuildIdentityFollowsTheSavedServerIdentity) {
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto first = settings::default_settings_snapshot("first.example");
  ASSERT_TRUE(first);
  auto start = guild::local_guild_identity_of("first.example", "Fst");
  auto service = guild::GuildService::create(guild::GuildServiceConfig{*database, &scheduler.blocking_pool(),
                                                                       &scheduler.clock(), scheduler.executor(), nullptr,
                                                                       nullptr, start.server_name, start.abbreviation, {}, nullptr,
                                                                       brellix::testing::unreached_guild_command_side()});
  EXPECT_EQ(service->reserved_names(), (std::vector<std::string>{"first.example", "fst"}));
  LiveSettingsTargets targets;
  targets.guild = service;

  struct Case {
    std::string name;
    std::string display;
    std::string abbreviation;
  };
  const Case cases[] = {
      {"second.example", "Sec", "Sec"},
      {"second.example", "two words", ""},
      {"third.example", "-", ""},
      {"third.example", "Thd", "Thd"},
  };
  for (const auto& c : cases) {
    auto saved = settings::clone_settings_snapshot(*first);
    saved.server_fqdn = c.name;
    saved.display_name = c.display;
    apply_live_settings(targets, saved);
    const auto identity = service->read_local_guild_identity();
    EXPECT_EQ(identity.server_name, c.name) << c.display;
    EXPECT_EQ(identity.abbreviation, c.abbreviation) << c.display;
    std::vector<std::string> reserved{c.name};
    if (!c.abbreviation.empty()) reserved.push_back(registry::name_key(c.abbreviation));
    EXPECT_EQ(service->reserved_names(), reserved) << c.display;
  }
  EXPECT_TRUE(*scheduler.block_on(service->stop(std::chrono::seconds(5))));
  persistence::set_wide_name_mode(false);
}

TEST(LiveSettings, OperatorNoticeLinkFollowsTheSavedSwitch) {
  auto first = settings::default_settings_snapshot("first.example");
  ASSERT_TRUE(first);
  settings::OpenNapSettingsControl control(settings::OpenNapSettingsRecord{*first, 1, {}});
  auto announce = std::make_shared<std::atomic<bool>>(true);
  link_operator_notices(control, announce);
  (**control.operator_notice_link.lock())(false);
  EXPECT_FALSE(announce->load());
  (**control.operator_notice_link.lock())(true);
  EXPECT_TRUE(announce->load());
}

}  // namespace
}  // namespace brellix::bootstrap
