// Administrator sessions: the store of logged-in sessions (kept and found
// only by the SHA-256 of their token), the two random tokens of a session
// and their hex form, the session cookie and its Set-Cookie value, and the
// Host test of the password-less local administrator.
// `AdminSessionStore`: one mutex held only for its map work. A session's
// `SessionLeaseState` is shared with every lease made from it; its flags are
// atomic and read without the store's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/http/message.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::admin {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxAdminSessions = 256;
inline constexpr std::chrono::seconds kAdminSessionLifetime{1800};
inline constexpr std::string_view kSessionCookieName = "brellix_admin_session";

struct SessionLeaseState {
  runtime::SteadyTime expiry;  // never changes
  std::shared_ptr<persistence::AuthRevisionClock> counter;
  std::atomic<std::uint64_t> recorded{0};  // the counter at the last good credential check
  std::atomic<bool> active{true};
};

struct AdminSession {
  std::string username;
  Digest fingerprint{};
  std::shared_ptr<SessionLeaseState> state;
  Digest csrf{};
};

struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept;
};

class AdminSessionStore {
 public:
  using Map = std::unordered_map<Digest, AdminSession, DigestHash>;
  explicit AdminSessionStore(std::shared_ptr<persistence::AuthRevisionClock> counter,
                             std::size_t max_sessions = kMaxAdminSessions,
                             std::chrono::seconds lifetime = kAdminSessionLifetime);

  runtime::PoisonableMutex<Map>& sessions() { return sessions_; }
  const std::shared_ptr<persistence::AuthRevisionClock>& counter() const { return counter_; }
  std::size_t max_sessions() const { return max_sessions_; }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  runtime::PoisonableMutex<Map> sessions_;
  std::shared_ptr<persistence::AuthRevisionClock> counter_;
  std::size_t max_sessions_;
  std::chrono::seconds lifetime_;
};

enum class SessionError : std::uint8_t { Random, Full, Poisoned, TimeOverflow };

struct CreatedSession {
  std::string token;  // 64 lower-case hex digits
  std::string csrf;
  std::shared_ptr<SessionLeaseState> state;
};

std::expected<CreatedSession, SessionError> create_admin_session(AdminSessionStore& store, runtime::SteadyTime now,
                                                                 std::string username, Digest fingerprint);

struct FoundSession {
  AdminSession session;
  Digest key{};
};
enum class FindFailure : std::uint8_t { NotFound, Unavailable };
std::expected<FoundSession, FindFailure> find_admin_session(AdminSessionStore& store, runtime::SteadyTime now,
                                                            std::string_view cookie);

// True when the store's lock was poisoned (and nothing changed).
bool remove_admin_session(AdminSessionStore& store, const Digest& key);

std::string hex_encode_token(const Digest& bytes);
// Exactly 64 hex digits (either case); nothing otherwise.
std::optional<Digest> decode_session_token(std::string_view text);

// "brellix_admin_session=<token>; Path=/; HttpOnly; SameSite=Strict;
// Max-Age=<seconds>" and "; Secure" when secure; none when the result would
// hold a control byte.
std::optional<std::string> session_cookie_header(std::string_view token, std::int64_t lifetime_seconds, bool secure);
inline constexpr std::string_view kClearSessionCookie =
    "brellix_admin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

// The first "brellix_admin_session" piece of the Cookie headers, in order.
std::optional<std::string> find_admin_session_cookie(const http::Headers& headers);

// No Host, localhost or an address literal (port dropped): true.
bool host_allows_passwordless(std::optional<std::string_view> host);

// The SHA-256 of a stored password hash text.
Digest credential_fingerprint(std::string_view password_hash);

}  // namespace brellix::admin
