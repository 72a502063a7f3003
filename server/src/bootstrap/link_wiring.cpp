#include "bootstrap/link_wiring.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "encoding/cp932.h"
#include "features/channels/channel_invite.h"
#include "features/consent/login_consent.h"
#include "guild/guild_channels.h"
#include "guild/guild_cluster.h"
#include "guild/guild_linked_users.h"
#include "links/codec/link_fields.h"
#include "links/link_side.h"
#include "links/link_runtime.h"
#include "links/link_table.h"
#include "links/link_traffic.h"
#include "features/command/linked_message_context.h"
#include "links/relayed/relayed_handler.h"
#include "links/store/link_settings.h"
#include "links/supervision/link_burst.h"
#include "links/supervision/link_status.h"
#include "links/supervision/user_sync_tasks.h"
#include "observability/event_line.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/change_observers.h"
#include "protocol/link_payloads.h"
#include "protocol/user_info.h"
#include "registry/link_users.h"
#include "runtime/scheduler.h"

namespace brellix::bootstrap {
namespace {

using links::LinkDialect;

// The message wrapped in 8003 with this server's handle to every link, so
// that each server passes it on (held for the commit of a link still
// synchronising); false in the degraded runtime or when it cannot be
// wrapped.
runtime::Awaitable<bool> broadcast_wrapped(std::shared_ptr<links::LinkRuntime> runtime, protocol::Message message) {
  if (runtime == nullptr || !runtime->local_identity.has_value()) co_return false;
  // Every login and logout of a linked server comes here: the broadcasts
  // handed in together run in one hold of the table.
  auto step = [own_route = runtime->own_route, message = std::move(message)](links::LinkTable& table) {
    return links::broadcast_local_wrapped_and_hold(table, own_route, message);
  };
  auto sent = co_await runtime->table->apply(std::move(step));
  co_return sent.value_or(false);
}

// The statistics of a local user in the field order of an 8017: the same
// figures, in the same order, as fields 7 to 14 of its 8013.
protocol::LinkedUserFigures user_figures(const registry::LinkUserRecord& user) {
  const auto unsigned16 = [](std::uint64_t value) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
  };
  const auto signed16 = [](std::int64_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int16_t>::min(),
                                                               std::numeric_limits<std::int16_t>::max()));
  };
  protocol::LinkedUserFigures figures;
  figures.leading = {unsigned16(user.uploads), unsigned16(user.downloads)};
  const auto count16 = [](std::uint64_t value) {
    return static_cast<std::int16_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int16_t>::max()));
  };
  figures.signed_values = {count16(user.total_uploads), count16(user.total_downloads), signed16(user.reported_value_a),
                           signed16(user.reported_value_b)};
  figures.link_speed = user.link_speed;
  figures.trailing = unsigned16(user.share_count);
  return figures;
}

class LinkLifecycle final : public LifecycleLinks {
 public:
  LinkLifecycle(std::shared_ptr<links::LinkSupervisor> supervisor, std::shared_ptr<registry::SessionRegistry> registry,
                persistence::MainDatabase database, runtime::BlockingPool* pool, links::ConsentSettingsSource consent)
      : supervisor_(std::move(supervisor)), registry_(std::move(registry)), database_(std::move(database)),
        pool_(pool), consent_(std::move(consent)) {}

  runtime::Awaitable<bool> any_synchronized_link() override {
    bool any = false;
    if (auto runtime = supervisor_->runtime()) {
      auto asking = links::any_link_of(std::move(runtime), [](LinkDialect) { return true; });
      any = co_await std::move(asking);
    }
    co_return any;
  }

  runtime::Awaitable<std::vector<bool>> publish_online_users(std::vector<std::string> nicks) override {
    links::UserSyncContext context{supervisor_->runtime(), registry_, nullptr, database_, pool_, consent_, std::nullopt};
    auto publishing =
        links::publish_online_users(std::move(context), std::move(nicks), [](LinkDialect) { return true; });
    auto published = co_await std::move(publishing);
    std::vector<bool> answers;
    for (auto outcome : published) {
      // A user who left again before the read is this login's failure.
      if (outcome == links::UserPublication::NotOnline)
        observability::write_event_line("BRELLIX_SERVER_LINK_USER_SYNC_DEGRADED error_id=online-missing");
      answers.push_back(outcome == links::UserPublication::Sent || outcome == links::UserPublication::NoLink);
    }
    co_return answers;
  }

  // The payload is the CP932 nick; a nick without that form is not sent.
  runtime::Awaitable<bool> announce_logout(std::string nick) override {
    auto name = encoding::encode_cp932(nick);
    bool sent = false;
    if (name) {
      auto broadcasting =
          broadcast_wrapped(supervisor_->runtime(), protocol::Message{8014, protocol::SharedBytes::copy_of(*name)});
      sent = co_await std::move(broadcasting);
    }
    co_return sent;
  }

  // "<CP932 nick> <port>"; a nick without that form, or with a space, is
  // not sent.
  runtime::Awaitable<bool> publish_data_port(std::string nick, std::uint16_t port) override {
    auto name = encoding::encode_cp932(nick);
    bool sent = false;
    // Nothing for an empty name or one with a space.
    auto message = name ? protocol::encode_703_message(*name, std::to_string(port)) : std::nullopt;
    if (message) {
      auto broadcasting = broadcast_wrapped(supervisor_->runtime(), std::move(*message));
      sent = co_await std::move(broadcasting);
    }
    co_return sent;
  }

  // "<CP932 nick>" and the user's eight statistics, each held to the width
  // of its field; a nick without that form, or with a space, is not sent.
  runtime::Awaitable<bool> publish_link_speed(registry::LinkUserRecord record) override {
    auto name = encoding::encode_cp932(record.nick);
    bool sent = false;
    auto message = name ? protocol::encode_8017_message(*name, user_figures(record)) : std::nullopt;
    if (message) {
      auto broadcasting = broadcast_wrapped(supervisor_->runtime(), std::move(*message));
      sent = co_await std::move(broadcasting);
    }
    co_return sent;
  }

  runtime::Awaitable<std::expected<void, std::string>> broadcast_channel_part(std::string nick,
                                                                            std::string channel) override {
    std::expected<void, std::string> result;
    auto announcing = supervisor_->service()->announce_channel_membership(false, channel, nick, false, false);
    auto sent = co_await std::move(announcing);
    if (!sent) result = std::unexpected(std::string(features::describe(sent.error())));
    co_return result;
  }

 private:
  std::shared_ptr<links::LinkSupervisor> supervisor_;
  std::shared_ptr<registry::SessionRegistry> registry_;
  persistence::MainDatabase database_;
  runtime::BlockingPool* pool_;
  links::ConsentSettingsSource consent_;
};

// What local commands address to a user of a linked server. A private
// message travels bare along the route as "<sender> <recipient> <text>",
// the form every linked server relays; everything else goes addressed to
// the user.
class LinkRemoteDelivery final : public features::RemoteUserDelivery {
 public:
  LinkRemoteDelivery(std::shared_ptr<registry::RemoteUserTable> remote_users,
                     std::shared_ptr<links::LinkRuntime> runtime)
      : remote_users_(std::move(remote_users)), runtime_(std::move(runtime)) {}

  runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t message_type,
                                                  std::string payload) override {
    auto found = remote_users_->lookup_remote_user(stored_name);
    if (!found || !*found) co_return false;
    const auto record = std::move(**found);
    if (message_type == 205) {
      const auto space = payload.find(' ');
      if (space == std::string::npos) co_return false;
      payload = payload.substr(0, space) + ' ' + record.nick + payload.substr(space);
      auto sending = links::send_to_route_task(runtime_, static_cast<std::int32_t>(record.route_id),
                                               record.link_generation,
                                               protocol::Message{205, protocol::SharedBytes::copy_of(payload)});
      co_return co_await std::move(sending) != 0;
    }
    auto sending = links::send_to_remote_user(runtime_, record.nick, record.route_id, record.link_generation,
                                              protocol::Message{message_type, protocol::SharedBytes::copy_of(payload)});
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<links::LinkRuntime> runtime_;
};

class SupervisorStatus final : public links::LinkStatusProvider {
 public:
  SupervisorStatus(runtime::Scheduler& scheduler, std::shared_ptr<links::LinkSupervisor> supervisor)
      : scheduler_(&scheduler), supervisor_(std::move(supervisor)) {}
  // Blocks the calling blocking-pool job until the links answer.
  std::optional<links::LinkStatusSnapshot> snapshot() const override {
    auto report = links::block_on_link_task(*scheduler_, supervisor_->runtime(), supervisor_->remote_users());
    if (!report) return std::nullopt;
    return live_link_states(*report, supervisor_->link_targets());
  }

 private:
  runtime::Scheduler* scheduler_;
  std::shared_ptr<links::LinkSupervisor> supervisor_;
};

runtime::Awaitable<admin::LinkConnectOutcome> connect_through(
    std::shared_ptr<links::LinkSupervisor> supervisor, std::string host, std::uint16_t port) {
  using admin::LinkConnectOutcome;
  std::string target = port == 0 ? host : host + ':' + std::to_string(port);
  auto connecting = supervisor->connect(std::move(target));
  auto result = co_await std::move(connecting);
  switch (result.outcome) {
    case links::ConnectOutcome::Connecting:
      co_return LinkConnectOutcome::Started;
    case links::ConnectOutcome::AlreadyLinked:
      co_return LinkConnectOutcome::AlreadyLinked;
    case links::ConnectOutcome::NotConfigured:
      co_return LinkConnectOutcome::NotFound;
    case links::ConnectOutcome::Refused:
      break;
  }
  co_return LinkConnectOutcome::Unavailable;
}

}  // namespace

namespace {

// The relayed-message handler's way to users of other links. The link
// runtime owns the handler, and the delivery holds the runtime through its
// route sender, so the handler holds the delivery weakly: a strong hold would
// keep the runtime, and the registry it holds, alive after the stop.
class WeakRemoteDelivery final : public features::RemoteUserDelivery {
 public:
  explicit WeakRemoteDelivery(std::weak_ptr<features::RemoteUserDelivery> target) : target_(std::move(target)) {}

  runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t message_type,
                                                  std::string payload) override {
    auto target = target_.lock();
    if (!target) co_return false;
    auto delivering = target->deliver_to_remote_user(std::move(stored_name), message_type, std::move(payload));
    co_return co_await std::move(delivering);
  }

 private:
  const std::weak_ptr<features::RemoteUserDelivery> target_;
};

// The actor of a link ended by an operator's command: any non-empty name,
// since the command itself tells the operators who asked.
constexpr std::string_view kOperatorCommandActor = "operator";

// A configured server leaves the store only while no link with it runs; the
// rows are applied again afterwards, so its runner goes too.
runtime::Awaitable<features::LinkControlAnswer> remove_configured_server(std::weak_ptr<links::LinkRuntime> weak,
                                                                         links::LinkedServerRepository repository,
                                                                         runtime::BlockingPool* pool,
                                                                         std::string server) {
  auto find = [repository, server] { return links::find_linked_server(repository, server); };
  auto found = co_await runtime::run_blocking(*pool, std::move(find));
  if (!found || !*found) co_return features::LinkControlAnswer{3, server};
  if (!**found) co_return features::LinkControlAnswer{1, server};
  const auto target = std::move(***found);
  auto link_runtime = weak.lock();
  auto supervisor = link_runtime ? links::LinkSupervisor::running(*link_runtime) : nullptr;
  if (!supervisor) co_return features::LinkControlAnswer{3, target.hostname};
  auto state = co_await links::link_session_state(supervisor->runtime()->table, target.hostname);
  if (state) co_return features::LinkControlAnswer{2, target.hostname};
  auto remove = [repository, target] { return links::delete_linked_server(repository, target.hostname, target.port); };
  auto removed = co_await runtime::run_blocking(*pool, std::move(remove));
  if (!removed || !*removed) co_return features::LinkControlAnswer{3, target.hostname};
  (void)co_await supervisor->apply_link_settings();
  co_return features::LinkControlAnswer{0, target.hostname};
}

}  // namespace

bool load_link_settings_at_start(const links::LinkedServerRepository& repository) {
  auto loaded = links::load_link_settings(repository);
  if (!loaded) {
    observability::write_event_line("BRELLIX_SERVER_LINKS_DEGRADED error_id=link-runtime-settings-unavailable");
    return false;
  }
  if (repository.publisher) repository.publisher->send(std::move(*loaded));
  return true;
}

namespace {

// What the link runtime is made of, and supervision's notices.
links::LinkSupervisionInputs runtime_inputs(const ServerLinkInputs& inputs) {
  links::LinkSupervisionInputs supervision;
  supervision.clock = &inputs.clock;
  supervision.pool = &inputs.pool;
  supervision.repository = *inputs.repository;
  supervision.max_payload = inputs.settings.max_payload;
  supervision.request_quiet_time = inputs.link_request_quiet_time;
  auto notices = std::make_shared<links::LinkNoticeContext>();
  notices->source_name = inputs.settings.server_fqdn;
  // The console speaks for the administration: a delink it asked for (a
  // withdrawn row) names it to the operators and in the recorded events.
  notices->actor_name = links::new_shared_name(inputs.settings.console_username);
  notices->registry = inputs.registry;
  notices->max_payload = inputs.settings.max_payload;
  notices->language = inputs.locale;
  supervision.notices = notices;
  return supervision;
}

}  // namespace

LinkFront prepare_server_links(const ServerLinkInputs& inputs) {
  LinkFront front;
  front.runtime = links::make_link_runtime(runtime_inputs(inputs));
  front.remote_delivery = std::make_shared<LinkRemoteDelivery>(inputs.remote_users, front.runtime);
  links::LinkControlHooks control;
  std::weak_ptr<links::LinkRuntime> weak_runtime = front.runtime;
  control.end_link = [weak_runtime](std::string_view hostname) {
    auto runtime = weak_runtime.lock();
    auto supervisor = runtime ? links::LinkSupervisor::running(*runtime) : nullptr;
    // The operator's command tells the operators of the delink itself.
    return supervisor && supervisor->end_link(hostname, std::string(kOperatorCommandActor));
  };
  control.remove = [weak_runtime, repository = *inputs.repository, pool = &inputs.pool](std::string server) {
    return remove_configured_server(weak_runtime, repository, pool, std::move(server));
  };
  front.links = std::make_shared<links::LinkSide>(links::LinkSideParts{
      front.runtime, inputs.remote_users, inputs.scheduler, std::move(control), inputs.user_notices});
  return front;
}

ServerLinks start_server_links(ServerLinkInputs inputs, LinkCommandSide commands, std::optional<LinkFront> front) {
  ServerLinks links_out;
  const auto& settings = inputs.settings;
  if (!front) front = prepare_server_links(inputs);
  auto supervision = runtime_inputs(inputs);
  supervision.runtime = front->runtime;
  supervision.database = inputs.database;
  supervision.server_name = settings.server_fqdn;
  for (const auto& endpoint : settings.endpoints) supervision.ports.push_back(endpoint.port);
  supervision.console_name = settings.console_username;
  supervision.max_sessions = settings.max_sessions;
  supervision.keepalive = settings.tcp_keepalive;
  supervision.stop = inputs.stop;
  supervision.registry = inputs.registry;
  supervision.remote_users = inputs.remote_users;
  supervision.channels = commands.channels->lists.channel;
  supervision.channel_store = commands.channels->lists.store;
  supervision.channel_store_lock = commands.channels->lists.channel_store_lock;
  supervision.shares = commands.command_runtime.share_store;
  // A new link's peer learns the guild users presented to the links.
  if (auto guild = std::dynamic_pointer_cast<guild::GuildService>(commands.command_runtime.guild_service)) {
    supervision.guild_presentations = [weak = std::weak_ptr<guild::GuildService>(guild)] {
      links::GuildPresentations presentations;
      auto service = weak.lock();
      if (!service) return presentations;
      auto snapshot = guild::link_presentation_snapshot(*service);
      for (auto& user : snapshot.users) {
        presentations.users.push_back(links::PresentedGuildUser{std::move(user.label), std::move(user.client),
                                                                user.shared, user.hidden, user.speed, user.level});
      }
      presentations.memberships = std::move(snapshot.memberships);
      return presentations;
    };
  }
  supervision.user_notices = inputs.user_notices;
  supervision.reply_router = commands.linked_queries;
  supervision.command_runtime =
      std::make_shared<const features::CommandRuntime>(features::clone_command_runtime(commands.command_runtime));
  // The relayed-message handler holds the runtime weakly; the runtime owns it.
  auto relayed_delivery = std::make_shared<WeakRemoteDelivery>(front->remote_delivery);
  supervision.handler_factory = [inputs, commands, relayed_delivery, link_side = front->links](
                                    std::weak_ptr<links::LinkRuntime>)
      -> std::shared_ptr<links::LinkMessageHandler> {
    auto runtime = features::clone_command_runtime(commands.command_runtime);
    auto publisher = inputs.repository->publisher;
    return links::relayed::make_link_message_handler(features::RelayedContext{
        .runtime = std::move(runtime),
        .channels = commands.channels,
        .linked_queries = commands.linked_queries,
        .brokering = commands.brokering,
        .transfer_gates = *commands.transfer_gates,
        .direct_browse_admission = {},
        .guild_inviter = commands.guild_inviter,
        .filename_blocks = *commands.filename_rules,
        .link_settings = publisher,
        .legacy_config = commands.legacy_config,
        .clock = inputs.clock,
        .remote_delivery = relayed_delivery,
        .links = link_side,
    });
  };
  links_out.supervisor = links::LinkSupervisor::start(std::move(supervision), inputs.executor);
  links_out.remote_delivery = front->remote_delivery;
  links_out.links = front->links;
  // The consent state a user record carries is read with the settings the
  // server runs at that moment.
  links::ConsentSettingsSource consent = std::make_shared<const std::function<settings::ConsentDocument()>>(
      [runtime = features::clone_command_runtime(commands.command_runtime)] {
        return features::consent_document_of(runtime);
      });
  links_out.lifecycle =
      std::make_shared<LinkLifecycle>(links_out.supervisor, inputs.registry, inputs.database, &inputs.pool, consent);
  // Committed point, consent and account changes go to the links from here on.
  auto senders = links_out.supervisor->start_user_sync_tasks(links::UserSyncContext{
      {}, inputs.registry, inputs.remote_users, inputs.database, &inputs.pool, consent, std::nullopt});
  persistence::change_observers(inputs.database)->observe_points([sender = senders.points](std::string_view name) mutable {
    (void)sender.send(std::string(name));
  });
  persistence::change_observers(inputs.database)->observe_consent([sender = senders.consent](std::string_view name) mutable {
    (void)sender.send(std::string(name));
  });
  persistence::change_observers(inputs.database)
      ->observe_accounts([sender = senders.registered](const persistence::AccountChange& change) mutable {
        (void)sender.send(links::RegisteredSyncRequest{change.account, change.recovery_email});
      });
  return links_out;
}

namespace {

std::int64_t figure_of(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

runtime::Awaitable<std::vector<links::LinkServerEntry>> server_entries(std::weak_ptr<links::LinkSupervisor> held) {
  auto supervisor = held.lock();
  if (!supervisor) co_return std::vector<links::LinkServerEntry>{};
  auto listing = supervisor->list_link_servers();
  co_return co_await std::move(listing);
}

}  // namespace

runtime::Awaitable<std::vector<auxiliary_ports::ReportRecord>> LinkServerList::report_records() {
  std::vector<auxiliary_ports::ReportRecord> records;
  auto listing = server_entries(supervisor_);
  for (auto& entry : co_await std::move(listing)) {
    auxiliary_ports::ReportRecord record;
    record.name = std::move(entry.server.hostname);
    record.info = std::move(entry.server.first_text);
    record.users = figure_of(entry.figures.figure_a);
    record.files = figure_of(entry.figures.figure_b);
    record.bytes = static_cast<std::uint64_t>(figure_of(entry.figures.wide_figure));
    record.slots = figure_of(entry.figures.figure_c);
    record.port = entry.server.port;
    record.hub = entry.figures.figures_flag == 1;
    records.push_back(std::move(record));
  }
  co_return records;
}

runtime::Awaitable<std::vector<auxiliary_ports::RedirectCandidate>> LinkServerList::redirect_candidates() {
  std::vector<auxiliary_ports::RedirectCandidate> candidates;
  auto listing = server_entries(supervisor_);
  for (auto& entry : co_await std::move(listing)) {
    auxiliary_ports::RedirectCandidate candidate;
    candidate.host = std::move(entry.server.hostname);
    candidate.load = entry.figures.figure_a;
    candidate.capacity = entry.figures.figure_c;
    candidate.port = entry.server.port;
    // Ready: it reported its figures, has a client port, takes users and
    // counts them sensibly; excluded when its row says no redirects.
    candidate.eligible[0] = entry.figures.figures_flag == 0 || entry.figures.figures_flag == 1;
    candidate.eligible[1] = candidate.port != 0;
    candidate.eligible[2] = candidate.capacity > 0;
    candidate.eligible[3] = candidate.load >= 0;
    candidate.excluded = !entry.redirect_allowed;
    candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

std::shared_ptr<LinkServerList> link_server_list(std::shared_ptr<links::LinkSupervisor> supervisor) {
  return std::make_shared<LinkServerList>(std::move(supervisor));
}

std::shared_ptr<const admin::LinkRuntimeHooks> link_runtime_hooks(
    std::shared_ptr<links::LinkSupervisor> supervisor) {
  auto hooks = std::make_shared<admin::LinkRuntimeHooks>();
  hooks->apply_settings = [supervisor]() { return supervisor->apply_link_settings(); };
  hooks->connect = [supervisor](std::string host, std::uint16_t port) {
    return connect_through(supervisor, std::move(host), port);
  };
  return hooks;
}

links::LinkStatusSnapshot live_link_states(const links::LinkStatusReport& report,
                                           const std::vector<links::LinkTarget>& targets) {
  links::LinkStatusSnapshot snapshot;
  for (const auto& [name, link] : report.links) {
    std::uint16_t port = link.port;
    // An attempt that has not logged in yet is known by its row's port.
    for (const auto& target : targets)
      if (port == 0 && target.hostname == name) port = target.port;
    if (port == 0) continue;
    links::LinkLiveState state;
    switch (link.phase) {
      case links::LinkPhase::Connecting: state.state = "connecting"; break;
      case links::LinkPhase::Linking: state.state = "logging_in"; break;
      case links::LinkPhase::Linked: state.state = "linked"; break;
    }
    if (link.figures.present) {
      state.users = link.figures.users;
      state.files = link.figures.files;
      state.bytes = link.figures.bytes;
    }
    if (link.elapsed) {
      state.connected_seconds =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*link.elapsed).count());
    }
    snapshot.live.insert_or_assign(links::link_endpoint_key(name, port), std::move(state));
  }
  for (const auto& server : report.behind) {
    links::LinkLiveState state;
    state.state = "linked_via";
    state.announced_name = server.reached_through;
    if (server.figures.present) {
      state.users = server.figures.users;
      state.files = server.figures.files;
      state.bytes = server.figures.bytes;
    }
    // A server linked directly is shown as such.
    snapshot.live.emplace(links::link_endpoint_key(server.name, server.port), std::move(state));
  }
  snapshot.end_reasons = report.end_reasons;
  return snapshot;
}

std::shared_ptr<const links::LinkStatusProvider> link_status_provider(
    runtime::Scheduler& scheduler, std::shared_ptr<links::LinkSupervisor> supervisor) {
  return std::make_shared<SupervisorStatus>(scheduler, std::move(supervisor));
}

}  // namespace brellix::bootstrap
