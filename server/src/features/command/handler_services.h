// What the handlers need from other subsystems: delivery of a message to a
// user of a linked server through its owning link, an interface the link side
// implements (a handler given none treats the service as unavailable), and
// the figures of a user's shares that features/points/share_totals.h reads.
// Implementations are called from any command task and must be thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/session_key.h"
#include "runtime/select.h"

namespace brellix::features {

// Delivers one message (type and payload bytes in the link's encoding) to a
// user of a linked server; true when the owning link took it.
class RemoteUserDelivery {
 public:
  virtual ~RemoteUserDelivery() = default;
  virtual runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t message_type,
                                                          std::string payload) = 0;
};

struct ShareTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

}  // namespace brellix::features
