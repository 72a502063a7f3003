#include "features/sharing/share_opening.h"

#include <string>
#include <utility>

#include "features/sharing/share_settle.h"
#include "features/sharing/share_sweep.h"

namespace brellix::features {

ShareSessionOpener::ShareSessionOpener(std::shared_ptr<shares::ShareRuntime> runtime, std::chrono::seconds flush_delay,
                                       std::shared_ptr<ShareTrackingTables> tracking,
                                       std::shared_ptr<ShareSettleTable> settle)
    : runtime_(std::move(runtime)),
      flush_delay_(flush_delay),
      tracking_(std::move(tracking)),
      settle_(std::move(settle)) {}

std::expected<void, shares::ShareStoreError> ShareSessionOpener::admit(const registry::SessionKey& key,
                                                                       const registry::OpenFlag& live) const {
  if (auto ok = shares::check_share_registration(*runtime_, share_identity_of_terminal(key)); !ok) return ok;
  if (settle_) settle_->expect(key, live);
  return {};
}

bool ShareSessionOpener::writer_healthy() const { return shares::share_writer_is_healthy(*runtime_); }

std::expected<std::shared_ptr<StoreShareSession>, shares::ShareStoreError> ShareSessionOpener::open(
    const registry::SessionKey& key, std::string_view user_name) const {
  std::string owner(user_name);
  for (auto& c : owner) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto handle = shares::register_share_session(runtime_, share_identity_of_terminal(key), flush_delay_,
                                               std::move(owner));
  if (!handle) return std::unexpected(handle.error());
  auto session = std::make_shared<StoreShareSession>(std::move(*handle), tracking_);
  // Before the session spools anything: a list sent during the login's
  // settle is flushed by the settle.
  if (settle_) (void)settle_->attach(key, session);
  return session;
}

}  // namespace brellix::features
