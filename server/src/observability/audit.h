// Audit records: the action and outcome vocabulary stored in `audit_events`,
// the direct single-row inserts, and the audit writer thread
// "brellix-audit-writer" that takes records from a bounded queue and answers
// each with an acknowledgement. Details are redacted before they are stored.
// Thread-safety: AuditWriter may be used from any thread; its hand-over
// blocks the caller up to the acknowledgement wait (call it from the
// blocking pool or a plain thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::observability {

enum class AuditAction : std::uint8_t {
  AdminAccessUpdate, DatabaseBackupManual, DatabaseRestoreStage, DatabaseRestoreApplied, PointsBalanceAdjust,
  ServerRestart, ServerReboot, AuthenticationLoginUnregisteredRejected, AdminAccessControlUpdate,
  AdminSmtpUpdate, AdminBanRemove, AdminBanAdd, AdminStartupRegistrationUpdate, AdminPasswordGenerated,
  AdminPasswordGeneratedSettings, AdminPasswordReissueMailed, AuthenticationPasswordReissueConsumed,
  AdminPasswordChange, AdminPasswordClear, AdminSmtpTest, AdminRecoveryEmailUpdate, AdminPortVerification,
  AdminImportTolvane, AdminUserDisconnect, AdminUserMuzzle, AdminUserCloak, AdminUserLevel, AdminUserDelete,
  AdminUserRegister, AdminTolvaneCompatUpdate,
};

enum class AuditOutcome : std::uint8_t { Success, Applied, Rejected, Failure };

// The optional on/off state of an audit.recorded event; None leaves it out.
enum class AuditState : std::uint8_t { Off = 0, On = 1, None = 2 };

// "admin.access.update", ..., "admin.tolvane_compat.update".
std::string_view audit_action_text(AuditAction action);
// "success", "applied", "rejected", "failure".
std::string_view audit_outcome_text(AuditOutcome outcome);

// Redacts the details object by the key rule; text that is not a JSON
// object is returned unchanged (the table's check refuses it).
std::string redact_audit_details(std::string_view details_json);

// Inserts one row stamped with the current UTC time on the caller's
// connection (inside the caller's transaction, if any).
persistence::PersistenceResult<void> insert_audit_event(persistence::Connection& connection, std::string_view actor,
                                                        AuditAction action, std::string_view target,
                                                        AuditOutcome outcome, std::string_view details_json);

// The same on a connection of its own, without an explicit transaction.
persistence::PersistenceResult<void> append_audit_event(const persistence::MainDatabase& database,
                                                        std::string_view actor, AuditAction action,
                                                        std::string_view target, AuditOutcome outcome,
                                                        std::string_view details_json);

struct AuditRecord {
  std::int64_t occurred_at_ms = 0;  // Unix milliseconds
  std::string actor;
  AuditAction action = AuditAction::AdminAccessUpdate;
  std::string target;
  AuditOutcome outcome = AuditOutcome::Success;
  std::string details_json = "{}";
};

// How a hand-over to the writer ended: 1 written, 2 queue full, 3 queue
// closed, 4 no acknowledgement in time, 5 acknowledgement dropped, 6 busy or
// locked, 7 constraint violation, 8 other failure.
enum class AuditHandOver : std::uint8_t {
  Written = 1, QueueFull = 2, QueueClosed = 3, AckTimeout = 4, AckDropped = 5, Busy = 6, Constraint = 7,
  Failed = 8,
};

// "written", "queue_full", "queue_closed", "ack_timeout", "ack_dropped",
// "busy", "constraint", "failed".
std::string_view audit_write_word(AuditHandOver outcome);

class AuditWriter {
 public:
  struct Private;
  static constexpr std::size_t kQueueCapacity = 256;
  static constexpr std::chrono::milliseconds kAckWait{2000};

  // Opens the writer's connection and starts its thread; the error is the
  // display text of the failure.
  static std::expected<std::shared_ptr<AuditWriter>, std::string> start(
      const persistence::MainDatabase& database, std::size_t capacity = kQueueCapacity,
      std::chrono::milliseconds ack_wait = kAckWait, int busy_timeout_ms = persistence::kMainBusyTimeoutMillis);

  explicit AuditWriter(std::unique_ptr<Private> impl);
  ~AuditWriter();

  // Queues the record and waits for the writer's acknowledgement.
  AuditHandOver hand_over(AuditRecord record);

  // Refuses further records and lets the writer store what it holds; true
  // when it finished within `limit`.
  bool stop(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Private> impl_;
};

}  // namespace brellix::observability
