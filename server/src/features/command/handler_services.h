// What the handlers need from subsystems that are installed later: delivery
// of a message to a user of a linked server through its owning link, the
// share totals of a user's live terminals. Each is an interface that its subsystem
// implements; a handler given none treats the service as unavailable.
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

// Files and bytes shared by every live terminal of the session's user, with
// duplicates left out; nothing when the share store cannot be read.
class ShareTotalsReader {
 public:
  virtual ~ShareTotalsReader() = default;
  virtual runtime::Awaitable<std::optional<ShareTotals>> read_user_share_totals(registry::SessionKey key) = 0;
};

}  // namespace brellix::features
