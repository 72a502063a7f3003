#include "bootstrap/transfer_gate_wiring.h"

#include <utility>

#include "features/command/level_names.h"
#include "features/transfer/request_gates.h"
#include "observability/activity.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {
namespace {

features::TransferRequestLimit limit_of(const settings::TransferRequestLimits& limits) {
  features::TransferRequestLimit limit;
  limit.enabled = limits.enabled;
  limit.window_minutes = limits.window_minutes;
  limit.request_count = limits.count;
  limit.block_duration = limits.block_duration;
  limit.block_unit = limits.block_unit;
  limit.method = static_cast<std::uint8_t>(limits.block_method);
  limit.ban_minutes = limits.ban_minutes;
  return limit;
}

// The limiter with the limits as last published: an operator's change
// counts from the next request on, while stored windows and blocks keep
// their instants.
class LiveRequestLimit {
 public:
  LiveRequestLimit(std::shared_ptr<features::TransferRequestLimiter> limiter,
                   std::shared_ptr<settings::OpenNapSettingsControl> control)
      : limiter_(std::move(limiter)), control_(std::move(control)) {}

  features::RateVerdict check(std::string_view nick, bool exempt, bool count) const {
    refresh();
    return limiter_->check_transfer_request_rate(nick, exempt, count);
  }
  bool allow_guild(std::string_view peer, std::string_view nick, bool count) const {
    refresh();
    return limiter_->allow_guild_transfer_request(peer, nick, count);
  }

 private:
  void refresh() const {
    if (!control_) return;
    // The cell is overwritten whole on every publication, so a poisoned
    // lock still holds a complete value.
    const auto limits = *control_->transfer_request_limits.lock_ignoring_poison();
    limiter_->configure(limit_of(limits));
  }

  std::shared_ptr<features::TransferRequestLimiter> limiter_;
  std::shared_ptr<settings::OpenNapSettingsControl> control_;
};

// Passes the gate's task on; the nick is the task's own copy.
runtime::Awaitable<std::pair<bool, std::int64_t>> points_answer(features::PointsTransferGate gate, std::string nick) {
  auto check = gate.check(std::move(nick));
  const auto answer = co_await std::move(check);
  co_return std::pair<bool, std::int64_t>{answer.shortage, answer.credit};
}

}  // namespace

TransferGateWiring wire_transfer_gates(TransferGateInputs inputs) {
  TransferGateWiring wiring;
  auto gates = std::make_shared<features::TransferGates>();

  features::MembershipGate membership(features::clone_command_runtime(inputs.runtime), std::move(inputs.channels));
  gates->membership = [membership = std::move(membership)](const features::TransferOrigin& origin) {
    const features::MembershipRequest request{origin.kind == features::TransferOrigin::Kind::Linked,
                                             origin.return_route, origin.level};
    // The broker asks for the download kinds only.
    switch (membership.check(request, 0)) {
      case features::GateAnswer::Allowed:
        return std::optional<bool>(true);
      case features::GateAnswer::Refused:
        return std::optional<bool>(false);
      case features::GateAnswer::Unreadable:
        break;
    }
    return std::optional<bool>();
  };

  if (inputs.pool) {
    features::TransferConsentGate consent(features::clone_command_runtime(inputs.runtime), *inputs.pool);
    gates->user_blocked_by_consent = [consent = std::move(consent)](std::string nick) {
      return consent.blocks(std::move(nick));
    };
    features::PointsTransferGate points(inputs.runtime.database, inputs.runtime.login_auth, *inputs.pool);
    gates->points = [points = std::move(points)](std::string nick) { return points_answer(points, std::move(nick)); };
  }

  if (inputs.clock) {
    wiring.limiter = std::make_shared<features::TransferRequestLimiter>(*inputs.clock);
    auto live = std::make_shared<const LiveRequestLimit>(wiring.limiter, inputs.settings_control);
    gates->request_rate = [live](std::string_view nick, bool exempt, bool count) {
      const auto verdict = live->check(nick, exempt, count);
      return features::RateAnswer{verdict.verdict, verdict.ban_minutes};
    };
    gates->guild_request_rate = [live](std::string_view peer, std::string_view nick, bool count) {
      return live->allow_guild(peer, nick, count);
    };
    wiring.queue_limiter = [live](std::string_view nick, bool exempt, bool count) {
      const auto verdict = live->check(nick, exempt, count);
      return features::QueueRequestVerdict{verdict.verdict, verdict.ban_minutes};
    };
  }

  // The brokers add to the statistics' accepted-transfer counters.
  gates->activity = inputs.activity;
  gates->operation_log = inputs.runtime.operation_log;
  gates->leech_display_name = [runtime = features::clone_command_runtime(inputs.runtime)] {
    return features::level_display_name(runtime, 0);
  };
  wiring.gates = std::move(gates);
  return wiring;
}

}  // namespace brellix::bootstrap
