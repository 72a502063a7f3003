#include "registry/login_check.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "registry/login_reads.h"
#include "support/password_hash.h"

namespace brellix::registry {
namespace {

constexpr std::uint64_t kRecentWindowSeconds = 180;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string_view password_of(const LoginCheckRequest& request) {
  return request.password ? request.password->view() : std::string_view();
}

}  // namespace

void RecentClientAddresses::roll(std::uint64_t now_unix) {
  if (now_unix >= window_start_ + kRecentWindowSeconds || now_unix < window_start_) {
    addresses_.clear();
    window_start_ = now_unix - now_unix % kRecentWindowSeconds;
  }
}

bool RecentClientAddresses::contains(const PeerAddress& address, std::uint64_t now_unix) {
  PeerAddress wanted = address.canonical();
  std::lock_guard lock(mutex_);
  roll(now_unix);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}

void RecentClientAddresses::remember(const PeerAddress& address, std::uint64_t now_unix) {
  PeerAddress canonical = address.canonical();
  std::lock_guard lock(mutex_);
  roll(now_unix);
  if (std::find(addresses_.begin(), addresses_.end(), canonical) == addresses_.end()) addresses_.push_back(canonical);
}

std::vector<PeerAddress> RecentClientAddresses::list(std::uint64_t now_unix) {
  std::lock_guard lock(mutex_);
  roll(now_unix);
  return addresses_;
}

bool is_recent_client_address(RecentClientAddresses& list, const PeerAddress& address, bool enabled,
                              std::uint64_t now_unix) {
  return enabled && list.contains(address, now_unix);
}

StoreResult<std::vector<BanRow>> LoginStore::delete_expired_bans(std::uint64_t) {
  return std::unexpected(StoreFailure{"ban expiry is not available in this store"});
}

DerivedTerminalState derive_terminal_state(std::uint64_t state_bits, bool wallop_hidden, UserLevel level) {
  DerivedTerminalState state;
  // Only category bits reach a session: stored bits outside the category
  // mask (bits 0, 3, 19, 30, 31 and everything above) are account state.
  state.user_mode = (state_bits & kUserModeCategoryMask) | (wallop_hidden ? kModeWallop : 0);
  state.muzzled = level < kLevelModerator && (state_bits & 0x1) != 0;
  state.cloaked = level >= kLevelModerator && (state_bits & 0x8) != 0;
  state.mode_error = (state_bits & kModeError) != 0;
  state.mode_kill = (state_bits & kModeKill) != 0;
  state.mode_level = (state_bits & kModeLevel) != 0;
  state.mode_cloak = (state_bits & kModeCloak) != 0;
  state.mode_whois = (state_bits & kModeWhois) != 0;
  state.mode_mfriend = (state_bits & kModeMfriend) != 0;
  state.mode_wallop = wallop_hidden;
  return state;
}

namespace {

// The decision, or nothing when it would verify a password and
// `password_work` is false; the request is then left as it was, for the
// caller to decide again under a password permit.
std::optional<LoginCheckOutcome> decide_login_check(LoginCheckRequest& request, bool password_work) {
  using namespace login_outcome;
  LoginStore& store = *request.database;
  const std::uint64_t now = unix_seconds(request.login_time);
  // A store that reads the account and the ban together answers the ban
  // here, in the account's snapshot; it is consulted where a separate read
  // would have been made, with the same outcome for a failed read.
  std::optional<StoreResult<std::optional<BanRow>>> read_ban;
  StoreResult<std::optional<StoredAccount>> account = std::optional<StoredAccount>();
  if (auto* combined = dynamic_cast<CombinedLoginReads*>(&store)) {
    auto both = combined->find_account_and_ban(request.username_key, request.username, request.display_address, now);
    if (!both) return StorageFailed{};
    account = std::move(both->account);
    read_ban.emplace(std::move(both->ban));
  } else {
    account = store.find_registered_user_by_key(request.username_key);
  }
  if (!account) return StorageFailed{};
  if (!password_work && (*account || request.common_password_hash)) return std::nullopt;
  if (request.deny_always) return AccessDenied{};
  auto recent = [&] {
    return request.recent_addresses &&
           is_recent_client_address(*request.recent_addresses, request.peer_address, request.reconnect_check, now);
  };
  auto ban = [&]() -> std::optional<LoginCheckOutcome> {
    StoreResult<std::optional<BanRow>> found = std::optional<BanRow>();
    if (read_ban) {
      found = std::move(*read_ban);
      read_ban.reset();
    } else {
      found = store.find_matching_ban(request.username, request.display_address, now);
    }
    if (!found) return StorageFailed{};
    if (*found) return Banned{std::move(**found), request.username, request.display_address};
    return std::nullopt;
  };

  if (!*account) {
    if (recent()) return ReconnectTooFast{};
    if (request.login_rate_limited) return NewLoginRateLimit{};
    if (request.preset_rejection) return PresetRejected{std::move(*request.preset_rejection)};
    if (auto banned = ban()) return std::move(*banned);
    if (request.deny_bad_authentication) return AccessDenied{};
    if (!request.unregistered_allowed) {
      return UnregisteredRejected{request.username,          request.client_software, request.origin_server,
                                  request.client_version,    request.display_address, request.login_time,
                                  request.guest_flag,        request.carried};
    }
    if (request.same_address_limit) return SameAddressLimit{};
    if (request.common_password_hash) {
      auto verified = support::verify_password(password_of(request), *request.common_password_hash);
      if (!verified) return StorageFailed{};
      if (!*verified) return CommonPasswordRejected{};
    }
    return UnregisteredAccepted{request.username, request.client_description, request.password, request.carried};
  }

  const StoredAccount& stored = **account;
  auto friend_account = store.is_friend_account(stored.id);
  if (!friend_account) return StorageFailed{};
  const bool privileged = stored.level >= kLevelModerator || *friend_account;
  if (!privileged && recent()) return ReconnectTooFast{};
  if (request.login_rate_limited) return NewLoginRateLimit{};
  if (!privileged && request.preset_rejection) return PresetRejected{*request.preset_rejection};
  auto enabled = store.is_account_enabled(stored.id);
  if (!enabled) return StorageFailed{};
  if (!*enabled) return AccountRejected{RejectReason::AccountDisabled};
  if (!privileged) {
    if (auto banned = ban()) return std::move(*banned);
  }
  if (request.same_address_limit) return SameAddressLimit{};

  const auto reissue_now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto reissue = store.complete_password_reissue(stored.id, password_of(request), reissue_now);
  if (!reissue) return StorageFailed{};
  if (request.operation_log && (*reissue == ReissueAnswer::Expired || *reissue == ReissueAnswer::Consumed)) {
    request.operation_log->record_audit_recorded_event(stored.username, "authentication.password.reissue.consumed",
                                                       stored.username,
                                                       *reissue == ReissueAnswer::Consumed ? "success" : "rejected");
  }

  auto verified = store.verify_login_password(stored.id, password_of(request));
  if (!verified) return StorageFailed{};
  auto accepted = [&](PasswordState state) {
    return RegisteredAccepted{stored.id,
                              stored.username,
                              stored.level,
                              request.username,
                              request.client_description,
                              request.password,
                              derive_terminal_state(stored.state_bits, stored.wallop_hidden, stored.level),
                              state,
                              request.carried,
                              stored.downloads,
                              stored.uploads};
  };
  if (*verified == LoginPasswordAnswer::Verified) return accepted(PasswordState::Verified);
  if (*verified == LoginPasswordAnswer::Unset) return accepted(PasswordState::Unset);
  if (request.compatibility_login && request.compatibility_login->accepts(stored.username, password_of(request))) {
    return accepted(PasswordState::CompatAccepted);
  }
  if (request.deny_bad_authentication) return AccessDenied{};
  return AccountRejected{RejectReason::WrongPassword};
}

}  // namespace

LoginCheckOutcome run_login_check(LoginCheckRequest request) {
  return *decide_login_check(request, true);
}

std::optional<LoginCheckOutcome> run_login_check_without_password(LoginCheckRequest& request) {
  return decide_login_check(request, false);
}

}  // namespace brellix::registry
