// The link service as the command handlers reach it: operator notices under
// a relay category, and a user going offline (8014). One object fills both
// handler seams; link supervision installs it.
// Any task; it holds the link service's shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "features/command/handler_services.h"
#include "features/login/ghost_kill.h"
#include "links/link_service.h"

namespace brellix::links {

class HandlerLinkRelays final : public features::WallopLinkRelay,
                                public features::UserOfflineRelay {
 public:
  explicit HandlerLinkRelays(std::shared_ptr<LinkService> service) : service_(std::move(service)) {}

  // 8015 under the category (a category past 255 is sent as 255, which
  // receivers treat as WALLOP like any unknown one); false when it failed.
  runtime::Awaitable<bool> relay_wallop_to_links(std::uint32_t category, std::string text) override;
  // 8014 with the name; false when it failed.
  runtime::Awaitable<bool> relay_user_offline(std::string name) override;

 private:
  std::shared_ptr<LinkService> service_;
};

}  // namespace brellix::links
