#include "links/handler_relays.h"

#include <algorithm>
#include <utility>

namespace brellix::links {

runtime::Awaitable<bool> HandlerLinkRelays::relay_wallop_to_links(std::uint32_t category, std::string text) {
  const auto code = static_cast<std::uint8_t>(std::min<std::uint32_t>(category, 255));
  co_return (co_await service_->relay_error_notice(code, std::move(text))).has_value();
}

runtime::Awaitable<bool> HandlerLinkRelays::relay_user_offline(std::string name) {
  co_return (co_await service_->broadcast_ban_record(std::move(name))).has_value();
}

}  // namespace brellix::links
