// Queue-limit notices: an uploader's 619 ("this user may not queue more from
// me") becomes a queue-limit notice (620) for the downloader: on the downloader's terminals here
// (only the one that asked for the file, when a return route says so), over
// the link that owns a downloader of a linked server, or through a guild
// peer; a local uploader whose downloader is nowhere is told that the user
// is not online.
// One asynchronous operation per notice, on any worker; no lock is held
// across a wait (the share-size lookup runs on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "features/command/brokering_context.h"
#include "protocol/transfer.h"
#include "registry/registry_error.h"
#include "registry/session_key.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The uploader who sent the queue limit (619).
struct QueueLimitActor {
  enum class Kind : std::uint8_t { Local, Linked };
  Kind kind = Kind::Local;
  std::uint32_t route_id = 0;        // Linked
  std::uint64_t generation = 0;      // Linked
  std::optional<registry::SessionKey> session;  // Local: whose share list holds the file
  std::string name;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool quiet = false;
};

// The frames answered to the actor: nothing, or one error frame (404).
using QueueLimitReply = std::vector<protocol::SharedBytes>;

runtime::Awaitable<std::expected<QueueLimitReply, registry::SessionRegistryError>> relay_queue_limit(
    BrokeringContext context, QueueLimitActor actor, protocol::QueueLimitRequest request);

// One queue-limit notice (620) to one local terminal. `size` is the file's size
// in the uploader's share list.
void relay_queue_limit_locally(const BrokeringContext& context, const registry::SessionSnapshot& recipient,
                               const QueueLimitActor& actor, const protocol::QueueLimitRequest& request,
                               std::string_view file_name, std::uint64_t size);

// The queue limit (619) in its link form on the route that owns the downloader.
runtime::Awaitable<void> forward_queue_limit_over_link(BrokeringContext context, QueueLimitActor actor,
                                                       protocol::QueueLimitRequest request,
                                                       std::uint32_t route_id, std::uint64_t generation);

// The size field of a queue-limit notice (620): the low 32 bits of the stored
// size, signed.
std::int32_t queue_limit_size_field(std::uint64_t size);

}  // namespace brellix::features
