#include "features/login/ghost_kill.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

#include "channels/channel_links.h"
#include "channels/member_delivery.h"
#include "features/command/category_notices.h"
#include "features/command/hotlist_notices.h"
#include "features/command/multi_login.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "features/command/privileged_actor.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/session_texts.h"
#include "features/command/user_commands.h"
#include "features/login/ghost_reclaim.h"
#include "features/login/login_state_notice.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/user_egress.h"
#include "runtime/oneshot.h"
#include "runtime/timer.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;
using Millis = std::chrono::milliseconds;

// How often the end of the older session is looked for.
constexpr Millis kEndPoll{10};

bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

// The notice for a local target and a slot kept for it in its queue.
struct PreparedNotice {
  registry::OutboundPermit permit;
  protocol::SharedBytes frame;
};

std::optional<PreparedNotice> prepare_target_notice(const features::CommandRuntime& runtime,
                                                    const registry::SessionSnapshot& target, std::string_view actor) {
  auto text = features::render_text(runtime, Key::GHOST_TARGET_KICK, {{"actor", actor}});
  auto bytes = protocol::encode_text(text, target.identity().encoding);
  if (!bytes) return std::nullopt;
  auto frame = protocol::error_frame(bytes->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  auto permit = registry::try_reserve_outbound(target.egress);
  if (!permit) return std::nullopt;
  return PreparedNotice{std::move(*permit), std::move(*frame)};
}

bool local_still_there(const features::CommandRuntime& runtime, const registry::SessionSnapshot& target) {
  auto again = runtime.registry->snapshot_session(target.key_copy);
  return again && *again;
}

bool remote_still_owned(const features::CommandRuntime& runtime, const registry::RemoteUserRecord& target) {
  if (!runtime.egress) return false;
  auto again = runtime.egress->remote_users().lookup_remote_user(target.nick);
  return again && *again && (*again)->owning_link() == target.owning_link();
}

bool has_other_terminals(const features::CommandRuntime& runtime, const registry::SessionSnapshot& target) {
  auto others = runtime.registry->snapshot_sibling_terminals(target.key_copy);
  return others && !others->empty();
}

struct ProbeResult {
  ProbeTag tag = ProbeTag::OldEnded;
  std::chrono::nanoseconds waited{0};
};

bool old_has_ended(const registry::SessionSnapshot& old) {
  return old.egress.queue.is_closed() || !old.is_open();
}

// Waits for the pong (bounded by `wait`) and for the new connection's close,
// the two polled from a random start.
// kept alive by: the caller, which owns the channel end and awaits this call
runtime::Awaitable<ProbeTag> wait_for_pong(runtime::OneshotReceiver<std::monostate>& pong,
                                           // kept alive by: the caller, which owns the channel end and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
                                           runtime::WatchReceiver<bool>& new_close, runtime::Clock& clock,
                                           runtime::SteadyTime until) {
  auto on_pong = [](std::expected<std::monostate, runtime::OneshotError> answer) -> std::optional<ProbeTag> {
    return answer ? ProbeTag::Answered : ProbeTag::OldEnded;
  };
  auto on_timeout = [](std::monostate) -> std::optional<ProbeTag> { return ProbeTag::TimedOut; };
  auto on_close = [](std::expected<void, runtime::WatchError>) -> std::optional<ProbeTag> {
    return ProbeTag::NewClosed;
  };
  ProbeTag tag = ProbeTag::TimedOut;
  if (coin_flip()) {
    auto waiting = runtime::select(runtime::branch(pong.source(), on_pong),
                                   runtime::branch(runtime::deadline(clock, until), on_timeout),
                                   runtime::branch(new_close.changed_source(), on_close));
    tag = co_await std::move(waiting);
  } else {
    auto waiting = runtime::select(runtime::branch(new_close.changed_source(), on_close),
                                   runtime::branch(pong.source(), on_pong),
                                   runtime::branch(runtime::deadline(clock, until), on_timeout));
    tag = co_await std::move(waiting);
  }
  co_return tag;
}

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<ProbeResult> probe_older_terminal(ReclaimContext& context, registry::SessionSnapshot old) {
  ProbeResult result;
  auto& clock = *context.clock;
  const auto start = clock.now();
  std::optional<runtime::OneshotReceiver<std::monostate>> pong;
  std::optional<protocol::SharedBytes> frame;
  do {
    if (old_has_ended(old)) {
      result.tag = ProbeTag::OldEnded;
      break;
    }
    if (!context.runtime.registry->ping_answered(old.key_copy)) {
      result.tag = ProbeTag::NeverAnswered;
      break;
    }
    if (auto built = protocol::encode_frame({751, protocol::SharedBytes::copy_of("server")},
                                            context.runtime.max_payload)) {
      frame = std::move(*built);
    } else {
      observability::write_event_line("BRELLIX_GHOST_RECLAIM_DEGRADED error_id=encode-liveness-probe");
      result.tag = ProbeTag::EncodeFailed;
      break;
    }
    pong = context.runtime.registry->await_pong(old.key_copy);
    if (!pong) {
      result.tag = ProbeTag::OldEnded;
      break;
    }
    const auto wait = probe_wait(context.reply_timeout_ms, clock.now(), context.deadline);
    const auto queued_at = clock.now();
    auto pushed = registry::push_outbound(old.egress, registry::FramesItem{{std::move(*frame)}});
    if (pushed == registry::PushOutcome::Full) {
      result.tag = ProbeTag::QueueFull;
      break;
    }
    if (pushed == registry::PushOutcome::Closed) {
      result.tag = ProbeTag::OldEnded;
      break;
    }
    auto waiting = wait_for_pong(*pong, context.new_close, clock,
                                 queued_at + std::chrono::duration_cast<runtime::SteadyTime::duration>(wait));
    result.tag = co_await std::move(waiting);
    result.waited = clock.now() - queued_at;
  } while (false);
  if (result.tag == ProbeTag::OldEnded && result.waited.count() == 0 && pong) result.waited = clock.now() - start;
  co_return result;
}

// Waits until the older terminal's queue has closed (its session finished)
// or the new connection has closed.
// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<ReclaimResult> wait_for_old_end(ReclaimContext& context, registry::SessionSnapshot old) {
  std::optional<ReclaimResult> result;
  auto on_close = [](std::expected<void, runtime::WatchError>) -> std::optional<bool> { return true; };
  auto on_tick = [](std::monostate) -> std::optional<bool> { return false; };
  while (!result) {
    const bool first_close = coin_flip();
    if (!first_close && old.egress.queue.is_closed()) {
      result = ReclaimResult::Reclaimed;
      break;
    }
    auto until = context.clock->now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(kEndPoll);
    auto waiting = runtime::select(runtime::branch(context.new_close.changed_source(), on_close),
                                   runtime::branch(runtime::deadline(*context.clock, until), on_tick));
    const bool closed = co_await std::move(waiting);
    if (closed) {
      result = ReclaimResult::NewClosed;
    } else if (old.egress.queue.is_closed()) {
      result = ReclaimResult::Reclaimed;
    }
  }
  co_return *result;
}

bool same_address(const registry::PeerAddress& a, const registry::PeerAddress& b) {
  if (a.is_v6() != b.is_v6()) return false;
  const std::size_t size = a.is_v6() ? 16 : 4;
  return std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(size), b.bytes.begin());
}

bool is_candidate(const registry::SessionSnapshot& terminal, const registry::PeerAddress& address) {
  const auto& identity = terminal.identity();
  return terminal.is_open() && same_address(terminal.peer_address, address) && identity.account_id.has_value() &&
         identity.level != registry::kLevelConsole;
}

}  // namespace

std::chrono::nanoseconds probe_wait(std::uint64_t reply_timeout_ms, runtime::SteadyTime now,
                                    runtime::SteadyTime deadline) {
  const std::uint64_t checked = reply_timeout_ms >= 1 && reply_timeout_ms <= 10000 ? reply_timeout_ms : 5000;
  const std::chrono::nanoseconds bound = Millis(checked);
  std::chrono::nanoseconds half{0};
  if (deadline > now) half = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now) / 2;
  return std::min(bound, half);
}

namespace {

// The parts (407) a remote user's channels see when it goes, built while it
// is still known, and the channels it was in; none without live channels
// or when the user is not known as this record any more.
struct RemoteChannelParts {
  std::vector<channels::MemberDelivery> deliveries;
  std::vector<std::string> names;
};
std::optional<RemoteChannelParts> remote_channel_parts(const features::CommandRuntime& runtime,
                                                       const GhostLinks& links,
                                                       const registry::RemoteUserRecord& remote) {
  if (!links.channels) return std::nullopt;
  auto known = runtime.egress->remote_users().lookup_remote_user_with_channels(remote.nick);
  if (!known || !*known || (*known)->record.owning_link() != remote.owning_link()) return std::nullopt;
  RemoteChannelParts parts;
  const auto& record = (*known)->record;
  // Shown as the member list (408) shows users of linked servers.
  const channels::RemotePresence subject{record.nick, 0, record.link_speed,
                                         static_cast<channels::UserLevel>(std::min<std::uint64_t>(record.level, 5)),
                                         (record.flags & 0x2) != 0};
  for (const auto& channel : (*known)->channels) {
    auto notices = channels::prepare_channel_presence_notices(*links.channels, subject, channel, false, false, {});
    if (!notices) {
      observability::write_event_line("BRELLIX_GHOST_DEGRADED channel-part");
      continue;
    }
    parts.deliveries.insert(parts.deliveries.end(), std::make_move_iterator(notices->begin()),
                            std::make_move_iterator(notices->end()));
  }
  parts.names = std::move((*known)->channels);
  return parts;
}

}  // namespace

runtime::Awaitable<void> run_ghost_kill(features::CommandRuntime runtime, GhostKillRequest request,
                                        GhostLinks links) {
  auto* local = std::get_if<registry::SessionSnapshot>(&request.target);
  auto* remote = std::get_if<registry::RemoteUserRecord>(&request.target);
  std::optional<PreparedNotice> notice;
  std::vector<registry::SessionSnapshot> others;
  const std::string target_name = local ? local->identity().nick.str() : remote->nick;

  if (local) {
    notice = prepare_target_notice(runtime, *local, request.actor);
    if (!notice) observability::write_event_line("BRELLIX_GHOST_DEGRADED target-notice");
    if (request.all_terminals) others = features::list_other_terminals(runtime, local->key_copy);
  }

  const auto reason = features::render_text(runtime, Key::GHOST_KILL_WALLOP);
  auto wallop = features::render_text(runtime, Key::GHOST_KILL_WALLOP_2,
                                     {{"actor", request.actor}, {"target", target_name}, {"reason", reason}});
  features::send_ghost_notice(runtime, wallop, std::move(request.action));
  auto relayed = relay_remote_wallop(std::move(wallop), links.links, kWallopCategoryGhost);
  co_await std::move(relayed);

  bool present = local ? local_still_there(runtime, *local) : remote_still_owned(runtime, *remote);
  if (present) {
    const bool gone = remote || request.all_terminals || !has_other_terminals(runtime, *local);
    if (gone && links.links) {
      auto offline = links.links->relay_user_offline(target_name);
      const bool sent = co_await std::move(offline);
      if (!sent) observability::write_event_line("BRELLIX_GHOST_DEGRADED offline-broadcast");
    }
    if (local) {
      runtime.registry->record_successor_ports(local->key_copy, request.new_peer_port, request.new_local_port);
      if (notice) {
        (void)registry::push_outbound(local->egress,
                                      registry::FramesThenCloseItem{local->key_copy, local->open_flag(),
                                                                    registry::EncodedFrames{std::move(notice->frame)}},
                                      registry::OutboundClass::Notice, std::move(notice->permit));
      } else {
        registry::signal_close(local->close_signal());
      }
      features::recheck_user_terminals_after_ghost(runtime, others, false, request.actor);
    } else {
      auto parts = remote_channel_parts(runtime, links, *remote);
      auto removed = runtime.egress->remote_users().remove_owned_remote_user(remote->nick, remote->owning_link());
      if (removed == 1) {
        if (parts) {
          for (const auto& channel : parts->names) {
            if (!channels::adjust_linked_channel_presence(*links.channels, remote->link_generation, channel, false))
              observability::write_event_line("BRELLIX_GHOST_DEGRADED channel-count");
          }
          channels::deliver_member_frames(std::move(parts->deliveries),
                                          channels::ChannelNotificationKind::ChannelMembership);
        }
        features::notify_hotlist_watchers(runtime, remote->nick, features::HotlistChange{});
      }
    }
  }
}

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<ReclaimResult> reclaim_ghost_login(ReclaimContext& context, registry::SessionSnapshot old,
                                                      ReclaimingLogin login) {
  const auto account = old.identity().account_id;
  if (!account || !context.runtime.login_auth) co_return ReclaimResult::Declined;
  auto check = context.runtime.login_auth->check_reclaim_password(registry::name_key(old.identity().nick), *account,
                                                                  login.password);
  auto checked = co_await std::move(check);
  if (!checked || !*checked) co_return ReclaimResult::Declined;

  auto probing = probe_older_terminal(context, old);
  const ProbeResult probe = co_await std::move(probing);
  const std::string endpoint =
      fmt::format("user={} ip={}", observability::client_text(old.identity().nick), login.address.text());
  const std::string ports =
      fmt::format("old_peer_port={} old_local_port={} new_peer_port={} new_local_port={}", old.remote_port,
                  old.local_port, login.peer_port, login.local_port);
  if (auto line =
          features::format_ghost_reclaim_line({probe.tag, probe.waited}, endpoint, ports)) {
    observability::write_event_line("{}", *line);
  }
  switch (probe.tag) {
    case ProbeTag::Answered:
    case ProbeTag::NeverAnswered:
      co_return ReclaimResult::Declined;
    case ProbeTag::NewClosed:
      co_return ReclaimResult::NewClosed;
    default:
      break;
  }
  if (probe.tag != ProbeTag::OldEnded) {
    GhostKillRequest kill{old, old.identity().nick.str(),
                          observability::new_admin_action(observability::NoticeKind::GhostKill,
                                                          observability::NoticeSourceKind::Server,
                                                          context.runtime.server_name, old.identity().nick),
                          false, login.peer_port, login.local_port};
    auto killing = run_ghost_kill(context.runtime, std::move(kill), context.links);
    co_await std::move(killing);
    registry::signal_close(old.close_signal());
  }
  auto ending = wait_for_old_end(context, old);
  co_return co_await std::move(ending);
}

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<DuplicateReclaim> reclaim_duplicate_login(ReclaimContext& context,
                                                             std::optional<registry::SessionSnapshot> holder,
                                                             ReclaimingLogin login) {
  if (!holder || !is_candidate(*holder, login.address)) co_return DuplicateReclaim{};
  auto reclaiming = reclaim_ghost_login(context, std::move(*holder), login);
  if (co_await std::move(reclaiming) != ReclaimResult::Reclaimed) co_return DuplicateReclaim{};
  const auto& runtime = context.runtime;
  auto taken_elsewhere = [&runtime](std::string_view name) {
    if (runtime.egress) {
      auto target = runtime.egress->resolve_command_target(name);
      if (!target || !std::holds_alternative<std::monostate>(*target)) return true;
    }
    if (runtime.guild) {
      auto present = runtime.guild->presence_contains(registry::name_key(name));
      if (!present || *present) return true;
    }
    return false;
  };
  co_return runtime.registry->claim_reclaimed_name(login.name, login.session_id, taken_elsewhere);
}

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<bool> reclaim_same_address_terminals(ReclaimContext& context,
                                                        std::optional<registry::SessionSnapshot> holder,
                                                        ReclaimingLogin login) {
  bool any = false;
  auto terminals = features::lookup_user_terminals(context.runtime, holder, true);
  for (auto& terminal : terminals) {
    if (!same_address(terminal.peer_address, login.address) || !terminal.identity().account_id ||
        terminal.identity().level == registry::kLevelConsole) {
      continue;
    }
    auto reclaiming = reclaim_ghost_login(context, std::move(terminal), login);
    const auto result = co_await std::move(reclaiming);
    if (result == ReclaimResult::Reclaimed) any = true;
    if (result == ReclaimResult::NewClosed) break;
  }
  co_return any;
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// The remote-user table as the ghost request holds it: shared with the
// egress that owns it.
std::shared_ptr<registry::RemoteUserTable> remote_users_of(const features::CommandRuntime& runtime) {
  if (!runtime.egress) return {};
  return std::shared_ptr<registry::RemoteUserTable>(runtime.egress, &runtime.egress->remote_users());
}

}  // namespace

// 8120 (ghost): without a name the sender's clones are listed; with a name
// and a password the name's ghost session is removed. The password goes into a
// secret at once and is never written anywhere.
CommandResult run_ghost_reclaim(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    co_return CommandOutcome::Done;
  }
  const auto* parsed = command.parsed ? std::get_if<protocol::Parsed8120>(&*command.parsed) : nullptr;
  if (parsed == nullptr || parsed->status == protocol::Parse8120Status::OtherType) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  const bool quiet = sender.snapshot->identity().mode_error;
  if (parsed->status == protocol::Parse8120Status::FewerThanTwoFields) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  std::optional<GhostClaim> claim;
  if (parsed->status == protocol::Parse8120Status::Parsed) {
    claim = GhostClaim{parsed->first.to_string(), registry::make_secret(parsed->second.view())};
  }
  const protocol::Encoding encoding = command.encoding;
  auto key = sender.snapshot->key_copy;
  GhostRequest request{runtime.registry,
                       remote_users_of(runtime),
                       runtime.login_auth,
                       clone_command_runtime(runtime),
                       reply_source_of(command),
                       GhostLinks{execution.services.commands.links.get(), execution.services.channels},
                       runtime.server_name,
                       runtime.locale,
                       runtime.max_payload,
                       std::move(*sender.snapshot),
                       std::move(key),
                       encoding,
                       std::move(claim)};
  // The command's own copy of the payload goes with it before the wait.
  command = SessionCommand{};
  auto run = reclaim_ghost_session(std::move(request));
  auto frames = co_await std::move(run);
  co_return std::move(frames);
}

}  // namespace brellix::features
