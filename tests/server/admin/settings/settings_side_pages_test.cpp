// The settings pages with values beside the snapshot, over loopback HTTP on a
// real store: the logging page's operator-notice switch, the channel page's
// policy row under its own revision, and the three list pages, whose lists
// change only after the save and act at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "channels/channel_operations.h"
#include "channels/channel_policy.h"
#include "channels/channel_policy_settings.h"
#include "persistence/accounts/settings_sections.h"
#include "settings_fixture.h"

namespace brellix::admin {
namespace {

// Whether the share step's partition puts this one name among the blocked.
bool is_blocked(const persistence::FilenameBlockList& list, std::string name) {
  auto split = persistence::partition_by_filename_rules(list, std::vector<std::string>{std::move(name)},
                                                        [](const std::string& e) { return std::string_view(e); });
  return !split.second.empty();
}

using Json = nlohmann::json;

std::string page_path(std::string_view page) { return "/api/v1/admin/settings/" + std::string(page); }

class SidePagesTest : public SettingsRoutesTest {
 protected:
  SidePageParts side_parts() override {
    auto passwords = persistence::load_password_deny_list(database_);
    auto user_ids = persistence::load_user_id_deny_list(database_);
    auto filenames = persistence::load_filename_block_rules(database_);
    auto policy = channels::load_channel_runtime_policy(database_);
    EXPECT_TRUE(passwords && user_ids && filenames && policy);
    lists_ = SettingsListParts{*passwords, *user_ids, *filenames};
    live_ = std::make_shared<channels::LiveChannelPolicy>(*policy, std::make_shared<std::atomic<bool>>(true));
    return SidePageParts{channels::adopt_into_live_policy(live_), lists_, {}};
  }

  CurlAnswer replace(std::string_view page, const std::string& body) { return put(page_path(page), body, current()); }
  Json read(std::string_view page) {
    auto answer = get(page_path(page));
    EXPECT_EQ(answer.status, 200) << page << " " << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }
  void register_lobby() {
    auto channels = channels::start_channel_context(database_, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(channels);
    channels::ChannelDefinitionRequest lobby;
    lobby.name = "#lobby";
    lobby.topic = "welcome";
    ASSERT_TRUE(channels::save_channel_definition(*channels, lobby, true));
  }
  static Json error_of(const CurlAnswer& answer) { return Json::parse(answer.body, nullptr, false); }

  // A channel body of the fifteen required keys, with `policy` as read.
  static Json channel_body(std::uint64_t policy) {
    return Json{{"showOperators", true},
                {"inviteAlias", "summon"},
                {"policyRevision", policy},
                {"userChannelMembershipCap", 15},
                {"serverChannelCountCap", 1023},
                {"channelMessageByteLimit", 512},
                {"channelCreationEnabled", true},
                {"channelRtfEnabled", true},
                {"keywordFileAutojoinEnabled", true},
                {"keywordFileAutojoinPrefix", "ch_"},
                {"chatFloodEnabled", false},
                {"chatFloodWindowSeconds", 30},
                {"chatFloodSameMessageCount", 4},
                {"chatFloodTotalMessageCount", 20},
                {"chatFloodMuteMinutes", 5}};
  }

  std::optional<SettingsListParts> lists_;
  std::shared_ptr<channels::LiveChannelPolicy> live_;
};

TEST_F(SidePagesTest, LoggingKeepsAnUngivenSwitchAndSavesAGivenOne) {
  // The running server's switch, as serve links it.
  auto running = std::make_shared<std::atomic<bool>>(true);
  **control_->operator_notice_link.lock() = [running](bool announce) { running->store(announce); };
  auto shown = read("logging");
  EXPECT_EQ(shown["wallopServerBans"], true);
  ASSERT_EQ(replace("logging", R"({"retentionDays":30,"wallopServerBans":false})").status, 200);
  EXPECT_FALSE(persistence::read_operator_notice_settings(database_).wallop_server_bans->load());
  EXPECT_FALSE(running->load());

  for (const std::string body : {R"({"retentionDays":1})", R"({"retentionDays":2,"wallopServerBans":null})", "[3]"}) {
    auto answer = replace("logging", body);
    ASSERT_EQ(answer.status, 200) << body << " " << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["wallopServerBans"], false) << body;
  }
  EXPECT_EQ(stored().retention_days, 3u);
  EXPECT_EQ(error_of(replace("logging", R"({"retentionDays":0})")), Json({{"error", "invalid_logging_settings"}}));
  EXPECT_EQ(stored().retention_days, 3u);
}

TEST_F(SidePagesTest, ChannelPageSavesSettingsAndPolicyAndTheLivePolicyFollows) {
  auto shown = read("channel");
  const auto policy = shown["policyRevision"].get<std::uint64_t>();
  ASSERT_EQ(shown.size(), 28u);
  auto answer = replace("channel", channel_body(policy).dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto saved = Json::parse(answer.body);
  EXPECT_EQ(saved["policyRevision"], policy + 1);
  EXPECT_EQ(saved["channelMessageByteLimit"], 512);
  // The defaults of the keys left out.
  EXPECT_EQ(saved["anonymousLeechIdentity"], true);
  EXPECT_EQ(saved["anonymousUserCap"], 1000);
  EXPECT_EQ(saved["forceEnterConfinementEnabled"], true);
  EXPECT_EQ(saved["channelLogRetentionDays"], 90);
  EXPECT_EQ(read("channel"), saved);
  EXPECT_EQ(live_->max_channel_public_bytes(), 512);
  EXPECT_EQ(stored().invite_alias, "summon");
  EXPECT_EQ(stored().chat_flood_window_seconds, 30u);
  EXPECT_FALSE(stored().chat_flood_enabled);

  // Forced entry needs a registered channel.
  auto body = channel_body(policy + 1);
  body["forceEnterRules"] = Json::array({Json::array({"#lobby", Json::array({"user"})})});
  EXPECT_EQ(replace("channel", body.dump()).status, 400);
  register_lobby();

  // A force-enter rule keeps the stored settle time, which has no key here.
  body = channel_body(policy + 1);
  body["forceEnterEnabled"] = true;
  body["forceEnterRules"] = Json::array({Json::array({"#lobby", Json::array({"user", "admin"})})});
  answer = replace("channel", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["forceEnterRules"],
            Json::parse(R"([{"channelName":"#lobby","levels":["user","admin"]}])"));
  EXPECT_EQ(stored().force_enter.share_settle_secs, 10u);
  ASSERT_TRUE(settings::load_settings_snapshot(database_));
}

// A policy revision older than the stored one is a conflict like a stale
// settings revision: nothing of either is saved.
TEST_F(SidePagesTest, StaleChannelPolicyRevisionConflicts) {
  const auto policy = read("channel")["policyRevision"].get<std::uint64_t>();
  ASSERT_EQ(replace("channel", channel_body(policy).dump()).status, 200);
  const auto before = revision();
  auto body = channel_body(policy);
  body["inviteAlias"] = "other";
  auto stale = replace("channel", body.dump());
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(error_of(stale), Json({{"error", "revision_conflict"}}));
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(stored().invite_alias, "summon");
  EXPECT_EQ(read("channel")["policyRevision"], policy + 1);
}

TEST_F(SidePagesTest, ChannelValuesThePolicyOrTheLoadRefuse) {
  const auto policy = read("channel")["policyRevision"].get<std::uint64_t>();
  struct Case {
    std::string_view key;
    Json value;
  };
  const std::vector<Case> cases = {
      {"userChannelMembershipCap", 16}, {"serverChannelCountCap", 1024}, {"channelMessageByteLimit", 0},
      {"anonymousUserCap", 1},          {"chatFloodWindowSeconds", 0},   {"chatFloodSameMessageCount", 0},
      {"chatFloodTotalMessageCount", 0}, {"chatFloodMuteMinutes", 0},   {"channelLogRetentionDays", 0},
      {"inviteAlias", "point"},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    auto body = channel_body(policy);
    body[std::string(c.key)] = c.value;
    auto answer = replace("channel", body.dump());
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(error_of(answer), Json({{"error", "invalid_channel_settings"}}));
  }
  auto rules = channel_body(policy);
  rules["forceEnterRules"] = Json::parse(R"([{"channelName":"x","levels":[]}])");
  EXPECT_EQ(replace("channel", rules.dump()).status, 400);
  EXPECT_EQ(revision(), before);
}

TEST_F(SidePagesTest, ChannelDocumentReadingRules) {
  auto body = channel_body(1);
  body.erase("policyRevision");
  auto answer = replace("channel", body.dump());
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("missing field `policyRevision`"), std::string::npos) << answer.body;

  body = channel_body(1);
  body["anonymousUserCap"] = nullptr;
  EXPECT_EQ(replace("channel", body.dump()).status, 422);
  body = channel_body(1);
  body["forceEnterRules"] = Json::parse(R"([{"channelName":"x","levels":["Admin"]}])");
  answer = replace("channel", body.dump());
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("forceEnterRules[0].levels[0]: unknown variant `Admin`"), std::string::npos) << answer.body;

  // The array form needs the first 24 values; 23 fail.
  Json values = Json::array({true, "summon", 1, 15, 1023, 512, true, true, 1000, true, true, false, true, "ch_",
                             false, true, false, false, Json::array(), false, 30, 4, 20});
  answer = replace("channel", values.dump());
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("invalid length 23, expected struct ChannelSettingsDocument with 27 elements"),
            std::string::npos)
      << answer.body;
}

TEST_F(SidePagesTest, ListPagesReplaceTheirListsAfterTheSave) {
  auto answer = replace("password-rules", R"({"minimumLengthEnabled":false,"minimumLength":1,)"
                                          R"("deniedPasswords":["letmein","letmein","hunter2"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["deniedPasswords"], Json::parse(R"(["letmein","hunter2"])"));
  EXPECT_TRUE(persistence::password_deny_list_contains(lists_->passwords, "hunter2"));
  EXPECT_FALSE(stored().password_minimum_length_enabled);

  ASSERT_EQ(replace("user-id-blacklist", R"({"enabled":true,"fragments":["spam"]})").status, 200);
  EXPECT_TRUE(persistence::user_id_blacklist_matches(lists_->user_ids, "xSPAMx"));
  EXPECT_EQ(read("user-id-blacklist")["fragments"], Json::parse(R"(["spam"])"));

  ASSERT_EQ(replace("filename-blocklist", R"([["secret","\u79d8\u5bc6"],false])").status, 200);
  EXPECT_FALSE(lists_->filenames.enabled->load());
  EXPECT_EQ(read("filename-blocklist"), Json::parse(R"({"revision":)" + current() +
                                                    R"(,"rules":["secret","\u79d8\u5bc6"],"enabled":false})"));
  ASSERT_EQ(replace("filename-blocklist", R"({"enabled":true,"rules":["secret"]})").status, 200);
  EXPECT_TRUE(lists_->filenames.enabled->load());
  EXPECT_TRUE(is_blocked(lists_->filenames, "dir/my secret.mp3"));
  EXPECT_FALSE(is_blocked(lists_->filenames, "dir/open.mp3"));
}

// Entries are judged before anything is saved, and a stale revision touches
// no list.
TEST_F(SidePagesTest, RefusedListPutsTouchNeitherSettingsNorLists) {
  ASSERT_EQ(replace("filename-blocklist", R"({"rules":["keep"],"enabled":true})").status, 200);
  ASSERT_EQ(replace("password-rules", R"([true,5,["keep"]])").status, 200);
  struct Case {
    std::string_view page;
    std::string body;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"filename-blocklist", R"({"rules":["ok","x"],"enabled":false})", "filename_block_rule_too_short"},
      {"filename-blocklist", R"({"rules":["\u79d8"],"enabled":false})", "filename_block_rule_too_short"},
      {"filename-blocklist", R"({"rules":["  "],"enabled":false})", "invalid_filename_blocklist_settings"},
      {"filename-blocklist", R"({"rules":["\ud83d\ude00\ud83d\ude00"],"enabled":false})",
       "invalid_filename_blocklist_settings"},
      {"password-rules", R"([false,5,["ok",""]])", "invalid_password_rules_settings"},
      {"password-rules", R"([false,0,[]])", "invalid_password_rules_settings"},
      {"user-id-blacklist", R"([false,[""]])", "invalid_user_id_blacklist_settings"},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body);
    auto answer = replace(c.page, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(error_of(answer), Json({{"error", c.code}}));
  }
  auto stale = put(page_path("filename-blocklist"), R"({"rules":["changed"],"enabled":false})",
                   std::to_string(before - 1));
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(lists_->filenames.enabled->load());
  EXPECT_EQ(read("filename-blocklist")["rules"], Json::parse(R"(["keep"])"));
  EXPECT_TRUE(persistence::password_deny_list_contains(lists_->passwords, "keep"));
}

// A rule added by a command between the page's read and its write moves the
// list revision: the page takes the fresh one and still replaces the list.
TEST_F(SidePagesTest, FilenameReplaceFollowsAConcurrentRuleChange) {
  ASSERT_TRUE(persistence::add_filename_block_rule(lists_->filenames, "added"));
  ASSERT_EQ(replace("filename-blocklist", R"({"rules":["mine"],"enabled":true})").status, 200);
  EXPECT_EQ(read("filename-blocklist")["rules"], Json::parse(R"(["mine"])"));
}

// A list that cannot be written after the save: 503, the switch saved, the
// list unchanged, and the GET shows the truth.
TEST_F(SidePagesTest, ListFailureAfterTheSaveAnswers503AndTheGetShowsTheTruth) {
  ASSERT_EQ(replace("filename-blocklist", R"({"rules":["keep"],"enabled":true})").status, 200);
  try {
    auto guard = lists_->filenames.state->lock();
    throw std::runtime_error("poison the list");
  } catch (const std::runtime_error&) {
  }
  const auto before = revision();
  auto answer = replace("filename-blocklist", R"({"rules":["other"],"enabled":false})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(error_of(answer), Json({{"error", "filename_blocklist_settings_unavailable"}}));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_FALSE(stored().filename_blocklist_enabled);
  EXPECT_FALSE(lists_->filenames.enabled->load());
  EXPECT_EQ(get(page_path("filename-blocklist")).status, 503);
}

class LayeredSidePages : public SidePagesTest {
 protected:
  LayeredSidePages() { layered_ = true; }
};

// Through the family revision layer the channel page shows and takes its
// own revision; the filename blocklist is outside the layer and keeps the
// settings revision.
TEST_F(LayeredSidePages, ChannelInsideTheLayerFilenameBlocklistOutside) {
  auto channel = read("channel");
  const auto family = channel["revision"].get<std::uint64_t>();
  EXPECT_NE(family, revision());
  auto body = channel_body(channel["policyRevision"].get<std::uint64_t>());
  EXPECT_EQ(put(page_path("channel"), body.dump(), current()).status, 412);
  auto saved = put(page_path("channel"), body.dump(), std::to_string(family));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored().invite_alias, "summon");

  EXPECT_EQ(read("filename-blocklist")["revision"], revision());
  EXPECT_EQ(put(page_path("filename-blocklist"), R"({"rules":["abc"],"enabled":true})", current()).status, 200);
}

}  // namespace
}  // namespace brellix::admin
