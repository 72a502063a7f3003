// A scripted share side for session tests: state code, pending counts,
// share-done totals, release and the root requests of the hash extension.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/context.h"

namespace brellix::session::testing {

class FakeShareSession final : public session_command::ShareSession {};

class FakeShareRuntime final : public ShareRuntime {
 public:
  std::atomic<std::uint8_t> state{7};
  std::atomic<int> pending{0};
  std::atomic<int> pending_additions{0};
  std::atomic<int> flushes{0};
  std::atomic<int> releases{0};
  std::optional<std::string> release_error;
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> totals{std::pair<std::uint64_t, std::uint64_t>{3, 4096}};

  class Pending final : public session_command::SharePendingHandle {
   public:
    Pending(FakeShareRuntime& owner, bool additions) : owner_(owner), additions_(additions) {
      ++owner_.pending;
      if (additions_) ++owner_.pending_additions;
    }
    ~Pending() override {
      --owner_.pending;
      if (additions_) --owner_.pending_additions;
    }
    bool with_additions() const override { return additions_; }

   private:
    FakeShareRuntime& owner_;
    bool additions_;
  };

  std::uint8_t state_code(const session_command::ShareSession&) const override { return state.load(); }
  std::unique_ptr<session_command::SharePendingHandle> begin_share_change(
      const std::shared_ptr<session_command::ShareSession>&, bool with_additions) override {
    return std::make_unique<Pending>(*this, with_additions);
  }
  runtime::Awaitable<void> await_share_spool_flush(std::shared_ptr<session_command::ShareSession>) override {
    ++flushes;
    co_return;
  }
  runtime::Awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>> share_done_totals(
      std::shared_ptr<session_command::ShareSession>) override {
    co_return totals;
  }
  runtime::Awaitable<std::expected<void, std::string>> release_session_shares(
      std::shared_ptr<session_command::ShareSession>) override {
    ++releases;
    if (release_error) co_return std::unexpected(*release_error);
    co_return std::expected<void, std::string>();
  }

  // Root requests: scripted answers, and what was asked.
  std::mutex mutex;
  std::vector<std::uint8_t> attach_codes;
  std::optional<std::string> attach_error;
  PickedShare picked;
  std::uint64_t removed_count = 1;
  std::vector<std::string> attached_names;
  std::vector<HashRoot> removed_roots;
  std::vector<std::uint8_t> removed_codes;
  std::atomic<int> spool_flushes{0};
  // When set, a spool flush waits for this to be sent first.
  std::optional<runtime::OneshotReceiver<std::monostate>> flush_gate;

  runtime::Awaitable<void> flush_share_spool(std::shared_ptr<session_command::ShareSession>) override {
    ++spool_flushes;
    std::optional<runtime::OneshotReceiver<std::monostate>> gate;
    {
      std::lock_guard lock(mutex);
      gate = std::move(flush_gate);
      flush_gate.reset();
    }
    if (gate) (void)co_await gate->receive();
  }
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, std::string>> attach_roots(
      std::shared_ptr<session_command::ShareSession>, std::vector<protocol::qeb::AttachedFile> files) override {
    std::lock_guard lock(mutex);
    for (auto& file : files) attached_names.push_back(file.raw_name);
    if (attach_error) co_return std::unexpected(*attach_error);
    co_return attach_codes;
  }
  runtime::Awaitable<std::expected<PickedShare, std::string>> pick_root(std::shared_ptr<session_command::ShareSession>,
                                                                       std::uint64_t) override {
    co_return picked;
  }
  runtime::Awaitable<std::expected<std::uint64_t, std::string>> remove_root(
      std::shared_ptr<session_command::ShareSession>, HashRoot root, std::uint8_t result_code) override {
    std::lock_guard lock(mutex);
    removed_roots.push_back(root);
    removed_codes.push_back(result_code);
    co_return removed_count;
  }
};


}  // namespace brellix::session::testing
