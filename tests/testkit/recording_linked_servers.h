// A link side for the rules of linked servers' messages that records every
// call: what went along a route, what was broadcast or answered in an
// envelope, the account and notice broadcasts, and the guild's notices of
// changed linked users. Its route, the dialect of each link session and the
// answers of the sends are set by the test.
// Threads: any; one mutex guards every member.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/linked_servers_port.h"

namespace brellix::features::testing {

class RecordingLinkedServers final : public LinkedServersPort {
 public:
  // One message the rules handed to the link side.
  struct Sent {
    enum class Way : std::uint8_t { Route, Broadcast, Session, Account, Notice };
    Way way = Way::Route;
    std::int32_t route_id = 0;     // Route
    std::uint64_t generation = 0;  // Route, Session
    std::uint16_t type = 0;        // Route, Broadcast, Session; 8020 Account, 8015 Notice
    std::string payload;           // Account: "<nick> <credential> <level>"
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::optional<std::int32_t> own_route(bool require_identity) const override {
    std::lock_guard lock(mutex_);
    if (require_identity && !identity_) return std::nullopt;
    return route_;
  }
  runtime::Awaitable<std::optional<std::uint8_t>> session_dialect(std::uint64_t generation) override {
    std::optional<std::uint8_t> dialect;
    {
      std::lock_guard lock(mutex_);
      if (auto found = dialects_.find(generation); found != dialects_.end()) dialect = found->second;
    }
    co_return dialect;
  }
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                              protocol::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Way::Route, static_cast<std::int32_t>(route_id), generation, message.message_type,
                     std::string(message.payload.view())});
    co_return route_sends_succeed_;
  }
  runtime::Awaitable<void> broadcast_wrapped(protocol::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Way::Broadcast, 0, 0, message.message_type, std::string(message.payload.view())});
    co_return;
  }
  runtime::Awaitable<bool> send_wrapped_to_session(std::uint64_t generation, protocol::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Way::Session, 0, generation, message.message_type, std::string(message.payload.view())});
    co_return session_sends_succeed_;
  }
  runtime::Awaitable<LinkedSend> broadcast_registered_account(links::RegisteredAccountRecord record) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Way::Account, 0, 0, 8020,
                     record.nick + " " + std::string(record.credential.view()) + " " + std::to_string(record.level)});
    co_return broadcasts_;
  }
  runtime::Awaitable<LinkedSend> relay_error_notice(std::uint8_t category, std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Way::Notice, 0, 0, 8015, std::to_string(category) + " " + text});
    co_return broadcasts_;
  }
  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    std::lock_guard lock(mutex_);
    changes_.emplace_back(before, after);
  }

  // Settings of the link side.
  void set_route(std::optional<std::int32_t> route, bool identity = true) {
    std::lock_guard lock(mutex_);
    route_ = route;
    identity_ = identity;
  }
  void set_dialect(std::uint64_t generation, std::uint8_t dialect) {
    std::lock_guard lock(mutex_);
    dialects_[generation] = dialect;
  }
  void set_session_sends_succeed(bool succeed) {
    std::lock_guard lock(mutex_);
    session_sends_succeed_ = succeed;
  }

  // What was sent since the last call, in order.
  std::vector<Sent> take_sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::vector<std::pair<registry::RemoteUserRecord, registry::RemoteUserRecord>> take_changes() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::optional<std::int32_t> route_ = 1;
  bool identity_ = true;
  std::map<std::uint64_t, std::uint8_t> dialects_;
  bool route_sends_succeed_ = true;
  bool session_sends_succeed_ = true;
  LinkedSend broadcasts_ = LinkedSend::Sent;
  std::vector<Sent> sent_;
  std::vector<std::pair<registry::RemoteUserRecord, registry::RemoteUserRecord>> changes_;
};

}  // namespace brellix::features::testing
