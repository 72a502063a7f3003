// A command executor for the listener tests: records which commands started
// and finished, holds a command until the test releases it (by the message
// type the command carries as its id), and can throw for chosen kinds.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/semaphore.h"
#include "runtime/oneshot.h"
#include "session_command/command_executor.h"
#include "testkit/wait.h"

namespace brellix::listener::testing {

class FakeExecutor final : public session_command::CommandExecutor {
 public:
  // The command with this id waits for `release(id)`.
  void hold(std::uint16_t id) {
    auto [sender, receiver] = runtime::make_oneshot<bool>();
    std::lock_guard lock(mutex_);
    gates_.emplace(id, std::move(receiver));
    releases_.emplace(id, std::move(sender));
  }
  void release(std::uint16_t id) {
    std::optional<runtime::OneshotSender<bool>> sender;
    {
      std::lock_guard lock(mutex_);
      auto it = releases_.find(id);
      if (it == releases_.end()) return;
      sender.emplace(std::move(it->second));
      releases_.erase(it);
    }
    (void)sender->send(true);
  }
  // Commands of `message_type` throw once they have started.
  void throw_for(std::uint16_t message_type) {
    std::lock_guard lock(mutex_);
    throwing_.insert(message_type);
  }

  runtime::Awaitable<session_command::CommandEnd> execute_session_command(
      session_command::SessionCommand command) override {
    const std::uint16_t id = command.message.message_type;
    std::optional<runtime::OneshotReceiver<bool>> gate;
    bool fail = false;
    {
      std::lock_guard lock(mutex_);
      started_.push_back(id);
      kinds_.push_back(command.kind);
      auto it = gates_.find(id);
      if (it != gates_.end()) {
        gate.emplace(std::move(it->second));
        gates_.erase(it);
      }
      fail = throwing_.contains(command.message.message_type);
    }
    if (gate) {
      auto wait = gate->receive();
      (void)co_await std::move(wait);
    }
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(id);
    }
    if (fail) throw std::runtime_error("executor failed");
    co_return session_command::CommandOutcome::Done;
  }

  std::vector<std::uint16_t> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::uint16_t> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<session_command::SessionCommandKind> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  bool has_started(std::uint16_t id) {
    auto ids = started();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Waits for up to 5 seconds of real time.
  bool wait_started(std::uint16_t id) {
    return brellix::testing::wait_until([&] { return has_started(id); }, std::chrono::seconds(5),
                                        std::chrono::milliseconds(10));
  }

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, runtime::OneshotReceiver<bool>> gates_;
  std::map<std::uint16_t, runtime::OneshotSender<bool>> releases_;
  std::set<std::uint16_t> throwing_;
  std::vector<std::uint16_t> started_;
  std::vector<std::uint16_t> finished_;
  std::vector<session_command::SessionCommandKind> kinds_;
};

}  // namespace brellix::listener::testing
