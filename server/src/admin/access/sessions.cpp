#include "admin/access/sessions.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstring>
#include <span>

#include "support/crypto.h"

namespace brellix::admin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Digest to_digest(const support::Sha256Digest& digest) {
  Digest out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void prune(AdminSessionStore::Map& sessions, runtime::SteadyTime now) {
  std::erase_if(sessions, [now](const auto& entry) {
    auto& state = *entry.second.state;
    if (state.active.load() && state.expiry > now) return false;
    state.active.store(false);
    return true;
  });
}

}  // namespace

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

AdminSessionStore::AdminSessionStore(std::shared_ptr<persistence::AuthRevisionClock> counter,
                                     std::size_t max_sessions, std::chrono::seconds lifetime)
    : counter_(std::move(counter)), max_sessions_(max_sessions), lifetime_(lifetime) {
  if (auto guard = sessions_.lock()) (*guard)->reserve(max_sessions);
}

std::expected<CreatedSession, SessionError> create_admin_session(AdminSessionStore& store, runtime::SteadyTime now,
                                                                 std::string username, Digest fingerprint) {
  Digest token{};
  Digest csrf{};
  if (!support::fill_random(std::span<std::uint8_t>(token)) || !support::fill_random(std::span<std::uint8_t>(csrf))) {
    return std::unexpected(SessionError::Random);
  }
  const Digest key = to_digest(support::sha256(support::ByteView(token.data(), token.size())));
  if (now > runtime::SteadyTime::max() - store.lifetime()) return std::unexpected(SessionError::TimeOverflow);
  auto state = std::make_shared<SessionLeaseState>();
  state->expiry = now + store.lifetime();
  state->counter = store.counter();
  auto guard = store.sessions().lock();
  if (!guard) return std::unexpected(SessionError::Poisoned);
  prune(**guard, now);
  if ((*guard)->size() >= store.max_sessions()) return std::unexpected(SessionError::Full);
  (*guard)->emplace(key, AdminSession{std::move(username), fingerprint, state, csrf});
  return CreatedSession{hex_encode_token(token), hex_encode_token(csrf), std::move(state)};
}

std::expected<FoundSession, FindFailure> find_admin_session(AdminSessionStore& store, runtime::SteadyTime now,
                                                            std::string_view cookie) {
  const auto token = decode_session_token(cookie);
  if (!token) return std::unexpected(FindFailure::NotFound);
  const Digest key = to_digest(support::sha256(support::ByteView(token->data(), token->size())));
  auto guard = store.sessions().lock();
  if (!guard) return std::unexpected(FindFailure::Unavailable);
  prune(**guard, now);
  auto found = (*guard)->find(key);
  if (found == (*guard)->end()) return std::unexpected(FindFailure::NotFound);
  return FoundSession{found->second, key};
}

bool remove_admin_session(AdminSessionStore& store, const Digest& key) {
  auto guard = store.sessions().lock();
  if (!guard) return true;
  if (auto found = (*guard)->find(key); found != (*guard)->end()) {
    found->second.state->active.store(false);
    (*guard)->erase(found);
  }
  return false;
}

std::string hex_encode_token(const Digest& bytes) {
  std::string text;
  text.reserve(64);
  for (auto byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

std::optional<Digest> decode_session_token(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::optional<std::string> session_cookie_header(std::string_view token, std::int64_t lifetime_seconds, bool secure) {
  std::string value = std::string(kSessionCookieName) + "=" + std::string(token) +
                      "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(std::max<std::int64_t>(1, lifetime_seconds));
  if (secure) value += "; Secure";
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (control) return std::nullopt;
  return value;
}

std::optional<std::string> find_admin_session_cookie(const http::Headers& headers) {
  for (std::string_view value : headers.all("Cookie")) {
    while (true) {
      const auto semicolon = value.find(';');
      const std::string_view piece = trim(value.substr(0, semicolon));
      if (const auto equals = piece.find('='); equals != std::string_view::npos) {
        if (piece.substr(0, equals) == kSessionCookieName) return std::string(piece.substr(equals + 1));
      }
      if (semicolon == std::string_view::npos) break;
      value.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

bool host_allows_passwordless(std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view name = *host;
  if (name.starts_with('[')) {
    name.remove_prefix(1);
    const auto close = name.find(']');
    // As a URL reads it, a bracketed address ends the host: only a port may
    // follow, so "[::1].example" names no address.
    if (close != std::string_view::npos) {
      const auto rest = name.substr(close + 1);
      if (!rest.empty() && (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                              return c >= '0' && c <= '9';
                            }))) {
        return false;
      }
    }
    name = name.substr(0, close);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const auto port = name.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      name = name.substr(0, colon);
    }
  }
  if (http::equal_ignoring_ascii_case(name, "localhost")) return true;
  boost::system::error_code error;
  (void)boost::asio::ip::make_address(std::string(name), error);
  return !error;
}

Digest credential_fingerprint(std::string_view password_hash) { return to_digest(support::sha256(password_hash)); }

}  // namespace brellix::admin
