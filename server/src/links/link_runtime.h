// The link runtime as the link sessions see it: the session table behind its
// one asynchronous lock, the own route id, the slots of the relayed-message
// handler, and the cleanup path through which every link task, however it
// ends, hands its server to the one cleanup coordinator. The route steps are
// how tasks outside the link code (brokering, the relayed-message handler)
// reach the table.
// Threads: any; every table access goes through `LinkTableCell::lock` or,
// for a step that does not wait, `LinkTableCell::apply`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "features/command/linked_servers_port.h"
#include "links/link_table.h"
#include "links/store/linked_servers.h"
#include "registry/remote_users.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "runtime/oneshot.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/wakeup.h"

namespace boost::asio {
class any_io_executor;
}
namespace brellix::features {
class LinkedShareQueryService;
}

namespace brellix::links {

// A record behind one asynchronous lock (one permit): the session table, the
// server directory. Never held across a read, a handler call or a queue
// wait; see the lock order in link_table.h.
template <typename T>
class AsyncCell {
 public:
  template <typename... Args>
  explicit AsyncCell(Args&&... args)
      : lock_(runtime::Semaphore::create(1).value()), value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : permit_(std::move(other.permit_)), value_(other.value_), cell_(std::exchange(other.cell_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (cell_) cell_->keep_summary();
        permit_ = std::move(other.permit_);
        value_ = other.value_;
        cell_ = std::exchange(other.cell_, nullptr);
      }
      return *this;
    }
    // The summary is taken while the permit is still held.
    ~Guard() {
      if (cell_) cell_->keep_summary();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncCell;
    Guard(runtime::SemaphorePermit permit, T* value, AsyncCell* cell)
        : permit_(std::move(permit)), value_(value), cell_(cell) {}
    runtime::SemaphorePermit permit_;
    T* value_;
    AsyncCell* cell_;
  };

  // The semaphore is never closed, so each wait ends with the lock.
  runtime::Awaitable<Guard> lock() {
    auto permit = co_await lock_.acquire();
    co_return Guard(std::move(*permit), &value_, this);
  }
  // The lock when it is free at once.
  std::optional<Guard> try_lock() {
    auto permit = lock_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit), &value_, this);
  }
  // For plain threads only (tests, blocking-pool jobs).
  Guard blocking_lock() { return Guard(std::move(*lock_.blocking_acquire()), &value_, this); }

  // Runs `step` on the record under the lock; nothing when the step could
  // not run (the cell's last task went before it). Steps handed in while
  // one task waits for the lock or runs steps are run by that task, in the
  // order they came, in one hold: a busy record is then locked once for
  // many steps. Handing the lock from waiter to waiter instead costs each
  // hand-over a turn of the next waiter's worker, whose queue is long
  // under load. For steps that never wait; a step runs on the thread of
  // the task that holds the lock, and takes what it needs by value.
  template <typename Step>
  runtime::Awaitable<std::optional<std::invoke_result_t<Step&, T&>>> apply(Step step) {
    using Result = std::invoke_result_t<Step&, T&>;
    auto [sender, receiver] = runtime::make_oneshot<Result>();
    bool runs_them = false;
    {
      std::lock_guard hold(steps_mutex_);
      steps_.emplace_back([step = std::move(step), sender = std::move(sender)](T& value) mutable {
        (void)sender.send(step(value));
      });
      runs_them = !running_steps_;
      running_steps_ = true;
    }
    if (runs_them) {
      StepRunner runner(this);
      bool more = true;
      while (more) {
        auto guard = co_await lock();
        more = runner.run_some(*guard);
      }
    }
    auto result = co_await receiver.receive();
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  }

  // The record's `summary()` as its last holder left it (false before any
  // holder), for a reader that must not wait while the lock is held, or
  // handed to a waiter that has not run yet. Only for a record with one.
  bool last_summary() const { return summary_.load(std::memory_order_acquire); }

 private:
  // The task that runs the steps handed in. Runs them in rounds, each round
  // what came by then, for a bounded number of rounds a hold, so that a
  // steady stream of steps lets other holders in between. A runner that
  // ends early (its task went) drops the steps left: their tasks learn that
  // they did not run.
  struct StepRunner {
    static constexpr int kRoundsPerHold = 8;
    explicit StepRunner(AsyncCell* owner) : cell(owner) {}
    StepRunner(const StepRunner&) = delete;
    StepRunner& operator=(const StepRunner&) = delete;
    ~StepRunner() {
      if (done) return;
      std::vector<std::move_only_function<void(T&)>> dropped;
      std::lock_guard hold(cell->steps_mutex_);
      dropped.swap(cell->steps_);
      cell->running_steps_ = false;
    }
    // Whether steps are left for another hold.
    bool run_some(T& value) {
      for (int round = 0; round < kRoundsPerHold; ++round) {
        std::vector<std::move_only_function<void(T&)>> batch;
        {
          std::lock_guard hold(cell->steps_mutex_);
          batch.swap(cell->steps_);
          if (batch.empty()) {
            cell->running_steps_ = false;
            done = true;
            return false;
          }
        }
        for (auto& step : batch) step(value);
      }
      return true;
    }

    AsyncCell* cell;
    bool done = false;
  };

  void keep_summary() {
    if constexpr (requires(const T& value) { bool(value.summary()); }) {
      summary_.store(bool(std::as_const(value_).summary()), std::memory_order_release);
    }
  }

  runtime::Semaphore lock_;
  T value_;
  std::atomic<bool> summary_{false};
  std::mutex steps_mutex_;
  std::vector<std::move_only_function<void(T&)>> steps_;
  bool running_steps_ = false;
};

using LinkTableCell = AsyncCell<LinkTable>;

// One direct link as link supervision records it: its own topology entry,
// the servers reached through it, and the session generation and announced
// name of the link the record belongs to.
struct DirectoryLink {
  TopologyEntry entry;
  std::vector<TopologyEntry> behind;
  std::uint64_t generation = 0;
  std::string announced_name;
};
// Maintained by link supervision; read by the snapshots and the session loop.
struct ServerDirectory {
  std::map<std::string, DirectoryLink, std::less<>> links;  // by link name
  TopologyOutbox outbox;
};
using ServerDirectoryCell = AsyncCell<ServerDirectory>;

// Which link session generation owns each route id learnt over a link: set
// when a session commits its peer's servers or accepts a live one, cleared
// when they depart. Taken before the server directory.
struct RouteOwners {
  std::map<std::int32_t, std::uint64_t> owners;
  bool owned_by(std::int32_t route_id, std::uint64_t generation) const {
    auto found = owners.find(route_id);
    return found != owners.end() && found->second == generation;
  }
};
using RouteOwnersCell = AsyncCell<RouteOwners>;

class LinkHost;

// The origin and outcome of a relayed message belong to the rules that act on
// it; the link sessions use them under their own names.
using features::LinkHandlerOutcome;
using features::LinkMessageOrigin;
using features::LinkOriginKind;

// The handling of every message a link session does not consume itself,
// installed by link synchronisation. One call at a time per link, awaited
// before the next frame is read, so one link's messages apply in order.
class LinkMessageHandler {
 public:
  virtual ~LinkMessageHandler() = default;
  virtual runtime::Awaitable<LinkHandlerOutcome> handle_message(LinkMessageOrigin origin,
                                                                protocol::Message message) = 0;
  // The clean-up of what was still routed over a link that has gone: the
  // routes (route id and session generation) that departed with it; run by
  // the link teardown.
  virtual runtime::Awaitable<void> link_closed(std::vector<registry::OwningLink> departed) = 0;
};

struct LinkCleanupRequest {
  std::string name;
  std::uint64_t generation = 0;
  bool teardown = false;  // the topology teardown instead of the plain retirement
};
using LinkCleanupSender = runtime::UnboundedSender<LinkCleanupRequest>;
using LinkCleanupReceiver = runtime::QueueReceiver<LinkCleanupRequest>;

enum class LinkDirection : std::uint8_t { Outbound, Inbound };

// The store's password source (defined in the store's runtime configuration).
class LinkPasswordSource;
// A source without passwords: the runtime's until link supervision installs
// the configured one.
std::shared_ptr<const LinkPasswordSource> no_link_passwords();
std::optional<WipedBytes> find_link_password(const LinkPasswordSource& source, std::string_view hostname,
                                             std::uint16_t port);

struct LocalLinkEndpoint {
  std::string host;
  std::uint16_t port = 0;
};

// What an outbound link task starts with; it owns the reservation of
// `generation` from then on.
struct OutboundLinkStart {
  LinkTarget target;
  WipedBytes password;
  LocalLinkEndpoint endpoint;
  std::uint64_t generation = 0;
  std::chrono::seconds reconnect_seconds{0};
  std::chrono::nanoseconds reconnect_nanoseconds{0};
};
using OutboundLinkStarter = std::function<void(OutboundLinkStart start)>;

struct LinkRuntime;
// The coordinator's body belongs to link supervision; the runtime holds it
// so that the first link task can start it.
using LinkCleanupCoordinator =
    std::function<runtime::Awaitable<void>(LinkCleanupReceiver receiver, std::weak_ptr<LinkRuntime> runtime)>;

// Created by link synchronisation, shared by every link task.
struct LinkRuntime {
  LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table);
  using CleanupReceiverCell = runtime::PoisonableMutex<std::optional<LinkCleanupReceiver>>;

  std::optional<LinkIdentity> local_identity;  // absent while the link transport is not running
  std::int32_t own_route = 0;
  std::shared_ptr<LinkTableCell> table;
  std::shared_ptr<ServerDirectoryCell> directory = std::make_shared<ServerDirectoryCell>();
  std::optional<LinkedServerRepository> repository;
  runtime::BlockingPool* blocking_pool = nullptr;  // the scheduler's, which outlives every link task
  std::shared_ptr<const LinkPasswordSource> passwords = no_link_passwords();
  std::optional<LocalLinkEndpoint> local_endpoint;  // handed to outbound link tasks
  std::uint64_t reconnect_interval_ms = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> generations = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<void> state;                // link supervision's shared state; connecting needs it live
  OutboundLinkStarter start_outbound_link;  // link supervision's outbound task
  LinkCleanupSender cleanup_sender;
  std::shared_ptr<CleanupReceiverCell> cleanup_receiver;  // taken once, by the first link task
  LinkCleanupCoordinator coordinator;
  std::shared_ptr<LinkMessageHandler> handler;         // none: relayed messages are dropped
  std::shared_ptr<LinkMessageHandler> second_handler;  // the stateless second handler, where one is installed
  std::shared_ptr<RouteOwnersCell> route_owners = std::make_shared<RouteOwnersCell>();
  // Raised after every change of the directory's servers (a link comes or
  // goes, a server behind one is added or departs); the guild's cluster
  // task waits on it. A spare raise only costs one more reading.
  runtime::Wakeup topology_changed;
  std::shared_ptr<LinkHost> host;  // link synchronisation's; a session cannot run without it
  std::shared_ptr<features::LinkedShareQueryService> reply_router;  // none: 8100 replies are dropped
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table,
              std::pair<LinkCleanupSender, LinkCleanupReceiver> cleanup);
};

// Starts the cleanup coordinator once: the first call takes the receiver,
// later calls find it gone and do nothing.
void spawn_link_cleanup_task(const std::shared_ptr<LinkRuntime>& runtime, const boost::asio::any_io_executor& executor);

// Owned by every link connection task: sends one cleanup request when it
// goes, unless disarmed.
class LinkCleanupGuard {
 public:
  LinkCleanupGuard(std::string name, LinkCleanupSender sender, std::uint64_t generation, bool teardown = false);
  LinkCleanupGuard(const LinkCleanupGuard&) = delete;
  LinkCleanupGuard& operator=(const LinkCleanupGuard&) = delete;
  ~LinkCleanupGuard();

  void disarm() { disarmed_ = true; }

 private:
  std::string name_;
  std::optional<LinkCleanupSender> sender_;
  std::uint64_t generation_ = 0;
  bool teardown_ = false;
  bool disarmed_ = false;
};

// The route steps. A runtime that is not set up answers at once: 0 (and
// the message dropped) for a send.
// kept alive by: each step takes the runtime's shared handle by value
runtime::Awaitable<std::uint8_t> send_to_route_task(std::shared_ptr<LinkRuntime> runtime, std::int32_t route_id,
                                                    std::uint64_t generation, protocol::Message message);
runtime::Awaitable<void> broadcast_wrapped_task(std::shared_ptr<LinkRuntime> runtime, protocol::Message message);

// The state byte of the named link session; none when there is none.
runtime::Awaitable<std::optional<std::uint8_t>> link_session_state(std::shared_ptr<LinkTableCell> table,
                                                                   std::string name);

}  // namespace brellix::links
