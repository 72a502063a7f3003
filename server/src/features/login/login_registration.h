// What a registered login holds in the session registry on its way to an
// activated session, each released by its destructor so that a login
// dropped at any await leaves nothing behind:
//  - `NameReservation`: the reserved entry of the login's name, removed with
//    the registry's recovery cleanup unless the commit took it over;
//  - `ChannelSessionHandle`: the session's place in the live channel
//    registry, which the cleanup of the committed terminal
//    (`session_command::SessionRegistration`) removes.
// Each is owned by one task at a time; the registry and channel calls lock
// inside.
#pragma once

#include <memory>
#include <optional>

#include "channels/channel_registry.h"
#include "registry/session_cleanup.h"
#include "registry/session_registry.h"

namespace brellix::features {

class NameReservation {
 public:
  NameReservation(std::shared_ptr<registry::SessionRegistry> registry, registry::SessionKey key)
      : registry_(std::move(registry)), key_(key) {}
  NameReservation(const NameReservation&) = delete;
  NameReservation& operator=(const NameReservation&) = delete;
  ~NameReservation() { release(); }

  const registry::SessionKey& key() const { return key_; }
  // The commit owns the entry from now on.
  void committed() { registry_.reset(); }
  void release();

 private:
  std::shared_ptr<registry::SessionRegistry> registry_;
  registry::SessionKey key_;
};

// Removes the session from every channel; the part notices go to the
// remaining members with the registry's departure notices.
class ChannelSessionHandle final : public registry::SessionChannelHandle {
 public:
  explicit ChannelSessionHandle(channels::ChannelContext channels) : channels_(std::move(channels)) {}
  std::expected<registry::ChannelDepartures, registry::ChannelCleanupFailed> remove_session_memberships(
      const registry::SessionKey& key) override;

 private:
  channels::ChannelContext channels_;
};

}  // namespace brellix::features
