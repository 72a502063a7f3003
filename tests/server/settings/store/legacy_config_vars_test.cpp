#include "settings/store/legacy_config_vars.h"

#include <gtest/gtest.h>

#include "runtime/scheduler.h"
#include "settings/store/legacy_config_commands.h"
#include "settings/store/snapshot_load.h"
#include "store_fixture.h"

namespace brellix::settings {
namespace {

OpenNapSettings base() {
  auto settings = new_settings_snapshot({SocketEndpoint{IpAddress::v4(0, 0, 0, 0), 8888}}, 100, 8192, 60, 0,
                                        "server", ProtocolLocale::JaJp, true, std::nullopt, 1);
  EXPECT_TRUE(settings);
  return *settings;
}

TEST(LegacyConfigVars, FailureClassesOfASettingsError) {
  using Kind = OpenNapSettingsErrorKind;
  const std::pair<Kind, ConfigVarError> cases[] = {
      {Kind::InvalidSettings, ConfigVarError::InvalidValue},
      {Kind::RevisionConflict, ConfigVarError::Conflict},
      {Kind::SettingsNotInitialized, ConfigVarError::StorageFailed},
      {Kind::Persistence, ConfigVarError::StorageFailed},
      {Kind::InvalidStoredSettings, ConfigVarError::StorageFailed},
      {Kind::RevisionOverflow, ConfigVarError::StorageFailed},
      {Kind::InvalidUpdater, ConfigVarError::StorageFailed},
  };
  for (auto [kind, expected] : cases) EXPECT_EQ(legacy_set_failure_class(OpenNapSettingsError::of(kind)), expected);
  // The class is the byte a linked server is told.
  EXPECT_EQ(static_cast<int>(ConfigVarError::InvalidValue), 0);
  EXPECT_EQ(static_cast<int>(ConfigVarError::Conflict), 1);
  EXPECT_EQ(static_cast<int>(ConfigVarError::StorageFailed), 2);
}

TEST(LegacyConfigSyntax, Booleans) {
  struct Case {
    std::string_view text;
    std::optional<bool> value;
  };
  const Case cases[] = {{"ON", true},      {" true ", true}, {"\"1\"", true},  {"off", false}, {"0", false},
                        {"FALSE", false},  {"yes", {}},      {"no", {}},       {"", {}},       {"\"", {}},
                        {"\"yes\"", {}},   {"\"\"", {}},     {"2", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_legacy_boolean(c.text), c.value) << c.text;
}

TEST(LegacyConfigSyntax, Numbers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {{"+5", 5},   {" 7 ", 7}, {"-0", {}}, {"5a", {}}, {"\"5\"", {}}, {"", {}},
                        {"+", {}},   {"1,000", {}}, {"18446744073709551615", 18446744073709551615ULL},
                        {"18446744073709551616", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_legacy_number(c.text), c.value) << c.text;
}

TEST(LegacyConfigVars, ApplyRangesAndQueryAnswers) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::optional<std::string_view> answer;  // nullopt: refused
  };
  const Case cases[] = {
      {"max_clones", "256", "256"},
      {"max_clones", "257", std::nullopt},
      {"max_users_per_minute", "65535", "65535"},
      {"max_users_per_minute", "65536", std::nullopt},
      {"stats_delay", "14", std::nullopt},
      {"stats_delay", "301", std::nullopt},
      {"stats_delay", "15", "15"},
      {"stats_delay", "300", "300"},
      {"min_share_size", "17592186044415", "17592186044415"},
      {"min_share_size", "17592186044416", std::nullopt},
      {"min_share_delay", "307445734561825860", "307445734561825860"},
      {"min_share_delay", "307445734561825861", std::nullopt},
      {"max_share", "0", "0"},
      {"max_share", "12", "12"},
      {"min_share", "0", "0"},
      {"allow_share", "off", "no"},
      {"registered_only", "on", "yes"},
      {"drop_browse_requests", "false", "no"},
      {"share_error_inform", "1", std::nullopt},
      {"network_hub", "1", std::nullopt},
      {"nonsense", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto applied = apply_legacy_config_var(base(), c.name, c.value);
    ASSERT_EQ(applied.has_value(), c.answer.has_value()) << c.name << "=" << c.value;
    if (applied) {
      EXPECT_EQ(get_legacy_config_var(*applied, c.name), std::string(*c.answer)) << c.name;
    } else {
      EXPECT_EQ(applied.error(), ConfigVarError::InvalidValue);
    }
  }
  // Every Boolean snapshot variable, with the field it sets.
  struct Flag {
    std::string_view name;
    bool OpenNapSettings::*field;
    bool inverse;
  };
  const Flag flags[] = {
      {"allow_register", &OpenNapSettings::allow_register, false},
      {"prevent_shouting", &OpenNapSettings::prevent_shouting, false},
      {"allow_share", &OpenNapSettings::share_search_paused, true},
      {"drop_search_results", &OpenNapSettings::drop_search_results, false},
      {"drop_search_requests", &OpenNapSettings::drop_search_requests, false},
      {"drop_browse_results", &OpenNapSettings::drop_browse_results, false},
      {"drop_browse_requests", &OpenNapSettings::drop_browse_requests, false},
      {"registered_only", &OpenNapSettings::allow_unregistered, true},
  };
  for (const auto& flag : flags) {
    for (bool value : {true, false}) {
      auto applied = apply_legacy_config_var(base(), flag.name, value ? "on" : "off");
      ASSERT_TRUE(applied) << flag.name;
      EXPECT_EQ((*applied).*flag.field, flag.inverse ? !value : value) << flag.name;
      EXPECT_EQ(get_legacy_config_var(*applied, flag.name), value ? "yes" : "no") << flag.name;
    }
    EXPECT_FALSE(apply_legacy_config_var(base(), flag.name, "yes")) << flag.name;
  }
  auto total = apply_legacy_config_var(base(), "max_share_total", "+40");
  ASSERT_TRUE(total);
  EXPECT_EQ(total->share_server_total_cap, 40u);
  EXPECT_FALSE(total->share_per_user_cap);
  auto s = base();
  s.min_share_grace_secs = 90;
  s.min_share_ban_bytes = 1572864;
  EXPECT_EQ(get_legacy_config_var(s, "min_share_delay"), "1");
  EXPECT_EQ(get_legacy_config_var(s, "min_share_size"), "1");
  EXPECT_EQ(get_legacy_config_var(s, "share_error_inform"), "yes");
  EXPECT_EQ(get_legacy_config_var(s, "auto_startup"), std::nullopt);
  auto registered_only = apply_legacy_config_var(base(), "registered_only", "1");
  ASSERT_TRUE(registered_only);
  EXPECT_FALSE(registered_only->allow_unregistered);
}

class LegacyConfigStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(load_or_bootstrap_settings_snapshot(database_, "server"));
    context_.database = database_;
    context_.channel_policy.load = [this]() -> std::expected<ChannelPolicyUpdate, ChannelPolicyFailure> {
      return policy_;
    };
    context_.channel_policy.update =
        [this](std::uint64_t revision, const ChannelPolicyValues& values)
        -> std::expected<ChannelPolicyUpdate, ChannelPolicyFailure> {
      if (policy_races_ > 0) {
        --policy_races_;
        ++policy_.revision;
      }
      if (revision != policy_.revision) return std::unexpected(ChannelPolicyFailure::RevisionConflict);
      policy_ = ChannelPolicyUpdate{revision + 1, values};
      return policy_;
    };
    context_.channel_policy.adopt = [this](const ChannelPolicyUpdate& p) {
      adopted_ = p;
      return true;
    };
  }

  void with_links() {
    context_.link_settings = LinkSettingsAccess{
        [this]() -> std::expected<LinkSettings, std::string> { return links_; },
        [this](const std::function<void(LinkSettings&)>& change) -> std::expected<void, std::string> {
          change(links_);
          return {};
        }};
  }
  void with_autostart() {
    context_.autostart = AutostartAccess{
        [this]() -> std::expected<std::optional<std::string>, std::string> { return autostart_; },
        [this](const std::string& path) -> std::expected<void, std::string> {
          autostart_ = "\"" + path + "\"";
          return {};
        },
        [this]() -> std::expected<void, std::string> {
          autostart_.reset();
          return {};
        },
        []() -> std::expected<std::string, std::string> { return std::string("/opt/brellix/server"); }};
  }

  LegacyConfigContext context_;
  ChannelPolicyUpdate policy_{4, ChannelPolicyValues{true, 3, 100, 512, false, 4}};
  ChannelPolicyUpdate adopted_;
  int policy_races_ = 0;
  LinkSettings links_;
  std::optional<std::string> autostart_;
};

TEST_F(LegacyConfigStoreTest, ChangeSavesTheSnapshotWithTheActor) {
  ASSERT_TRUE(change_legacy_config_var_now(context_, "max_clones", "+9", "Elite1"));
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'open_nap_runtime'"), "Elite1");
  EXPECT_EQ(section_revision("open_nap_runtime"), 2);
  EXPECT_EQ(query_legacy_config_var_now(context_, "max_clones").value(), "9");
  EXPECT_EQ(change_legacy_config_var_now(context_, "max_clones", "-1", "Elite1").error(), ConfigVarError::InvalidValue);
  EXPECT_EQ(change_legacy_config_var_now(context_, "max_clones", "1", "").error(), ConfigVarError::StorageFailed);
  EXPECT_EQ(change_legacy_config_var_now(context_, "share_error_inform", "1", "a").error(), ConfigVarError::InvalidValue);
  EXPECT_EQ(section_revision("open_nap_runtime"), 2);
}

TEST_F(LegacyConfigStoreTest, ChangePublishesWhenTheContextHoldsTheControl) {
  auto record = load_settings_snapshot(database_);
  ASSERT_TRUE(record);
  OpenNapSettingsControl control(*record);
  context_.control = &control;
  ASSERT_TRUE(change_legacy_config_var_now(context_, "min_share", "25", "Elite1"));
  EXPECT_EQ(control.published_revision(), 2u);
  EXPECT_EQ(control.session_settings()->min_share, "25");
}

TEST_F(LegacyConfigStoreTest, ChannelPolicyVariable) {
  EXPECT_EQ(query_legacy_config_var_now(context_, "allow_create_channels").value(), "yes");
  ASSERT_TRUE(change_legacy_config_var_now(context_, "allow_create_channels", "off", "a"));
  EXPECT_FALSE(policy_.values.allow_dynamic_create);
  EXPECT_EQ(adopted_, policy_);
  EXPECT_EQ(policy_.values.max_channels_total, 100);
  policy_races_ = 4;
  EXPECT_TRUE(change_legacy_config_var_now(context_, "allow_create_channels", "on", "a"));
  policy_races_ = 5;
  EXPECT_EQ(change_legacy_config_var_now(context_, "allow_create_channels", "off", "a").error(),
            ConfigVarError::Conflict);
  EXPECT_TRUE(policy_.values.allow_dynamic_create);
}

TEST_F(LegacyConfigStoreTest, LinkAndAutostartVariables) {
  EXPECT_EQ(query_legacy_config_var_now(context_, "hub_syncban").value(), std::nullopt);
  EXPECT_EQ(change_legacy_config_var_now(context_, "hub_syncban", "1", "a").error(), ConfigVarError::StorageFailed);
  with_links();
  with_autostart();
  ASSERT_TRUE(change_legacy_config_var_now(context_, "max_servers_enabled", "yes", "a").error() ==
              ConfigVarError::InvalidValue);
  ASSERT_TRUE(change_legacy_config_var_now(context_, "max_servers_enabled", "on", "a"));
  EXPECT_EQ(links_.max_direct_links, 1u);
  links_.max_direct_links = 7;
  ASSERT_TRUE(change_legacy_config_var_now(context_, "max_servers_enabled", "1", "a"));
  EXPECT_EQ(links_.max_direct_links, 7u);
  ASSERT_TRUE(change_legacy_config_var_now(context_, "max_servers", "0", "a"));
  EXPECT_EQ(query_legacy_config_var_now(context_, "max_servers_enabled").value(), "no");
  ASSERT_TRUE(change_legacy_config_var_now(context_, "hub_syncreg", "true", "a"));
  EXPECT_TRUE(links_.sync_registered);
  EXPECT_EQ(query_legacy_config_var_now(context_, "network_hub").value(), "no");
  EXPECT_EQ(change_legacy_config_var_now(context_, "network_hub", "1", "a").error(), ConfigVarError::InvalidValue);

  EXPECT_EQ(query_legacy_config_var_now(context_, "auto_startup").value(), "no");
  ASSERT_TRUE(change_legacy_config_var_now(context_, "auto_startup", "1", "a"));
  EXPECT_EQ(autostart_, "\"/opt/brellix/server\"");
  EXPECT_EQ(query_legacy_config_var_now(context_, "auto_startup").value(), "yes");
}

TEST_F(LegacyConfigStoreTest, ListSkipsWhatCannotBeRead) {
  with_links();
  with_autostart();
  auto listed = list_legacy_config_vars_now(context_);
  ASSERT_EQ(listed.size(), 17u + 1 + 5 + 1);
  EXPECT_EQ(listed.front().first, "max_clones");
  EXPECT_EQ(listed[17].first, "allow_create_channels");
  EXPECT_EQ(listed.back(), (std::pair<std::string, std::string>{"auto_startup", "no"}));
  for (const auto& [name, value] : listed) EXPECT_NE(name, "network_hub");

  exec("UPDATE app_settings SET json_value = 'broken' WHERE section = 'open_nap_runtime'");
  context_.link_settings.reset();
  auto shorter = list_legacy_config_vars_now(context_);
  ASSERT_EQ(shorter.size(), 2u);
  EXPECT_EQ(shorter[0].first, "allow_create_channels");
  EXPECT_EQ(shorter[1].first, "auto_startup");
  EXPECT_EQ(query_legacy_config_var_now(context_, "max_clones").error(), ConfigVarError::StorageFailed);
}

TEST_F(LegacyConfigStoreTest, CommandsRunOnTheBlockingPool) {
  runtime::Scheduler scheduler;
  auto task = [&]() -> runtime::Awaitable<std::optional<std::string>> {
    // The awaitables are built first: no temporary lives inside a co_await.
    auto change = change_legacy_config_var(scheduler.blocking_pool(), context_, "stats_delay", "120", "a");
    auto changed = co_await std::move(change);
    EXPECT_TRUE(changed);
    auto query = query_legacy_config_var(scheduler.blocking_pool(), context_, "stats_delay");
    auto answer = co_await std::move(query);
    co_return answer ? *answer : std::nullopt;
  };
  auto result = scheduler.block_on(task());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "120");
}

}  // namespace
}  // namespace brellix::settings
