#include "bootstrap/open_nap_service.h"

#include "bootstrap/open_nap_service_state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "bootstrap/command_side_start.h"
#include "bootstrap/executor_services_wiring.h"
#include "bootstrap/consent_notice_reader.h"
#include "bootstrap/linked_query_wiring.h"
#include "bootstrap/live_settings.h"
#include "bootstrap/pellar_wiring.h"
#include "bootstrap/user_lifecycle.h"
#include "observability/online_rate.h"
#include "observability/online_rate_recorder.h"
#include "persistence/accounts/console_link_password.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/settings_sections.h"
#include "features/command/server_identity.h"
#include "features/sharing/session_share_runtime.h"
#include "features/whois/whois.h"
#include "runtime/timer.h"
#include "channels/channel_registry.h"
#include "observability/version.h"
#include "persistence/connection_pool.h"
#include "persistence/accounts/hot_connections.h"
#include "registry/console_session.h"
#include "registry/main_login_store.h"
#include "registry/registry_error.h"
#include "registry/session_cleanup.h"
#include "registry/share_index.h"
#include "links/link_side.h"
#include "links/store/link_settings.h"
#include "guild/guild_channels.h"
#include "guild/guild_cluster.h"
#include "bootstrap/guild_wiring.h"
#include "guild/guild_command_side.h"
#include "guild/guild_link_relay.h"
#include "guild/guild_inbound.h"
#include "guild/guild_linked_users.h"
#include "guild/guild_requests.h"
#include "listener/listener_setup.h"
#include "listener/sockets.h"
#include "mail/reissue_mail.h"
#include "open_nap_tls/certificate_status.h"
#include "open_nap_tls/client_tls.h"
#include "pellar_link/tasks.h"
#include "reachability/external_address_task.h"
#include "platform/system.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/thread_name.h"
#include "session/context.h"
#include "session_command/command_executor.h"
#include "settings/store/settings_error.h"
#include "settings/store/snapshot_load.h"
#include "shares/share_error.h"
#include "protocol/share_schema.h"
#include "runtime/queue.h"

namespace brellix::bootstrap {

void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The per-run folder, then the removal of earlier runs' folders on
// "brellix-temp-cleanup".
void start_run_folder(OpenNapService::State& state, const std::filesystem::path& temp) {
  auto folder = create_share_temp_folder(temp);
  if (folder) {
    state.run_folder.emplace(std::move(*folder));
  } else {
    write_stderr_line("BRELLIX_SHARE_STORAGE_FAILED error_id=share-temp-io error=" + describe(folder.error()) + ": " +
                      folder.error().error);
  }
  try {
    state.temp_cleanup = std::thread([temp] {
      runtime::set_current_thread_name("temp-cleanup");
      (void)clean_stale_share_temp(temp);
    });
  } catch (const std::system_error& error) {
    write_stderr_line(std::string("BRELLIX_SHARE_TEMP_STALE_CLEANUP_WARNING operation=thread error=") + error.what());
  }
}

// The runtime settings a login takes at submission: the snapshot the last
// publication left, the server's version identity text and the notice texts.
// Lock: `mutex` guards `snapshot`, held only to copy the handle.
struct LoginSettingsCell {
  std::mutex mutex;
  std::shared_ptr<const settings::OpenNapSettings> snapshot;
  std::string identity_text = observability::format_server_version_id();
};

session::LoginSettings read_login_settings(LoginSettingsCell& cell) {
  session::LoginSettings login;
  {
    std::lock_guard lock(cell.mutex);
    login.snapshot = cell.snapshot;
  }
  const settings::OpenNapSettings& settings = *login.snapshot;
  login.identity_text = cell.identity_text;
  login.locale = settings.protocol_locale;
  login.login_notice_enabled = settings.login_notice_enabled;
  login.consent_enabled = settings.consent.enabled;
  // Each login reads these twice, and the consent texts are always there
  // (and long): a notice that is switched off is never built, so its texts
  // are left out instead of copied for nothing.
  if (login.login_notice_enabled || login.consent_enabled) login.login_message_sender = settings.login_message_sender;
  if (login.login_notice_enabled) login.login_notice_body = settings.login_notice_body;
  if (login.consent_enabled) {
    login.consent_body = settings.consent.body;
    login.consent_accept_phrase = settings.consent.accept_phrase;
  }
  return login;
}

StartupError observability_failure(std::string detail) {
  return StartupError{StartupErrorKind::ObservabilityStartup, std::move(detail)};
}

// The four writer threads: "brellix-audit-writer", the operation log's
// "brellix-operation-file-writer" and "brellix-operation-store" (its store in
// the run folder), and "brellix-channel-log". Blocking.
std::optional<StartupError> start_writer_threads(OpenNapService::State& state, const persistence::MainDatabase& database,
                                                 const std::filesystem::path& data_root) {
  auto audit = observability::AuditWriter::start(database);
  if (!audit) return observability_failure("audit writer: " + audit.error());
  state.audit_writer = std::move(*audit);
  const std::filesystem::path logs = data_root / "logs";
  if (state.run_folder) {
    observability::OperationLogConfig config;
    config.logs_dir = logs;
    config.run_dir = state.run_folder->folder();
    config.clock = observability::WallClock(*state.clock);
    auto log = observability::OperationLog::start(std::move(config));
    if (!log) return observability_failure(observability::describe(log.error()));
    state.operation_log = std::move(*log);
  } else {
    // Without a run folder the operation store has no place; the server
    // runs on without an operation log rather than not at all.
    write_stderr_line("BRELLIX_OPERATION_LOG_DEGRADED start error=run folder is unavailable");
  }
  auto channel_log = observability::ChannelLogWriter::start(logs);
  if (!channel_log) return observability_failure("channel log writer could not start");
  state.channel_log = std::move(*channel_log);
  state.channel_log->set_enabled(state.record.settings.channel_log_enabled);
  return std::nullopt;
}

// Login authentication over the verified-connection pool, the session
// registry (over the share store's index when the store is open, reporting
// into the lifecycle queue) with its cleanup retry worker
// ("brellix-cleanup-retry").
std::optional<StartupError> start_session_services(OpenNapService::State& state, const ServiceInputs& inputs) {
  const std::uint64_t processors = std::max<std::size_t>(inputs.processors, 1);
  // The pool the process attached to the database, when it did, so that
  // logins and the point and account paths share one set of connections.
  auto connections = persistence::attached_connection_pool(inputs.database);
  if (!connections) connections = std::make_shared<persistence::MainConnectionPool>(inputs.database, processors);
  auto store = std::make_shared<registry::MainLoginStore>(connections);
  registry::RegistryOptions options;
  options.database = registry::DatabaseContext{inputs.database.path, 0, store};
  options.clock = inputs.clock;
  // The share store is open by now when it could be opened at all.
  if (state.share_store) options.share_index = std::make_shared<registry::ShareIndex>(*state.share_store);
  // The lifecycle queue, whose reader starts once the commands and the links
  // it publishes to exist; the registry reports into it from the start.
  auto [lifecycle_sink, lifecycle_events] =
      registry::make_session_lifecycle_queue(lifecycle_queue_capacity(state.record.settings.max_sessions));
  options.lifecycle_sink = std::move(lifecycle_sink);
  state.lifecycle_events.emplace(std::move(lifecycle_events));
  state.registry = registry::SessionRegistry::create(std::move(options));
  registry::LoginAuth::Options auth_options{store, inputs.pool, processors, 0, nullptr, nullptr};
  if (state.operation_log) auth_options.operation_log = std::make_shared<registry::LoginAuditSink>(state.operation_log);
  // Imported accounts may log in with their Tolvane cryptid while the
  // operator keeps that compatibility switched on.
  auth_options.compatibility_login = std::make_shared<registry::CompatibilityLogin>(inputs.database);
  // The account operations of logins and commands open their own connections.
  auth_options.database = std::make_shared<const persistence::MainDatabase>(inputs.database);
  // A reissued password goes out by mail over the stored SMTP settings.
  // Its language follows the saved settings, like every other protocol text.
  auth_options.recovery_mail = std::make_shared<mail::SmtpMailSender>(
      inputs.database, settings::LiveProtocolLocale(state.settings_control, state.record.settings.protocol_locale));
  auto auth = registry::LoginAuth::create(std::move(auth_options));
  if (!auth) return StartupError{StartupErrorKind::RuntimeConfigurationInvalid, {}};
  state.login_auth = std::move(*auth);
  auto worker = registry::ensure_cleanup_retry_worker(*state.registry);
  if (!worker) {
    write_stderr_line("BRELLIX_SESSION_CLEANUP_DEGRADED retry-worker error=" +
                      std::string(registry::describe(worker.error())));
  }
  return std::nullopt;
}

// The console user comes up (when no session is up yet) with its channel
// view, and its session key joins the channel registry, without which it
// could join no channel. Runs at start once the channels are loaded, and
// again after a rename, whose new key must be registered too. `reported`:
// whether a console user that comes up here is reported as a login; the one
// the server starts with is not.
void activate_console(OpenNapService::State& state, bool reported) {
  const auto& settings = state.record.settings;
  std::optional<std::string> failure;
  std::optional<registry::SessionKey> key;
  state.console->change([&](std::unique_ptr<registry::ConsoleSession>& session) {
    if (!session) {
      auto started = registry::start_console_session(state.registry, settings.console_username,
                                                     settings.console_speed, protocol::Encoding::Cp932, state.console->view(),
                                                     state.executor, reported);
      if (!started) {
        failure = std::string(registry::describe(started.error()));
        return;
      }
      session = std::move(*started);
    }
    key = session->key();
  });
  if (key && state.channels) {
    auto registered = channels::register_channel_session(state.channels->channel, *key);
    if (!registered) failure = std::string(channels::describe(registered.error()));
  }
  if (failure) write_stderr_line("BRELLIX_CONSOLE_CHANNEL_DEGRADED activate error=" + *failure);
}

// Totals of one user over its terminals, from the run's share store; none
// without one.
std::function<std::optional<shares::ShareTotals>(std::string_view)> user_share_totals_of(
    const OpenNapService::State& state) {
  if (!state.share_store) return nullptr;
  return [store = *state.share_store,
          registry = state.registry](std::string_view name_key) -> std::optional<shares::ShareTotals> {
    auto totals = features::sum_user_share_totals(store, *registry, name_key);
    if (!totals) return std::nullopt;
    return *totals;
  };
}

// The periodic jobs, then the auxiliary-port supervisor, over the command
// runtime and the published settings.
void start_background(OpenNapService::State& state, const ServiceInputs& inputs) {
  auto runtime = features::clone_command_runtime(state.commands->runtime);
  auto resolved_rules = runtime.resolved_rule_addresses;
  const auto& publisher = state.linked_servers->publisher;
  state.background = start_background_tasks(BackgroundInputs{
      .executor = inputs.executor,
      .jobs =
          background::JobContext{
              .clock = *inputs.clock,
              .pool = *inputs.pool,
              .runtime = std::move(runtime),
              .remote_users = state.commands->remote_users,
              .statistics = state.statistics,
              .user_share_totals = user_share_totals_of(state),
              .activity = state.activity,
              .settings = state.published_snapshot,
              .hub_mode = [publisher] { return publisher->borrow().hub_mode; },
              .channel_entry = features::ChannelEntryServices{*state.channels, inputs.pool, state.force_enter},
              .share_tracking = state.share_tracking,
              .resolved_rules = std::move(resolved_rules),
              .resolve = background::system_host_lookup(inputs.pool),
              .stats_push_longest = inputs.stats_push_longest,
          },
      .stop = state.stop,
      .saved_settings = state.saved_settings->subscribe(),
      .link_settings = publisher,
      .link_servers = link_server_list(state.server_links.supervisor),
  });
}

reachability::HostResolver system_host_resolver(runtime::BlockingPool* pool) {
  return [pool](std::string host) { return resolve_with_system(pool, std::move(host)); };
}

}  // namespace

std::string describe(const StartupError& error) {
  switch (error.kind) {
    case StartupErrorKind::HostnameUnavailable:
      return "OS hostname is unavailable";
    case StartupErrorKind::FrameCapacityOverflow:
      return "OpenNap frame capacity overflow";
    case StartupErrorKind::PersistentSettings:
      return "OpenNap persistent settings failed: " + error.detail;
    case StartupErrorKind::RuntimeConfigurationInvalid:
      return "OpenNap runtime configuration is invalid";
    case StartupErrorKind::ObservabilityStartup:
      return "OpenNap observability startup failed: " + error.detail;
  }
  return "OpenNap runtime configuration is invalid";
}

std::shared_ptr<observability::ActivityCounters> OpenNapService::activity() const { return state_->activity; }

std::shared_ptr<observability::WallopDispatchCounters> OpenNapService::wallop_counters() const {
  return state_->wallop;
}

std::shared_ptr<features::ServerStatisticsSources> OpenNapService::statistics_sources() const {
  return state_->statistics;
}

// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<void> activity_tick_task(runtime::Clock& clock,
                                            std::shared_ptr<observability::ActivityCounters> activity,
                                            std::chrono::seconds minute) {
  // The totals that the connections and the transfer brokers count into
  // directly: each closing minute takes what they gained since the last
  // close (a total set back closes its minute empty).
  struct DirectTotal {
    std::atomic<std::uint64_t>* total;
    observability::MinuteHistory* minutes;
    std::uint64_t closed;
  };
  std::array<DirectTotal, 3> direct{DirectTotal{&activity->received_bytes, &activity->received_bytes_minutes, 0},
                                    DirectTotal{&activity->transmitted_bytes, &activity->transmitted_bytes_minutes, 0},
                                    DirectTotal{&activity->transfers_accepted, &activity->transfer_minutes, 0}};
  for (auto& entry : direct) entry.closed = entry.total->load();
  for (runtime::SteadyTime next = clock.now() + minute;; next += minute) {
    auto wait = runtime::wait_for(runtime::deadline(clock, next));
    (void)co_await std::move(wait);
    for (auto& entry : direct) {
      const std::uint64_t now = entry.total->load();
      entry.minutes->add(now >= entry.closed ? now - entry.closed : 0);
      entry.closed = now;
    }
    activity->advance_minute();
  }
}

const settings::OpenNapSettingsRecord& OpenNapService::settings() const { return state_->record; }

OpenNapService::Services OpenNapService::services() const {
  return Services{state_->settings_control,
                  state_->registry,
                  state_->login_auth,
                  state_->audit_writer,
                  state_->operation_log,
                  state_->channel_log,
                  state_->channels ? &*state_->channels : nullptr,
                  state_->listeners ? state_->listeners->context().connection.login_settings
                                    : session::LoginSettingsSource(),
                  state_->commands ? state_->commands->egress : nullptr,
                  state_->commands ? state_->commands->network_executor : nullptr,
                  state_->commands ? state_->commands->console_executor : nullptr,
                  state_->linked_queries,
                  state_->operator_notices,
                  state_->linked_servers,
                  state_->console,
                  state_->commands ? state_->commands->runtime : features::CommandRuntime{},
                  state_->listeners ? std::shared_ptr<listener::ListenerRegistry>(state_, state_->listeners.get())
                                    : nullptr,
                  state_->commands ? std::make_shared<const AccessLists>(state_->commands->lists) : nullptr,
                  state_->pellar_link,
                  state_->external_address,
                  state_->local_ipv6,
                  state_->pellar_link_handle,
                  state_->release_notice,
                  state_->server_name_check,
                  state_->server_links.supervisor,
                  state_->guild};
}

runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>> OpenNapService::saved_settings() const {
  if (state_->saved_settings) return state_->saved_settings->subscribe();
  // No snapshot link: the start-up snapshot, never changed.
  auto [sender, receiver] =
      runtime::make_watch(std::make_shared<const settings::OpenNapSettings>(state_->record.settings));
  return std::move(receiver);
}

void start_reachability_tasks(OpenNapService& service, ReachabilityInputs inputs) {
  auto& state = service.state();
  state.server_name_check = std::make_shared<reachability::ServerNameCheckService>(
      inputs.database, state.external_address, state.local_ipv6,
      inputs.host_resolver ? inputs.host_resolver : system_host_resolver(state.pool), state.pool);
  state.reachability_tasks = std::make_unique<runtime::TaskSet>(state.executor);
  if (state.pellar_link_handle) {
    reachability::ExternalAddressTaskContext context{state.clock,
                                                     state.pool,
                                                     state.stop,
                                                     inputs.database,
                                                     state.external_address,
                                                     state.local_ipv6,
                                                     state.pellar_link_handle->transport,
                                                     state.server_name_check,
                                                     state.operation_log};
    state.reachability_tasks->spawn(
        reachability::run_external_address_task(std::move(context), inputs.first_check));
  }
  reachability::UpdateCheckTaskContext context{state.clock,       state.pool,           state.stop,
                                               inputs.database,   state.release_notice, std::move(inputs.update_fetch),
                                               reachability::kRunningIdentity};
  state.reachability_tasks->spawn(reachability::run_update_check_task(std::move(context), inputs.first_check));
}

void activate_console_session(OpenNapService& service) { activate_console(service.state(), true); }


std::vector<listener::ListenerStatus> OpenNapService::listener_statuses() const {
  std::vector<listener::ListenerStatus> kept;
  const auto all = state_->listeners->statuses();
  // The configured endpoints as last published.
  std::vector<settings::SocketEndpoint> configured = state_->endpoints;
  if (auto published = state_->published_snapshot ? state_->published_snapshot() : nullptr) {
    configured = listener::expand_ipv6_wildcard_endpoints(published->endpoints, published->listen_ipv6);
  }
  for (const auto& endpoint : configured) {
    for (const auto& status : all) {
      if (status.endpoint == endpoint) {
        kept.push_back(status);
        break;
      }
    }
  }
  return kept;
}

std::string OpenNapService::listener_status_json() const {
  const auto all = state_->listeners->statuses();
  std::size_t online = 0;
  for (const auto& status : all) {
    if (status.state == "listening") ++online;
  }
  nlohmann::ordered_json listeners = nlohmann::ordered_json::array();
  for (const auto& status : listener_statuses()) {
    nlohmann::ordered_json entry;
    entry["address"] = settings::format_ip_address(status.endpoint.address);
    entry["port"] = status.endpoint.port;
    entry["state"] = status.state;
    entry["errorId"] = status.error_code ? nlohmann::ordered_json(*status.error_code) : nlohmann::ordered_json();
    entry["errorText"] = status.error_text ? nlohmann::ordered_json(*status.error_text) : nlohmann::ordered_json();
    listeners.push_back(std::move(entry));
  }
  nlohmann::ordered_json document;
  document["desiredRevision"] =
      state_->settings_control ? state_->settings_control->published_revision() : state_->record.revision;
  document["dataPlaneState"] = online == all.size() ? "online" : online == 0 ? "stopped" : "degraded";
  document["listeners"] = std::move(listeners);
  return document.dump();
}

namespace {

// The name a first run stores: the given one, or the host's.
std::optional<std::string> server_name_for_first_run(const ServiceInputs& inputs) {
  if (!inputs.first_run_server_name.empty()) return inputs.first_run_server_name;
  auto host = platform::host_name();
  if (host) return *host;
  return std::nullopt;
}

// The state of a service whose settings are loaded, before any part runs.
std::shared_ptr<OpenNapService::State> new_service_state(const ServiceInputs& inputs,
                                                         settings::OpenNapSettingsRecord record) {
  auto [sender, receiver] = runtime::make_watch(false);
  auto state = std::make_shared<OpenNapService::State>(std::move(sender), std::move(receiver));
  state->executor = inputs.executor;
  state->clock = inputs.clock;
  state->pool = inputs.pool;
  state->linked_servers = inputs.linked_servers;
  state->record = std::move(record);
  // The settings control exists before the parts that read it live (the
  // channels' language); connect_settings_control links the rest to it.
  state->settings_control = std::make_shared<settings::OpenNapSettingsControl>(state->record);
  state->live_share_figures.publish(state->record.settings);
  persistence::set_wide_name_mode(state->record.settings.allow_two_byte_username);
  state->identity = std::make_shared<features::ServerIdentityCell>(state->record.settings.server_fqdn);
  start_run_folder(*state, inputs.temp_directory.empty() ? platform::system_temp_directory() : inputs.temp_directory);
  return state;
}

// The run folder's share store, which the registry reads; without it the
// server runs with no shares ("BRELLIX_SHARE_STORAGE_FAILED").
// kept alive by: start_open_nap_service, which holds the inputs and awaits this call
runtime::Awaitable<void> open_share_storage(std::shared_ptr<OpenNapService::State> state, const ServiceInputs& inputs) {
  auto open_store = [path = state->run_folder->shares_path().string()] {
    return shares::open_share_store(path, protocol::get_share_schema_catalogue());
  };
  auto opened = co_await runtime::run_blocking(*inputs.pool, std::move(open_store));
  if (opened && *opened) {
    state->share_store.emplace(std::move(**opened));
  } else if (opened) {
    write_stderr_line("BRELLIX_SHARE_STORAGE_FAILED error_id=" + std::string(shares::share_error_id(opened->error())));
  }
}

// The share writer over the open store, once the registry, the channels and
// the guild it shows its rounds to run. Without the writer the server runs
// with no shares ("BRELLIX_SHARE_STORAGE_FAILED"); the store then stays
// open, and empty, for the registry's reads until the stop closes it.
runtime::Awaitable<void> start_share_writer_task(
    std::shared_ptr<OpenNapService::State> state,
    // kept alive by: start_open_nap_service, which holds the inputs and awaits this call
    const ServiceInputs& inputs) {
  if (!state->share_store) co_return;
  auto display = std::make_shared<ShareCountDisplay>(
      std::make_shared<channels::ShareEventSink>(state->channels->channel, state->registry),
      guild::make_guild_port(state->guild));
  auto [sender, receiver] = runtime::make_unbounded_queue<shares::ShareWriterRequest>();
  shares::ShareWriterStart writer_start(*state->share_store);
  writer_start.share_limits = state->live_share_figures.share_limits;
  writer_start.observer = display;
  auto writer_state = writer_start.writer_state;
  auto registrations = writer_start.registrations;
  auto share_shutdown = writer_start.shutdown;
  // The start waits for the writer's report: on a pool thread.
  auto start_writer = [pool = inputs.pool, writer_start = std::move(writer_start), receiver = std::move(receiver),
                       sender = std::move(sender)]() mutable {
    return shares::start_share_writer(*pool, std::move(writer_start), std::move(receiver), std::move(sender));
  };
  auto started = co_await runtime::run_blocking(*inputs.pool, std::move(start_writer));
  auto writer = started ? std::move(*started)
                        : std::expected<shares::ShareWriterHandle, shares::ShareStoreError>(
                              std::unexpect, shares::ShareStoreError::of(shares::ShareStoreErrorKind::WriterTaskFailed));
  if (writer) {
    state->share_runtime = std::make_shared<shares::ShareRuntime>(
        shares::ShareRuntime{writer->requests, std::move(writer_state), std::move(registrations),
                             std::move(share_shutdown), 500, inputs.executor, inputs.clock});
    state->share_writer.emplace(std::move(*writer));
    state->share_display = std::move(display);
    co_return;
  }
  write_stderr_line("BRELLIX_SHARE_STORAGE_FAILED error_id=" + std::string(shares::share_error_id(writer.error())));
  std::lock_guard lock(state->steps_mutex);
  state->stop_steps.push_back({"share-store-close", [store = std::move(*state->share_store)] {
                                 shares::close_share_store(store);
                                 return std::expected<void, std::string>();
                               }});
  state->share_store.reset();
}

// The writer threads, the session services, the console user's link
// password and the channels: the parts whose failure stops the start.
runtime::Awaitable<std::optional<StartupError>> start_core_parts(
    std::shared_ptr<OpenNapService::State> state,
    // kept alive by: start_open_nap_service, which holds the inputs and awaits this call
    const ServiceInputs& inputs) {
  std::optional<StartupError> failed;
  {
    auto writers = [state, database = inputs.database, root = inputs.data_root] {
      return start_writer_threads(*state, database, root);
    };
    auto started = co_await runtime::run_blocking(*inputs.pool, std::move(writers));
    failed = started ? std::move(*started)
                     : std::optional(observability_failure(std::string(runtime::describe(started.error()))));
  }
  if (!failed) failed = start_session_services(*state, inputs);
  if (!failed) {
    // The console user's link password, before any link can ask for
    // the console's record; unreadable, the default stays.
    auto read_password = [database = inputs.database] { return persistence::read_console_link_password(database); };
    auto password = co_await runtime::run_blocking(*inputs.pool, std::move(read_password));
    if (password && *password) {
      state->registry->set_console_link_password(registry::make_secret(**password));
      persistence::wipe_secret(**password);
    } else {
      write_stderr_line("BRELLIX_CONSOLE_DEGRADED error_id=console-link-password-unreadable");
    }
  }
  if (!failed) {
    const auto& settings = state->record.settings;
    auto load_channels = [database = inputs.database, two_byte = settings.allow_two_byte_username,
                          max_payload = settings.max_payload, locale = settings.protocol_locale,
                          log = state->channel_log] {
      return channels::start_channel_context(database, two_byte, max_payload, locale, log);
    };
    auto loaded_channels = co_await runtime::run_blocking(*inputs.pool, std::move(load_channels));
    if (!loaded_channels) {
      failed = StartupError{StartupErrorKind::PersistentSettings, std::string(runtime::describe(loaded_channels.error()))};
    } else if (!*loaded_channels) {
      failed = StartupError{StartupErrorKind::PersistentSettings, std::string(channels::describe(loaded_channels->error()))};
    } else {
      state->channels.emplace(std::move(**loaded_channels));
      state->channels->channel.channel_log_enabled->store(settings.channel_log_enabled);
      // Every copy of the channel context is made from here on, so all of
      // them render in the language saved last.
      state->channels->channel.locale = settings::LiveProtocolLocale(state->settings_control, settings.protocol_locale);
      activate_console(*state, false);
    }
  }
  co_return failed;
}

// The settings control: saved settings reach the permit pool, the login
// timeout, the TLS switch and the channel log from here on. Answers the
// login settings' cell, which the snapshot link keeps current.
std::shared_ptr<LoginSettingsCell> connect_settings_control(OpenNapService::State& state,
                                                            listener::ListenerContext& context,
                                                            const ServiceInputs& inputs) {
  listener::connect_settings_links(*state.settings_control, context.permits, context.connection.login_timeout_millis,
                                   context.connection.tls_enabled);
  context.prelogin = std::make_shared<listener::PreloginCap>(listener::per_address_limit_of(state.settings_control));
  auto login_settings = std::make_shared<LoginSettingsCell>();
  login_settings->snapshot = std::make_shared<const settings::OpenNapSettings>(state.record.settings);
  context.connection.login_settings = [cell = login_settings] { return read_login_settings(*cell); };
  context.connection.consent_status = make_consent_notice_reader(inputs.database, *inputs.pool);
  state.published_snapshot = [cell = login_settings] {
    std::lock_guard lock(cell->mutex);
    return cell->snapshot;
  };
  if (auto link = state.settings_control->channel_log_link.lock()) {
    **link = [writer = std::weak_ptr(state.channel_log),
              enabled_cell = state.channels->channel.channel_log_enabled](bool enabled) {
      enabled_cell->store(enabled);
      if (auto alive = writer.lock()) alive->set_enabled(enabled);
    };
  }
  return login_settings;
}

// From here on a save reaches the logins, the server name, the name mode
// and the command side's switches; later links chain onto the snapshot link
// rather than replace it.
void follow_saves(OpenNapService::State& state, std::shared_ptr<LoginSettingsCell> login_settings) {
  if (auto link = state.settings_control->snapshot_link.lock()) {
    LiveSettingsTargets targets{state.identity,
                                state.commands->remember_recent_addresses,
                                state.commands->user_id_blacklist_enabled,
                                state.commands->prevent_shouting,
                                state.commands->lists.filenames.enabled,
                                state.guild,
                                state.commands->allow_register,
                                state.commands->list_all_for_users,
                                state.commands->max_ignore_list_entries,
                                state.commands->max_hotlist_entries,
                                state.commands->server_identity,
                                state.commands->block_allow_share,
                                state.commands->block_allow_share_admins};
    state.saved_settings.emplace(
        runtime::make_watch(std::make_shared<const settings::OpenNapSettings>(state.record.settings)).first);
    **link = [cell = std::move(login_settings), targets,
              saved_watch = *state.saved_settings](const settings::OpenNapSettings& saved) mutable {
      auto copy = std::make_shared<const settings::OpenNapSettings>(saved);
      saved_watch.send(copy);
      {
        std::lock_guard lock(cell->mutex);
        cell->snapshot = std::move(copy);
      }
      apply_live_settings(targets, saved);
    };
  }
  follow_saved_settings(*state.settings_control, state.live_share_figures);
}

// What every connection is handed: the share runtime, the operation log and
// the activity's network totals (every connection's bytes, in and out, and
// the connections of clients and of other servers, which the statistics
// and the realtime view read there).
void connect_connection_parts(OpenNapService::State& state, listener::ListenerContext& context) {
  // Without a share store the sessions answer share messages as unavailable.
  if (state.share_runtime) {
    context.connection.share_runtime =
        std::make_shared<features::SessionShareRuntime>(state.share_runtime, state.share_opener);
  }
  context.connection.operation_log = state.operation_log;
  context.connection.received_bytes =
      std::shared_ptr<std::atomic<std::uint64_t>>(state.activity, &state.activity->received_bytes);
  context.connection.sent_bytes =
      std::shared_ptr<std::atomic<std::uint64_t>>(state.activity, &state.activity->transmitted_bytes);
  context.connection.client_connections =
      std::shared_ptr<std::atomic<std::uint64_t>>(state.activity, &state.activity->connections_local);
  context.connection.server_connections =
      std::shared_ptr<std::atomic<std::uint64_t>>(state.activity, &state.activity->connections_remote);
}

// The client certificate is read or created before any endpoint is bound,
// so the first connection can already be offered STARTTLS.
runtime::Awaitable<void> load_client_tls(
    std::shared_ptr<OpenNapService::State> state,
    // kept alive by: start_open_nap_service, which holds the context and the inputs and awaits this call
    listener::ListenerContext& context, const ServiceInputs& inputs) {
  auto admin_certificates =
      inputs.admin_certificates ? inputs.admin_certificates : std::make_shared<open_nap_tls::AdminCertificateState>();
  auto prepare_tls = [database = inputs.database, admin_certificates,
                      now = open_nap_tls::unix_now_seconds(std::chrono::system_clock::now())] {
    return open_nap_tls::prepare_client_tls(database, now, admin_certificates);
  };
  auto tls = co_await runtime::run_blocking(*inputs.pool, std::move(prepare_tls));
  if (tls) state->client_tls = std::move(*tls);
  context.connection.tls = state->client_tls;
  if (state->client_tls) {
    if (auto link = state->settings_control->client_tls_link.lock()) {
      open_nap_tls::ClientTlsState tls_state{context.connection.tls_enabled, state->client_tls->resolver};
      **link = [tls_state](std::int64_t now) { return open_nap_tls::client_tls_certificate_status(tls_state, now); };
    }
  }
}

// The configured endpoints, with their IPv6 twins. A failed bind is recorded
// in the registry ("OPENNAP_BIND_FAILED") and shows in the status view; the
// other endpoints still serve.
void start_listeners(OpenNapService::State& state, listener::ListenerContext context, const ServiceInputs& inputs) {
  state.endpoints =
      listener::expand_ipv6_wildcard_endpoints(state.record.settings.endpoints, state.record.settings.listen_ipv6);
  state.listeners = std::make_unique<listener::ListenerRegistry>(inputs.executor, std::move(context));
  for (const auto& endpoint : state.endpoints) (void)state.listeners->start(endpoint);
}

// The dynamic-DNS link: its first address update 30 s from now
// (`first_pellar_update`).
// kept alive by: start_open_nap_service, which holds the inputs and awaits this call
runtime::Awaitable<void> start_pellar_link(std::shared_ptr<OpenNapService::State> state, const ServiceInputs& inputs) {
  auto build_link = [database = inputs.database, handle = *inputs.pellar_link_handle,
                     external = state->external_address, ipv6 = state->local_ipv6] {
    return pellar_link::new_pellar_link(database, handle, external, ipv6, pellar_listener_view_source(database));
  };
  auto built = co_await runtime::run_blocking(*inputs.pool, std::move(build_link));
  if (built) {
    state->pellar_link = std::move(*built);
    state->link_tasks = std::make_unique<runtime::TaskSet>(inputs.executor);
    pellar_link::start_link_tasks(state->pellar_link, *state->link_tasks,
                                  pellar_link::LinkTaskContext{inputs.clock, inputs.pool, state->stop},
                                  inputs.first_pellar_update);
  } else {
    write_stderr_line("BRELLIX_PELLAR_LINK_DEGRADED stage=start join=" + std::string(runtime::describe(built.error())));
  }
}

}  // namespace

runtime::Awaitable<std::expected<OpenNapService, StartupError>> start_open_nap_service(ServiceInputs inputs) {
  std::expected<OpenNapService, StartupError> outcome = std::unexpected(StartupError{});
  const auto first_run_name = server_name_for_first_run(inputs);
  if (!first_run_name) {
    outcome = std::unexpected(StartupError{StartupErrorKind::HostnameUnavailable, {}});
    co_return outcome;
  }
  auto load = [database = inputs.database, name = *first_run_name] {
    return settings::load_or_bootstrap_settings_snapshot(database, name);
  };
  auto loaded = co_await runtime::run_blocking(*inputs.pool, std::move(load));
  if (!loaded) {
    outcome = std::unexpected(
        StartupError{StartupErrorKind::PersistentSettings, std::string(runtime::describe(loaded.error()))});
    co_return outcome;
  }
  if (!*loaded) {
    outcome = std::unexpected(
        StartupError{StartupErrorKind::PersistentSettings, std::string(settings::describe(loaded->error()))});
    co_return outcome;
  }
  auto context = listener::make_listener_context((*loaded)->settings, *inputs.clock, inputs.processors);
  if (!context) {
    outcome = std::unexpected(StartupError{StartupErrorKind::RuntimeConfigurationInvalid, {}});
    co_return outcome;
  }
  context->workers = inputs.workers;
  auto state = new_service_state(inputs, std::move(**loaded));
  if (state->run_folder) co_await open_share_storage(state, inputs);
  auto failed = co_await start_core_parts(state, inputs);
  if (failed) {
    // What started is taken down again in the stop sequence's order.
    OpenNapService partial(state);
    (void)co_await stop_open_nap_service(partial);
    outcome = std::unexpected(std::move(*failed));
    co_return outcome;
  }
  build_guild(*state, inputs);
  co_await start_share_writer_task(state, inputs);
  auto login_settings = connect_settings_control(*state, *context, inputs);
  co_await start_command_side(state, inputs);
  context->executor = inputs.executor_override ? inputs.executor_override : state->commands->network_executor;
  if (state->server_links.supervisor) context->connection.link_acceptor = state->server_links.supervisor->acceptor();
  start_guild(*state, *context);
  follow_saves(*state, std::move(login_settings));
  connect_connection_parts(*state, *context);
  co_await load_client_tls(state, *context, inputs);
  start_background(*state, inputs);
  start_listeners(*state, std::move(*context), inputs);
  if (inputs.pellar_link_handle) co_await start_pellar_link(state, inputs);
  state->pellar_link_handle = inputs.pellar_link_handle;
  outcome = OpenNapService(std::move(state));
  co_return outcome;
}

}  // namespace brellix::bootstrap
