#include "features/sharing/session_share_runtime.h"

#include <limits>
#include <string_view>

#include "features/sharing/share_opening.h"
#include "features/sharing/share_step.h"
#include "shares/share_error.h"

namespace brellix::features {
namespace {

using session_command::ShareSession;

// A root request for a session this share store did not register.
constexpr std::string_view kNoShareSession = "share-session-unavailable";

}  // namespace

std::expected<std::shared_ptr<ShareSession>, std::string_view> SessionShareRuntime::open_share_session(
    const registry::SessionKey& key, std::string_view user_name) const {
  if (!opener_) {
    return std::unexpected(
        shares::share_error_id(shares::ShareStoreError::of(shares::ShareStoreErrorKind::FeatureUnavailable)));
  }
  auto opened = opener_->open(key, user_name);
  if (!opened) return std::unexpected(shares::share_error_id(opened.error()));
  return std::shared_ptr<ShareSession>(std::move(*opened));
}

std::uint8_t SessionShareRuntime::state_code(const ShareSession& session) const {
  const auto* store = dynamic_cast<const StoreShareSession*>(&session);
  if (!store || !store->handle().registered()) return 0;
  if (!shares::is_share_session_current(*runtime_->registrations, store->handle().identity())) return 0;
  return runtime_->writer_state->read();
}

// While the batch is in flight its session counts it as pending in the
// minimum-share sweep's upload table; a session the sweep does not track
// counts it nowhere.
std::unique_ptr<session_command::SharePendingHandle> SessionShareRuntime::begin_share_change(
    const std::shared_ptr<ShareSession>& session, bool with_additions) const {
  const auto* store = dynamic_cast<const StoreShareSession*>(session.get());
  if (!store) return std::make_unique<session_command::SharePendingHandle>(with_additions, nullptr);
  return std::make_unique<session_command::SharePendingHandle>(store->begin_pending_upload(with_additions));
}

runtime::Awaitable<void> SessionShareRuntime::await_share_spool_flush(std::shared_ptr<ShareSession> session) const {
  if (auto store = std::dynamic_pointer_cast<StoreShareSession>(session)) {
    auto written = shares::await_spool_written(store->handle());
    (void)co_await std::move(written);
  }
}

runtime::Awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>>
SessionShareRuntime::share_done_totals(std::shared_ptr<ShareSession> session) const {
  using Answer = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;
  auto store = std::dynamic_pointer_cast<StoreShareSession>(session);
  if (!store) co_return Answer(std::unexpect, "share-session-unavailable");
  auto settled = shares::await_spool_settled(store->handle());
  auto failure = co_await std::move(settled);
  if (failure) co_return Answer(std::unexpect, *failure);
  auto read = shares::read_share_totals(store->handle());
  auto totals = co_await std::move(read);
  if (!totals) co_return Answer(std::unexpect, std::string(shares::share_error_id(totals.error())));
  co_return Answer(std::pair{totals->files, totals->bytes});
}

runtime::Awaitable<std::expected<void, std::string>> SessionShareRuntime::release_session_shares(
    std::shared_ptr<ShareSession> session) const {
  auto store = std::dynamic_pointer_cast<StoreShareSession>(session);
  if (!store) co_return std::expected<void, std::string>();
  auto released = shares::release_session_shares(store->handle());
  if (!released) co_return std::unexpected(std::string(shares::share_error_id(released.error())));
  co_return std::expected<void, std::string>();
}

runtime::Awaitable<void> SessionShareRuntime::flush_share_spool(std::shared_ptr<ShareSession> session) const {
  if (auto store = std::dynamic_pointer_cast<StoreShareSession>(session)) {
    // `store` keeps the handle alive across the wait.
    auto flushed = shares::await_spool_flush(store->handle(), shares::request_spool_flush(store->handle()));
    (void)co_await std::move(flushed);
  }
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, std::string>> SessionShareRuntime::attach_roots(
    std::shared_ptr<ShareSession> session, std::vector<protocol::qeb::AttachedFile> files) const {
  using Answer = std::expected<std::vector<std::uint8_t>, std::string>;
  auto store = std::dynamic_pointer_cast<StoreShareSession>(session);
  if (!store) co_return Answer(std::unexpect, std::string(kNoShareSession));
  std::vector<shares::AttachItem> items;
  items.reserve(files.size());
  for (auto& file : files) {
    // The store keeps names as the share commands decode them; a size
    // it cannot hold matches no share.
    const auto size = file.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::int64_t{-1}
                          : static_cast<std::int64_t>(file.size);
    items.push_back(shares::AttachItem{std::move(file.name), size, file.root});
  }
  auto attach = shares::attach_share_roots(store->handle(), std::move(items));
  auto codes = co_await std::move(attach);
  if (!codes) co_return Answer(std::unexpect, std::string(shares::share_error_id(codes.error())));
  co_return Answer(std::move(*codes));
}

runtime::Awaitable<std::expected<SessionShareRuntime::PickedShare, std::string>> SessionShareRuntime::pick_root(
    std::shared_ptr<ShareSession> session, std::uint64_t seed) const {
  using Answer = std::expected<PickedShare, std::string>;
  auto store = std::dynamic_pointer_cast<StoreShareSession>(session);
  if (!store) co_return Answer(std::unexpect, std::string(kNoShareSession));
  auto pick = shares::pick_share_root(store->handle(), seed);
  auto picked = co_await std::move(pick);
  if (!picked) co_return Answer(std::unexpect, std::string(shares::share_error_id(picked.error())));
  PickedShare answer;
  if (*picked) {
    answer.found = true;
    answer.root = (*picked)->root;
    answer.size = (*picked)->size;
  }
  co_return answer;
}

runtime::Awaitable<std::expected<std::uint64_t, std::string>> SessionShareRuntime::remove_root(
    std::shared_ptr<ShareSession> session, protocol::qeb::HashRoot root, std::uint8_t result_code) const {
  using Answer = std::expected<std::uint64_t, std::string>;
  auto store = std::dynamic_pointer_cast<StoreShareSession>(session);
  if (!store) co_return Answer(std::unexpect, std::string(kNoShareSession));
  auto report = shares::report_hash_proof_failure(store->handle(), root, result_code);
  auto removed = co_await std::move(report);
  if (!removed) co_return Answer(std::unexpect, std::string(shares::share_error_id(removed.error())));
  co_return Answer(*removed);
}

}  // namespace brellix::features
