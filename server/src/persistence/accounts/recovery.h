// Recovery e-mail addresses and password reissue: one address per account;
// a reissue mails a temporary password to it and keeps its hash pending for
// 900 seconds, and the first login with it inside that time makes it the
// account's password. Store operations plus the issuing operation, which
// mails through a MailSender the caller supplies.
// Synchronous; each operation opens its own connection: call them on the
// blocking pool. Only the completion takes the revision guard.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observability/audit.h"
#include "observability/operation_log.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

inline constexpr std::int64_t kReissueLifetimeSeconds = 900;

// The temporary password: 12 characters of 56 without look-alikes (a to z
// without l and o, A to Z without I and O, 2 to 9), one random byte per
// draw, a byte of 224 (4 x 56) or more drawn again so that no character is
// favoured. None when the random source fails.
inline constexpr std::string_view kTemporaryPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kTemporaryPasswordLength = 12;
std::optional<std::string> generate_temporary_password();
// The same over a given byte source (none: the source failed).
std::optional<std::string> generate_temporary_password(const std::function<std::optional<std::uint8_t>()>& next_byte);

enum class ReissueCompletion : std::uint8_t { NoPending, Expired, Mismatch, Completed };

PersistenceResult<std::optional<std::string>> read_recovery_email(const MainDatabase& database, AccountId user_id);
// Upserts the address (unvalidated here) and cancels a pending reissue;
// AccountNotFound when the account is not registered.
PersistenceResult<void> store_recovery_email(const MainDatabase& database, AccountId user_id, std::string_view address,
                                             std::string_view updated_by);
// Removes the address and a pending reissue; no registration check.
PersistenceResult<void> remove_recovery_email(const MainDatabase& database, AccountId user_id);
// An address received over a link (none: remove); true when something
// changed. Unlike the store and the removal above, it tells the account
// observers nothing: the change is not sent back to the links.
PersistenceResult<bool> apply_linked_recovery_email(const MainDatabase& database, AccountId user_id,
                                                    std::optional<std::string_view> address,
                                                    std::string_view updated_by);
// Stores the pending reissue only while the account's address is still the
// one the mail went to; false otherwise.
PersistenceResult<bool> start_password_reissue(const MainDatabase& database, AccountId user_id,
                                               std::string_view mailed_address, std::string_view temporary_hash,
                                               std::int64_t issued_at, std::int64_t expires_at,
                                               std::string_view issued_by);
// At login, before the ordinary password check; guarded.
PersistenceResult<ReissueCompletion> complete_password_reissue(const MainDatabase& database, AccountId user_id,
                                                               std::string_view password, std::int64_t now);
// Deletes the reissues expired at `now`; the number deleted.
PersistenceResult<std::int64_t> purge_expired_password_reissues(const MainDatabase& database, std::int64_t now);

// The mail transport as the issuing operation sees it.
enum class MailOutcome : std::uint8_t { Sent, Unconfigured, SendFailed };
class MailSender {
 public:
  virtual ~MailSender() = default;
  // Mails the temporary password for `username` to `address`; Unconfigured
  // when the SMTP settings are missing, unusable or unreadable.
  virtual MailOutcome send_temporary_password(std::string_view address, std::string_view username,
                                              std::string_view temporary_password) = 0;
};

// The answers of the issuing operation, reported by these names.
enum class ReissueIssue : std::uint8_t {
  Issued,
  UnknownTarget,
  NotPermitted,
  NoAddress,
  SmtpUnconfigured,
  SendFailed,
  NotCommitted,
};
std::string_view reissue_issue_name(ReissueIssue issue);  // "issued", "unknown_target", ...

// Finds the target by key, checks the acting level, reads the address, makes
// a temporary password, mails it and, only once the mail was accepted,
// records the pending reissue. `now` in Unix seconds.
ReissueIssue mail_password_reissue(const MainDatabase& database, MailSender& mail, std::string_view target_key,
                                   std::int64_t acting_level, std::string_view issued_by, std::int64_t now);

// The shared state of the password-recovery routes: the audit recorder (may
// be empty: nothing is recorded) and the main database.
struct RecoveryRouteState {
  observability::OperationRecorder recorder;
  MainDatabase database;
};

// The 16 bytes of a UUID text in the 8-4-4-4-12 form, either letter case.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);

}  // namespace brellix::persistence
