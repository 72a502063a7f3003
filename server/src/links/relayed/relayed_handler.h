// The relayed-message handler: every message a link session does not
// consume becomes one job, awaited by that session before it reads its next
// frame (never spawned), which dispatches by type and origin kind, names the
// acting user of the linked server, applies the action as the local command
// would (replies dropped) and ends with the outcome the session acts on.
// Created once by the runtime bootstrap; link synchronisation installs it in
// the link runtime's handler slot. Jobs of different links run side by side
// and meet only in the shared registries; no lock is held across an await.
#pragma once

#include <memory>
#include <vector>

#include "features/command/linked_message_context.h"
#include "links/link_runtime.h"

namespace brellix::links::relayed {

class RelayedLinkMessages final : public LinkMessageHandler {
 public:
  explicit RelayedLinkMessages(features::RelayedContext context);

  runtime::Awaitable<LinkHandlerOutcome> handle_message(LinkMessageOrigin origin, protocol::Message message) override;
  runtime::Awaitable<void> link_closed(std::vector<registry::OwningLink> departed) override;

 private:
  std::shared_ptr<const features::RelayedContext> context_;
};

std::shared_ptr<LinkMessageHandler> make_link_message_handler(features::RelayedContext context);

}  // namespace brellix::links::relayed
