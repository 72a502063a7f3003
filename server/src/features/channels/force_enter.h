// Force-enter bookkeeping and the membership gate.
//
// While a session's force-enter is still settling (it has an entry in the
// pending-deadline map), its channel joins are held back in the deferred-
// join map and handed over in one piece when the force-enter job takes
// them. The membership gate asks ordinary users to join a channel before
// they search or download. Also the statistics peaks, the "Server" channel
// line, the per-address connection-limit test and the drop filter of the
// stored channel list.
//
// Lock order: the pending-deadline map, then the deferred-join map; never
// the other way round, never across an await. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "settings/force_enter.h"
#include "protocol/text_payload.h"

namespace brellix::features {

using DeadlineMap = runtime::PoisonableMutex<std::map<registry::SessionKey, runtime::SteadyTime>>;
using DeferredJoinMap = runtime::PoisonableMutex<std::map<registry::SessionKey, std::vector<std::string>>>;

// The force-enter state of a command runtime, shared by its clones.
struct ForceEnterState {
  std::shared_ptr<DeadlineMap> deadlines = std::make_shared<DeadlineMap>();
  std::shared_ptr<DeferredJoinMap> deferred = std::make_shared<DeferredJoinMap>();
};

// The settings, or the fallback of an unreadable cell: no rules, 10 s
// settle time, every flag off but confinement.
settings::ForceEnterSettings read_force_enter_settings(const CommandRuntime& runtime);

bool is_session_in_force_enter_set(const ForceEnterState& state, const registry::SessionKey& key);
// None when the texts were deferred; the list back when the session is not
// settling.
std::optional<std::vector<std::string>> defer_while_force_enter(const ForceEnterState& state,
                                                                const registry::SessionKey& key,
                                                                std::vector<std::string> texts);
// Ends the settling and hands over what was deferred, in order.
std::vector<std::string> take_force_enter_deferred(const ForceEnterState& state, const registry::SessionKey& key);

// Moves an existing deadline to now + shareSettleSecs; never creates one.
void defer_force_enter_deadline(const CommandRuntime& runtime, const ForceEnterState& state,
                                const registry::SessionKey& key, runtime::SteadyTime now);

struct DeadlineHandle {
  std::shared_ptr<DeadlineMap> deadlines;
  registry::SessionKey key;
};
// Inserts or replaces the session's deadline (now + shareSettleSecs).
DeadlineHandle start_force_enter_deadline(const CommandRuntime& runtime, const ForceEnterState& state,
                                          const registry::SessionKey& key, runtime::SteadyTime now);
std::optional<runtime::SteadyTime> read_force_enter_deadline(DeadlineMap& deadlines, const registry::SessionKey& key);

enum class GateAnswer : std::uint8_t { Refused = 0, Allowed = 1, Unreadable = 2 };
GateAnswer membership_gate_allows(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                  const registry::SessionKey& key, std::uint64_t level);
// "Join a channel before searching or downloading." as an error frame (404).
std::optional<protocol::SharedBytes> membership_gate_refusal(const CommandRuntime& runtime, protocol::Encoding encoding);

// Loopback, private, link-local and unique-local addresses, also IPv4-mapped.
bool is_lan_address(const registry::PeerAddress& address);

struct ConnectionLimitTest {
  bool applies = false;
  std::uint16_t limit = 0;
  friend bool operator==(const ConnectionLimitTest&, const ConnectionLimitTest&) = default;
};
ConnectionLimitTest connection_limit_applies(const CommandRuntime& runtime, const registry::PeerAddress& address,
                                             std::uint64_t level, bool exempt);

// Raised only, never lowered; negative counts read as 0.
struct StatisticsPeaks {
  std::atomic<std::uint64_t> users{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};
};
void raise_statistics_peaks(StatisticsPeaks* peaks, std::int32_t users, std::int32_t files, std::int64_t bytes);

}  // namespace brellix::features
