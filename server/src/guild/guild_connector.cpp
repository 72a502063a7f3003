// The connector task of one peer: decides when to dial, dials with the
// initiator handshake under its deadline, runs the session, records the
// attempt, and decides again.
#include "features/peering/guild_peers.h"
#include "guild/guild_session.h"
#include "observability/event_line.h"
#include "runtime/select.h"
#include "runtime/timer.h"


namespace brellix::guild {

namespace {

constexpr std::uint32_t kAfterNormalClose = 1800;

std::optional<DialPlan> take_dial_plan(GuildService& service, std::string_view peer_key) {
  auto claim = features::claim_peer_for_connect(service, peer_key);
  if (!claim) return std::nullopt;
  return DialPlan{claim->server_name, claim->connect_host, claim->port, claim->key};
}

}  // namespace

std::uint32_t backoff_seconds(std::uint32_t failures) {
  const std::uint32_t exponent = failures == 0 ? 0 : failures - 1;
  const std::uint64_t factor = exponent < 32 ? (std::uint64_t{1} << exponent) : UINT32_MAX;
  return factor < 21 ? static_cast<std::uint32_t>(30 * factor) : 600;
}

DialDecision next_dial_decision(GuildService& service, std::string_view peer_key) {
  auto table = service.peer_table().lock();
  if (!table) return {DialDecision::Kind::Stop, 0};
  const bool name_usable = wire::is_valid_server_name(service.read_local_guild_identity().server_name);
  const bool ineligible = service.cluster_ineligible();
  auto found = (*table)->find(peer_key);
  if (found == (*table)->end()) return {DialDecision::Kind::Stop, 0};
  features::GuildPeerEntry& entry = found->second;
  auto wait = [&entry] {
    entry.next_retry.reset();
    return DialDecision{DialDecision::Kind::Wait, 0};
  };
  if (!entry.enabled || entry.session || entry.connecting) return wait();
  if (!name_usable) {
    entry.last_error = "local-server-name-unusable";
    return wait();
  }
  if (ineligible) {
    entry.last_error = "cluster-ineligible";
    return wait();
  }
  if (entry.connect_now || !entry.attempted) {
    entry.connect_now = false;
    entry.next_retry.reset();
    return {DialDecision::Kind::Dial, 0};
  }
  if (!entry.auto_reconnect) return wait();
  std::uint32_t delay = backoff_seconds(entry.failure_count);
  if (entry.last_close && entry.last_close->code <= 12) {
    switch (entry.last_close->code) {
      case 2: case 3: case 5: case 6: case 7: case 10: case 12:
        return wait();
      case 1:
        delay = kAfterNormalClose;
        break;
      default:
        break;
    }
  }
  entry.next_retry = service.unix_now() + delay;
  return {DialDecision::Kind::Dial, delay};
}

void finish_peer_dial(GuildService& service, std::string_view peer_key, const std::optional<HandshakeError>& failure) {
  auto table = service.peer_table().lock();
  if (!table) return;
  auto found = (*table)->find(peer_key);
  if (found == (*table)->end()) return;
  features::GuildPeerEntry& entry = found->second;
  entry.connecting = false;
  if (!failure) return;
  if (entry.failure_count < UINT32_MAX) ++entry.failure_count;
  entry.last_error = failure->description;
  if (!entry.session) entry.last_close = features::GuildCloseRecord{failure->description, failure->by, failure->at,
                                                                   failure->code};
}

runtime::Awaitable<void> run_peer_connector(std::string peer_key, std::weak_ptr<GuildService> weak,
                                            runtime::WatchReceiver<bool> stop, runtime::Wakeup wake) {
  enum class Woken : std::uint8_t { Stop, Wake, Elapsed };
  for (;;) {
    if (stop.borrow()) co_return;
    auto service = weak.lock();
    if (!service) co_return;
    const DialDecision decision = next_dial_decision(*service, peer_key);
    runtime::Clock& clock = service->clock();
    service.reset();
    if (decision.kind == DialDecision::Kind::Stop) co_return;
    if (decision.kind == DialDecision::Kind::Wait || decision.delay_seconds > 0) {
      const auto until = clock.now() + std::chrono::seconds(decision.kind == DialDecision::Kind::Wait
                                                                ? 365LL * 24 * 3600
                                                                : decision.delay_seconds);
      auto stop_branch = runtime::branch(stop.changed_source(), [](auto) { return std::optional(Woken::Stop); });
      auto wake_branch = runtime::branch(wake.source(), [](std::monostate) { return std::optional(Woken::Wake); });
      auto timer_branch =
          runtime::branch(runtime::deadline(clock, until), [](std::monostate) { return std::optional(Woken::Elapsed); });
      auto waited = runtime::select(std::move(stop_branch), std::move(wake_branch), std::move(timer_branch));
      const Woken woken = co_await std::move(waited);
      if (woken == Woken::Stop) co_return;
      if (woken == Woken::Wake || decision.kind == DialDecision::Kind::Wait) continue;
    }
    service = weak.lock();
    if (!service) co_return;
    auto plan = take_dial_plan(*service, peer_key);
    if (!plan) continue;
    const std::string host = plan->host;
    service->record_link_event(observability::GuildLinkEventKind::Dialing, host, "outbound");
    auto handshake = initiate_guild_handshake(service, std::move(*plan));
    auto limited = runtime::with_deadline(clock, clock.now() + kHandshakeLimit, std::move(handshake));
    auto outcome = co_await std::move(limited);
    std::optional<HandshakeError> failure;
    if (!outcome) {
      failure = HandshakeError{"handshake-timeout", "network", service->unix_now(), 8, std::nullopt};
      service->record_link_event(observability::GuildLinkEventKind::Failed, host, "outbound", failure->description,
                                 failure->by, failure->code);
    } else if (!*outcome) {
      failure = outcome->error();
      observability::write_event_line("BRELLIX_GUILD_HANDSHAKE_REFUSED direction=outbound peer={} reason={} by={} detail={}",
                                      observability::client_text(host), failure->code, failure->by,
                                      observability::client_text(failure->description));
      service->record_link_event(failure->by == "network" ? observability::GuildLinkEventKind::Failed
                                                          : observability::GuildLinkEventKind::Refused,
                                 host, "outbound", failure->description, failure->by, failure->code);
    } else {
      Dialled dialled = std::move(**outcome);
      co_await run_peer_session(service, std::move(dialled.socket), std::move(dialled.outcome));
    }
    finish_peer_dial(*service, peer_key, failure);
  }
}

}  // namespace brellix::guild
