#include "entry/import_commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bootstrap/data_root.h"
#include "entry/serve.h"
#include "import/tolvane_config_import.h"
#include "import/tolvane_import.h"
#include "import/tolvane_inventory.h"
#include "import/tolvane_servers.h"
#include "observability/audit.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/migrations.h"
#include "platform/system.h"

namespace brellix::entry {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

constexpr std::string_view kImportUsage =
    "unsupported arguments: use import-tolvane --source <absolute-path> [--data-root <absolute-path> [--apply]] "
    "(the data root must be initialized by init and not yet served)\n";

std::string line_list(const std::vector<std::uint64_t>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(lines[i]);
  }
  return out + "]";
}

template <typename Range>
std::string joined(const Range& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ",";
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(value)>>) {
      out += std::to_string(value);
    } else {
      out += value;
    }
  }
  return out;
}

int print_issue(const import::ImportIssue& issue) {
  write_to(stderr, import::import_issue_json_text(issue) + "\n");
  return 1;
}
int print_error(import::ImportError error) { return print_issue(import::ImportIssue::wrap(std::move(error))); }

struct ImportOptions {
  std::string source;
  std::optional<std::string> data_root;
  bool apply = false;
};

std::optional<ImportOptions> parse_import_options(std::span<const std::string> arguments) {
  ImportOptions options;
  bool source = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& word = arguments[i];
    if (word == "--apply") {
      if (options.apply) return std::nullopt;
      options.apply = true;
    } else if (word == "--source" || word == "--data-root") {
      if (i + 1 == arguments.size()) return std::nullopt;
      const auto& value = arguments[++i];
      if (word == "--source") {
        if (source) return std::nullopt;
        source = true;
        options.source = value;
      } else {
        if (options.data_root) return std::nullopt;
        options.data_root = value;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!source || !platform::is_absolute_path(options.source)) return std::nullopt;
  if (options.data_root && !platform::is_absolute_path(*options.data_root)) return std::nullopt;
  if (options.apply && !options.data_root) return std::nullopt;
  return options;
}

// The five files the command line reads; a missing bans or motd file is
// no failure, but one that is there and cannot be read (a folder or a link
// under that name, which the listing leaves out) is.
std::expected<import::FolderSnapshot, import::ImportError> read_folder_files(const std::string& source) {
  const auto unreadable = [](std::string_view file, std::string cause) {
    return std::unexpected(import::ImportError::unreadable(file, std::move(cause)));
  };
  const auto folder_problem = [](const import::ImportIssue& issue) -> std::string {
    switch (issue.kind) {
      case import::ImportIssueKind::FolderNotFound: return "the folder does not exist";
      case import::ImportIssueKind::NotAFolder: return "the path is not a folder";
      case import::ImportIssueKind::InvalidFolderPath: return "the folder path is not acceptable";
      case import::ImportIssueKind::AmbiguousFile: return "two files differ only in letter case: " + issue.text;
      default: return "the folder cannot be read";
    }
  };
  auto folder = import::FolderHandle::open(source);
  if (!folder) return unreadable("users", folder_problem(folder.error()));
  auto listing = folder->list();
  if (!listing) return unreadable("users", folder_problem(listing.error()));
  import::FolderSnapshot files;
  for (const std::string_view name : {"users", "config", "servers", "bans", "motd"}) {
    const auto listed = listing->find(name);
    const bool optional = name == "bans" || name == "motd";
    auto bytes = folder->read(listed == listing->end() ? name : std::string_view(listed->second.actual_name));
    if (!bytes && optional && bytes.error().problem == import::FolderReadProblem::NotFound) continue;
    if (!bytes) return unreadable(name, import::describe(bytes.error()));
    files.emplace(std::string(name), std::move(*bytes));
  }
  return files;
}

void print_folder_summary(const import::SelectedSource& source) {
  const auto digest = [&source](std::string_view file) {
    const auto found = source.digests.find(file);
    return found == source.digests.end() ? std::string("absent") : found->second;
  };
  const auto& users = *source.users;
  std::string out;
  out += "users_layout=" + std::string(users.layout ? import::layout_name(*users.layout) : "none") + "\n";
  out += "users_sha256=" + digest("users") + "\n";
  out += "config_sha256=" + digest("config") + "\n";
  out += "servers_sha256=" + digest("servers") + "\n";
  out += "bans_sha256=" + digest("bans") + "\n";
  const auto bans = source.bans.value_or(import::TolvaneBansFile{});
  out += "importable_bans=" + std::to_string(bans.bans.size()) + "\n";
  out += "expired_ban_lines=" + line_list(bans.expired_lines) + "\n";
  out += "duplicate_ban_lines=" + line_list(bans.duplicate_lines) + "\n";
  std::array<std::uint64_t, 5> levels{};
  std::vector<std::uint64_t> rejected;
  std::uint64_t importable = 0;
  for (const auto& record : users.records) {
    if (!persistence::validate_account_name(record.name, true)) {
      rejected.push_back(record.line);
      continue;
    }
    ++importable;
    if (record.level < levels.size()) ++levels[record.level];
  }
  out += "importable_users=" + std::to_string(importable) + "\n";
  for (std::size_t level = 0; level < levels.size(); ++level) {
    out += "importable_users_level_" + std::to_string(level) + "=" + std::to_string(levels[level]) + "\n";
  }
  out += "rejected_name_lines=" + line_list(rejected) + "\n";
  for (const auto& note : users.notes) {
    std::string kind(import::reason_name(note.reason));
    if (note.reason == import::UsersLineReason::InvalidNumber) {
      kind += " { field: \"" + std::string(note.field) + "\" }";
    } else if (note.reason == import::UsersLineReason::DuplicateName) {
      kind += " { first_line: " + std::to_string(note.first_line) + " }";
    }
    out += "issue_line=" + std::to_string(note.line) + "\tkind=" + kind + "\n";
  }
  write_to(stdout, out);
}

void print_config_summary(std::string_view base, const import::SettingsPlan& plan,
                          const std::vector<import::TolvaneServerRecord>& servers) {
  const auto& settings = plan.settings;
  const auto key_of = [](const import::TolvaneServerRecord& server) {
    return server.host + ":" + std::to_string(server.port);
  };
  std::uint64_t unmatched = 0;
  for (const auto& [entry, check] : plan.summary.redirect_entries) {
    const bool matched = std::any_of(servers.begin(), servers.end(),
                                     [&](const auto& server) { return key_of(server) == entry; });
    if (!matched) ++unmatched;
  }
  // A server is a redirect target unless an unchecked entry names it.
  std::uint64_t redirect_targets = 0;
  for (const auto& server : servers) {
    const bool unchecked = std::any_of(plan.summary.redirect_entries.begin(), plan.summary.redirect_entries.end(),
                                       [&](const auto& entry) { return !entry.second && entry.first == key_of(server); });
    if (!unchecked) ++redirect_targets;
  }
  std::uint64_t auto_reconnect = 0;
  for (const auto& server : servers) {
    if (server.relink_seconds) ++auto_reconnect;
  }
  std::string out;
  const auto line = [&out](std::string_view key, const std::string& value) {
    out += std::string(key) + "=" + value + "\n";
  };
  const auto yes = [](bool value) { return std::string(value ? "true" : "false"); };
  line("config_base", std::string(base));
  line("config_imported_keys", std::to_string(plan.imported_key_count));
  line("config_deferred_keys", "");
  line("config_listen_endpoints", std::to_string(settings.endpoints.size()));
  line("config_dropped_port_words", std::to_string(plan.summary.dropped_port_words));
  line("config_max_hot_list_unlimited", yes(plan.summary.hot_list_unlimited));
  line("config_client_block_rules", std::to_string(settings.client_block_rules.size()));
  line("config_force_enter_rules", std::to_string(settings.force_enter.rules.size()));
  line("config_registered_channels_to_create", std::to_string(plan.channels_to_create.size()));
  line("config_user_id_blacklist_fragments", std::to_string(plan.user_id_fragments.size()));
  line("config_password_denylist_entries", std::to_string(plan.password_entries.size()));
  line("config_filename_block_pieces", std::to_string(plan.summary.filename_pieces));
  line("config_filename_block_rules", std::to_string(plan.filename_rules.size()));
  line("config_filename_block_merged_rules", std::to_string(plan.summary.filename_merged_rules));
  line("config_points_kept_target_values", joined(plan.summary.points_kept));
  line("config_hidden_notice_modes", std::to_string(plan.log_output.hidden_notice_modes.size()));
  line("config_user_mode_discarded_tokens", joined(plan.summary.discarded_tokens));
  std::vector<unsigned> bits(plan.summary.discarded_state_bits.begin(), plan.summary.discarded_state_bits.end());
  line("config_user_mode_discarded_state_bits", joined(bits));
  line("config_redirect_enabled", yes(plan.links.redirect_enabled));
  line("config_meta_ports", std::to_string(plan.links.meta_ports.size()));
  line("config_redirect_list_entries", std::to_string(plan.summary.redirect_entries.size()));
  line("config_redirect_list_unmatched", std::to_string(unmatched));
  line("config_linked_servers", std::to_string(servers.size()));
  line("config_linked_server_redirect_targets", std::to_string(redirect_targets));
  line("config_linked_server_auto_reconnect", std::to_string(auto_reconnect));
  line("config_default_ban_timeout_secs", std::to_string(settings.default_ban_timeout_secs));
  for (const auto& warning : plan.warnings) line("config_warning", warning);
  write_to(stdout, out);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int import_tolvane_command(std::span<const std::string> arguments) {
  const auto options = parse_import_options(arguments);
  if (!options) {
    write_to(stderr, kImportUsage);
    return 2;
  }
  auto files = read_folder_files(options->source);
  if (!files) return print_error(std::move(files.error()));
  import::TargetSet targets{import::kTargetSettings, import::kTargetUsers, import::kTargetLinks};
  if (files->contains("bans")) targets.insert(import::kTargetBans);
  auto source = import::read_selected_source(*files, targets, std::nullopt, unix_now());
  if (!source) return print_issue(source.error());
  print_folder_summary(*source);

  if (!options->data_root) {
    auto host = platform::host_name();
    auto plan = import::plan_target_settings(*source->config, source->motd, import::default_target_families(),
                                             host ? std::optional<std::string>(*host) : std::nullopt);
    if (!plan) return print_issue(plan.error());
    // A linked server may not be this server itself, as in the plan against a data root.
    if (auto same = import::find_server_named_like(*source->links, plan->settings.server_fqdn)) {
      import::ImportError error{import::ImportErrorKind::ServersFile};
      error.servers = *same;
      return print_error(std::move(error));
    }
    print_config_summary("brellix-defaults", *plan, *source->links);
    return 0;
  }
  const std::filesystem::path root = *options->data_root;
  if (!bootstrap::data_root_is_initialized(root)) {
    write_to(stderr, "{\"error\":\"data-root-not-initialized\",\"stage\":\"import-tolvane\"}\n");
    return 1;
  }
  if (auto apart = import::check_source_and_data_root_apart(options->source, root); !apart) {
    return print_error(std::move(apart.error()));
  }
  auto held = bootstrap::acquire_data_root_lock(root);
  if (!held) return report_startup_failure(held.error());
  auto database = import::open_import_target(root);
  if (!database) return print_error(std::move(database.error()));
  write_to(stdout, "import_target=empty\n");
  auto plan = import::plan_import_against_target(*source, *database);
  if (!plan) return print_issue(plan.error());
  print_config_summary("import-target", *plan->settings, *source->links);
  std::vector<std::uint64_t> reserved;
  for (const auto& entry : plan->users->not_imported) {
    if (entry.reason == "reserved-name") reserved.push_back(entry.line);
  }
  const std::vector<std::uint64_t> cleared(plan->users->cleared_leech_lines.begin(), plan->users->cleared_leech_lines.end());
  write_to(stdout, "reserved_name_lines=" + line_list(reserved) + "\ncleared_leech_activity_lines=" + line_list(cleared) + "\n");
  if (!options->apply) {
    write_to(stdout, "applied=false\n");
    return 0;
  }
  auto applied = import::apply_full_import(*source, *plan, *database, root);
  if (!applied) return print_issue(applied.error());
  write_to(stdout, "applied=true\nimported_users=" + std::to_string(applied->imported_users) +
                       "\nimported_bans=" + std::to_string(applied->imported_bans) +
                       "\nunusable_password_lines=" + line_list(applied->unusable_password_lines) +
                       "\nbackup_file=" + applied->backup_file + "\nenabled_two_byte_usernames=" +
                       (applied->enabled_two_byte_usernames ? "true" : "false") + "\n");
  return 0;
}

int inventory_tolvane_command(std::span<const std::string> arguments) {
  if (arguments.size() != 2 || arguments[0] != "--source" || !platform::is_absolute_path(arguments[1])) {
    write_to(stderr, "unsupported arguments: use inventory-tolvane --source <absolute-path>\n");
    return 2;
  }
  auto inventory = import::walk_inventory(arguments[1]);
  if (!inventory) {
    write_to(stderr, std::string(R"({"stage":"inventory-tolvane","error":")") +
                         std::string(import::failure_kind(inventory.error())) + "\"}\n");
    return 1;
  }
  write_to(stdout, import::render_inventory(*inventory));
  return 0;
}

bool apply_staged_import_at_start(const std::filesystem::path& data_root, std::int64_t now,
                                  const persistence::backup_restore::RestoreApplyOptions& swap) {
  auto result = import::apply_staged_import_request(data_root, now, swap);
  if (result) {
    switch (result->state) {
      case import::StagedImportState::NothingStaged: break;
      case import::StagedImportState::Changed:
        observability::write_event_line("BRELLIX_TOLVANE_IMPORT_NOT_APPLIED reason=changed");
        break;
      case import::StagedImportState::Applied:
        observability::write_event_line("BRELLIX_TOLVANE_IMPORT_APPLIED backup_file={}", result->backup_file);
        break;
    }
    return true;
  }
  const auto report = import::import_issue_json_text(result.error());
  observability::write_event_line("BRELLIX_TOLVANE_IMPORT_FAILED report={}", report);
  const auto& issue = result.error();
  if (issue.error && issue.error->kind == import::ImportErrorKind::SwapNotUndone) return false;
  // {"error": report}, the report kept as written.
  const std::string details = "{\"error\":" + report + "}";
  auto database = persistence::open_and_migrate_main_database(data_root / "main.sqlite");
  std::optional<std::string> failure;
  if (!database) {
    failure = persistence::describe(database.error());
  } else if (auto recorded = observability::append_audit_event(
                 *database, "tolvane-import", observability::AuditAction::AdminImportTolvane, "tolvane",
                 observability::AuditOutcome::Failure, details);
             !recorded) {
    failure = persistence::describe(recorded.error());
  }
  if (failure) observability::write_event_line("BRELLIX_TOLVANE_IMPORT_FAILURE_NOT_RECORDED error={}", *failure);
  return true;
}

}  // namespace brellix::entry
