#include "session_command/extension_frames.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "protocol/frame.h"
#include "protocol/qeb/capability.h"

namespace brellix::session_command {

namespace {

constexpr std::uint32_t kExtension9400 = 1;

bool contains(std::span<const std::uint16_t> accepted, std::uint16_t number) {
  return std::find(accepted.begin(), accepted.end(), number) != accepted.end();
}

}  // namespace

std::vector<protocol::SharedBytes> build_capability_extension_frames(const ExtensionRecipient* recipient,
                                                                      const ExtensionSender* sender,
                                                                      std::string_view text,
                                                                      std::size_t max_payload) {
  std::vector<protocol::SharedBytes> frames;
  if (recipient == nullptr || sender == nullptr) return frames;
  if (((sender->extension_bits & recipient->extension_bits) & kExtension9400) == 0) return frames;
  const std::uint16_t list[] = {9400};
  auto list_payload = protocol::qeb::encode_capability_list_payload(text, list);
  if (auto frame = protocol::encode_frame({9204, list_payload}, max_payload)) frames.push_back(std::move(*frame));
  if (recipient->extended && sender->fingerprint) {
    std::optional<protocol::qeb::Fingerprint> value;
    {
      std::lock_guard lock(sender->fingerprint->mutex);
      if (sender->fingerprint->valid) value = sender->fingerprint->fingerprint;
    }
    if (value) {
      auto payload = protocol::qeb::encode_fingerprint_payload(text, *value);
      if (auto frame = protocol::encode_frame({9206, payload}, max_payload)) frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

std::optional<registry::AuthorizationCookie> authorization_cookie_of(std::span<const std::uint16_t> accepted,
                                                                      std::shared_ptr<FingerprintCell> fingerprint) {
  if (!contains(accepted, 9204)) return std::nullopt;
  registry::AuthorizationCookie cookie;
  cookie.value = contains(accepted, 9400) ? kExtension9400 : 0;
  // The handle is only ever this module's fingerprint cell.
  cookie.handle = std::move(fingerprint);
  return cookie;
}

std::vector<protocol::SharedBytes> build_extension_transfer_frames(
    const std::optional<registry::AuthorizationCookie>& sender,
    const std::optional<registry::AuthorizationCookie>& recipient, std::string_view text, std::size_t max_payload) {
  if (!sender || !recipient) return {};
  const ExtensionRecipient to{true, recipient->value};
  const ExtensionSender from{sender->value, std::static_pointer_cast<FingerprintCell>(sender->handle)};
  return build_capability_extension_frames(&to, &from, text, max_payload);
}

}  // namespace brellix::session_command
