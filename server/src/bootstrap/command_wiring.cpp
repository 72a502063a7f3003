#include "bootstrap/command_wiring.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "features/command/command_executor.h"
#include "features/command/runtime_steps.h"
#include "features/login/access_rules.h"
#include "features/command/registry_live_user_changes.h"
#include "features/search/holder_resolution.h"
#include "features/search/share_query_starter.h"
#include "observability/event_line.h"
#include "persistence/accounts/user_listing.h"
#include "points/point_repository.h"
#include "runtime/task_set.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {

CommandWiring::CommandWiring() = default;
CommandWiring::~CommandWiring() = default;
CommandWiring::CommandWiring(CommandWiring&&) noexcept = default;

namespace {

// The deny lists as the command runtime reads them.
features::DenyListCheck password_check(persistence::PasswordDenyList list) {
  return std::make_shared<const std::function<bool(std::string_view)>>(
      [list = std::move(list)](std::string_view password) {
        return persistence::password_deny_list_contains(list, password);
      });
}

// Consulted only while the switch is on, so a saved change of the switch
// takes effect at the next name check.
features::DenyListCheck user_id_check(persistence::UserIdBlacklist list, std::shared_ptr<const std::atomic<bool>> on) {
  return std::make_shared<const std::function<bool(std::string_view)>>(
      [list = std::move(list), on = std::move(on)](std::string_view name) {
        return on->load(std::memory_order_acquire) && persistence::user_id_blacklist_matches(list, name);
      });
}

}  // namespace

AccessLists load_access_lists(const persistence::MainDatabase& database, const settings::OpenNapSettings& settings) {
  AccessLists lists{persistence::new_deny_list_cell<persistence::DenyListKind::Passwords>(database),
                    persistence::new_deny_list_cell<persistence::DenyListKind::UserIds>(database),
                    persistence::empty_filename_block_list(database)};
  if (auto passwords = persistence::load_password_deny_list(database)) {
    lists.passwords = std::move(*passwords);
  } else {
    observability::write_event_line("BRELLIX_PASSWORD_DENYLIST_DEGRADED load error={}",
                                    persistence::describe(passwords.error()));
  }
  if (auto user_ids = persistence::load_user_id_deny_list(database)) {
    lists.user_ids = std::move(*user_ids);
  } else {
    observability::write_event_line("BRELLIX_USER_ID_BLACKLIST_DEGRADED load error={}",
                                    persistence::describe(user_ids.error()));
  }
  if (auto filenames = persistence::load_filename_block_rules(database)) {
    lists.filenames = std::move(*filenames);
  } else {
    observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED load error={}",
                                    persistence::describe(filenames.error()));
  }
  lists.filenames.enabled->store(settings.filename_blocklist_enabled);
  return lists;
}

void log_ipv6_shaped_usernames(const persistence::MainDatabase& database) {
  auto names = persistence::list_ipv6_shaped_usernames(database);
  if (!names) {
    observability::write_event_line("BRELLIX_IPV6_SHAPED_USERNAMES_DEGRADED error={}",
                                    persistence::describe(names.error()));
    return;
  }
  if (names->empty()) return;
  std::string joined;
  for (const auto& name : *names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  observability::write_event_line("BRELLIX_IPV6_SHAPED_USERNAMES count={} names={}", names->size(), joined);
}

CommandWiring wire_command_services(CommandWiringInputs inputs, const ExecutorServicesBuilder& build) {
  CommandWiring wiring;
  const settings::OpenNapSettings& settings = inputs.settings;
  const std::uint64_t max_payload = std::clamp<std::uint64_t>(settings.max_payload, 1, 65'535);
  wiring.remote_users = std::move(inputs.remote_users);
  {
    registry::UserEgressOptions options;
    // Answers relayed back to a requester are routed for ten minutes.
    options.return_route_window = std::chrono::milliseconds(600'000);
    // A speed query naming the server answers the server's name as the
    // commands use it and the console speed, the server's own user's speed.
    auto name = runtime::make_watch<std::string>(inputs.identity->name());
    auto speed = runtime::make_watch<std::uint64_t>(settings.console_speed);
    options.server_name = std::move(name.second);
    options.server_speed = std::move(speed.second);
    wiring.server_identity =
        std::make_shared<ServerSpeedIdentity>(ServerSpeedIdentity{std::move(name.first), std::move(speed.first)});
    wiring.egress = registry::UserEgress::create(inputs.registry, wiring.remote_users, max_payload, std::move(options));
  }
  wiring.lists = std::move(inputs.lists);

  auto database = std::make_shared<const persistence::MainDatabase>(inputs.database);
  auto live_changes = features::make_live_user_changes(
      features::LiveUserChangeServices{inputs.registry, wiring.remote_users, inputs.channels, database, &inputs.clock});

  wiring.user_id_blacklist_enabled = std::make_shared<std::atomic<bool>>(settings.user_id_blacklist_enabled);
  features::CommandRuntimeBuilder builder;
  builder.server_name(settings.server_fqdn)
      .server_alias(settings.server_fqdn)
      .identity(std::move(inputs.identity))
      .operator_notices(std::move(inputs.wallop_server_bans))
      .settings(inputs.settings_control)
      .operation_log(inputs.operation_log)
      .accounts(inputs.login_auth, database)
      .live_changes(std::move(live_changes))
      .password_deny_list(password_check(wiring.lists.passwords))
      .locale(settings::LiveProtocolLocale(inputs.settings_control, settings.protocol_locale))
      .max_payload(max_payload)
      .link_relay(std::move(inputs.link_relay));
  builder.user_id_deny_list(user_id_check(wiring.lists.user_ids, wiring.user_id_blacklist_enabled));
  wiring.runtime = features::with_listener_delivery(builder.build(), wiring.egress);
  wiring.runtime = features::with_service_group(
      std::move(wiring.runtime), features::GuildServiceGroup{inputs.guild_service, inputs.guild_directory});
  // Logins are checked against the stored access rules; the host-name rules
  // match through the table the hourly resolution job fills.
  wiring.runtime.access_rules = database;
  wiring.runtime.resolved_rule_addresses = std::make_shared<features::ResolvedAddressCache>();
  wiring.runtime = features::with_shared_handle(
      std::move(wiring.runtime),
      inputs.share_store ? std::make_shared<const shares::ShareStore>(*inputs.share_store) : nullptr);

  // Searches and browses: the gate's rate table and points, and the local
  // search task over this run's share store. The share step puts the
  // linked share query service in front of it for local users' searches.
  wiring.query_gate.points = std::make_shared<const points::PointRepository>(points::PointRepository{inputs.database, {}});
  wiring.query_gate.blocking_pool = &inputs.pool;
  wiring.query_gate.clock = std::shared_ptr<runtime::Clock>(std::shared_ptr<void>(), &inputs.clock);
  wiring.query_tasks = std::make_unique<runtime::TaskSet>(inputs.executor);
  if (inputs.share_store) {
    features::HolderSources sources{*inputs.share_store, inputs.registry, &inputs.pool};
    auto local =
        std::make_shared<features::LocalShareQueryStarter>(std::move(sources), *wiring.query_tasks, inputs.activity);
    wiring.local_starter = local;
    wiring.query_gate.starter = std::move(local);
  }

  wiring.remember_recent_addresses = std::make_shared<std::atomic<bool>>(settings.reconnect_cooldown_enabled);
  wiring.prevent_shouting = std::make_shared<std::atomic<bool>>(settings.prevent_shouting);
  wiring.allow_register = std::make_shared<std::atomic<bool>>(settings.allow_register);
  wiring.list_all_for_users = std::make_shared<std::atomic<bool>>(settings.listall_for_users);
  wiring.block_allow_share = std::make_shared<std::atomic<bool>>(settings.block_allow_share);
  wiring.block_allow_share_admins = std::make_shared<std::atomic<bool>>(settings.block_allow_share_admins);
  wiring.max_ignore_list_entries = std::make_shared<std::atomic<std::uint16_t>>(settings.max_ignore_list_entries);
  wiring.max_hotlist_entries = std::make_shared<std::atomic<std::uint16_t>>(settings.max_hotlist_entries);
  const features::ExecutorServices services = build(wiring);
  wiring.network_executor = features::make_network_executor(features::clone_command_runtime(wiring.runtime), services);
  wiring.console_executor = features::make_console_executor(features::clone_command_runtime(wiring.runtime),
                                                            wiring.network_executor, services);
  return wiring;
}

}  // namespace brellix::bootstrap
