// The share side of a client session over the run's share runtime: the
// state of the session's share registration, the pending count of its
// share-list batches in flight, its spool flushes, the totals it reports once
// its list is in, the root requests of the hash extension and the release at
// the session's end. Built once by bootstrap over the run's share runtime
// and handed to every session; a session without one answers share messages
// as unavailable. Safe on any thread: it keeps nothing of its own beyond the
// share runtime, whose parts lock inside.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/qeb/hash.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "session_command/login.h"
#include "session_command/session_command.h"
#include "shares/share_runtime.h"

namespace brellix::features {

class ShareSessionOpener;

class SessionShareRuntime {
 public:
  // Without an opener, a session has only the share session its login
  // handed it.
  explicit SessionShareRuntime(std::shared_ptr<shares::ShareRuntime> runtime,
                               std::shared_ptr<ShareSessionOpener> opener = nullptr)
      : runtime_(std::move(runtime)), opener_(std::move(opener)) {}

  // The share session of a session whose login left it due, opened at its
  // first share; the share error's identifier when it cannot be opened now.
  std::expected<std::shared_ptr<session_command::ShareSession>, std::string_view> open_share_session(
      const registry::SessionKey& key, std::string_view user_name) const;

  // The share session's state code (7 or more: usable); 0 for a session
  // this share store did not register or no longer holds.
  std::uint8_t state_code(const session_command::ShareSession& session) const;
  // A hold on the share session counted as pending while it lives.
  std::unique_ptr<session_command::SharePendingHandle> begin_share_change(
      const std::shared_ptr<session_command::ShareSession>& session, bool with_additions) const;
  // Flushes the spool, then waits until the writer has committed (or
  // failed) every share change spooled before the call: a read of the store
  // that follows, on any connection, finds them.
  runtime::Awaitable<void> await_share_spool_flush(std::shared_ptr<session_command::ShareSession> session) const;
  // Committed totals (files, bytes) after a spool flush; an error id on failure.
  runtime::Awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>> share_done_totals(
      std::shared_ptr<session_command::ShareSession> session) const;
  // The orderly release at session end; an error id on failure.
  runtime::Awaitable<std::expected<void, std::string>> release_session_shares(
      std::shared_ptr<session_command::ShareSession> session) const;

  // The root requests of the hash extension; an error id on failure.
  // Commits the session's spooled share changes and returns once the flush
  // it started has been admitted (or failed), so that what follows finds the
  // session's files in the store.
  runtime::Awaitable<void> flush_share_spool(std::shared_ptr<session_command::ShareSession> session) const;
  // One code per file: 0 attached, 1 no share of that name, 2 another size.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, std::string>> attach_roots(
      std::shared_ptr<session_command::ShareSession> session, std::vector<protocol::qeb::AttachedFile> files) const;
  // The root and size of the share at `seed` modulo the count of shares with
  // a root (ordered by root, then creation); not found when there is none.
  struct PickedShare {
    bool found = false;
    protocol::qeb::HashRoot root{};
    std::uint64_t size = 0;
  };
  runtime::Awaitable<std::expected<PickedShare, std::string>> pick_root(
      std::shared_ptr<session_command::ShareSession> session, std::uint64_t seed) const;
  // Reports a failed hash proof (`result_code` 1 mismatch, 2 absent, 3
  // timeout): the root is cleared on every share of the session that holds
  // it; the number cleared.
  runtime::Awaitable<std::expected<std::uint64_t, std::string>> remove_root(
      std::shared_ptr<session_command::ShareSession> session, protocol::qeb::HashRoot root,
      std::uint8_t result_code) const;

 private:
  std::shared_ptr<shares::ShareRuntime> runtime_;
  std::shared_ptr<ShareSessionOpener> opener_;
};

}  // namespace brellix::features
