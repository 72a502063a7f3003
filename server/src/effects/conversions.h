// Conversions and small services that live beside the command effects but
// serve other parts of the server: lenient decoding of peer texts, lossy
// CP932 encoding and the server identity frames, the share search's
// filename conditions, name and address lists, host name lookups, the
// shared-cell replacement and the guard that leaves a shared session set.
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

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::effects {

// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// A peer's bytes as text: lossy UTF-8 for a raw-text peer; otherwise CP932,
// falling back to lossy UTF-8. Never fails.
std::string decode_peer_text(std::string_view bytes, bool raw_text);

// The text in the recipient's encoding, with "?" for each character CP932
// cannot represent. Never fails.
std::string encode_text_lossy(std::string_view text, bool raw_text);

enum class IdentityFrameErrorKind : std::uint8_t { Frame = 0, InvalidServerName = 1, TextEncoding = 2 };
struct IdentityFrameError {
  IdentityFrameErrorKind kind = IdentityFrameErrorKind::Frame;
  std::string text;
};
// The login acknowledgement (3, "anon@{alias}") and the two 621 lines
// "version: ..." and "server: {fqdn}" (with " [{alias}]" when the alias
// differs). Names must be non-empty without NUL, CR or LF.
std::expected<std::vector<protocol::SharedBytes>, IdentityFrameError> build_server_identity_frame(
    std::string_view fqdn, std::string_view alias, bool raw_text, std::uint64_t max_payload);

// One "s.filename LIKE ?N ESCAPE '\'" condition per term, its pattern bound
// as the next text parameter.
std::vector<std::string> bind_filename_like_terms(const std::vector<std::string>& terms,
                                                  shares::SqlParameters& parameters);

// ASCII lower case in place, order kept.
void lowercase_name_list(std::vector<std::string>& names);

struct AddressFamilies {
  std::vector<registry::PeerAddress> v4;
  std::vector<registry::PeerAddress> v6;
};
AddressFamilies partition_addresses_by_family(const std::vector<registry::PeerAddress>& addresses);

// The host name with its canonical DNS name when the resolver knows one;
// nothing when blank or unreadable. Printable ASCII only.
std::optional<std::string> physical_dns_host_name();

// The system resolver on the blocking pool.
runtime::Awaitable<std::expected<std::vector<registry::PeerAddress>, std::error_code>> resolve_host_addresses(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, std::string host, std::uint16_t port);

// Held while a session is in a shared set (force-enter, keyword autojoin);
// dropping it takes the key out again.
class SessionSetGuard {
 public:
  using Set = runtime::PoisonableMutex<std::set<registry::SessionKey>>;
  SessionSetGuard(std::shared_ptr<Set> set, registry::SessionKey key) : set_(std::move(set)), key_(key) {}
  SessionSetGuard(SessionSetGuard&& other) noexcept : set_(std::move(other.set_)), key_(other.key_) {}
  SessionSetGuard(const SessionSetGuard&) = delete;
  SessionSetGuard& operator=(const SessionSetGuard&) = delete;
  SessionSetGuard& operator=(SessionSetGuard&&) = delete;
  ~SessionSetGuard() { leave_session_set(); }

  void leave_session_set();

 private:
  std::shared_ptr<Set> set_;
  registry::SessionKey key_;
};

// One 404 frame per code with a text; the first code without one ends the
// list.
std::vector<protocol::SharedBytes> byte_codes_to_notice_frames(
    const std::vector<std::uint8_t>& codes, const std::function<std::optional<std::string>(std::uint8_t)>& render,
    std::uint64_t max_payload);

}  // namespace brellix::effects
