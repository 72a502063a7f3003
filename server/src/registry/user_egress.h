// User egress: where a user is (on local terminals, on a linked server, or
// nowhere) and how frames reach that user's terminals, each delivery folding
// its per-terminal outcomes into one answer byte. A local user always wins
// over a remote user of the same name.
//
// One shared `UserEgress` per running service, built at start-up and handed
// to every handler. Safe on any thread: resolvers take at most one lock at a
// time (the registry lock, then the remote-user table mutex); the one
// delivery pushes without waiting and without the registry lock, which it
// takes only to find the close signal of a terminal that refused a push.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "protocol/frame.h"
#include "registry/browse_responses.h"
#include "registry/remote_users.h"
#include "registry/return_routes.h"
#include "registry/session_registry.h"
#include "runtime/watch.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

// One local terminal to deliver to; a route to a user of a linked server
// travels in the same slot with `remote` set and no snapshot.
struct TerminalTarget {
  std::optional<SessionSnapshot> snapshot;
  std::string name_key;
  SessionKey key;
  bool remote = false;
  std::string remote_name;
};

// The answer byte of every delivery.
enum class DeliveryOutcome : std::uint8_t { Delivered = 0, NoLiveTerminal = 2, Refused = 3, EncodingFailed = 4 };

// A resolver whose registry lock or remote-user table mutex was poisoned.
struct RouteFailed {};

// Found nothing (std::monostate), a local terminal, or a remote user.
template <typename Local, typename Remote>
using Resolution = std::expected<std::variant<std::monostate, Local, Remote>, RouteFailed>;

struct LocalUserRoute {
  UserLevel level = 0;
  std::string nick;
  TerminalTarget target;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
struct RemoteUserRoute {
  std::uint64_t level = 0;
  std::string nick;         // display copy
  std::string stored_name;  // the name as stored
  OwningLink owner;
  std::uint8_t owner_flag = 0;
};

struct LocalNamedTarget {
  TerminalTarget target;
  UserLevel level = 0;
  std::uint8_t link_speed = 0;
};
struct RemoteNamedTarget {
  std::string nick;
  std::string stored_name;
  std::uint64_t level = 0;
  OwningLink owner;
  std::uint8_t link_speed = 0;
};

// The target's terminal key and name key only: no copy of its terminal
// state is taken for a message (`target.snapshot` stays empty).
struct LocalMessageTarget {
  TerminalTarget target;
  std::string nick;  // the name the target logged in with
  UserLevel level = 0;
  bool cloaked = false;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool messages_off = false;  // every open terminal has MSG switched off
  bool ignores_sender = false;  // a terminal ignores the sender named to the resolver
};
struct RemoteMessageTarget {
  std::string nick;
  OwningLink owner;
  std::uint64_t level = 0;
  bool cloaked = false;
  bool messages_off = false;
  std::uint8_t owner_flag = 0;
};

// One committed terminal as a resolver's pass under the registry lock read
// it: what a delivery needs of it. Its close signal is looked up by `key`
// only when a push is refused, so that the pass copies no more than the
// egress.
struct Recipient {
  std::uint64_t user_mode = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  TerminalEgress egress;
  SessionKey key;
};

// Who a delivery reaches: the terminals one pass read, and the answer when
// that pass found none (NoLiveTerminal, or Refused where nothing could be
// read or the target is no local terminal).
struct Recipients {
  // Most users have one terminal: that one takes no allocation.
  boost::container::small_vector<Recipient, 1> terminals;
  DeliveryOutcome when_none = DeliveryOutcome::NoLiveTerminal;
};

// What a delivery carries: its messages, which reach each terminal as one
// item, in their order. The messages are the caller's for the length of the
// call (no copy of them is kept).
struct DeliveryPayload {
  DeliveryPayload(const protocol::Message& message) : messages(&message, 1) {}  // NOLINT: one message is a payload
  DeliveryPayload(std::span<const protocol::Message> list) : messages(list) {}  // NOLINT: so is a list
  DeliveryPayload(const std::vector<protocol::Message>& list) : messages(list) {}  // NOLINT: as a span
  // A text from one user to another (a private message and the like): its
  // payload is UTF-8 text, the Message class, MSG honoured when asked.
  static DeliveryPayload user_text(const protocol::Message& message, bool honour_msg_off) {
    DeliveryPayload payload(message);
    payload.text = true;
    payload.honour_msg_off = honour_msg_off;
    payload.item_class = OutboundClass::Message;
    return payload;
  }

  std::span<const protocol::Message> messages;
  // The payloads are UTF-8 text, sent as they are to a terminal that reads
  // UTF-8 and encoded to CP932 for the others, each form built once. A
  // terminal for which a text cannot be encoded gets nothing.
  bool text = false;
  // A terminal that switched MSG off gets nothing and counts as delivered.
  bool honour_msg_off = false;
  OutboundClass item_class = OutboundClass::Ordinary;
};

// A private message's pass under the registry lock: the sender's brief
// (none once the sender has gone) and, for a sender still there, its target.
// The target may still fail alone (the remote-user table was unreadable).
// A local target comes with its committed terminals as that same pass saw
// them, so that the delivery needs no second take of the registry lock.
struct PrivateMessageRoute {
  std::optional<SessionBrief> sender;
  Resolution<LocalMessageTarget, RemoteMessageTarget> target = std::monostate{};
  Recipients recipients;
};

struct LocalCommandTarget {
  SessionSnapshot snapshot;
  std::string name_key;
  bool same_nick_off = false;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
struct RemoteCommandTarget {
  std::string nick;
  std::uint64_t level = 0;
  OwningLink owner;
  bool same_nick_off = false;
  std::uint8_t owner_flag = 0;  // 2 when the route has no owner entry
};

struct NickAndSpeed {
  std::string nick;
  std::uint8_t link_speed = 0;
};

// What an egress is given besides its registry, remote users and maximum payload.
struct UserEgressOptions {
  // How long a peer route lasts; none: peer routes are not kept.
  std::optional<std::chrono::milliseconds> return_route_window = std::nullopt;
  // The server's own name and speed, which a speed query naming the server
  // answers; none: such a query is answered from the users alone.
  std::optional<runtime::WatchReceiver<std::string>> server_name = std::nullopt;
  std::optional<runtime::WatchReceiver<std::uint64_t>> server_speed = std::nullopt;
};

class UserEgress {
 public:
  static std::shared_ptr<UserEgress> create(std::shared_ptr<SessionRegistry> registry,
                                            std::shared_ptr<RemoteUserTable> remote_users, std::uint64_t max_payload,
                                            UserEgressOptions options = {});

  SessionRegistry& registry() const { return *registry_; }
  ReturnRouteTable& return_routes() const { return *return_routes_; }
  BrowseResponseTables& browse_responses() const { return *browse_responses_; }
  RemoteUserTable& remote_users() const { return *remote_users_; }
  std::uint64_t max_payload() const { return max_payload_; }

  // Resolvers.
  Resolution<LocalUserRoute, RemoteUserRoute> resolve_user_route(std::string_view name) const;
  Resolution<LocalNamedTarget, RemoteNamedTarget> resolve_named_target(std::string_view name) const;
  // With a sender's name, a local target also says whether it ignores that
  // sender, read in the same pass.
  Resolution<LocalMessageTarget, RemoteMessageTarget> resolve_private_message_target(
      std::string_view name, std::string_view sender = {}) const;
  // The sender's brief and the target of its message, in one pass (the
  // remote-user table is read after it only when no local user matches).
  std::expected<PrivateMessageRoute, RouteFailed> resolve_private_message(const SessionKey& sender,
                                                                          std::string_view name) const;
  Resolution<LocalCommandTarget, RemoteCommandTarget> resolve_command_target(std::string_view name) const;
  std::expected<std::optional<NickAndSpeed>, RouteFailed> resolve_nick_and_speed(std::string_view name) const;
  std::optional<TerminalTarget> revalidate_terminal(std::string_view name, const SessionKey& key) const;
  std::vector<TerminalTarget> expand_user_terminals(const TerminalTarget& target) const;

  // Who a delivery reaches. Every committed terminal of the user with this
  // name key, in one pass under the registry lock.
  Recipients recipients_of_user(std::string_view name_key) const;
  // The one terminal of `target` while it is still committed; a remote
  // target, or one without a snapshot, is refused.
  Recipients recipient_terminal(const TerminalTarget& target) const;

  // The one delivery: the payload's frames to every recipient, pushed
  // without the registry lock. Each frame is built once for all recipients
  // (a text once per encoding); a frame over the maximum payload fails the
  // delivery to those it was built for. A refused push asks that terminal
  // to close. The outcomes fold into one: a delivery anywhere wins;
  // otherwise the first failure is kept.
  DeliveryOutcome deliver(const Recipients& to, const DeliveryPayload& payload) const;

 private:
  UserEgress(std::shared_ptr<SessionRegistry> registry, std::shared_ptr<RemoteUserTable> remote_users,
             std::uint64_t max_payload, UserEgressOptions options);

  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<RemoteUserTable> remote_users_;
  const std::uint64_t max_payload_;
  std::unique_ptr<ReturnRouteTable> return_routes_;
  std::unique_ptr<BrowseResponseTables> browse_responses_ = std::make_unique<BrowseResponseTables>();

  // Asks the terminal of `key` to close, when it is still there.
  void close_refusing_terminal(const SessionKey& key) const;

  // Fixed at construction; each read takes the watch's own lock.
  const std::optional<runtime::WatchReceiver<std::string>> server_name_;
  const std::optional<runtime::WatchReceiver<std::uint64_t>> server_speed_;
};

}  // namespace brellix::registry
