// Browse lists answered by linked servers: the response route hands each
// incoming message of the stream to the local task that serves the browse,
// and the response plan holds the final message prepared for the asker,
// claimed once when the stream is complete.
// Both tables belong to the user egress, each behind its own mutex (never
// held with the registry lock); safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "registry/keyed_hash.h"
#include "registry/ordered_mutex.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/queue.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

class UserEgress;

struct BrowseResponseEntry {
  std::uint16_t message_type = 0;
  std::string text;
};

// Identity of the link session that answers; compared by identity.
using BrowseSource = std::shared_ptr<const void>;

struct BrowseLinkPair {
  std::uint64_t value = 0;
  std::uint32_t route_id = 0;
  friend bool operator==(const BrowseLinkPair&, const BrowseLinkPair&) = default;
};

struct BrowseResponsePlan {
  std::optional<TerminalState> asker_state;  // absent: vacant
  SessionKey asker;
  protocol::SharedBytes final_payload;
  std::uint16_t final_type = 0;
  BrowseSource source;
  BrowseLinkPair link_pair;
  bool claimed = false;
};

struct ClaimedBrowseResponse {
  SessionSnapshot asker_snapshot;
  protocol::SharedBytes frame;
  SessionKey asker;
  BrowseSource source;
  std::shared_ptr<void> first;
  std::shared_ptr<void> second;
};

class BrowseResponseTables {
 public:
  struct Route {
    runtime::BoundedSender<BrowseResponseEntry> sender;
    OwningLink link;
  };
  OrderedMutex<NameMap<Route>, LockRank::EgressTable>& routes() { return routes_; }
  OrderedMutex<NameMap<BrowseResponsePlan>, LockRank::EgressTable>& plans() { return plans_; }

 private:
  OrderedMutex<NameMap<Route>, LockRank::EgressTable> routes_;
  OrderedMutex<NameMap<BrowseResponsePlan>, LockRank::EgressTable> plans_;
};

// Nothing when a route for the asker exists already or the table failed.
std::optional<runtime::QueueReceiver<BrowseResponseEntry>> open_browse_response_route(UserEgress& egress,
                                                                                     std::string_view asker,
                                                                                     std::size_t capacity,
                                                                                     const OwningLink& link);
void close_browse_response_route(UserEgress& egress, std::string_view asker);
// 0 handed on, 3 refused, 255 no route (or the table failed). The end of
// the list (213) removes the route after its attempt.
std::uint8_t route_browse_response(UserEgress& egress, std::string_view asker_key, const OwningLink& sender,
                                   protocol::Encoding encoding, const protocol::Message& message);

std::optional<ClaimedBrowseResponse> claim_browse_response_plan(UserEgress& egress, std::string_view asker,
                                                                const SessionKey& asker_key,
                                                                const BrowseSource& source,
                                                                std::optional<protocol::Message> replacement,
                                                                std::shared_ptr<void> first,
                                                                std::shared_ptr<void> second);
void drop_browse_response_plan(UserEgress& egress, std::string_view asker, const SessionKey& asker_key,
                               const BrowseSource& source);

}  // namespace brellix::registry
