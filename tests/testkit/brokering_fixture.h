// Shared set-up of the brokering tests: a registry with user egress and a
// share store, terminals whose outbound frames the test reads, and fake link
// and guild services that record what they are asked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/registry/registry_fixture.h"
#include "server/shares/share_test_support.h"
#include "features/command/brokering_context.h"
#include "features/search/holder_resolution.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"
#include "manual_clock.h"
#include "protocol/text_payload.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features::testing {

struct BrokeringFrame {
  std::uint16_t type;
  std::string payload;
  friend bool operator==(const BrokeringFrame&, const BrokeringFrame&) = default;
};
inline void PrintTo(const BrokeringFrame& frame, std::ostream* out) { *out << frame.type << " [" << frame.payload << "]"; }

// Every frame queued so far to a terminal.
inline std::vector<BrokeringFrame> drain_brokering(registry::testing::TestTerminal& terminal) {
  std::vector<BrokeringFrame> frames;
  while (auto item = terminal.outbound.try_receive()) {
    std::visit(
        [&](const auto& value) {
          if constexpr (requires { value.frames; }) {
            for (const auto& bytes : value.frames) {
              std::string_view cursor = bytes.view();
              while (auto frame = protocol::split_frame(cursor)) {
                frames.push_back({frame->message_type, std::string(frame->payload)});
              }
            }
          }
        },
        *item);
  }
  return frames;
}

class FakeLinks : public LinkedServersPort {
 public:
  std::uint8_t flag = 0;
  bool accept = true;
  struct Sent {
    std::uint32_t route_id;
    std::uint64_t generation;
    std::uint16_t type;
    std::string payload;
  };
  std::vector<Sent> sent;

  std::uint8_t query_route_link_flag(std::uint32_t, std::uint64_t) override { return flag; }
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                              protocol::Message message) override {
    sent.push_back({route_id, generation, message.message_type, message.payload.to_string()});
    co_return accept;
  }
  std::vector<std::string> delivered;  // "name route type payload"
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id, std::uint64_t,
                                                  protocol::Message message) override {
    delivered.push_back(std::string(name) + " " + std::to_string(route_id) + " " +
                        std::to_string(message.message_type) + " " + message.payload.to_string());
    co_return accept;
  }
};

class FakeBrokeringGuild : public GuildPort {
 public:
  bool accept = false;
  std::vector<std::string> relayed;  // "type sender target payload"
  runtime::Awaitable<bool> relay_user_message(std::uint16_t type, std::string_view sender, std::string_view target,
                                              std::string_view payload, std::optional<SenderAddress> address) override {
    relayed.push_back(std::to_string(type) + " " + std::string(sender) + " " + std::string(target) + " " +
                      std::string(payload) +
                      (address ? " @" + std::to_string(address->address) + ":" + std::to_string(address->data_port)
                               : std::string()));
    co_return accept;
  }
  bool present = false;
  std::vector<std::string> presented;  // "label address:port"
  runtime::Awaitable<bool> present_to_links(std::string label, std::uint32_t address,
                                            std::uint16_t data_port) override {
    presented.push_back(label + " " + std::to_string(address) + ":" + std::to_string(data_port));
    co_return present;
  }
  std::optional<bool> transfer_answer;  // none: the user is on no peer
  bool offers_transfer_to(std::string_view) override { return transfer_answer.has_value(); }
  std::vector<std::string> transfers;   // "type sender target file address:port speed"
  runtime::Awaitable<std::optional<bool>> relay_transfer(std::uint16_t type, std::string_view sender,
                                                         std::string_view target, std::string_view file_name,
                                                         SenderAddress address, std::uint8_t speed) override {
    if (transfer_answer) {
      transfers.push_back(std::to_string(type) + " " + std::string(sender) + " " + std::string(target) + " " +
                          std::string(file_name) + " " + std::to_string(address.address) + ":" +
                          std::to_string(address.data_port) + " " + std::to_string(speed));
    }
    co_return transfer_answer;
  }

  // Searches and browses at the peers: each search goes to every peer of
  // `search_peers`; the test answers through `push` and ends the queues
  // with `drop_senders`. Guarded: tasks call in from the workers.
  std::vector<std::string> search_peers;
  std::map<std::string, GuildUser> presence;  // by name key
  bool browse_accepted = true;
  bool offers_search() override { return !search_peers.empty(); }
  std::vector<GuildRequest> request_guild_search(std::string_view requester, std::string_view query,
                                                 std::uint32_t max_results,
                                                 runtime::UnboundedSender<GuildQueryEvent> events) override {
    std::lock_guard lock(mutex);
    asked.push_back("search " + std::string(requester) + " " + std::string(query) + " " + std::to_string(max_results));
    std::vector<GuildRequest> made;
    if (max_results == 0) return made;
    for (const auto& peer : search_peers) made.push_back({peer, 1, ++last_id});
    if (!made.empty()) senders.push_back(std::move(events));
    return made;
  }
  std::optional<GuildRequest> request_guild_browse(std::string_view requester, const GuildUser& user,
                                                   std::uint32_t max_entries,
                                                   runtime::UnboundedSender<GuildQueryEvent> events) override {
    std::lock_guard lock(mutex);
    asked.push_back("browse " + std::string(requester) + " " + user.nick + "@" + user.peer + " " +
                    std::to_string(max_entries));
    if (!browse_accepted || max_entries == 0) return std::nullopt;
    senders.push_back(std::move(events));
    return GuildRequest{user.peer, 1, ++last_id};
  }
  void end_remote_requests(const std::vector<GuildRequest>& requests) override {
    std::lock_guard lock(mutex);
    for (const auto& request : requests) ended.push_back(request);
  }
  std::optional<GuildUser> find_guild_presence(std::string_view name) override {
    auto it = presence.find(registry::name_key(name));
    if (it == presence.end()) return std::nullopt;
    return it->second;
  }

  // Puts an event on the queue of the `index`th request made.
  void push(std::size_t index, GuildQueryEvent event) {
    std::lock_guard lock(mutex);
    ASSERT_LT(index, senders.size());
    (void)senders[index].send(std::move(event));
  }
  void drop_senders() {
    std::lock_guard lock(mutex);
    senders.clear();
  }
  std::vector<std::string> asked_so_far() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::vector<GuildRequest> ended_so_far() {
    std::lock_guard lock(mutex);
    return ended;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<runtime::UnboundedSender<GuildQueryEvent>> senders;
  std::vector<GuildRequest> ended;
  std::uint64_t last_id = 0;
};

class BrokeringTest : public ::testing::Test {
 protected:
  // Declared before the scheduler, so that it outlives the tasks that wait
  // on it.
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  shares::test::TempShareStore temp;
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_users = registry::RemoteUserTable::create();
  std::shared_ptr<registry::UserEgress> egress = registry::UserEgress::create(registry, remote_users, 8192);
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<FakeBrokeringGuild> guild = std::make_shared<FakeBrokeringGuild>();
  std::vector<registry::testing::TestTerminal> terminals;

  BrokeringContext context() {
    BrokeringContext c{.guild = brellix::testing::plain_guild_port()};
    c.registry = registry;
    c.egress = egress;
    c.shares = temp.store;
    c.pool = &scheduler.blocking_pool();
    c.locale = settings::ProtocolLocale::En;
    return c;
  }
  BrokeringContext linked_context() {
    auto c = context();
    c.links = links;
    c.guild = guild;
    return c;
  }

  // Logs a registered user in and publishes its files (1000 bytes each
  // unless given as "name=size"); answers the index into `terminals`.
  std::size_t join(std::string nick, std::vector<std::string> files = {}, std::uint16_t data_port = 6699,
                   registry::PeerAddress peer = registry::PeerAddress::v4(10, 0, 0, 9), protocol::Encoding encoding = protocol::Encoding::Cp932,
                   registry::UserLevel level = registry::kLevelUser,
                   std::optional<registry::AuthorizationCookie> extension = std::nullopt) {
    auto login = registry::testing::login_of(nick, level, static_cast<std::uint8_t>(registry::name_key(nick)[0]));
    login.identity.data_port = data_port;
    login.identity.encoding = encoding;
    auto terminal = registry::testing::log_in(*registry, std::move(login), peer, 64 * 1024, std::move(extension));
    if (!terminal) throw std::runtime_error("login of " + nick + " failed");
    std::vector<shares::SpoolEntry> entries;
    for (auto& file : files) {
      std::int64_t size = 1000;
      if (auto eq = file.find('='); eq != std::string::npos) {
        size = std::stoll(file.substr(eq + 1));
        file.resize(eq);
      }
      entries.push_back(shares::test::add(std::move(file), size));
    }
    if (!entries.empty()) {
      shares::test::seed(temp.store, share_identity_of(terminal->key), registry::name_key(nick), std::move(entries));
    }
    terminals.push_back(std::move(*terminal));
    return terminals.size() - 1;
  }
  const registry::SessionKey& key(std::size_t index) { return terminals[index].key; }

  // A user of a linked server.
  void add_remote(std::string nick, std::uint32_t route_id, std::uint64_t generation) {
    registry::RemoteUserRecord record;
    record.nick = std::move(nick);
    record.route_id = route_id;
    record.link_generation = generation;
    ASSERT_TRUE(remote_users->register_remote_user(std::move(record)).has_value());
  }
};

}  // namespace brellix::features::testing
