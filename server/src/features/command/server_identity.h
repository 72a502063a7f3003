// The server's identity and text encoding for other parts of the server,
// kept beside the command effects: lossy CP932 encoding and the server
// identity frames, and host name lookups.
// Plain functions unless noted; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/select.h"
#include "shares/share_search.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// The text in the recipient's encoding, with "?" for each character CP932
// cannot represent. Never fails.
std::string encode_text_lossy(std::string_view text, protocol::Encoding encoding);

enum class IdentityFrameErrorKind : std::uint8_t { Frame = 0, InvalidServerName = 1, TextEncoding = 2 };
struct IdentityFrameError {
  IdentityFrameErrorKind kind = IdentityFrameErrorKind::Frame;
  std::string text;
};
// The login acknowledgement (3, "anon@{alias}") and the two 621 lines
// "version: ..." and "server: {fqdn}" (with " [{alias}]" when the alias
// differs). Names must be non-empty without NUL, CR or LF.
std::expected<std::vector<protocol::SharedBytes>, IdentityFrameError> build_server_identity_frame(
    std::string_view fqdn, std::string_view alias, protocol::Encoding encoding, std::uint64_t max_payload);

// The system resolver on the blocking pool.
runtime::Awaitable<std::expected<std::vector<registry::PeerAddress>, std::error_code>> resolve_host_addresses(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, std::string host, std::uint16_t port);

}  // namespace brellix::features
