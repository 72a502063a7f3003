// The operator notice switch and the log output settings sections.
#include "persistence/accounts/settings_sections.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "observability/diagnostic_log.h"

namespace brellix::persistence {
namespace {

class SettingsSections : public testing::AccountDatabaseTest {
 protected:
  bool notice_flag() { return read_operator_notice_settings(database_).wallop_server_bans->load(); }
  void store_notice_text(std::string_view json) {
    exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
         "('operator_notices', 1, '" + std::string(json) + "', 'now', 'admin') ON CONFLICT(section) DO UPDATE SET "
         "json_value = excluded.json_value");
  }
  void set_log_output(std::string_view json) {
    exec("UPDATE app_settings SET json_value = '" + std::string(json) + "' WHERE section = 'log_output'");
  }
  LogOutputSettingsErrorKind log_error() {
    auto read = read_log_output_settings(database_);
    EXPECT_FALSE(read);
    return read ? LogOutputSettingsErrorKind::Sqlite : read.error().kind;
  }
};

TEST_F(SettingsSections, OperatorNotices) {
  EXPECT_TRUE(notice_flag());  // no row
  store_notice_text("{\"zz\":1,\"wallopServerBans\":false}");
  EXPECT_FALSE(notice_flag());  // other keys are ignored
  store_notice_text("{}");
  EXPECT_TRUE(notice_flag());
  store_notice_text("{\"wallopServerBans\":false,\"wallopServerBans\":false}");
  EXPECT_TRUE(notice_flag());  // a repeated key makes the document invalid
  // The positional form of the document holds the switch as its one element.
  store_notice_text("[false]");
  EXPECT_FALSE(notice_flag());
  store_notice_text("{\"wallopServerBans\":null}");
  EXPECT_TRUE(notice_flag());
  store_notice_text("5");
  EXPECT_TRUE(notice_flag());
}

TEST_F(SettingsSections, LogOutputFromTheMigration) {
  auto read = read_log_output_settings(database_);
  ASSERT_TRUE(read) << describe(read.error());
  EXPECT_EQ(read->revision, 1);
  EXPECT_TRUE(read->login_logout && read->search_requests && read->file_transfers && read->browse);
  EXPECT_TRUE(read->hidden_notice_modes.empty());
  EXPECT_FALSE(read->diagnostic_expiry);
}

TEST_F(SettingsSections, LogOutputDocumentRules) {
  set_log_output(
      R"({"loginLogout":true,"searchRequests":false,"fileTransfers":true,"hiddenNoticeModes":["kill","KILL","Wallop","nothing"],"diagnosticLogExpiresAt":99,"diagnosticLogSpan":"12h"})");
  auto read = read_log_output_settings(database_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->hidden_notice_modes, (std::set<std::string>{"KILL", "WALLOP"}));
  EXPECT_FALSE(read->search_requests);
  EXPECT_EQ(read->diagnostic_expiry, (DiagnosticExpiry{99, DiagnosticLogSpan::Unrecognised}));
  auto written = write_log_output_settings(database_, 1, *read, "admin");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->revision, 2);
  EXPECT_EQ(
      text_of("SELECT json_value FROM app_settings WHERE section = 'log_output'"),
      R"({"loginLogout":true,"searchRequests":false,"fileTransfers":true,"browse":true,"adminActions":true,"hiddenNoticeModes":["KILL","WALLOP"],"diagnosticLogExpiresAt":99})");

  set_log_output(R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,"diagnosticLogSpan":"1h"})");
  EXPECT_FALSE(read_log_output_settings(database_)->diagnostic_expiry);  // a span without expiry is dropped
  set_log_output(R"([true,true,false,false])");
  EXPECT_FALSE(read_log_output_settings(database_)->browse);

  for (std::string_view bad : {R"({"loginLogout":true,"searchRequests":true})",
                               R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,"extra":1})",
                               R"({"loginLogout":true,"searchRequests":true,"fileTransfers":"yes"})",
                               R"({"loginLogout":true,"loginLogout":true,"searchRequests":true,"fileTransfers":true})",
                               R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true} x)"}) {
    set_log_output(bad);
    EXPECT_EQ(log_error(), LogOutputSettingsErrorKind::InvalidDocument) << bad;
  }
  exec("DELETE FROM app_settings WHERE section = 'log_output'");
  EXPECT_EQ(log_error(), LogOutputSettingsErrorKind::NotInitialized);
}

TEST_F(SettingsSections, LogOutputWritesCompareRevisions) {
  LogOutputSettings settings;
  settings.browse = false;
  settings.diagnostic_expiry = DiagnosticExpiry{500, DiagnosticLogSpan::SixHours};
  EXPECT_EQ(write_log_output_settings(database_, 0, settings, "admin").error().kind,
            LogOutputSettingsErrorKind::RevisionConflict);
  EXPECT_EQ(write_log_output_settings(database_, 1, settings, "a\nb").error().kind,
            LogOutputSettingsErrorKind::InvalidUpdater);
  ASSERT_TRUE(write_log_output_settings(database_, 1, settings, "admin"));
  auto read = read_log_output_settings(database_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, 2);
  EXPECT_FALSE(read->browse);
  EXPECT_EQ(read->diagnostic_expiry, (DiagnosticExpiry{500, DiagnosticLogSpan::SixHours}));
  EXPECT_EQ(write_log_output_settings(database_, 1, settings, "admin").error().kind,
            LogOutputSettingsErrorKind::RevisionConflict);
}

TEST_F(SettingsSections, DiagnosticLogFollowsTheStoredSpan) {
  auto& log = observability::diagnostic_log();
  // The migration's document: no span, the log is off.
  log.set_switch(7);
  EXPECT_EQ(load_diagnostic_log_switch(database_), 0u);

  struct Case {
    std::optional<DiagnosticExpiry> expiry;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {DiagnosticExpiry{1'800'003'600, DiagnosticLogSpan::OneHour}, 1'800'003'600},
      {DiagnosticExpiry{1'800'086'400, DiagnosticLogSpan::OneDay}, 1'800'086'400},
      {DiagnosticExpiry{1'800'000'000, DiagnosticLogSpan::Unrecognised}, 0},  // no span is stored with it
      {std::nullopt, 0},
  };
  std::int64_t revision = 1;
  for (const auto& c : cases) {
    LogOutputSettings settings;
    settings.diagnostic_expiry = c.expiry;
    log.set_switch(7);
    ASSERT_TRUE(write_log_output_settings(database_, revision++, settings, "admin"));
    EXPECT_EQ(log.switch_value(), c.expected);  // the writer follows at once
    EXPECT_EQ(load_diagnostic_log_switch(database_), c.expected);  // and the next start
  }

  // A refused write leaves the switch alone; an unreadable section starts off, with its line.
  log.set_switch(7);
  EXPECT_FALSE(write_log_output_settings(database_, 1, LogOutputSettings{}, "admin"));
  EXPECT_EQ(log.switch_value(), 7u);
  set_log_output("{}");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_diagnostic_log_switch(database_), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=load-settings error=log output settings document is invalid\n");
  log.set_switch(0);
}

}  // namespace
}  // namespace brellix::persistence
