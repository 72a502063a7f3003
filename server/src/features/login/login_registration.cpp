#include "features/login/login_registration.h"

#include <string>
#include <utility>

#include "channels/channel_leave.h"
#include "channels/member_delivery.h"
#include "registry/registry_error.h"

namespace brellix::features {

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
  departures.notices = channels::terminal_deliveries(std::move(cleanup->deliveries));
  return departures;
}

}  // namespace brellix::features
