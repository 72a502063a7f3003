// The link side as every feature reaches it: the one port through which
// commands, relays, brokering, the server commands, logins and the rules of
// messages from linked servers talk to the linked servers. The links and the
// features need each other (the links run relayed commands, the commands
// send over the links), so the port sits here and the link module implements
// it once; bootstrap hands that object to each service when it is built.
// Every operation answers as "no link side" by default (nothing sent, empty
// lists, RuntimeUnavailable), which is also how the implementation answers
// once its link runtime has gone; a test's fake overrides what it drives.
// Threads: any; an implementation locks for itself and never holds a lock
// across the caller's awaits. Arguments passed as views are borrowed: the
// caller awaits at once and keeps them alive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/login_redirect.h"
#include "links/codec/account_messages.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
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

enum class LinkBroadcastError : std::uint8_t { EncodingUnavailable = 0, PayloadTooLarge = 1, RuntimeUnavailable = 2 };

// "EncodingUnavailable", "PayloadTooLarge", "RuntimeUnavailable".
std::string_view describe(LinkBroadcastError error);

struct LinkAttachedUser {
  std::string name;
  std::string host_name;
  std::string console_name;
};

// One server of the link service's list.
struct LinkedServerEntry {
  std::string name;
  std::string alias;
  std::string version;
  bool alias_flag = false;
  bool direct = false;
  // The server through which this one is linked; none for a direct link.
  std::optional<std::string> parent_name;
  std::optional<std::string> parent_alias;
  std::uint32_t link_id = 0;
  std::uint16_t port = 0;
  // What the server last reported: its users and its user limit.
  std::uint64_t users = 0;
  std::uint64_t max_users = 0;
};

// The link control of the server commands and its outcome byte (per kind:
// connect 0 requested, 1 already linked, 2 no such server, 3 unavailable;
// disconnect and kill 0 no such server, 1 and 3 cannot, 2 done; remove 0
// removed, 1 no such server, 2 and 3 cannot, connected).
enum class LinkControlKind : std::uint8_t { Connect = 0, Disconnect = 1, Kill = 2, Remove = 3 };
struct LinkControlAnswer {
  std::uint8_t outcome = 3;
  std::string hostname;  // as stored, or the text given when not found
};

struct LinkLag {
  std::string server;
  std::uint64_t millis = 0;
};

// Pings for `server` are addressed to `user` on that server.
struct PingRoute {
  std::string server;
  std::string user;
};

class LinkedServersPort {
 public:
  virtual ~LinkedServersPort() = default;

  // --- Privileged operations on users.
  virtual runtime::Awaitable<std::vector<LinkAttachedUser>> list_link_attached_users();
  // Decodes the payload by the raw-text flag and sends the command to every
  // linked server; true when it failed. A command that came from a link
  // (`has_origin`) is not sent back out.
  virtual runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t message_type, std::string_view actor,
                                                                protocol::SharedBytes payload,
                                                                protocol::Encoding encoding, bool has_origin);
  virtual runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t message_type, std::string_view actor, std::string_view payload, bool has_origin);
  // A privileged change of a user's speed or data port: 625 (speed) or 613
  // (data port) "<actor> <target> <value>".
  virtual runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_privileged_target(
      std::string_view actor, std::string_view target, std::uint32_t value, std::uint8_t flag);

  // --- Channel actions of local users.
  // 400 (join) or 401 (part) with the nickname and the channel to every
  // linked server; a join adds 8010 with the operator flag and 8009 with the
  // voiced flag.
  virtual runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_membership_to_links(
      bool joined, std::string_view nick, std::string_view channel, bool channel_operator, bool voiced);
  // "<sender> <payload>" in CP932 under the type; to every linked server with
  // `broadcast`, else only towards the owners of the named users.
  virtual runtime::Awaitable<std::expected<void, LinkBroadcastError>> relay_message_to_links(
      std::uint16_t message_type, std::string_view sender, std::string_view payload,
      std::vector<std::string> user_names, bool broadcast);
  // As above, with only the first `prefix_length` bytes converted (from UTF-8
  // with `encoding`, else taken as CP932); the rest passes unchanged.
  virtual runtime::Awaitable<std::expected<void, LinkBroadcastError>> relay_payload_to_links(
      std::uint16_t message_type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
      std::size_t prefix_length, std::vector<std::string> user_names, bool broadcast);
  // A part (401) per name (the name left `channel`) to every linked server, in
  // order; failures are logged, not answered. Blocks the calling thread,
  // which must be one outside the runtime (a blocking-pool job), until the
  // last is queued.
  virtual void broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel);

  // --- Operator notices and users going offline.
  // 8015 under a relay category (a category past 255 is sent as 255, which
  // receivers treat as WALLOP like any unknown one); false when it failed.
  virtual runtime::Awaitable<bool> relay_wallop_to_links(std::uint32_t category, std::string text);
  // 8014 with the name; false when it failed.
  virtual runtime::Awaitable<bool> relay_user_offline(std::string name);
  // 8015 "404 <category> <text>" to every link.
  virtual runtime::Awaitable<LinkedSend> relay_error_notice(std::uint8_t category, std::string text);
  // 8020 of one registered account to every link.
  virtual runtime::Awaitable<LinkedSend> broadcast_registered_account(links::RegisteredAccountRecord record);

  // --- Routes and link sessions.
  // This server's route id on its links; none while no link runtime runs.
  // `require_identity`: also none while the link transport has no local
  // identity (it is not serving links).
  virtual std::optional<std::int32_t> own_route(bool require_identity) const;
  // The dialect byte of the link session of `generation`; none when no
  // session has that generation.
  virtual runtime::Awaitable<std::optional<std::uint8_t>> session_dialect(std::uint64_t generation);
  // The encoding of the link that carries a route: 1 UTF-8, 0 CP932, 2 when
  // no ready link session of that generation exists. Never waits on a lock.
  virtual std::uint8_t query_route_link_flag(std::uint32_t route_id, std::uint64_t generation);
  // One message along a route; true when the link session of `generation`
  // queued it.
  virtual runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                                      protocol::Message message);
  // Delivers a message to a user of a linked server along its route; true
  // when the link took it.
  virtual runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                          std::uint64_t generation, protocol::Message message);
  // `message` wrapped with this server's route to every synchronised link.
  virtual runtime::Awaitable<void> broadcast_wrapped(protocol::Message message);
  // `message` wrapped with this server's route to the one link session of
  // `generation`; false when that session is not synchronised, the envelope
  // does not fit or the session's queue refused it.
  virtual runtime::Awaitable<bool> send_wrapped_to_session(std::uint64_t generation, protocol::Message message);
  // The text mode of the link to the server of that name: 0 CP932, 1 UTF-8,
  // 2 no such link or no usable mode. Never waits on a lock.
  virtual std::uint8_t query_server_link_flag(std::string_view server_name);
  // True when the link to the server of that name took the message.
  virtual runtime::Awaitable<bool> send_server_message(std::string server_name, protocol::Message message);
  // Sends the message to every linked server; true when any link took it.
  virtual runtime::Awaitable<bool> broadcast_to_links(protocol::Message message);

  // --- Searches flooded to the links.
  // One message for one synchronised link session.
  struct Delivery {
    std::uint32_t route_id = 0;
    std::uint64_t generation = 0;
    protocol::Message message;
  };
  // What to send (not sent yet) and the route ids of every server of the
  // link topology, each of which answers a linked search end (8019).
  struct SearchBroadcast {
    std::vector<Delivery> deliveries;
    std::vector<std::uint32_t> route_ids;
  };
  virtual SearchBroadcast broadcast_search_to_links(const protocol::Message& search);
  // False only when a search flooded now would have no server to ask: the
  // link topology holds no other server. True when that is not known.
  virtual bool has_search_routes();
  // True when the server of that route should not be asked yet: its direct
  // session is not synchronised, was registered less than 60 s ago, or has
  // its request gate closed. A route without a direct session is ready.
  virtual bool route_not_ready(std::uint32_t route_id);

  // --- The network as the server commands and the login redirect see it.
  virtual runtime::Awaitable<std::vector<LinkedServerEntry>> list_linked_servers();
  virtual runtime::Awaitable<std::vector<LinkLag>> list_lag();
  virtual runtime::Awaitable<std::vector<PingRoute>> list_ping_routes();
  virtual runtime::Awaitable<std::vector<std::string>> list_ping_all_targets();
  // False when the broadcast failed.
  virtual runtime::Awaitable<bool> send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                                 std::string operator_name, std::string channel);
  // A plain ping (no requester) to each target; false when one failed.
  virtual runtime::Awaitable<bool> send_server_ping(std::vector<std::string> targets, std::uint32_t timestamp);
  // None while no link service runs.
  virtual runtime::Awaitable<std::optional<LinkControlAnswer>> control_link(LinkControlKind kind, std::string server);
  // Each linked server's reported users and user limit, for the login
  // redirect.
  virtual runtime::Awaitable<std::vector<LinkedServerLoad>> linked_server_user_counts();

  // --- The guild's notice of linked users.
  // A linked server's user changed what the guild peers see of it; nothing
  // while no guild listens.
  virtual void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after);
};

}  // namespace brellix::features
