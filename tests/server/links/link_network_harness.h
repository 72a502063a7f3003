// Three (or more) in-process link runtimes linked over real loopback
// sockets, each with the running server's link host over its own session
// registry and remote-user table. The harness plays link synchronisation: it registers both ends of
// a link, runs each end's writer (its session queue to the socket) and
// session loop side by side, sends each end's initial synchronisation (the
// servers behind it, its users, the closing 214), and once both ends are
// synchronised announces the new server to each end's other links.
// Every socket and task runs on the scheduler's first worker context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_session_fixture.h"
#include "runtime/task_set.h"
#include "testkit/wait.h"

namespace brellix::links::testing {

struct HarnessServer {
  std::string name;
  std::int32_t route = 0;
  std::shared_ptr<LinkRuntime> runtime;
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  std::shared_ptr<registry::RemoteUserTable> remote = registry::RemoteUserTable::create(registry->admission_lock());
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::vector<std::string> local_users;
  LinkDialect dialect = LinkDialect::SlavaNap24;  // as its peers record it

  // Every user this server knows of another server: (nick, home route).
  std::vector<std::pair<std::string, std::int32_t>> remote_users() {
    std::vector<std::pair<std::string, std::int32_t>> users;
    auto listed = remote->list_remote_users();
    EXPECT_TRUE(listed);
    if (!listed) return users;
    for (const auto& user : *listed) users.emplace_back(user.nick, static_cast<std::int32_t>(user.route_id));
    return users;
  }
  bool knows(std::string_view nick) {
    auto users = remote_users();
    return std::any_of(users.begin(), users.end(), [&](const auto& u) { return u.first == nick; });
  }
};

struct HarnessLink {
  std::shared_ptr<boost::asio::ip::tcp::socket> a_socket;
  std::shared_ptr<boost::asio::ip::tcp::socket> b_socket;
  std::shared_ptr<std::optional<session::SessionCloseReason>> a_end =
      std::make_shared<std::optional<session::SessionCloseReason>>();
  std::shared_ptr<std::optional<session::SessionCloseReason>> b_end =
      std::make_shared<std::optional<session::SessionCloseReason>>();
  std::shared_ptr<std::atomic<bool>> a_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> b_done = std::make_shared<std::atomic<bool>>(false);
};

class LinkNetwork {
 public:
  explicit LinkNetwork(runtime::Scheduler& scheduler) : scheduler_(scheduler), tasks_(scheduler.executor()) {}
  ~LinkNetwork() {
    for (auto& [key, link] : links_) {
      close(link.a_socket);
      close(link.b_socket);
    }
  }

  HarnessServer& add(std::string name, std::int32_t route, std::vector<std::string> users,
                     LinkDialect dialect = LinkDialect::SlavaNap24) {
    auto& server = servers_[name];
    server.name = name;
    server.route = route;
    server.local_users = std::move(users);
    server.dialect = dialect;
    server.runtime = std::make_shared<LinkRuntime>(route, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    server.runtime->host = make_local_link_host(
        LocalLinkHostInputs{server.registry, server.remote, std::nullopt, nullptr, 0, 2048, route, {}});
    server.runtime->handler = server.handler;
    server.runtime->blocking_pool = &scheduler_.blocking_pool();
    server.runtime->local_identity = LinkIdentity{};
    return server;
  }
  HarnessServer& server(const std::string& name) { return servers_.at(name); }

  // Links `a` (outbound) to `b` (inbound) and waits until both ends are
  // synchronised; then each end announces the other to its other links.
  HarnessLink& link(const std::string& a, const std::string& b) {
    auto& x = servers_.at(a);
    auto& y = servers_.at(b);
    std::uint64_t generation = ++generations_;
    auto [a_socket, b_socket] = socket_pair();
    HarnessLink& link = links_[a + "-" + b];
    link.a_socket = a_socket;
    link.b_socket = b_socket;
    auto a_queue = register_end(x, y, generation);
    auto b_queue = register_end(y, x, generation);
    start_end(x, y, generation, a_socket, std::move(a_queue), false, link.a_end, link.a_done);
    start_end(y, x, generation, b_socket, std::move(b_queue), true, link.b_end, link.b_done);
    send_initial_sync(x, y);
    send_initial_sync(y, x);
    EXPECT_TRUE(wait_until([&] { return synchronized(x, y) && synchronized(y, x); })) << a << "-" << b;
    announce(x, y);
    announce(y, x);
    return link;
  }

  // Pushes a frame into `from`'s queue towards its direct link `to`.
  void push(const std::string& from, const std::string& to, protocol::Message message) {
    auto table = servers_.at(from).runtime->table->blocking_lock();
    auto* session = table->find(to);
    ASSERT_TRUE(session && session->outbound);
    push_link_frame(*session->outbound, std::move(message), session->generation, table->clock->now());
  }
  void close(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
    if (!socket) return;
    std::promise<void> closed;
    boost::asio::post(scheduler_.executor(), [socket, &closed] {
      boost::system::error_code ignored;
      socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }

  template <typename Predicate>
  static bool wait_until(Predicate predicate) {
    return ::brellix::testing::wait_until(std::move(predicate));
  }

 private:
  std::pair<std::shared_ptr<boost::asio::ip::tcp::socket>, std::shared_ptr<boost::asio::ip::tcp::socket>>
  socket_pair() {
    namespace asio = boost::asio;
    auto make = [](asio::any_io_executor executor)
        -> runtime::Awaitable<std::pair<std::shared_ptr<asio::ip::tcp::socket>, std::shared_ptr<asio::ip::tcp::socket>>> {
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
      auto client = std::make_shared<asio::ip::tcp::socket>(executor);
      auto connecting = client->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await std::move(connecting);
      auto accepting = acceptor.async_accept(asio::use_awaitable);
      auto server = std::make_shared<asio::ip::tcp::socket>(co_await std::move(accepting));
      co_return std::pair{client, server};
    }(scheduler_.executor());
    return scheduler_.block_on(std::move(make)).value();
  }

  // `self`'s record of its link to `peer`: a Synchronizing session, the
  // peer's route, and the directory entry of the link.
  LinkOutboundReceiver register_end(HarnessServer& self, HarnessServer& peer, std::uint64_t generation) {
    auto table = self.runtime->table->blocking_lock();
    table->topology.direct_links.insert(peer.name);
    table->topology.routes[peer.route] = peer.name;
    table->topology.link_routes[peer.name] = peer.route;
    table->topology.server_routes[peer.name].insert(peer.route);
    auto receiver = register_link_session(*table, peer.name, generation);
    EXPECT_TRUE(receiver);
    auto* session = table->find(peer.name);
    session->dialect = peer.dialect;
    session->text_flag = 0;
    session->set_state(LinkSessionState::Synchronizing, false);
    auto directory = self.runtime->directory->blocking_lock();
    TopologyEntry entry;
    entry.hostname = peer.name;
    entry.port = 8888;
    entry.route_id = peer.route;
    entry.parent_route_id = self.route;
    directory->links[peer.name] = DirectoryLink{entry, {}, generation, peer.name};
    EXPECT_TRUE(self.remote->set_link_owner(static_cast<std::uint32_t>(peer.route),
                                            registry::LinkOwner{peer.name, peer.name, generation, 0}));
    return std::move(*receiver);
  }

  void start_end(HarnessServer& self, HarnessServer& peer, std::uint64_t generation,
                 std::shared_ptr<boost::asio::ip::tcp::socket> socket, LinkOutboundReceiver queue, bool inbound,
                 std::shared_ptr<std::optional<session::SessionCloseReason>> end,
                 std::shared_ptr<std::atomic<bool>> done) {
    auto writer = [](std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                     LinkOutboundReceiver queue) -> runtime::Awaitable<void> {
      for (;;) {
        auto item = co_await queue.receive();
        if (!item) break;
        auto size = item->frame.size();
        std::string bytes{static_cast<char>(size & 0xff), static_cast<char>(size >> 8),
                          static_cast<char>(item->message_type & 0xff), static_cast<char>(item->message_type >> 8)};
        bytes.append(item->frame.view());
        auto buffer = std::make_shared<std::string>(std::move(bytes));
        boost::system::error_code error;
        auto writing = boost::asio::async_write(*socket, boost::asio::buffer(*buffer),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, error));
        co_await std::move(writing);
        if (error) break;
      }
    }(socket, std::move(queue));
    LinkSessionStart start;
    start.name = peer.name;
    start.initial_limit = std::chrono::seconds(10);
    start.runtime = self.runtime;
    start.generation = generation;
    start.max_payload = 2048;
    start.peer_route = peer.route;
    start.own_route = self.route;
    start.inbound = inbound;
    start.dialect = peer.dialect;
    auto loop = [](std::shared_ptr<boost::asio::ip::tcp::socket> socket, LinkSessionStart start,
                   std::shared_ptr<std::optional<session::SessionCloseReason>> end,
                   std::shared_ptr<std::atomic<bool>> done) -> runtime::Awaitable<void> {
      auto running = run_link_session(*socket, std::move(start));
      *end = co_await std::move(running);
      done->store(true);
    }(socket, std::move(start), std::move(end), std::move(done));
    tasks_.spawn(std::move(writer));
    tasks_.spawn(std::move(loop));
  }

  // The servers behind `self` (every other link's entry and what is behind
  // it), its users and the users it learnt, then the closing 214.
  void send_initial_sync(HarnessServer& self, HarnessServer& peer) {
    std::vector<protocol::Message> frames;
    auto wrap = [&](std::uint16_t type, std::string payload) {
      auto wrapped = protocol::encode_8003_message(self.route, message(type, payload), 2048);
      frames.push_back(*wrapped);
    };
    {
      auto directory = self.runtime->directory->blocking_lock();
      for (const auto& [name, link] : directory->links) {
        if (name == peer.name) continue;
        wrap(8011, topology_payload(link.entry.hostname, link.entry.route_id, self.route));
        for (const auto& behind : link.behind)
          wrap(8011, topology_payload(behind.hostname, behind.route_id, behind.parent_route_id));
      }
    }
    for (const auto& nick : self.local_users) wrap(8012, user_payload(nick, self.route));
    for (const auto& [nick, route] : self.remote_users())
      if (route != peer.route) wrap(8012, user_payload(nick, route));
    wrap(214, "1 2 3 4");
    for (auto& frame : frames) push(self.name, peer.name, std::move(frame));
  }

  bool synchronized(HarnessServer& self, HarnessServer& peer) {
    auto table = self.runtime->table->blocking_lock();
    auto* session = table->find(peer.name);
    return session != nullptr && session->state == LinkSessionState::Synchronized;
  }

  // `self` tells its other synchronised links about `peer`.
  void announce(HarnessServer& self, HarnessServer& peer) {
    std::vector<std::string> others;
    {
      auto table = self.runtime->table->blocking_lock();
      for (const auto& [name, session] : table->sessions)
        if (name != peer.name && session.state == LinkSessionState::Synchronized) others.push_back(name);
    }
    for (const auto& other : others) {
      auto entry = protocol::encode_8003_message(
          self.route, message(8011, topology_payload(peer.name, peer.route, self.route)), 2048);
      push(self.name, other, *entry);
    }
  }

  runtime::Scheduler& scheduler_;
  runtime::TaskSet tasks_;
  std::map<std::string, HarnessServer> servers_;
  std::map<std::string, HarnessLink> links_;
  std::uint64_t generations_ = 0;
};

}  // namespace brellix::links::testing
