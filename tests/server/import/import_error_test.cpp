#include "import/import_error.h"

#include <gtest/gtest.h>

namespace brellix::import {
namespace {

using K = ImportErrorKind;

TEST(ImportErrorTexts, EveryCaseDisplaysItsFixedText) {
  ImportError not_undone{K::SwapNotUndone};
  not_undone.word = "rename failed";
  not_undone.backup_file = "pre-import.sqlite";
  ImportError copy_only = not_undone;
  copy_only.import_copy = "/d/state/tolvane-import.sqlite";
  ImportError both = copy_only;
  both.previous_database = "/d/state/main-before-restore.sqlite";
  ImportError rolled_back{K::SwapRolledBack};
  rolled_back.word = "integrity";
  rolled_back.backup_file = "b.sqlite";
  ImportError not_removed{K::StagedFilesNotRemoved};
  not_removed.held.push_back(rolled_back);
  not_removed.paths = {"/a", "/b"};
  ImportError key_with_line{K::ConfigKey};
  key_with_line.config_key = ConfigKeyProblem{7, "Server", "Port", "is not a number", "not-integer"};
  ImportError key_without_line{K::ConfigKey};
  key_without_line.config_key = ConfigKeyProblem{std::nullopt, "Server", "Port", "is missing", "missing"};
  ImportError blocked{K::RestorePendingBlocked};
  blocked.paths = {"/x", "/y"};
  ImportError users{K::TargetHasUsers};
  users.count = 3;
  ImportError bans{K::BansLine};
  bans.bans = TolvaneBansError{BansProblem::FieldCount, 4, 3};
  ImportError motd{K::MotdLine};
  motd.motd = MotdLineError{2, {MotdTextProblem::BareLineFeed}};
  struct Case {
    const ImportError& error;
    std::string_view text;
  };
  const Case cases[] = {
      {ImportError::unreadable("servers", "No such file"), "cannot read Tolvane servers"},
      {not_undone, "replacing main.sqlite failed and could not be undone: rename failed; the pre-import backup is "
                   "pre-import.sqlite"},
      {copy_only, "replacing main.sqlite failed and could not be undone: rename failed; the pre-import backup is "
                  "pre-import.sqlite; the import copy is at /d/state/tolvane-import.sqlite"},
      {both, "replacing main.sqlite failed and could not be undone: rename failed; the pre-import backup is "
             "pre-import.sqlite; the previous database is at /d/state/main-before-restore.sqlite; the import copy is "
             "at /d/state/tolvane-import.sqlite"},
      {not_removed, "the import stopped (replacing main.sqlite failed and the original was put back: integrity; the "
                    "pre-import backup is b.sqlite) but /a, /b could not be removed; remove the listed paths before "
                    "starting the server"},
      {key_with_line, "Tolvane config [Server] Port (line 7) is not a number"},
      {key_without_line, "Tolvane config [Server] Port: is missing"},
      {blocked, "a restore is pending but blocked by leftovers (/x, /y); remove the listed paths, then start the "
                "server once to apply it"},
      {users, "the import target already has 3 user rows"},
      {bans, "Tolvane bans line 4 has 3 fields (5 to 9 are read)"},
      {motd, "Tolvane motd line 2 has LF without CR"},
      {ImportError{K::StagedCopyDisappeared}, "the staged import copy disappeared before it replaced main.sqlite"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);
}

TEST(ImportReport, CarriesCodeStageMessageCausesAndCaseKeysInByteOrder) {
  ImportError users{K::UsersFile};
  users.users = TolvaneUsersError{UsersFileProblem::MissingVersionHeader};
  EXPECT_EQ(render_import_report(users),
            R"({"causes":[],"error":"users-missing-version-3-header","message":"Tolvane users file has no '# version 3' header","stage":"import-tolvane"})");

  ImportError mixed{K::UsersFile};
  mixed.users = TolvaneUsersError{UsersFileProblem::MixedLayout, 3, 11, 2, 12};
  EXPECT_NE(render_import_report(mixed).find(R"("expected":12,"firstLine":2,"found":11,"line":3)"), std::string::npos);

  ImportError servers{K::ServersFile};
  servers.servers = TolvaneServersError{std::nullopt, std::nullopt, ServersProblem::FieldCount, 8};
  EXPECT_NE(render_import_report(servers).find(R"("field":null,"found":8,"line":null,"message")"), std::string::npos);

  ImportError not_undone{K::SwapNotUndone};
  not_undone.backup_file = "b.sqlite";
  EXPECT_EQ(render_import_report(not_undone).find("rollback"), std::string::npos);
  not_undone.rollback_error = "denied";
  EXPECT_NE(render_import_report(not_undone).find(R"("rollback":"denied")"), std::string::npos);

  ImportError config{K::ConfigUnreadable};
  config.config = TolvaneConfigError{TolvaneConfigProblem::DuplicateKey, 3, "Server", "port", 2};
  EXPECT_EQ(render_import_report(config),
            R"x({"causes":["Tolvane config line 3 repeats [Server] port (first at line 2)"],"error":"config-duplicate-key","firstLine":2,"key":"port","line":3,"message":"Tolvane config cannot be read","section":"Server","stage":"import-tolvane"})x");

  ImportError bans{K::BansLine};
  bans.bans = TolvaneBansError{BansProblem::InvalidNumber, 5, 0, BansNumberField::Tries};
  EXPECT_NE(render_import_report(bans).find(R"("error":"bans","field":"tries","line":5)"), std::string::npos);

  ImportError unreadable = ImportError::unreadable("users", "No such file or directory");
  EXPECT_EQ(render_import_report(unreadable),
            R"({"causes":["No such file or directory"],"error":"unreadable","file":"users","message":"cannot read Tolvane users","stage":"import-tolvane"})");
}

}  // namespace
}  // namespace brellix::import
