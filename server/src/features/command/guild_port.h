// The guild side as every feature reaches it: the one port through which the
// privileged operations, channel actions, private messages, invitations and
// brokering talk to the guild peers. The guild and the features need each
// other (the guild runs the features' relays, the features send to the guild
// peers), so the port sits here and the guild module implements it once;
// bootstrap hands that object to the command runtime and to brokering when
// they are built. Every operation answers as "no guild" by default (nothing
// sent, nothing present, empty lists), which is also how the implementation
// answers once its guild service has gone; a test's fake overrides what it
// drives.
// Threads: any. Arguments passed as views are borrowed: the caller awaits at
// once and keeps them alive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/guild_query.h"
#include "runtime/queue.h"
#include "runtime/select.h"

namespace brellix::features {

// A sender's address as a peer must see it to connect.
struct SenderAddress {
  std::uint32_t address = 0;
  std::uint16_t data_port = 0;
};

class GuildPort {
 public:
  virtual ~GuildPort() = default;

  // --- The privileged operations' view. Nothing from the first two means
  // that the guild's lock was poisoned.
  // What `match` answers for the guild's reserved name keywords, read where
  // they are kept (each login asks, and a copy would be made for nothing);
  // nothing as above. `match` runs under the guild's lock and must not reach
  // the guild. Without a guild there are no keywords.
  virtual std::optional<bool> name_keywords_match(const std::function<bool(const std::vector<std::string>&)>& match) {
    return match({});
  }
  // Whether a guild peer reports a user of that name.
  virtual std::optional<bool> presence_contains(std::string_view name_key) {
    (void)name_key;
    return false;
  }
  // Sends the user's presence again to every guild peer.
  virtual void refresh_user_on_peers(std::string_view name) { (void)name; }

  // --- Channel actions of local users. 9020 (join) or 9021 (part) with the
  // user's share count and link speed to every guild peer, and the topic
  // (9024) when it changed. Only channels shown to the peers are announced.
  virtual runtime::Awaitable<void> announce_channel_membership(std::string_view nick, std::string_view channel,
                                                               bool joined) {
    (void)nick, (void)channel, (void)joined;
    co_return;
  }
  virtual runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) {
    (void)channel, (void)topic;
    co_return;
  }
  // Each former member's part of a cleared channel, for the members whose
  // join the peers were told.
  virtual void refresh_presence_after_channel_clear(const std::vector<std::string>& names,
                                                    std::string_view channel) {
    (void)names, (void)channel;
  }

  // --- Private messages for a user whom a guild peer presents.
  virtual bool guild_presence_resolves(std::string_view target) {
    (void)target;
    return false;
  }
  // A private message as a guild private message to the peer that presents
  // the target; true when that peer took it.
  virtual runtime::Awaitable<bool> relay_private_message_to_guild(std::string_view sender, std::string_view target,
                                                                  std::string text) {
    (void)sender, (void)target, (void)text;
    co_return false;
  }

  // --- An invitation of a user this server does not know.
  enum class InviteAnswer : std::uint8_t { Sent, AlreadyMember, Unknown };
  virtual runtime::Awaitable<InviteAnswer> offer_channel_invite(std::string target, std::string channel,
                                                                std::string inviter) {
    (void)target, (void)channel, (void)inviter;
    co_return InviteAnswer::Unknown;
  }

  // --- Brokering.
  // Relays a client message for a user present on a guild peer; true when a
  // peer took it. `sender` is the sending user's name, `payload` the client's
  // payload as text.
  virtual runtime::Awaitable<bool> relay_user_message(std::uint16_t message_type, std::string_view sender,
                                                      std::string_view target, std::string_view payload,
                                                      std::optional<SenderAddress> address) {
    (void)message_type, (void)sender, (void)target, (void)payload, (void)address;
    co_return false;
  }
  // Whether a peer that offers transfers reports the user.
  virtual bool offers_transfer_to(std::string_view target) {
    (void)target;
    return false;
  }
  // A transfer message (9060, 9061, 9062 or 9064) for a user present on a
  // peer that offers transfers: none when no such peer reports the user,
  // else whether the peer's queue took it.
  virtual runtime::Awaitable<std::optional<bool>> relay_transfer(std::uint16_t guild_type, std::string_view sender,
                                                                 std::string_view target, std::string_view file_name,
                                                                 SenderAddress address, std::uint8_t link_speed) {
    (void)guild_type, (void)sender, (void)target, (void)file_name, (void)address, (void)link_speed;
    co_return std::nullopt;
  }
  // A 206 or 609 from a linked server for a user it knows as a guild peer's
  // user (a requester this server presented to it): passed to that peer as
  // its transfer notice. False when no peer reports the name, so the frame
  // is not the guild's; true otherwise, whether or not anything was sent.
  virtual bool relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                                      std::string_view payload) {
    (void)target, (void)message_type, (void)payload;
    return false;
  }
  // Presents a peer's user, named by its label, to the linked servers with
  // the address and data port it takes connections on, so that a linked
  // uploader can answer a firewalled request; false when the user is not
  // known, there are no links or they declined.
  virtual runtime::Awaitable<bool> present_to_links(std::string label, std::uint32_t address,
                                                    std::uint16_t data_port) {
    (void)label, (void)address, (void)data_port;
    co_return false;
  }

  // --- Searches and browses at the peers. Each request holds a copy of
  // `events`; the queue ends once every request holding it has ended.
  // Whether at least one peer offers searching.
  virtual bool offers_search() { return false; }
  // The requests made: one per peer offering searching; none when
  // `max_results` is 0 or the requester's nick is refused.
  virtual std::vector<GuildRequest> request_guild_search(std::string_view requester, std::string_view query,
                                                         std::uint32_t max_results,
                                                         runtime::UnboundedSender<GuildQueryEvent> events) {
    (void)requester, (void)query, (void)max_results, (void)events;
    return {};
  }
  // The request made at the peer of `user`; none when no peer offering
  // browsing reaches that user, `max_entries` is 0, the nick is refused or
  // the send failed.
  virtual std::optional<GuildRequest> request_guild_browse(std::string_view requester, const GuildUser& user,
                                                           std::uint32_t max_entries,
                                                           runtime::UnboundedSender<GuildQueryEvent> events) {
    (void)requester, (void)user, (void)max_entries, (void)events;
    return std::nullopt;
  }
  // Ends the requests of the list still open; each peer gets a request end
  // (9043).
  virtual void end_remote_requests(const std::vector<GuildRequest>& requests) { (void)requests; }
  // The user of a peer reachable for browsing under that name, if any.
  virtual std::optional<GuildUser> find_guild_presence(std::string_view name) {
    (void)name;
    return std::nullopt;
  }
};

}  // namespace brellix::features
