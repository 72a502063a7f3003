// The staged import: the restart request written by the apply and read back
// by the next start (sealed, strict), and the start-up application that
// re-plans from the request's files, refuses a target that changed, writes
// a copy of the pre-import backup and swaps it in.
#include "import/tolvane_import.h"
#include "import/tolvane_request.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server/persistence/accounts/account_fixture.h"
#include "settings/store/snapshot_load.h"

#include <nlohmann/json.hpp>
#include "testkit/restart_request_text.h"
#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

namespace fs = std::filesystem;
using brellix::testing::read_file;
using brellix::testing::tolvane_text;
using brellix::testing::tolvane_users_file;
using brellix::testing::write_file;

constexpr std::int64_t kNow = 1'700'000'000;

std::string channel_line(std::string_view name, std::string_view limit = "50") {
  return std::string(name) + " \"a topic\" " + std::string(limit) + " 1 0 0 1 \"\" \"op1\" \"\" 0 0 \"\"";
}

class TolvaneStaged : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    fs::create_directories(root() / "state");
    ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(database_, "nap.example"));
    auto cipher = persistence::get_application_cipher(database_);
    ASSERT_TRUE(cipher);
    cipher_.emplace(*cipher);
  }

  const fs::path& root() const { return dir_.path(); }

  // What the apply task does for a selection that needs a restart.
  RestartRequest reviewed(FolderSnapshot files, TargetSet targets) {
    auto source = read_selected_source(files, targets, std::nullopt, kNow);
    EXPECT_TRUE(source) << (source ? "" : import_issue_json_text(source.error()));
    auto plan = plan_import_against_target(*source, database_);
    EXPECT_TRUE(plan) << (plan ? "" : import_issue_json_text(plan.error()));
    auto passwords = prepare_imported_passwords(*source, *plan, {});
    EXPECT_TRUE(passwords);
    return RestartRequest{kRestartRequestVersion, targets, std::nullopt, std::move(files), std::move(*passwords),
                          fingerprint_of_plan(*plan), "root"};
  }
  void stage(const RestartRequest& request) {
    auto written = write_staged_import_request(root(), request, *cipher_);
    ASSERT_TRUE(written) << import_issue_json_text(written.error());
  }

  std::optional<persistence::ApplicationCipher> cipher_;
};

TEST_F(TolvaneStaged, RequestRoundTripsSealedWithMode0600) {
  const std::string users = tolvane_users_file({{.name = "alice"}});
  auto request = reviewed({{"users", users}, {"channels", tolvane_text({channel_line("#room")})}},
                          {kTargetUsers, kTargetChannels});
  request.channels = std::set<std::string, std::less<>>{"#room"};
  stage(request);
  const auto text = read_file(restart_request_path(root()));
  EXPECT_TRUE(text.starts_with(R"({"version":3,"targets":["users","channels"],"channels":["#room"],"files":{)"));
  const auto& stored = request.passwords.begin()->second.stored;
  EXPECT_EQ(text.find(stored), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_FALSE(fs::exists(restart_request_path(root()).string() + ".tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(restart_request_path(root()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto decoded = brellix::testing::decode_request_text(text, *cipher_);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->targets, request.targets);
  EXPECT_EQ(decoded->channels, request.channels);
  EXPECT_EQ(decoded->files, request.files);
  EXPECT_EQ(decoded->confirmed, request.confirmed);
  EXPECT_EQ(decoded->actor, "root");
  ASSERT_EQ(decoded->passwords.size(), 1u);
  EXPECT_EQ(decoded->passwords.begin()->second.stored, stored);
  EXPECT_EQ(decoded->passwords.begin()->second.hash, request.passwords.begin()->second.hash);

  // Another data root's cipher opens nothing.
  const std::array<std::uint8_t, 32> other_key{7};
  auto other = persistence::new_aes256_gcm_cipher(other_key);
  ASSERT_TRUE(other);
  EXPECT_EQ(brellix::testing::decode_request_text(text, *other).error().kind, ImportIssueKind::RequestFormat);
}

TEST_F(TolvaneStaged, ReaderRefusesEveryBreachOfTheForm) {
  RestartRequest request{kRestartRequestVersion, {kTargetChannels}, std::nullopt,
                         {{"channels", tolvane_text({channel_line("#a")})}}, {}, {}, "root"};
  const auto good = brellix::testing::encode_request_text(request, *cipher_);
  ASSERT_TRUE(good);
  ASSERT_TRUE(brellix::testing::decode_request_text(*good, *cipher_));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = *good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string nested = std::string(130, '[') + std::string(130, ']');
  const std::vector<std::string> refused{
      "not json",
      *good + "x",
      replaced(R"("actor":"root")", R"("actor":"root","note":1)"),
      replaced(R"("actor":"root")", R"("actor":"root","actor":"x")"),
      replaced(R"("actor":"root")", R"("actor":7)"),
      replaced(R"(,"actor":"root")", ""),
      replaced(R"("targets":["channels"])", R"("targets":["everything"])"),
      replaced(R"("by_line":{})", R"("by_line":{"01":{"stored":"00","hash":"h"}})"),
      replaced(R"("links":[])", R"("links":[],"extra":[])"),
      replaced(R"("settings":[])", R"("settings":null)"),
      replaced(R"("root")", nested),
  };
  for (const auto& text : refused) {
    const auto decoded = brellix::testing::decode_request_text(text, *cipher_);
    EXPECT_FALSE(decoded) << text.substr(0, 120);
  }
  // A missing channel selection reads as all channels; the version is the
  // caller's to refuse.
  auto without_channels = brellix::testing::decode_request_text(replaced(R"("channels":null,)", ""), *cipher_);
  ASSERT_TRUE(without_channels);
  EXPECT_FALSE(without_channels->channels);
  EXPECT_EQ(brellix::testing::decode_request_text(replaced(R"("version":3)", R"("version":2)"), *cipher_)->version, 2u);
}

TEST_F(TolvaneStaged, StartUpAppliesChannelsAndUsersThroughTheSwap) {
  stage(reviewed({{"users", tolvane_users_file({{.name = "alice"}})},
                  {"channels", tolvane_text({channel_line("#room")})},
                  {"chmotd.#room", tolvane_text({"hello room"})}},
                 {kTargetUsers, kTargetChannels}));
  auto applied = apply_staged_import_request(root(), kNow);
  ASSERT_TRUE(applied) << import_issue_json_text(applied.error());
  EXPECT_EQ(applied->state, StagedImportState::Applied);
  EXPECT_TRUE(applied->backup_file.ends_with(".sqlite")) << applied->backup_file;
  EXPECT_FALSE(fs::exists(restart_request_path(root())));
  EXPECT_FALSE(fs::exists(staged_import_path(root())));
  EXPECT_TRUE(fs::exists(root() / "backups" / applied->backup_file));

  auto database = persistence::open_and_migrate_main_database(root() / "main.sqlite");
  ASSERT_TRUE(database);
  database_ = std::move(*database);
  EXPECT_EQ(text_of("SELECT name || '|' || topic FROM registered_channels"), "#room|a topic");
  EXPECT_EQ(int_of("SELECT count(*) FROM users WHERE username_key = 'alice'"), 1);
  EXPECT_EQ(text_of("SELECT outcome FROM audit_events WHERE action = 'admin.import.tolvane'"), "applied");

  // Nothing staged any more.
  auto again = apply_staged_import_request(root(), kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, StagedImportState::NothingStaged);
}

TEST_F(TolvaneStaged, ATargetThatChangedIsRejectedAndLeftAsItWas) {
  stage(reviewed({{"users", tolvane_users_file({{.name = "alice"}})}, {"channels", tolvane_text({channel_line("#r")})}},
                 {kTargetUsers, kTargetChannels}));
  register_user("Alice", "registered1", 1);
  auto result = apply_staged_import_request(root(), kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, StagedImportState::Changed);
  EXPECT_EQ(text_of("SELECT outcome || ' ' || details_json FROM audit_events"),
            R"(rejected {"reason":"changed","targets":["users","channels"]})");
  EXPECT_EQ(int_of("SELECT count(*) FROM registered_channels"), 0);
  EXPECT_FALSE(fs::exists(restart_request_path(root())));
  EXPECT_FALSE(fs::exists(root() / "backups"));
}

TEST_F(TolvaneStaged, FailuresAreReportedRecordedAndNeverRetried) {
  // A request that is not JSON: deleted and reported; no backup.
  write_file(restart_request_path(root()), "{broken");
  auto broken = apply_staged_import_request(root(), kNow);
  ASSERT_FALSE(broken);
  EXPECT_EQ(import_issue_json_text(broken.error()), R"({"error":"request-format"})");
  EXPECT_FALSE(fs::exists(restart_request_path(root())));
  EXPECT_FALSE(fs::exists(root() / "backups"));

  // A swap that fails and is put back: the previous database stays, the
  // copy is removed.
  stage(reviewed({{"channels", tolvane_text({channel_line("#r")})}}, {kTargetChannels}));
  persistence::backup_restore::RestoreApplyOptions failing;
  failing.after_open =
      [](const persistence::MainDatabase&) -> std::expected<void, persistence::backup_restore::RestoreStepError> {
    return std::unexpected(persistence::backup_restore::RestoreStepError{"refused in test", std::nullopt});
  };
  auto rolled_back = apply_staged_import_request(root(), kNow, failing);
  ASSERT_FALSE(rolled_back);
  ASSERT_TRUE(rolled_back.error().error);
  EXPECT_EQ(rolled_back.error().error->kind, ImportErrorKind::SwapRolledBack);
  EXPECT_TRUE(describe(*rolled_back.error().error).starts_with("replacing main.sqlite failed and the original was put back: "));
  EXPECT_FALSE(fs::exists(persistence::backup_restore::pending_restore_path(root())));
  EXPECT_EQ(int_of("SELECT count(*) FROM registered_channels"), 0);

  // A request carrying another version.
  RestartRequest old{2, {kTargetChannels}, std::nullopt, {{"channels", tolvane_text({channel_line("#r")})}}, {}, {}, "x"};
  stage(old);
  auto refused = apply_staged_import_request(root(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ImportIssueKind::RequestFormat);
}

TEST_F(TolvaneStaged, NoRequestIsWrittenWhileARestoreIsPending) {
  write_file(persistence::backup_restore::pending_restore_path(root()), "x");
  RestartRequest request{kRestartRequestVersion, {kTargetChannels}, std::nullopt, {}, {}, {}, "root"};
  auto written = write_staged_import_request(root(), request, *cipher_);
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().error);
  EXPECT_EQ(written.error().error->kind, ImportErrorKind::RestorePending);
  EXPECT_FALSE(fs::exists(restart_request_path(root())));

  write_file(persistence::backup_restore::pending_restore_path(root()).string() + "-wal", "x");
  fs::remove(persistence::backup_restore::pending_restore_path(root()));
  EXPECT_EQ(check_no_pending_restore(root()).error().kind, ImportErrorKind::PendingRestoreLeftovers);
  write_file(root() / "state" / "main-before-restore.sqlite", "x");
  EXPECT_EQ(check_no_rollback_copy(root()).error().kind, ImportErrorKind::RollbackCopyPresent);
}

}  // namespace
}  // namespace brellix::import

namespace brellix::import {
namespace {

TEST_F(TolvaneStaged, SettingsArePreviewedByFamilyAndWrittenAtTheNextStart) {
  const FolderSnapshot files{
      {"config", tolvane_text({"[Console]", "User=Operator", "[Channels]", "IRCStyle=1", "ForceEnter=1",
                               "ForceEnterChannel=lobby", "ForceEnter_0=1", "ForceEnter_1=1", "ForceEnter_2=0",
                               "ForceEnter_3=0", "ForceEnter_4=0", "MaxChannels=5", "[Other6]", "BlockPassword=aa bb",
                               "[Log]", "Search=0"})},
      {"motd", tolvane_text({"Welcome aboard"})}};
  auto source = read_selected_source(files, {kTargetSettings}, std::nullopt, kNow);
  ASSERT_TRUE(source);
  auto plan = plan_import_against_target(*source, database_);
  ASSERT_TRUE(plan) << import_issue_json_text(plan.error());
  ASSERT_TRUE(plan->settings);
  const auto& overwritten = plan->settings->overwritten;
  for (const auto* family : {"ban", "channel", "logOutput", "motd", "other", "passwordRules"}) {
    EXPECT_NE(std::find(overwritten.begin(), overwritten.end(), family), overwritten.end()) << family;
  }
  EXPECT_EQ(plan->settings->channels_to_create.size(), 1u);
  EXPECT_EQ(fingerprint_of_plan(*plan).settings, overwritten);
  const auto preview = nlohmann::json::parse(preview_document_json(*plan));
  EXPECT_EQ(preview["settings"]["channelsToCreate"], 1);
  EXPECT_EQ(preview["restartRequired"], true);

  stage(reviewed(files, {kTargetSettings}));
  auto applied = apply_staged_import_request(root(), kNow);
  ASSERT_TRUE(applied) << import_issue_json_text(applied.error());
  ASSERT_EQ(applied->state, StagedImportState::Applied);
  auto database = persistence::open_and_migrate_main_database(root() / "main.sqlite");
  ASSERT_TRUE(database);
  database_ = std::move(*database);
  auto stored = settings::read_settings_snapshot(database_);
  ASSERT_TRUE(stored && *stored);
  const auto& settings = (*stored)->settings;
  EXPECT_EQ(settings.console_username, "Operator");
  EXPECT_EQ(settings.server_fqdn, "nap.example");
  EXPECT_EQ(settings.default_ban_timeout_secs, 604800u);
  EXPECT_EQ(settings.motd, "Welcome aboard\n");
  ASSERT_EQ(settings.force_enter.rules.size(), 1u);
  EXPECT_EQ(settings.force_enter.rules[0].channel_name, "#lobby");
  EXPECT_EQ(text_of("SELECT name FROM registered_channels"), "#lobby");
  EXPECT_EQ(int_of("SELECT max_channels_per_user FROM channel_runtime_policy"), 5);
  EXPECT_EQ(int_of("SELECT count(*) FROM password_deny_entries"), 2);
  auto log_output = persistence::read_log_output_settings(database_);
  ASSERT_TRUE(log_output);
  EXPECT_FALSE(log_output->search_requests);
}

TEST_F(TolvaneStaged, ASettingsFamilyThatChangedAfterTheReviewStopsTheWrite) {
  const FolderSnapshot files{{"config", tolvane_text({"[Console]", "User=Operator"})}};
  auto source = read_selected_source(files, {kTargetSettings}, std::nullopt, kNow);
  ASSERT_TRUE(source);
  auto plan = plan_import_against_target(*source, database_);
  ASSERT_TRUE(plan);
  exec("UPDATE channel_runtime_policy SET max_channels_per_user = 3, revision = revision + 1");
  auto applied = apply_imported_settings_families(*plan->settings, database_, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(describe(*applied.error().error), "import target channel-policy changed after the review");
  // A registered user named like the new console user stops the plan.
  register_user("operator", "password1", 1);
  auto refused = plan_import_against_target(*source, database_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(import_issue_json_text(refused.error()), R"({"error":"setting-name-registered","setting":"console-username"})");
}

}  // namespace
}  // namespace brellix::import
