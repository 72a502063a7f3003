// What the rules of messages from linked servers need of the link side: where
// a message came from, how its job ends for the link session, and the few
// link operations those rules call (the dialect of a link session, a send
// along one route, a wrapped broadcast, the 8003 answer to one session, the
// account and notice broadcasts, and the notice to the guild of a linked
// user's changed details). The link runtime implements it once; the rules
// never see the link table.
// Threads: any; an implementation locks for itself and never holds a lock
// across the caller's awaits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "links/codec/account_messages.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/remote_users.h"
#include "runtime/select.h"

namespace brellix::features {

// Where a message handed to the relayed-message handler came from.
enum class LinkOriginKind : std::uint8_t { Direct = 0, Wrapped = 1, Routed = 2 };
struct LinkMessageOrigin {
  LinkOriginKind kind = LinkOriginKind::Direct;
  std::uint8_t text_flag = 0;  // 0 CP932; the only mode links use
  std::int32_t route_id = 0;   // the peer's, or the origin of the broadcast or routed message
  std::uint64_t generation = 0;
  // The text flag as the encoding of the message's texts.
  protocol::Encoding encoding() const { return protocol::text_encoding(text_flag != 0); }
  // The delivering link as the remote-user table names owners.
  registry::OwningLink owning_link() const {
    return registry::OwningLink{generation, static_cast<std::uint32_t>(route_id)};
  }
};
enum class LinkHandlerOutcome : std::uint8_t { Handled = 0, NotPassedOn = 1, Fatal = 2, Refused = 3 };

// How a send to the linked servers ended: no link runtime runs, the links
// took it, or the link side failed.
enum class LinkedSend : std::uint8_t { Unavailable = 0, Sent = 1, Failed = 2 };

class LinkedServersPort {
 public:
  virtual ~LinkedServersPort() = default;

  // This server's route id on its links; none while no link runtime runs.
  // `require_identity`: also none while the link transport has no local
  // identity (it is not serving links).
  virtual std::optional<std::int32_t> own_route(bool require_identity) const = 0;
  // The dialect byte of the link session of `generation`; none when no link
  // runtime runs or no session has that generation.
  virtual runtime::Awaitable<std::optional<std::uint8_t>> session_dialect(std::uint64_t generation) = 0;
  // One message along a route: 1 when the link session of `generation`
  // queued it, 0 when nothing was sent.
  virtual runtime::Awaitable<std::uint8_t> send_to_route(std::int32_t route_id, std::uint64_t generation,
                                                         protocol::Message message) = 0;
  // `message` wrapped with this server's route to every synchronised link.
  virtual runtime::Awaitable<void> broadcast_wrapped(protocol::Message message) = 0;
  // `message` wrapped with this server's route to the one link session of
  // `generation`; false when that session is not synchronised, the envelope
  // does not fit or the session's queue refused it.
  virtual runtime::Awaitable<bool> send_wrapped_to_session(std::uint64_t generation, protocol::Message message) = 0;
  // 8020 of one registered account to every link.
  virtual runtime::Awaitable<LinkedSend> broadcast_registered_account(links::RegisteredAccountRecord record) = 0;
  // 8015 "404 <category> <text>" to every link.
  virtual runtime::Awaitable<LinkedSend> relay_error_notice(std::uint8_t category, std::string text) = 0;
  // A linked server's user changed what the guild peers see of it; nothing
  // while no guild listens.
  virtual void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) = 0;
};

}  // namespace brellix::features
