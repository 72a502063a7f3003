#include "bootstrap/user_lifecycle.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <type_traits>
#include <variant>

#include "channels/channel_error.h"
#include "features/channels/guild_channel_members.h"
#include "features/search/linked_share_service.h"
#include "features/command/hotlist_notices.h"
#include "guild/guild_channels.h"
#include "guild/guild_service.h"
#include "observability/event_line.h"
#include "observability/operation_event.h"
#include "observability/operation_log.h"
#include "registry/link_users.h"
#include "registry/privileged_changes.h"
#include "registry/return_routes.h"

namespace brellix::bootstrap {
namespace {

std::int64_t unix_seconds(const runtime::Clock* clock) {
  const auto now = clock ? clock->system_now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void record_presence(const UserLifecycleTask& task, std::string_view event_name, const registry::LoginRecord& login,
                     const registry::PeerAddress& address) {
  if (!task.operation_log) return;
  const bool login_event = event_name == "login.accepted";
  observability::OperationEvent event{
      std::string(event_name),
      login_event ? observability::OperationCategory::Login : observability::OperationCategory::Logout,
      login.identity.nick.str(),
      {}};
  event.fields.reserve(3);
  event.with("nick", login.identity.nick.str())
      .with("client", login.identity.client_info.str())
      .with("address", address.canonical().text());
  if (observability::record_operation_event(task.operation_log, event) !=
      observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event={}", event_name);
  }
}

void offer_online_rate(UserLifecycleTask& task, const registry::LoginRecord& login, bool online) {
  if (!task.online_rates || !login.identity.account_id) return;
  observability::OnlineRateChange change{*login.identity.account_id, online, unix_seconds(task.clock)};
  (void)observability::offer_online_rate_change(*task.online_rates, change);
}

// Events taken together from the queue, at most this many.
constexpr std::size_t kEventBatch = 256;
// The batch keeps room for this many events between takes, so that the
// takes of a steady stream of logins and logouts allocate nothing; the room
// of a larger burst goes back.
constexpr std::size_t kKeptBatchRoom = 16;

bool is_login(const registry::LifecycleEvent& event) {
  const auto* presence = std::get_if<registry::SessionPresenceEvent>(&event);
  return presence != nullptr && presence->online;
}

// Logins, in queue order: each one's online rate and operation event, then
// for the users who just became visible one publication to the linked
// servers (none when no link is synchronised), then per login the guild
// peers, the hotlist watchers and the failure line when its link step failed.
// `logins` is a run of the batch's events, each a login's presence event,
// read in place.
// kept alive by: the lifecycle task, which owns it and the batch `logins` views and awaits this step
runtime::Awaitable<void> handle_logins(UserLifecycleTask& task, std::span<const registry::LifecycleEvent> logins,
                                       bool linked_now) {
  std::vector<std::string> visible;
  for (const auto& entry : logins) {
    const auto& event = std::get<registry::SessionPresenceEvent>(entry);
    if (!event.first_or_last) {
      record_presence(task, "login.accepted", event.login, event.peer_address);
      continue;
    }
    offer_online_rate(task, event.login, true);
    record_presence(task, "login.accepted", event.login, event.peer_address);
    visible.push_back(event.login.identity.nick.str());
  }
  std::vector<bool> linked(visible.size(), true);
  if (auto links = task.links.lock(); links && linked_now && !visible.empty()) {
    auto publish = links->publish_online_users(visible);
    auto answers = co_await std::move(publish);
    for (std::size_t i = 0; i < linked.size() && i < answers.size(); ++i) linked[i] = answers[i];
  }
  std::size_t next = 0;
  for (const auto& entry : logins) {
    const auto& event = std::get<registry::SessionPresenceEvent>(entry);
    if (!event.first_or_last) continue;
    const auto& identity = event.login.identity;
    if (auto guild = task.guild.lock()) guild->refresh_user_on_peers(identity.nick);
    features::notify_hotlist_watchers(task.runtime, identity.nick,
                                     features::HotlistChange{true, identity.link_speed, false, false});
    if (!linked[next++]) observability::write_event_line("BRELLIX_SERVER_LINK_USER_LIFECYCLE_DEGRADED");
  }
}

// An event made for the call would be gone at the first suspension: the
// caller names one its batch keeps.
// kept alive by: nobody, which is why this form is deleted
runtime::Awaitable<bool> handle_logout(UserLifecycleTask&, registry::SessionPresenceEvent&&, bool) = delete;

// kept alive by: the lifecycle task, which owns it and the batch that holds the event and awaits this step
runtime::Awaitable<bool> handle_logout(UserLifecycleTask& task, const registry::SessionPresenceEvent& event,
                                       bool linked_now) {
  const auto& identity = event.login.identity;
  record_presence(task, "logout.completed", event.login, event.peer_address);
  // The user's key, worked out once for the tables below that are keyed by it.
  const std::string name_key = registry::name_key(identity.nick);
  if (auto search = task.linked_search.lock()) end_linked_requests_of_key(*search, name_key, event.key);
  if (task.runtime.egress) registry::forget_return_routes_of_key(*task.runtime.egress, name_key, event.key);
  bool linked = true;
  if (event.first_or_last) {
    if (auto links = task.links.lock(); links && linked_now) {
      auto announce = links->announce_logout(identity.nick.str());
      linked = co_await std::move(announce);
    }
    if (auto guild = task.guild.lock()) guild->withdraw_user_from_peers(identity.nick, name_key);
    features::notify_hotlist_watchers(task.runtime, identity.nick,
                                     features::HotlistChange{false, identity.link_speed, identity.cloaked, false});
    // The user is gone from every channel; the peers learn it from the
    // logout itself, so no part notice follows.
    co_return linked;
  }
  // Another terminal of the user stays: a channel counts as left only when
  // no terminal of that name is in it any more.
  for (const auto& channel : event.channels) {
    auto member = channels::is_nick_in_channel(task.channels, channel, identity.nick);
    if (!member) {
      observability::write_event_line("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error_id=part-recheck error={}",
                                      channels::describe(member.error()));
    } else if (*member) {
      continue;
    }
    // Only a part whose join the peers were told goes out.
    if (auto guild = task.guild.lock()) features::announce_guild_channel_membership(*guild, false, identity.nick, 0, 0, channel);
    if (auto links = task.links.lock()) {
      auto part = links->broadcast_channel_part(identity.nick.str(), channel);
      auto sent = co_await std::move(part);
      if (!sent) observability::write_event_line("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error={}", sent.error());
    }
  }
  co_return true;
}

// kept alive by: the lifecycle task, which owns it and awaits this step
runtime::Awaitable<bool> handle_data_port(UserLifecycleTask& task, registry::DataPortChangeEvent& event) {
  auto stored = event.actor ? registry::set_terminal_data_port_checked(*task.registry, *event.actor, event.target,
                                                                       event.port)
                            : registry::set_terminal_data_port(*task.registry, event.target, event.port);
  bool ok = true;
  if (stored && stored->changed) {
    if (auto links = task.links.lock()) {
      auto publish = links->publish_data_port(stored->nick, event.port);
      // The change is stored either way; a failed publication is this
      // event's failure line.
      ok = co_await std::move(publish);
    }
  }
  if (event.reply) (void)event.reply->send(std::move(stored));
  co_return ok;
}

// kept alive by: the lifecycle task, which owns it and awaits this step
runtime::Awaitable<bool> handle_link_speed(UserLifecycleTask& task, registry::LinkSpeedChangeEvent& event) {
  auto stored = event.actor ? registry::set_target_speed(*task.registry, *event.actor, event.target, event.speed)
                            : registry::set_terminal_speed(*task.registry, event.target, event.speed);
  bool ok = true;
  // Only a stored change has a record to publish; an unchanged speed or an
  // absent user sends nothing.
  const auto* record = stored ? std::get_if<registry::LinkUserRecord>(&*stored) : nullptr;
  if (record) {
    if (auto links = task.links.lock()) {
      auto publish = links->publish_link_speed(*record);
      ok = co_await std::move(publish);
    }
  }
  if (event.reply) (void)event.reply->send(std::move(stored));
  co_return ok;
}

// The events of one take from the queue, in queue order. The events are
// read in place: they are handed on by reference, not moved.
// kept alive by: the lifecycle task, which owns it and awaits this step
runtime::Awaitable<void> handle_batch(UserLifecycleTask& task,
                                      // kept alive by: the lifecycle task, which owns the batch and awaits this step
                                      std::vector<registry::LifecycleEvent>& events) {
  bool linked_now = false;
  if (auto links = task.links.lock()) {
    auto asking = links->any_synchronized_link();
    linked_now = co_await std::move(asking);
  }
  std::size_t next = 0;
  while (next < events.size()) {
    if (is_login(events[next])) {
      const std::size_t first = next;
      while (next < events.size() && is_login(events[next])) ++next;
      auto handling = handle_logins(task, std::span<const registry::LifecycleEvent>(events).subspan(first, next - first),
                                    linked_now);
      co_await std::move(handling);
      continue;
    }
    auto& event = events[next++];
    bool handled = true;
    if (auto* presence = std::get_if<registry::SessionPresenceEvent>(&event)) {
      if (presence->first_or_last) offer_online_rate(task, presence->login, false);
      auto logout = handle_logout(task, *presence, linked_now);
      handled = co_await std::move(logout);
    } else if (auto* port = std::get_if<registry::DataPortChangeEvent>(&event)) {
      auto change = handle_data_port(task, *port);
      handled = co_await std::move(change);
    } else if (auto* speed = std::get_if<registry::LinkSpeedChangeEvent>(&event)) {
      auto change = handle_link_speed(task, *speed);
      handled = co_await std::move(change);
    }
    if (!handled) observability::write_event_line("BRELLIX_SERVER_LINK_USER_LIFECYCLE_DEGRADED");
  }
}

}  // namespace

void end_linked_requests_of_key(features::LinkedShareQueryService& service, const std::string& name_key,
                                const registry::SessionKey& key) {
  auto& table = *service.searches();
  std::optional<std::uint64_t> request_id;
  table.with_entry(name_key, std::nullopt, [&](const features::LinkedSearchTable::Entry& entry) {
    if (!entry.session || *entry.session == key) request_id = entry.request_id;
  });
  if (request_id) (void)table.close_out(name_key, *request_id);
}

std::size_t lifecycle_queue_capacity(std::uint64_t max_sessions) {
  if (max_sessions == 0) return 1;
  return static_cast<std::size_t>(max_sessions * 2);
}

runtime::Awaitable<void> run_user_lifecycle_task(UserLifecycleTask task) {
  std::vector<registry::LifecycleEvent> batch;
  for (;;) {
    auto next = task.events.receive();
    auto received = co_await std::move(next);
    if (!received) break;
    batch.push_back(std::move(*received));
    while (batch.size() < kEventBatch) {
      auto more = task.events.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto handling = handle_batch(task, batch);
    co_await std::move(handling);
    if (batch.capacity() > kKeptBatchRoom) {
      batch = {};
    } else {
      batch.clear();
    }
  }
}

}  // namespace brellix::bootstrap
