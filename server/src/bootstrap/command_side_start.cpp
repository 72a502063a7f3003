#include "bootstrap/command_side_start.h"

#include "bootstrap/open_nap_service_state.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "bootstrap/command_wiring.h"
#include "bootstrap/executor_services_wiring.h"
#include "bootstrap/guild_wiring.h"
#include "bootstrap/link_wiring.h"
#include "bootstrap/linked_query_wiring.h"
#include "bootstrap/live_settings.h"
#include "bootstrap/share_display.h"
#include "bootstrap/user_lifecycle.h"
#include "channels/channel_registry.h"
#include "guild/guild_command_side.h"
#include "guild/guild_link_relay.h"
#include "guild/guild_linked_users.h"
#include "guild/guild_requests.h"
#include "links/store/linked_servers.h"
#include "observability/online_rate.h"
#include "observability/online_rate_recorder.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/settings_sections.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"

namespace brellix::bootstrap {

namespace {

// What the command side reads from the database before it is wired.
struct CommandData {
  AccessLists lists;
  double online_rate_days = observability::kDefaultOnlineRateDays;
  // `wallopServerBans` as stored; on unless an operator switched it off.
  std::shared_ptr<std::atomic<bool>> wallop_server_bans = std::make_shared<std::atomic<bool>>(true);
};

CommandData empty_command_data(const persistence::MainDatabase& database) {
  return CommandData{AccessLists{persistence::new_deny_list_cell<persistence::DenyListKind::Passwords>(database),
                                 persistence::new_deny_list_cell<persistence::DenyListKind::UserIds>(database),
                                 persistence::empty_filename_block_list(database)}};
}

// Blocking: the three lists, the IPv6-shaped names line, and the online
// rates an earlier run left marked online closed out.
CommandData prepare_command_data(const persistence::MainDatabase& database, const settings::OpenNapSettings& settings) {
  CommandData data{load_access_lists(database, settings)};
  log_ipv6_shaped_usernames(database);
  if (auto closed = observability::close_out_online_rates(database); !closed) {
    write_stderr_line("BRELLIX_ONLINE_RATE_DEGRADED error_id=close-out error=" + persistence::describe(closed.error()));
  }
  if (auto connection = persistence::open_main_database(database)) {
    data.online_rate_days = observability::read_online_rate_time_constant_days(*connection);
  }
  data.wallop_server_bans = persistence::read_operator_notice_settings(database).wallop_server_bans;
  return data;
}

// What the server links are built from; the command side is added once it
// exists.
ServerLinkInputs server_link_inputs(OpenNapService::State& state, const ServiceInputs& inputs,
                                    std::shared_ptr<registry::RemoteUserTable> remote_users) {
  return ServerLinkInputs{
      .executor = inputs.executor,
      .clock = *inputs.clock,
      .pool = *inputs.pool,
      .database = inputs.database,
      .settings = state.record.settings,
      .locale = settings::LiveProtocolLocale(state.settings_control, state.record.settings.protocol_locale),
      .repository = state.linked_servers,
      .stop = state.stop,
      .registry = state.registry,
      .remote_users = std::move(remote_users),
      .scheduler = inputs.scheduler,
      .link_request_quiet_time = inputs.link_request_quiet_time,
      .user_notices = guild::make_linked_user_notices(state.guild),
  };
}

// What the commands are wired from, with the statistics sources and the
// force-enter tasks they share with the service.
ExecutorWiringInputs executor_wiring_inputs(OpenNapService::State& state, const ServiceInputs& inputs,
                                            std::shared_ptr<registry::RemoteUserTable> remote_users,
                                            std::shared_ptr<features::LinkedServersPort> brokering_links,
                                            std::shared_ptr<features::GuildPort> brokering_guild) {
  const auto& settings = state.record.settings;
  state.statistics =
      make_statistics_sources(StatisticsInputs{state.share_store, inputs.pool, state.activity, state.statistics_peaks,
                                               state.live_share_figures.max_users, std::move(remote_users)});
  // Each login's force-enter task joins over the same tables as the commands.
  state.share_settle = std::make_shared<features::ShareSettleTable>(inputs.clock);
  state.force_enter_tasks = std::make_shared<background::ForceEnterTaskSpawner>(
      inputs.executor, background::ForceEnterTaskParts{
                           inputs.clock, features::ChannelEntryServices{*state.channels, inputs.pool, state.force_enter},
                           state.share_settle});
  std::optional<support::SharedHandle<shares::ShareRuntime>> share_runtime;
  std::optional<support::SharedHandle<features::ShareSessionOpener>> share_opener;
  if (state.share_runtime) {
    share_runtime.emplace(state.share_runtime);
    state.share_opener = std::make_shared<features::ShareSessionOpener>(
        state.share_runtime, share_flush_delay(settings), state.share_tracking, state.share_settle);
    share_opener.emplace(state.share_opener);
  }
  return ExecutorWiringInputs{
      .settings = settings,
      .settings_control = state.settings_control,
      .channels = *state.channels,
      .share_runtime = std::move(share_runtime),
      .share_store = state.share_store,
      .activity = state.activity,
      .process = make_process_control(inputs.restart, inputs.host_reboot, inputs.pool),
      .pool = *inputs.pool,
      .clock = *inputs.clock,
      .start_time = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(inputs.clock->system_now().time_since_epoch()).count()),
      .audit = state.audit_writer,
      .brokering_guild = std::move(brokering_guild),
      .brokering_links = std::move(brokering_links),
      .wallop_counters = state.wallop,
      .statistics = state.statistics,
      .linked_servers = state.linked_servers,
      .login_gate_closed = state.link_settings_unavailable,
      .external_address = state.external_address,
      .force_enter = state.force_enter,
      .force_enter_tasks = state.force_enter_tasks,
      .share_settle = state.share_settle,
      .share_tracking = state.share_tracking,
      .share_opener = std::move(share_opener),
  };
}

// The lifecycle task over the registry's queue, and the online-rate recorder.
void start_user_lifecycle(OpenNapService::State& state, const ServiceInputs& inputs, double online_rate_days) {
  const auto& settings = state.record.settings;
  auto [rates, rate_changes] = observability::make_online_rate_queue(settings.max_sessions);
  // Every login and logout passes through the lifecycle task: it runs on the
  // last worker, so that its share of them does not add to that of the first,
  // which accepts every connection.
  state.lifecycle_tasks = std::make_unique<runtime::TaskSet>(
      inputs.workers && inputs.workers->size() > 1 ? inputs.workers->last() : inputs.executor);
  state.lifecycle_tasks->spawn(observability::run_online_rate_recorder(std::move(rate_changes), *inputs.pool,
                                                                       inputs.database, online_rate_days));
  UserLifecycleTask task{std::move(*state.lifecycle_events),
                         state.registry,
                         features::clone_command_runtime(state.commands->runtime),
                         state.channels->channel,
                         state.operation_log,
                         std::move(rates),
                         state.server_links.lifecycle,
                         state.guild,
                         state.linked_queries,
                         inputs.clock};
  state.lifecycle_events.reset();
  state.lifecycle_tasks->spawn(run_user_lifecycle_task(std::move(task)));
}

// The command runtime and both executors over what the service started;
// the share index; the lifecycle task over the registry's queue and the
// online-rate recorder.
void wire_commands(OpenNapService::State& state, const ServiceInputs& inputs, CommandData data) {
  if (!state.linked_servers) {
    state.linked_servers = std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{
        inputs.database, links::make_link_settings_publisher(links::default_link_settings())});
  }
  // The links and the commands need each other: the link runtime and the
  // objects over it first, handed to the commands; supervision starts on it
  // once the commands exist.
  auto link_inputs = server_link_inputs(state, inputs, state.remote_users);
  auto link_front = prepare_server_links(link_inputs);
  // One guild port for the commands, brokering and the links' invitations.
  support::SharedHandle<features::GuildPort> guild_port = guild::make_guild_port(state.guild);
  CommandWiringInputs wiring{
      .executor = inputs.executor,
      .clock = *inputs.clock,
      .pool = *inputs.pool,
      .database = inputs.database,
      .settings = state.record.settings,
      .settings_control = state.settings_control,
      .registry = state.registry,
      .remote_users = state.remote_users,
      .login_auth = state.login_auth,
      .operation_log = state.operation_log,
      .channels = state.channels->channel,
      .share_store = state.share_store,
      .activity = state.activity,
      .lists = std::move(data.lists),
      .identity = state.identity,
      .wallop_server_bans = data.wallop_server_bans,
      .guild_service = state.guild,
      .guild_directory = guild_port,
      .link_relay = link_front.links,
  };
  // A test may give its own link side for brokering in place of the links'.
  auto wiring_inputs =
      executor_wiring_inputs(state, inputs, state.remote_users,
                             inputs.brokering_links ? inputs.brokering_links : link_front.links, guild_port);
  // The transfer commands' brokering context; the linked queries and the server
  // links each take a copy.
  std::optional<features::BrokeringContext> brokering_context;
  std::optional<support::SharedHandle<const features::ChannelServices>> channel_services;
  std::optional<support::SharedHandle<const features::TransferGates>> transfer_gates;
  std::optional<support::SharedHandle<const persistence::FilenameBlockList>> filename_rules;
  std::optional<support::SharedHandle<const settings::LegacyConfigContext>> legacy_config;
  auto build = [&wiring_inputs, &brokering_context, &channel_services, &transfer_gates, &filename_rules,
                &legacy_config, &link_front, &state, &inputs](const CommandWiring& built) {
    brokering_context.emplace(make_brokering_context(built, wiring_inputs));
    state.linked_queries = start_linked_share_queries(LinkedQueryInputs{
        *brokering_context, &built, state.settings_control, inputs.clock, inputs.executor});
    auto services = wire_executor_services(
        built, wiring_inputs, CommandLinks{link_front.remote_delivery, link_front.links},
        CommandReach{std::make_shared<const features::BrokeringContext>(*brokering_context), state.linked_queries});
    channel_services.emplace(services.channel_commands);
    transfer_gates.emplace(services.commands.transfer_gates);
    filename_rules.emplace(services.commands.filename_rules);
    legacy_config.emplace(services.commands.legacy_config);
    return services;
  };
  state.commands.emplace(wire_command_services(std::move(wiring), build));
  state.operator_notices = data.wallop_server_bans;
  link_operator_notices(*state.settings_control, data.wallop_server_bans);
  // The guild answers peers through the share queries, delivers through the
  // brokering context, shows remote users in the shared channels and stores
  // their messages for absent users.
  // The guild's users are presented to the linked servers, over the runtime
  // the supervision below starts on.
  state.guild_command_side->complete(guild::GuildCommandParts{
      .queries = state.linked_queries,
      .brokering = std::make_shared<const features::BrokeringContext>(*brokering_context),
      .gates = *transfer_gates,
      .channels = std::make_shared<const channels::ChannelContext>(state.channels->channel),
      .offline_store = std::make_shared<guild::GuildOfflineStore>(state.commands->runtime),
      .link_hub = std::make_shared<guild::GuildLinkHub>(link_front.runtime),
  });
  // The server links, before the lifecycle task that publishes to them.
  LinkCommandSide link_commands{state.commands->runtime, *channel_services, *brokering_context, *transfer_gates,
                                state.linked_queries,   *filename_rules,   *legacy_config,    guild_port};
  state.server_links = start_server_links(std::move(link_inputs), std::move(link_commands), std::move(link_front));
  start_user_lifecycle(state, inputs, data.online_rate_days);
}

}  // namespace

// The lists that restrict names, passwords and shared file names, then the
// command runtime, the executors and the lifecycle task; the stored link
// settings reach the publisher before anything reads them.
// kept alive by: start_open_nap_service, which holds the inputs and awaits this call
runtime::Awaitable<void> start_command_side(std::shared_ptr<OpenNapService::State> state, const ServiceInputs& inputs) {
  auto prepare_commands = [database = inputs.database, settings = state->record.settings] {
    return prepare_command_data(database, settings);
  };
  auto prepared = co_await runtime::run_blocking(*inputs.pool, std::move(prepare_commands));
  CommandData data = prepared ? std::move(*prepared) : empty_command_data(inputs.database);
  if (state->linked_servers) {
    auto load_links = [repository = *state->linked_servers] { return load_link_settings_at_start(repository); };
    auto loaded_links = co_await runtime::run_blocking(*inputs.pool, std::move(load_links));
    state->link_settings_unavailable->store(!loaded_links || !*loaded_links);
  }
  wire_commands(*state, inputs, std::move(data));
}

}  // namespace brellix::bootstrap
