// What crosses from the guild to the linked servers. The users of guild
// peers are presented to the server-link network under their labels: they
// come online, go, join and part the shared channels and speak there. Peer
// sessions put these events on one queue and never wait for the links; one
// relay task hands them, in queue order, to the server-link hub. A private
// message for a user not online here is stored by the offline-message
// service and passed on to the linked servers' message service (10502).
// The hub comes with the command side the guild reaches; the queue and its
// task start with the guild service.
// Events and senders: any thread. The relay task is the queue's only
// consumer; it holds no lock across a suspension.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "registry/remote_users.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace brellix::links {
struct LinkRuntime;
}
namespace brellix::features {
struct CommandRuntime;
}

namespace brellix::guild {

// A remote user presented to the linked servers under its label.
struct LinkUserOnline {
  std::string label;
  std::string client;
  std::uint32_t shared = 0;
  std::int64_t login_time = 0;
  bool hidden = false;
  std::uint8_t speed = 0;
  std::uint8_t level = 1;
  // Where the user takes connections, when known (a direct browse's 9080
  // tells it): 0 for unknown.
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const LinkUserOnline&, const LinkUserOnline&) = default;
};
struct LinkUserOffline {
  std::string label;
  friend bool operator==(const LinkUserOffline&, const LinkUserOffline&) = default;
};
struct LinkChannelMembership {
  bool joined = false;
  std::string label;
  std::string channel;
  friend bool operator==(const LinkChannelMembership&, const LinkChannelMembership&) = default;
};
// `payload`: the channel, a space and the text (402), or the text between
// double quotes (824); it goes to the links whose users sit in `channel`.
struct LinkChannelText {
  std::uint16_t type = 402;
  std::string label;
  std::string channel;
  std::string payload;
  friend bool operator==(const LinkChannelText&, const LinkChannelText&) = default;
};
using LinkRelayEvent = std::variant<LinkUserOnline, LinkUserOffline, LinkChannelMembership, LinkChannelText>;

using LinkRelaySender = runtime::UnboundedSender<LinkRelayEvent>;
using LinkRelayReceiver = runtime::QueueReceiver<LinkRelayEvent>;

// The server-link side as the guild reaches it, over a link runtime held
// weakly: once the runtime is gone every operation answers false. Each
// operation answers whether the links took it (a link runtime without links
// takes it); none waits for a linked server. Any thread; the caller keeps
// the hub alive until the operation's task has ended.
class GuildLinkHub {
 public:
  explicit GuildLinkHub(std::weak_ptr<links::LinkRuntime> runtime);

  // In the first dialect's layout, as one of this server's own users, to
  // the synchronised links whose records carry them.
  runtime::Awaitable<bool> present_user(LinkUserOnline user);
  runtime::Awaitable<bool> withdraw_user(std::string label);
  runtime::Awaitable<bool> show_membership(bool joined, std::string label, std::string channel);
  // To the given links only, once per link; none given: nothing is sent.
  runtime::Awaitable<bool> relay_channel_text(std::uint16_t type, std::string label, std::string payload,
                                              std::vector<registry::OwningLink> destinations);
  // "<sender> <text>" under `type` to every linked server.
  runtime::Awaitable<bool> send_to_linked_servers(std::uint16_t type, std::string sender, std::string text);

 private:
  std::weak_ptr<links::LinkRuntime> runtime_;
};

// The body of the link relay task: until the queue closes, the stop signal
// changes or the hub is gone. `remote_users` gives the destinations of
// channel text; none: channel text reaches no link.
runtime::Awaitable<void> run_guild_link_relay(LinkRelayReceiver events, std::weak_ptr<GuildLinkHub> hub,
                                              std::shared_ptr<registry::RemoteUserTable> remote_users,
                                              runtime::WatchReceiver<bool> stop);

// The offline-message service as the guild's private messages reach it:
// the command runtime's offline-message store, cloned without its guild
// handles (holding them would keep the guild alive). Any thread; the caller
// keeps the store alive until `store`'s task has ended.
class GuildOfflineStore {
 public:
  explicit GuildOfflineStore(const features::CommandRuntime& runtime);
  ~GuildOfflineStore();
  GuildOfflineStore(const GuildOfflineStore&) = delete;
  GuildOfflineStore& operator=(const GuildOfflineStore&) = delete;

  // The service's switch.
  bool enabled() const;
  // Whether there is a store to write to.
  bool has_store() const;
  // Stamped now and stored for `recipient` within the service's bounds (body
  // size, the sender's writes of the minute, the messages the recipient
  // holds); true when stored.
  runtime::Awaitable<bool> store(std::string sender, std::string recipient, std::string body);

 private:
  std::unique_ptr<features::CommandRuntime> runtime_;
};

}  // namespace brellix::guild
