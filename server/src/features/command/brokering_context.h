// What the brokering operations run against: the registry and user egress,
// the share store when the run has one, the blocking pool, the protocol
// language and payload limit, and the link and guild services, each given
// when the context is made (an absent link side takes each operation's "no
// link service" path; the guild is always there, and a guild without peers
// answers as such). The context is a bundle of shared handles, cheap to copy
// and never changed once made, so copies are read from any thread without a
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "features/command/guild_port.h"
#include "features/command/guild_query.h"
#include "features/command/linked_servers_port.h"
#include "protocol/frame.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"
#include "shares/share_store.h"
#include "support/shared_handle.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

struct BrokeringContext {
  std::shared_ptr<registry::SessionRegistry> registry{};
  std::shared_ptr<registry::UserEgress> egress{};
  std::optional<shares::ShareStore> shares{};  // absent: the share store is off
  runtime::BlockingPool* pool = nullptr;
  settings::LiveProtocolLocale locale = settings::ProtocolLocale::JaJp;
  std::uint64_t max_payload = 8192;
  // The link side, held weakly: the links' own brokering context keeps no
  // cycle. Set when the context is made and never changed.
  std::weak_ptr<LinkedServersPort> links{};
  // The guild peers, always given: a plain `GuildPort` is a guild with no
  // peers.
  support::SharedHandle<GuildPort> guild;
  // The private-message byte limit of relayed private messages (205); empty:
  // 8192.
  std::function<std::uint64_t()> private_message_limit{};
};

// The link side while it lives, or null.
std::shared_ptr<LinkedServersPort> current_links(const BrokeringContext& context);

// The text in the text mode of the link that carries the route (UTF-8 for a
// UTF-8 link, CP932 otherwise), as `deliver_to_remote_user` expects its
// payload; nothing when CP932 cannot carry it.
std::optional<protocol::SharedBytes> encode_for_route_link(LinkedServersPort& links, std::uint32_t route_id,
                                                           std::uint64_t generation, std::string_view text);

// The name of a delivery outcome as event lines print it after "outcome=".
std::string_view delivery_outcome_name(registry::DeliveryOutcome outcome);

}  // namespace brellix::features
