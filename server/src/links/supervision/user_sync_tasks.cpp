#include "links/supervision/user_sync_tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>

#include "links/codec/account_messages.h"
#include "links/codec/link_fields.h"
#include "links/codec/user_records.h"
#include "links/codec/link_frames.h"
#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_table.h"
#include "links/link_traffic.h"
#include "links/supervision/link_burst.h"
#include "observability/event_line.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/small_lookups.h"
#include "protocol/link_payloads.h"
#include "points/point_repository.h"
#include "registry/link_users.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

bool extension_dialect(LinkDialect dialect) { return dialect == LinkDialect::Brellix; }

void user_sync_degraded(std::string_view id) {
  observability::write_event_line("BRELLIX_SERVER_LINK_USER_SYNC_DEGRADED error_id=" + std::string(id));
}

// A remote user's balance is sent only when this server holds the account
// under the user's name with the same link credential.
struct RemoteBalance {
  std::optional<std::int64_t> balance;
  bool failed = false;
};

RemoteBalance read_remote_balance(const persistence::MainDatabase& database, const registry::RemoteUserRecord& user) {
  RemoteBalance read;
  auto account = persistence::find_registered_user_by_key(database, lower_ascii_text(user.nick));
  if (!account) {
    read.failed = true;
    return read;
  }
  if (!*account || !user.credential) return read;
  auto row = persistence::find_registered_account_by_id(database, persistence::AccountId((*account)->id));
  auto cipher = persistence::get_application_cipher(database);
  if (!row || !cipher) {
    read.failed = true;
    return read;
  }
  if (!*row) return read;
  LinkUserSnapshot snapshot;
  snapshot.registered = true;
  auto credential = link_credential_text(snapshot, &**row, &*cipher);
  if (!credential || credential->text.view() != user.credential->view()) return read;
  auto stored = points::read_point_balance(database, (*account)->id);
  if (!stored) {
    read.failed = true;
    return read;
  }
  if (*stored) read.balance = (*stored)->balance;
  return read;
}

UserStatsRecord stats_of(const registry::RemoteUserRecord& user) {
  UserStatsRecord stats;
  stats.nick = user.nick;
  stats.first = user.status_figure_1;
  stats.second = user.status_figure_2;
  stats.signed_figures = {user.uploads, user.downloads, user.reported_value_a, user.reported_value_b};
  stats.byte_figure = user.link_speed;
  stats.last = user.status_figure_3;
  stats.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(user.level, 5));
  return stats;
}

// kept alive by: the point task, which owns the context and awaits this call
runtime::Awaitable<bool> publish_remote_balance(const UserSyncContext& context, std::shared_ptr<LinkRuntime> runtime,
                                                std::string nick) {
  if (!context.remote_users || !runtime->local_identity) co_return true;
  auto found = context.remote_users->lookup_remote_user(nick);
  if (!found) {
    user_sync_degraded("remote-points-lookup");
    co_return false;
  }
  if (!*found) co_return true;
  auto user = std::move(**found);
  auto job = [database = context.database, user] { return read_remote_balance(database, user); };
  auto read = co_await runtime::run_blocking(*context.pool, std::move(job));
  if (!read) {
    user_sync_degraded("remote-points-task");
    co_return false;
  }
  if (read->failed) {
    user_sync_degraded("remote-points-read");
    co_return false;
  }
  if (!read->balance) co_return true;
  const auto balance = *read->balance;
  std::map<LinkDialect, std::optional<protocol::Message>> built;
  for (auto dialect : {LinkDialect::Brellix, LinkDialect::Tolvane}) {
    built[dialect] = encode_user_stats(stats_of(user), balance, dialect);
    if (!built[dialect]) {
      user_sync_degraded("remote-points-encode");
      co_return false;
    }
  }
  if (balance >= 0) {
    auto shown = context.remote_users->set_remote_user_points_balance(user.nick, user.owning_link(),
                                                                       static_cast<std::uint64_t>(balance));
    if (!shown) user_sync_degraded("remote-points-display");
  }
  // The frames go with the push by value: it runs on the table's holder.
  auto build = [built = std::move(built)](LinkDialect dialect) mutable { return built[dialect]; };
  auto pushing = push_to_dialects(runtime, carries_points, build);
  co_return co_await std::move(pushing);
}

// kept alive by: the point task, which owns the context and awaits this call
runtime::Awaitable<bool> handle_point_change(const UserSyncContext& context, std::shared_ptr<LinkRuntime> runtime,
                                             std::string nick) {
  auto publishing = publish_online_user(context, nick, carries_points);
  auto published = co_await std::move(publishing);
  bool ok = published != UserPublication::Failed;
  if (published == UserPublication::NotOnline) {
    auto remote = publish_remote_balance(context, std::move(runtime), std::move(nick));
    ok = co_await std::move(remote);
  }
  co_return ok;
}

// The next item, or nothing once the queue closed or the stop came.
template <typename Item>
runtime::Awaitable<std::optional<Item>> next_item(
    // kept alive by: the task, which owns the queue and awaits this call
    runtime::QueueReceiver<Item>& queue,
    // kept alive by: the task, which owns the stop watch and awaits this call
    runtime::WatchReceiver<bool>& stop) {
  std::optional<Item> item;
  while (!stop.borrow() && !item) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiting = queue.receive() || stop.changed();
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) {
      auto& received = std::get<0>(woke);
      if (!received) break;
      item = std::move(*received);
    } else if (!std::get<1>(woke)) {
      break;
    }
  }
  co_return item;
}

runtime::Awaitable<void> run_point_sync_task(runtime::QueueReceiver<std::string> queue, UserSyncContext context) {
  auto [kept, never] = runtime::make_watch(false);
  auto stop = context.stop ? *context.stop : never;
  for (;;) {
    auto receiving = next_item(queue, stop);
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    auto runtime = context.runtime.lock();
    if (!runtime) co_return;
    auto handling = handle_point_change(context, std::move(runtime), std::move(*item));
    if (!co_await std::move(handling)) observability::write_event_line("BRELLIX_SERVER_LINK_POINTS_DEGRADED");
  }
}

runtime::Awaitable<void> run_consent_sync_task(runtime::QueueReceiver<std::string> queue, UserSyncContext context) {
  auto [kept, never] = runtime::make_watch(false);
  auto stop = context.stop ? *context.stop : never;
  for (;;) {
    auto receiving = next_item(queue, stop);
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    if (context.runtime.expired()) co_return;
    auto publishing = publish_online_user(context, std::move(*item), extension_dialect);
    if (co_await std::move(publishing) == UserPublication::Failed)
      observability::write_event_line("BRELLIX_SERVER_LINK_CONSENT_DEGRADED");
  }
}

void registered_degraded(std::string_view id) {
  observability::write_event_line("BRELLIX_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=" + std::string(id));
}

// What the blocking read of a changed account gives: its 8020 record and,
// when asked for, its recovery e-mail address; or the error id.
struct RegisteredRead {
  std::optional<RegisteredAccountRecord> record;
  std::optional<std::string> email;
  std::string error_id;
};

RegisteredRead read_registered_notice(const persistence::MainDatabase& database,
                                      const persistence::AccountRef& account) {
  RegisteredRead read;
  // Raises the account's last_seen, so the change is newer than any copy a
  // peer holds.
  auto touched = persistence::touch_registered_account(database, account);
  if (!touched) {
    read.error_id = "registered-notice";
    return read;
  }
  if (!*touched) return read;
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) {
    read.error_id = "registered-credential-cipher";
    return read;
  }
  const auto& row = (*touched)->record;
  LinkUserSnapshot snapshot;
  snapshot.registered = true;
  auto credential = link_credential_text(snapshot, &row, &*cipher);
  if (!credential) {
    read.error_id = "registered-notice-password";
    return read;
  }
  RegisteredAccountRecord record;
  record.nick = row.username;
  record.credential = std::move(credential->text);
  record.level = static_cast<std::uint8_t>(std::clamp<std::int64_t>(row.level, 0, 255));
  const auto figure = [](std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); };
  record.downloads = figure(row.downloads);
  record.uploads = figure(row.uploads);
  record.last_ipv4 = static_cast<std::uint32_t>(std::min<std::uint64_t>(figure(row.last_ipv4), 0xffffffffu));
  record.last_seen = figure(row.last_seen);
  record.state_bits = figure(row.state_bits);
  read.record = std::move(record);
  read.email = (*touched)->recovery_email;
  return read;
}

runtime::Awaitable<void> run_registered_sync_task(runtime::QueueReceiver<RegisteredSyncRequest> queue,
                                                  UserSyncContext context) {
  auto [kept, never] = runtime::make_watch(false);
  auto stop = context.stop ? *context.stop : never;
  for (;;) {
    auto receiving = next_item(queue, stop);
    auto item = co_await std::move(receiving);
    if (!item || context.runtime.expired()) co_return;
    auto publishing = publish_registered_account(context, std::move(*item));
    if (co_await std::move(publishing) == RegisteredPublication::Failed)
      observability::write_event_line("BRELLIX_SERVER_LINK_REGISTERED_SYNC_DEGRADED");
  }
}

}  // namespace

runtime::Awaitable<bool> push_to_dialects(std::shared_ptr<LinkRuntime> runtime, std::function<bool(LinkDialect)> wanted,
                                          std::function<std::optional<protocol::Message>(LinkDialect)> build) {
  auto step = [wanted = std::move(wanted), build = std::move(build)](LinkTable& table) {
    bool all = true;
    const auto now = table.clock->now();
    for (auto& [name, session] : table.sessions) {
      if (session.state != LinkSessionState::Synchronized || !session.outbound || !wanted(session.dialect)) continue;
      auto message = build(session.dialect);
      if (!message || !push_link_frame(*session.outbound, std::move(*message), session.generation, now)) all = false;
    }
    return all;
  };
  auto pushed = co_await runtime->table->apply(std::move(step));
  co_return pushed.value_or(false);
}

runtime::Awaitable<bool> any_link_of(std::shared_ptr<LinkRuntime> runtime, std::function<bool(LinkDialect)> wanted) {
  // Asked at every login of a linked server: the questions handed in
  // together are answered in one hold of the table.
  auto step = [wanted = std::move(wanted)](const LinkTable& table) {
    return std::any_of(table.sessions.begin(), table.sessions.end(), [&](const auto& entry) {
      return entry.second.state != LinkSessionState::Retired && entry.second.outbound && wanted(entry.second.dialect);
    });
  };
  auto any = co_await runtime->table->apply(std::move(step));
  co_return any.value_or(false);
}

runtime::Awaitable<RegisteredPublication> publish_registered_account(UserSyncContext context,
                                                                     RegisteredSyncRequest request) {
  auto runtime = context.runtime.lock();
  if (!runtime || !runtime->local_identity || !runtime->host) co_return RegisteredPublication::Skipped;
  if (!runtime->host->link_sync_limits().sync_registered) co_return RegisteredPublication::Skipped;
  auto linked = any_link_of(runtime, extension_dialect);
  if (!co_await std::move(linked)) co_return RegisteredPublication::Skipped;
  auto job = [database = context.database, account = request.account] {
    return read_registered_notice(database, account);
  };
  auto read = co_await runtime::run_blocking(*context.pool, std::move(job));
  if (!read) {
    registered_degraded("registered-read-task");
    co_return RegisteredPublication::Failed;
  }
  if (!read->error_id.empty()) {
    registered_degraded(read->error_id);
    co_return RegisteredPublication::Failed;
  }
  if (!read->record) co_return RegisteredPublication::Skipped;
  AccountEmail email;
  email.send = request.recovery_email;
  if (email.send) email.address = read->email;
  auto encoded = encode_registered_account_ext(*read->record, email);
  if (!encoded) {
    registered_degraded("registered-encode");
    co_return RegisteredPublication::Failed;
  }
  std::optional<protocol::Message> frame;
  {
    auto table = co_await runtime->table->lock();
    if (!is_wrapped_link_type(encoded->message_type)) {
      frame = std::move(*encoded);
    } else if (auto wrapped = protocol::encode_8003_message(runtime->own_route, *encoded, table->max_wrapped_payload)) {
      frame = std::move(*wrapped);
    }
  }
  if (!frame) co_return RegisteredPublication::Failed;
  auto build = [frame = std::move(frame)](LinkDialect) { return frame; };
  auto pushing = push_to_dialects(runtime, extension_dialect, build);
  co_return co_await std::move(pushing) ? RegisteredPublication::Sent : RegisteredPublication::Failed;
}

runtime::Awaitable<std::vector<UserPublication>> publish_online_users(UserSyncContext context,
                                                                     std::vector<std::string> nicks,
                                                                     std::function<bool(LinkDialect)> wanted) {
  std::vector<UserPublication> outcomes(nicks.size(), UserPublication::NoLink);
  auto runtime = context.runtime.lock();
  if (!runtime || nicks.empty()) co_return outcomes;
  auto any = any_link_of(runtime, wanted);
  const bool linked = co_await std::move(any);
  if (!linked) co_return outcomes;
  struct Read {
    bool failed = false;
    std::optional<registry::LinkUserRecord> record;
    std::optional<persistence::LinkedAccountRow> row;
    std::uint8_t consent = persistence::kConsentStateUnreadable;
  };
  struct Reads {
    std::vector<Read> users;
    std::shared_ptr<const persistence::ApplicationCipher> cipher;
  };
  // Every user's record (and account row) in one blocking job.
  auto job = [registry = context.registry, database = context.database, consent = (*context.consent)(), nicks] {
    Reads out;
    for (const auto& nick : nicks) {
      Read& read = out.users.emplace_back();
      auto found = registry::link_user_record_of_name(*registry, lower_ascii_text(nick));
      if (!found) {
        read.failed = true;
        continue;
      }
      if (!*found) continue;
      read.record = std::move(**found);
      // A consent store that cannot be read gives the unreadable state, not
      // a failed publication.
      read.consent = persistence::current_login_consent_state(database, consent, read.record->nick);
      if (!read.record->registered) continue;
      auto row = persistence::find_registered_account_by_id(database, read.record->account_id);
      if (row && *row) read.row = std::move(**row);
      if (!out.cipher) {
        auto cipher = persistence::get_application_cipher(database);
        if (cipher) out.cipher = std::make_shared<const persistence::ApplicationCipher>(std::move(*cipher));
      }
    }
    return out;
  };
  auto fetched = co_await runtime::run_blocking(*context.pool, std::move(job));
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    if (!fetched || fetched->users[i].failed) {
      user_sync_degraded("online-read-task");
      outcomes[i] = UserPublication::Failed;
    } else {
      outcomes[i] = fetched->users[i].record ? UserPublication::Sent : UserPublication::NotOnline;
    }
  }
  if (!fetched) co_return outcomes;
  const Reads& reads = *fetched;
  // Each user's 8013 built once per wanted dialect (a SlavaNap23 peer
  // reads the SlavaNap24 record) and wrapped in 8003 with this server's
  // handle, so that every server passes it on; one broadcast per user, in
  // the users' order, so each link receives them in that order.
  const auto own_route = runtime->own_route;
  auto table = co_await runtime->table->lock();
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    if (outcomes[i] != UserPublication::Sent || !reads.users[i].record) continue;
    const Read& read = reads.users[i];
    DialectMessages messages;
    bool built = true;
    for (auto dialect : {LinkDialect::SlavaNap24, LinkDialect::Brellix, LinkDialect::SlavaNap23,
                         LinkDialect::Tolvane}) {
      if (!wanted(dialect)) continue;
      const auto encoded_as = dialect == LinkDialect::SlavaNap23 ? LinkDialect::SlavaNap24 : dialect;
      auto& message = messages[static_cast<std::size_t>(dialect)];
      message = encode_local_user_record(*read.record, read.row ? &*read.row : nullptr, reads.cipher.get(),
                                         own_route, encoded_as, 8013, read.consent);
      if (!message) built = false;
    }
    if (!built) {
      user_sync_degraded("online-encode");
      outcomes[i] = UserPublication::Failed;
    } else if (!broadcast_by_dialect_and_hold(*table, own_route, messages)) {
      outcomes[i] = UserPublication::Failed;
    }
  }
  co_return outcomes;
}

runtime::Awaitable<UserPublication> publish_online_user(UserSyncContext context, std::string nick,
                                                        std::function<bool(LinkDialect)> wanted) {
  std::vector<std::string> one{std::move(nick)};
  auto publishing = publish_online_users(std::move(context), std::move(one), std::move(wanted));
  auto outcomes = co_await std::move(publishing);
  co_return outcomes.front();
}

UserSyncSenders start_link_user_sync_tasks(UserSyncContext context, runtime::TaskSet& tasks) {
  auto [points_sender, points] = runtime::make_unbounded_queue<std::string>();
  auto [consent_sender, consent] = runtime::make_unbounded_queue<std::string>();
  auto [registered_sender, registered] = runtime::make_unbounded_queue<RegisteredSyncRequest>();
  tasks.spawn(run_point_sync_task(std::move(points), context));
  tasks.spawn(run_consent_sync_task(std::move(consent), context));
  tasks.spawn(run_registered_sync_task(std::move(registered), context));
  return UserSyncSenders{std::move(consent_sender), std::move(points_sender), std::move(registered_sender)};
}

}  // namespace brellix::links
