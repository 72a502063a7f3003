#include "features/login/login_registration.h"

#include <string>
#include <utility>

#include "channels/channel_leave.h"
#include "registry/registry_error.h"

namespace brellix::features {

namespace {

// The registry's ghost-kill mark: the new connection's peer port in the high
// half of the value, its local port in the low half.
constexpr std::uint16_t kGhostKillMark = 1;

}  // namespace

void NameReservation::release() {
  if (!registry_) return;
  auto registry = std::move(registry_);
  registry_.reset();
  // A reserved entry has no channels, totals or notices: the registry steps
  // alone remove it.
  (void)registry::recover_session_cleanup(*registry, key_, false);
}

std::expected<registry::ChannelDepartures, registry::ChannelCleanupFailed>
ChannelSessionHandle::remove_session_memberships(const registry::SessionKey& key) {
  auto cleanup = channels::remove_session_memberships(channels_, key);
  if (!cleanup) return std::unexpected(registry::ChannelCleanupFailed{});
  registry::ChannelDepartures departures;
  departures.channels = std::move(cleanup->channels_left);
  departures.notice_failed = cleanup->skipped;
  for (auto& delivery : cleanup->deliveries) {
    if (!delivery.egress) continue;
    departures.notices.push_back(registry::TerminalDelivery{delivery.session_key, delivery.egress->egress,
                                                            delivery.egress->close_signal,
                                                            std::move(delivery.frames)});
  }
  return departures;
}

RegistryRegistration::RegistryRegistration(std::shared_ptr<registry::SessionRegistry> registry,
                                           registry::SessionKey key,
                                           std::shared_ptr<registry::SessionChannelHandle> channels)
    : guard_(std::move(registry), key, std::move(channels)) {}

std::optional<session_command::TerminalCloseMark> RegistryRegistration::read_terminal_close_mark() {
  auto mark = guard_.registry().read_terminal_close_mark(guard_.key());
  if (!mark) return std::nullopt;
  session_command::TerminalCloseMark out;
  if (mark->code == kGhostKillMark) {
    out.kind = session_command::TerminalCloseMark::Kind::GhostKill;
    out.new_peer_port = static_cast<std::uint16_t>(mark->value >> 16);
    out.new_local_port = static_cast<std::uint16_t>(mark->value & 0xFFFF);
  } else {
    out.kind = session_command::TerminalCloseMark::Kind::StatsPushFull;
  }
  return out;
}

void RegistryRegistration::clear_terminal_close_mark() { guard_.registry().clear_terminal_close_mark(guard_.key()); }

void RegistryRegistration::mark_ping_answered() { guard_.registry().mark_ping_answered(guard_.key()); }

std::expected<void, std::string> RegistryRegistration::withdraw_terminal_guarded() {
  auto done = guard_.registry().withdraw_terminal_guarded(guard_.key());
  if (!done) return std::unexpected(std::string(registry::describe(done.error())));
  return {};
}

std::expected<void, std::string> RegistryRegistration::clean_up_session() {
  auto done = registry::clean_up_session(guard_);
  if (!done) return std::unexpected(std::string(registry::describe(done.error())));
  return {};
}

}  // namespace brellix::features
