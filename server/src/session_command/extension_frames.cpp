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

// The extension messages themselves; one that would not fit `max_payload`
// is left out, as its encoding would refuse it.
std::vector<protocol::Message> extension_messages(const ExtensionRecipient* recipient, const ExtensionSender* sender,
                                                  std::string_view text, std::size_t max_payload) {
  std::vector<protocol::Message> messages;
  if (recipient == nullptr || sender == nullptr) return messages;
  if (((sender->extension_bits & recipient->extension_bits) & kExtension9400) == 0) return messages;
  auto add = [&](std::uint16_t type, protocol::SharedBytes payload) {
    if (payload.size() <= max_payload) messages.push_back({type, std::move(payload)});
  };
  const std::uint16_t list[] = {9400};
  add(9204, protocol::qeb::encode_capability_list_payload(text, list));
  if (recipient->extended && sender->fingerprint) {
    std::optional<protocol::qeb::Fingerprint> value;
    {
      std::lock_guard lock(sender->fingerprint->mutex);
      if (sender->fingerprint->valid) value = sender->fingerprint->fingerprint;
    }
    if (value) add(9206, protocol::qeb::encode_fingerprint_payload(text, *value));
  }
  return messages;
}

}  // namespace

std::optional<registry::AuthorizationCookie> authorization_cookie_of(std::span<const std::uint16_t> accepted,
                                                                      std::shared_ptr<FingerprintCell> fingerprint) {
  if (!contains(accepted, 9204)) return std::nullopt;
  registry::AuthorizationCookie cookie;
  cookie.value = contains(accepted, 9400) ? kExtension9400 : 0;
  // The handle is only ever this module's fingerprint cell.
  cookie.handle = std::move(fingerprint);
  return cookie;
}

std::vector<protocol::Message> build_extension_transfer_frames(
    const std::optional<registry::AuthorizationCookie>& sender,
    const std::optional<registry::AuthorizationCookie>& recipient, std::string_view text, std::size_t max_payload) {
  if (!sender || !recipient) return {};
  const ExtensionRecipient to{true, recipient->value};
  const ExtensionSender from{sender->value, std::static_pointer_cast<FingerprintCell>(sender->handle)};
  return extension_messages(&to, &from, text, max_payload);
}

}  // namespace brellix::session_command
