// The request gates that transfer brokering consults before it lets a
// download go on: the points gate (is the requester's balance down at the
// configured negative limit?), the channel-membership gate (has a requester
// below Moderator joined the channels the force-enter settings demand?) and
// the consent gate (has the user still to accept the server's terms while
// consent blocks transfers?). They only answer: none changes state or sends
// anything, and the caller acts on the answer.
// Built once by the runtime bootstrap and shared by every command task;
// immutable after start-up, so safe from any thread without a lock of their
// own. The membership gate takes the force-enter cell's read lock and the
// channel registry's lock only while it copies; the points and consent
// checks run their storage work on the blocking pool, the account lookup
// under a permit of the login store gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channels/channel_registry.h"
#include "features/channels/channels.h"
#include "features/command/command_runtime.h"
#include "registry/session_key.h"
#include "runtime/select.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// `credit` is what one channel message earns, named in the refusal text.
struct PointsGateAnswer {
  bool shortage = false;
  std::int64_t credit = 0;
  friend bool operator==(const PointsGateAnswer&, const PointsGateAnswer&) = default;
};

// Never fails towards the caller: an unreadable setting, account or balance
// answers no shortage after its event line
// ("BRELLIX_POINTS_DEGRADED error_id=transfer-gate-settings", "...-account",
// "...-balance").
class PointsTransferGate {
 public:
  // `pool` is the service's blocking pool, which outlives every request.
  PointsTransferGate(std::shared_ptr<const persistence::MainDatabase> database,
                     std::shared_ptr<registry::LoginAuth> login_auth, runtime::BlockingPool& pool)
      : database_(std::move(database)), login_auth_(std::move(login_auth)), pool_(&pool) {}

  // The task holds its own references; the gate may go before it ends.
  runtime::Awaitable<PointsGateAnswer> check(std::string user_name) const;

 private:
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
  runtime::BlockingPool* pool_;
};

// Who asks, as the membership gate sees it.
struct MembershipRequest {
  bool remote = false;  // a user of a linked server
  std::optional<registry::SessionKey> session;
  std::uint64_t level = 1;
};

// Kinds 0 and 1 (the download requests) are gated; every other kind passes.
// Without a channel registry everything passes. Undecided (`Unreadable`)
// when there is no local session to look at or its channels cannot be read:
// the caller chooses what that means.
class MembershipGate {
 public:
  MembershipGate(CommandRuntime runtime, std::optional<channels::ChannelContext> channels)
      : runtime_(std::move(runtime)), channels_(std::move(channels)) {}

  GateAnswer check(const MembershipRequest& request, std::uint8_t kind) const;

 private:
  CommandRuntime runtime_;  // the force-enter settings cell
  std::optional<channels::ChannelContext> channels_;
};

// Blocks a user only while the consent settings are on with `transferBlock`
// set and the user's consent is still required or refused; an unreadable
// consent counts as not blocked.
class TransferConsentGate {
 public:
  // `pool` as for the points gate.
  TransferConsentGate(CommandRuntime runtime, runtime::BlockingPool& pool)
      : runtime_(std::move(runtime)), pool_(&pool) {}

  runtime::Awaitable<bool> blocks(std::string user_name) const;

 private:
  CommandRuntime runtime_;  // the consent settings and the main database
  runtime::BlockingPool* pool_;
};

}  // namespace brellix::features
