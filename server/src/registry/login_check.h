// The decision procedure of a client login: one `LoginCheckRequest` in, one
// `LoginCheckOutcome` out, deciding against the account, access rules,
// recently rejected addresses, rate and address limits, bans, a pending
// password reissue and the password, and writing at most one audit record.
// It never touches the session registry; the executor admits afterwards.
//
// Blocking (database reads, Argon2id): run only on the blocking pool, under
// a permit of the password gate (`LoginAuth::check_registered_login`). The
// shared recent-address list is the only shared state, under its own mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "registry/account_store.h"
#include "registry/compatibility_login.h"
#include "registry/login_audit.h"
#include "registry/peer_address.h"
#include "registry/secret_bytes.h"
#include "registry/terminal.h"

namespace brellix::registry {

// An account as the login check reads it.
struct StoredAccount {
  AccountId id{};
  std::string username;
  UserLevel level = 0;
  std::uint64_t state_bits = 0;
  bool wallop_hidden = false;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
};

struct BanRow {
  std::array<std::uint8_t, 16> id{};
  std::string user_pattern;
  std::string address_pattern;
  std::string admin;
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;
  std::string reason;
};

enum class LoginPasswordAnswer : std::uint8_t { Mismatch = 0, Verified = 1, Unset = 2 };

enum class ReissueAnswer : std::uint8_t { NonePending = 0, Expired = 1, NotTemporary = 2, Consumed = 3 };

// The account-store reads and writes of a login. Blocking; safe on any thread.
class LoginStore {
 public:
  virtual ~LoginStore() = default;
  // Registered (present) accounts only, by exact name key.
  virtual StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view key) = 0;
  virtual StoreResult<bool> is_friend_account(const AccountId& account) = 0;
  virtual StoreResult<bool> is_account_enabled(const AccountId& account) = 0;
  // The first unexpired ban (expiry 0, or not before `now`) whose address
  // pattern matches the address or whose name pattern matches the name.
  virtual StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view username, std::string_view address,
                                                              std::uint64_t now) = 0;
  virtual StoreResult<ReissueAnswer> complete_password_reissue(const AccountId& account, std::string_view password,
                                                              std::int64_t now) = 0;
  virtual StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId& account,
                                                                std::string_view password) = 0;
  // Deletes, in one immediate transaction, every ban whose expiry is above 0
  // and below `now`, and answers them (by banned-at time, then id).
  virtual StoreResult<std::vector<BanRow>> delete_expired_bans(std::uint64_t now);
};

// Client addresses recently rejected for a bad login, in 180-second windows
// aligned to the 180-second grid. Shared; its own mutex.
class RecentClientAddresses {
 public:
  // Empties the list first when its window is over; an IPv4-mapped address
  // counts as its IPv4 address.
  bool contains(const PeerAddress& address, std::uint64_t now_unix);
  void remember(const PeerAddress& address, std::uint64_t now_unix);
  // The addresses of the current window, in the order first remembered.
  std::vector<PeerAddress> list(std::uint64_t now_unix);

 private:
  void roll(std::uint64_t now_unix);
  std::mutex mutex_;
  std::vector<PeerAddress> addresses_;
  std::uint64_t window_start_ = 0;
};

bool is_recent_client_address(RecentClientAddresses& list, const PeerAddress& address, bool enabled,
                              std::uint64_t now_unix);

struct PresetRejection {
  std::string first;
  std::string second;
  std::string fixed;
};

struct CarriedLoginFields {
  std::uint32_t word_a = 0;
  std::uint32_t word_b = 0;
  std::uint16_t value = 0;
  std::uint8_t byte = 0;
};

struct LoginCheckRequest {
  std::shared_ptr<LoginAuditSink> operation_log;
  std::shared_ptr<LoginStore> database;
  std::string username;
  std::string username_key;
  std::string client_description;
  std::string client_software;
  std::string origin_server;
  std::optional<std::string> client_version;
  std::optional<std::string> common_password_hash;
  bool unregistered_allowed = true;
  std::uint8_t guest_flag = 0;
  std::optional<PresetRejection> preset_rejection;
  std::shared_ptr<CompatibilityLogin> compatibility_login;
  PeerAddress peer_address;
  std::string display_address;
  SharedSecret password;
  std::shared_ptr<RecentClientAddresses> recent_addresses;
  std::chrono::system_clock::time_point login_time;
  CarriedLoginFields carried;
  bool deny_always = false;
  bool deny_bad_authentication = false;
  bool reconnect_check = false;
  bool login_rate_limited = false;
  bool same_address_limit = false;
};

enum class PasswordState : std::uint8_t { Unset = 0, CompatAccepted = 1, Verified = 2 };

// The terminal fields a registered login brings from its stored state.
struct DerivedTerminalState {
  std::uint64_t user_mode = 0;
  bool muzzled = false;
  bool cloaked = false;
  bool mode_error = false;
  bool mode_kill = false;
  bool mode_level = false;
  bool mode_cloak = false;
  bool mode_whois = false;
  bool mode_mfriend = false;
  bool mode_wallop = false;
};

// From the stored state bits (a set bit in a user-mode position switches that
// category off) and the wallop preference (true: hidden).
DerivedTerminalState derive_terminal_state(std::uint64_t state_bits, bool wallop_hidden, UserLevel level);

namespace login_outcome {
struct StorageFailed {};
struct RegisteredAccepted {
  AccountId account_id{};
  std::string stored_username;
  UserLevel level = 0;
  std::string username;
  std::string client_description;
  SharedSecret password;
  DerivedTerminalState state;
  PasswordState password_state = PasswordState::Verified;
  CarriedLoginFields carried;
  // The account's stored transfer totals, where the session's totals start.
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
};
struct UnregisteredAccepted {
  std::string username;
  std::string client_description;
  SharedSecret password;
  CarriedLoginFields carried;
};
struct UnregisteredRejected {
  std::string username;
  std::string client_software;
  std::string origin_server;
  std::optional<std::string> client_version;
  std::string client_address;
  std::chrono::system_clock::time_point login_time;
  std::uint8_t guest_flag = 0;
  CarriedLoginFields carried;
};
struct Banned {
  BanRow ban;
  std::string username;
  std::string client_address;
};
struct PresetRejected {
  PresetRejection texts;
};
struct SameAddressLimit {};
struct NewLoginRateLimit {};
struct ReconnectTooFast {};
struct CommonPasswordRejected {};
struct InvalidClientSoftware {};
struct AccessDenied {};
enum class RejectReason : std::uint8_t { AccountDisabled = 2, WrongPassword = 3 };
struct AccountRejected {
  RejectReason reason = RejectReason::WrongPassword;
};
}  // namespace login_outcome

// The variants after StorageFailed keep their fixed positions 0 to 11
// (index - 1).
using LoginCheckOutcome =
    std::variant<login_outcome::StorageFailed, login_outcome::RegisteredAccepted, login_outcome::UnregisteredAccepted,
                 login_outcome::UnregisteredRejected, login_outcome::Banned, login_outcome::PresetRejected,
                 login_outcome::SameAddressLimit, login_outcome::NewLoginRateLimit, login_outcome::ReconnectTooFast,
                 login_outcome::CommonPasswordRejected, login_outcome::InvalidClientSoftware,
                 login_outcome::AccessDenied, login_outcome::AccountRejected>;

LoginCheckOutcome run_login_check(LoginCheckRequest request);
// The same decision when it needs no password verification (an unregistered
// name and no common password); nothing otherwise, with `request` untouched.
std::optional<LoginCheckOutcome> run_login_check_without_password(LoginCheckRequest& request);

}  // namespace brellix::registry
