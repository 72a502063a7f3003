#include "import/import_error.h"

#include <fmt/format.h>

#include <array>

#include "import/report_json.h"

namespace brellix::import {

ImportError ImportError::unreadable(std::string_view file, std::string cause) {
  ImportError error{ImportErrorKind::FolderFileUnreadable};
  error.word = std::string(file);
  error.causes.push_back(std::move(cause));
  return error;
}

namespace {

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += paths[i];
  }
  return text;
}

std::string config_key_text(const ConfigKeyProblem& problem) {
  const auto entry = fmt::format("[{}] {}", problem.section, problem.key);
  if (problem.line) return fmt::format("Tolvane config {} (line {}) {}", entry, *problem.line, problem.reason);
  return fmt::format("Tolvane config {}: {}", entry, problem.reason);
}

}  // namespace

std::string describe(const ImportError& error) {
  using K = ImportErrorKind;
  switch (error.kind) {
    case K::FolderFileUnreadable: return fmt::format("cannot read Tolvane {}", error.word);
    case K::UsersFile: return error.users ? describe(*error.users) : std::string();
    case K::PathUnresolvable: return fmt::format("cannot resolve the {} folder", error.word);
    case K::FolderOverlapsDataRoot: return "the Tolvane folder and the data root overlap";
    case K::RestorePending:
      return "a restore is pending in the data root; start the server once to apply it before importing";
    case K::RestorePendingBlocked:
      return fmt::format(
          "a restore is pending but blocked by leftovers ({}); remove the listed paths, then start the server once "
          "to apply it",
          joined(error.paths));
    case K::PendingRestoreLeftovers:
      return fmt::format("the pending restore location has leftovers ({}); remove the listed paths and import again",
                         joined(error.paths));
    case K::RollbackCopyPresent:
      return fmt::format(
          "a restore rollback copy is present ({}); it can hold the only copy of the real data, so keep it and move "
          "the listed paths out of the data root before importing",
          joined(error.paths));
    case K::RestoreStateUncheckable: return "cannot check the data root for a pending restore or a rollback copy";
    case K::TargetHasUsers: return fmt::format("the import target already has {} user rows", error.count);
    case K::TargetHasLinkedServers:
      return fmt::format("the import target already has {} linked servers", error.count);
    case K::TargetHasSavedSettings:
      return "the import target already has saved OpenNap settings; import into a data root that has not been "
             "served";
    case K::TargetSettings: return "import target settings failed";
    case K::TargetUserIdBlacklist: return "import target user id blacklist failed";
    case K::PreImportBackup: return "pre-import backup failed";
    case K::TargetDatabase: return "import target database failed";
    case K::ConfigUnreadable: return "Tolvane config cannot be read";
    case K::ConfigKey: return error.config_key ? config_key_text(*error.config_key) : std::string();
    case K::ServersFile: return error.servers ? describe(*error.servers) : std::string();
    case K::BansLine:
      return error.bans ? fmt::format("Tolvane bans line {} {}", error.bans->line, describe_problem(*error.bans))
                        : std::string();
    case K::MotdLine:
      return error.motd ? fmt::format("Tolvane motd line {} {}", error.motd->line, describe(error.motd->error))
                        : std::string();
    case K::TargetChannels: return "import target channels failed";
    case K::TargetPasswordDenyList: return "import target password deny list failed";
    case K::TargetFilenameBlockList: return "import target filename block list failed";
    case K::TargetPoints: return "import target points failed";
    case K::TargetLinkSettings: return "import target link settings failed";
    case K::TargetLogOutput: return "import target log output settings failed";
    case K::TargetChanged: return fmt::format("import target {} changed after the review", error.word);
    case K::StagedCopy: return "the staged import copy failed";
    case K::StagedFilesNotRemoved:
      return fmt::format(
          "the import stopped ({}) but {} could not be removed; remove the listed paths before starting the server",
          error.held.empty() ? std::string() : describe(error.held.front()), joined(error.paths));
    case K::SwapRolledBack:
      return fmt::format("replacing main.sqlite failed and the original was put back: {}; the pre-import backup is {}",
                         error.word, error.backup_file);
    case K::SwapNotUndone: {
      std::string suffix;
      if (error.previous_database) suffix += fmt::format("; the previous database is at {}", *error.previous_database);
      if (error.import_copy) suffix += fmt::format("; the import copy is at {}", *error.import_copy);
      return fmt::format("replacing main.sqlite failed and could not be undone: {}; the pre-import backup is {}{}",
                         error.word, error.backup_file, suffix);
    }
    case K::StagedCopyDisappeared: return "the staged import copy disappeared before it replaced main.sqlite";
  }
  return {};
}

nlohmann::json import_report_json(const ImportError& error) {
  using K = ImportErrorKind;
  nlohmann::json report = nlohmann::json::object();
  report["stage"] = "import-tolvane";
  report["message"] = describe(error);
  report["causes"] = error.causes;
  const auto paths = [&] { report["paths"] = error.paths; };
  switch (error.kind) {
    case K::FolderFileUnreadable:
      report["error"] = "unreadable";
      report["file"] = error.word;
      break;
    case K::UsersFile:
      if (error.users) {
        const auto& users = *error.users;
        report["error"] = issue_code(users.problem);
        if (users.problem == UsersFileProblem::UnknownLayout || users.problem == UsersFileProblem::MixedLayout) {
          report["line"] = users.line;
          report["found"] = users.found;
        }
        if (users.problem == UsersFileProblem::MixedLayout) {
          report["firstLine"] = users.first_line;
          report["expected"] = users.expected;
        }
      }
      break;
    case K::PathUnresolvable:
      report["error"] = "unresolvable-folder";
      report["folder"] = error.word;
      break;
    case K::FolderOverlapsDataRoot: report["error"] = "overlapping-folders"; break;
    case K::RestorePending: report["error"] = "pending-restore"; break;
    case K::RestorePendingBlocked: report["error"] = "pending-restore-blocked"; paths(); break;
    case K::PendingRestoreLeftovers: report["error"] = "pending-restore-leftovers"; paths(); break;
    case K::RollbackCopyPresent: report["error"] = "restore-rollback-present"; paths(); break;
    case K::RestoreStateUncheckable: report["error"] = "restore-state-unknown"; break;
    case K::TargetHasUsers:
      report["error"] = "target-not-empty";
      report["users"] = error.count;
      break;
    case K::TargetHasLinkedServers:
      report["error"] = "target-has-linked-servers";
      report["linkedServers"] = error.count;
      break;
    case K::TargetHasSavedSettings: report["error"] = "target-settings-saved"; break;
    case K::TargetSettings: report["error"] = "settings"; break;
    case K::TargetUserIdBlacklist: report["error"] = "user-id-blacklist"; break;
    case K::PreImportBackup: report["error"] = "backup"; break;
    case K::TargetDatabase: report["error"] = "persistence"; break;
    case K::ConfigUnreadable:
      if (error.config) {
        const auto& config = *error.config;
        report["error"] = issue_code(config.problem);
        if (config.problem != TolvaneConfigProblem::Undecodable) report["line"] = config.line;
        if (config.problem == TolvaneConfigProblem::DuplicateSection ||
            config.problem == TolvaneConfigProblem::DuplicateKey) {
          report["section"] = config.section;
          report["firstLine"] = config.first;
        }
        if (config.problem == TolvaneConfigProblem::DuplicateKey) report["key"] = config.key;
        report["causes"] = {describe(config)};
      }
      break;
    case K::ConfigKey:
      report["error"] = "config";
      if (error.config_key) {
        const auto& problem = *error.config_key;
        report["section"] = problem.section;
        report["key"] = problem.key;
        report["line"] = problem.line ? nlohmann::json(*problem.line) : nlohmann::json(nullptr);
        report["reason"] = problem.reason_code;
        if (problem.related_section) report["relatedSection"] = *problem.related_section;
        if (problem.related_key) report["relatedKey"] = *problem.related_key;
        if (problem.item) report["item"] = *problem.item;
        if (problem.piece) report["piece"] = *problem.piece;
      }
      break;
    case K::ServersFile:
      report["error"] = "servers";
      if (error.servers) {
        const auto& servers = *error.servers;
        report["line"] = servers.line ? nlohmann::json(*servers.line) : nlohmann::json(nullptr);
        report["field"] = servers.field ? nlohmann::json(field_name(*servers.field)) : nlohmann::json(nullptr);
        report["reason"] = reason_code(servers.problem);
        if (servers.problem == ServersProblem::FieldCount) report["found"] = servers.found;
        if (servers.problem == ServersProblem::DuplicateHost) report["firstLine"] = servers.first_line;
      }
      break;
    case K::BansLine:
      report["error"] = "bans";
      if (error.bans) {
        const auto& bans = *error.bans;
        report["line"] = bans.line;
        report["reason"] = reason_code(bans.problem);
        if (bans.problem == BansProblem::FieldCount) report["found"] = bans.found;
        if (bans.problem == BansProblem::InvalidNumber) report["field"] = field_name(bans.field);
      }
      break;
    case K::MotdLine:
      if (error.motd) {
        report["error"] = issue_code(error.motd->error.problem);
        report["line"] = error.motd->line;
        if (error.motd->error.problem == MotdTextProblem::LineTooLong) {
          report["size"] = error.motd->error.size;
          report["limit"] = error.motd->error.limit;
        }
      }
      break;
    case K::TargetChannels: report["error"] = "channels"; break;
    case K::TargetPasswordDenyList: report["error"] = "password-deny-list"; break;
    case K::TargetFilenameBlockList: report["error"] = "filename-block-list"; break;
    case K::TargetPoints: report["error"] = "points"; break;
    case K::TargetLinkSettings: report["error"] = "link-settings"; break;
    case K::TargetLogOutput: report["error"] = "log-settings"; break;
    case K::TargetChanged:
      report["error"] = "target-changed";
      report["target"] = error.word;
      break;
    case K::StagedCopy: report["error"] = "staging"; break;
    case K::StagedFilesNotRemoved: report["error"] = "staging-not-removed"; paths(); break;
    case K::SwapRolledBack:
      report["error"] = "swap-recovered";
      report["backupFile"] = error.backup_file;
      break;
    case K::SwapNotUndone:
      report["error"] = "swap-unrecoverable";
      report["backupFile"] = error.backup_file;
      if (error.rollback_error) report["rollback"] = *error.rollback_error;
      break;
    case K::StagedCopyDisappeared: report["error"] = "swap-not-applied"; break;
  }
  return report;
}

std::string render_import_report(const ImportError& error) { return import_report_json(error).dump(); }

}  // namespace brellix::import
