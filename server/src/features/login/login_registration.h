// What a registered login holds in the session registry on its way to an
// activated session, each released by its destructor so that a login
// dropped at any await leaves nothing behind:
//  - `NameReservation`: the reserved entry of the login's name, removed with
//    the registry's recovery cleanup unless the commit took it over;
//  - `RegistryRegistration`: the committed terminal as the session engine
//    holds it (`session_command::SessionRegistration`), with its cleanup
//    guard; dropped before the hand-over it runs the full session cleanup
//    (channel memberships, removal, totals, departure notices);
//  - `ChannelSessionHandle`: the session's place in the live channel
//    registry, which the cleanup removes.
// Each is owned by one task at a time; the registry and channel calls lock
// inside.
#pragma once

#include <memory>
#include <optional>

#include "channels/channel_registry.h"
#include "registry/session_cleanup.h"
#include "registry/session_registry.h"
#include "session_command/login.h"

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

class RegistryRegistration final : public session_command::SessionRegistration {
 public:
  RegistryRegistration(std::shared_ptr<registry::SessionRegistry> registry, registry::SessionKey key,
                       std::shared_ptr<registry::SessionChannelHandle> channels);

  std::optional<session_command::TerminalCloseMark> read_terminal_close_mark() override;
  void clear_terminal_close_mark() override;
  void mark_ping_answered() override;
  std::expected<void, std::string> withdraw_terminal_guarded() override;
  std::expected<void, std::string> clean_up_session() override;

 private:
  // The registry and the key are the guard's: a live session keeps this
  // object for as long as it lasts, and one copy of each is enough.
  registry::SessionCleanupGuard guard_;
};

}  // namespace brellix::features
