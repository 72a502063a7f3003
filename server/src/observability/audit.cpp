#include "observability/audit.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "observability/activity.h"
#include "observability/text_util.h"
#include "observability/writer_thread.h"
#include "runtime/queue.h"
#include "runtime/thread_name.h"
#include "support/time_text.h"

namespace brellix::observability {
namespace {

constexpr std::array<std::string_view, 30> kActionTexts = {
    "admin.access.update",
    "database.backup.manual",
    "database.restore.stage",
    "database.restore.applied",
    "points.balance.adjust",
    "server.restart",
    "server.reboot",
    "authentication.login.unregistered_rejected",
    "admin.access_control.update",
    "admin.smtp.update",
    "admin.ban.remove",
    "admin.ban.add",
    "admin.startup_registration.update",
    "admin.password.generated",
    "admin.password.generated.settings",
    "admin.password.reissue.mailed",
    "authentication.password.reissue.consumed",
    "admin.password.change",
    "admin.password.clear",
    "admin.smtp.test",
    "admin.recovery_email.update",
    "admin.port_verification",
    "admin.import.tolvane",
    "admin.user.disconnect",
    "admin.user.muzzle",
    "admin.user.cloak",
    "admin.user.level",
    "admin.user.delete",
    "admin.user.register",
    "admin.tolvane_compat.update",
};

constexpr std::string_view kInsertWithNow =
    "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
    "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertWithTime =
    "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
    "(?6, ?1, ?2, ?3, ?4, ?5)";

persistence::SqliteResult<void> run_insert(persistence::Connection& connection, std::string_view sql,
                                           std::string_view actor, AuditAction action, std::string_view target,
                                           AuditOutcome outcome, std::string_view details_json,
                                           const std::string* occurred_at) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string details = redact_audit_details(details_json);
  persistence::SqliteResult<void> bound = statement->bind_text(1, actor);
  if (bound) bound = statement->bind_text(2, audit_action_text(action));
  if (bound) bound = statement->bind_text(3, target);
  if (bound) bound = statement->bind_text(4, audit_outcome_text(outcome));
  if (bound) bound = statement->bind_text(5, details);
  if (bound && occurred_at != nullptr) bound = statement->bind_text(6, *occurred_at);
  if (!bound) return bound;
  auto ran = statement->run();
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

// One record's acknowledgement: answered once by the writer, or dropped.
struct AckCell {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<AuditHandOver> answer;
  bool dropped = false;

  void settle(std::optional<AuditHandOver> value) {
    std::lock_guard lock(mutex);
    if (answer || dropped) return;
    if (value) {
      answer = value;
    } else {
      dropped = true;
    }
    changed.notify_all();
  }
};

// Drops the acknowledgement when the record goes away unanswered.
struct AckHandle {
  std::shared_ptr<AckCell> cell;
  AckHandle(std::shared_ptr<AckCell> c) : cell(std::move(c)) {}
  AckHandle(AckHandle&&) noexcept = default;
  AckHandle& operator=(AckHandle&&) noexcept = default;
  ~AckHandle() {
    if (cell) cell->settle(std::nullopt);
  }
};

struct QueuedRecord {
  AuditRecord record;
  AckHandle ack;
};

AuditHandOver ack_for(const persistence::SqliteError& error) {
  if (error.kind == persistence::SqliteErrorKind::Sqlite) {
    const int primary = error.primary_code();
    if (primary == 5 || primary == 6) return AuditHandOver::Busy;
    if (primary == 19) return AuditHandOver::Constraint;
  }
  return AuditHandOver::Failed;
}

}  // namespace

std::string_view audit_action_text(AuditAction action) {
  const auto index = static_cast<std::size_t>(action);
  return index < kActionTexts.size() ? kActionTexts[index] : "admin.access.update";
}

std::string_view audit_outcome_text(AuditOutcome outcome) {
  switch (outcome) {
    case AuditOutcome::Success:
      return "success";
    case AuditOutcome::Applied:
      return "applied";
    case AuditOutcome::Rejected:
      return "rejected";
    case AuditOutcome::Failure:
      return "failure";
  }
  return "failure";
}

std::string_view audit_write_word(AuditHandOver outcome) {
  switch (outcome) {
    case AuditHandOver::Written:
      return "written";
    case AuditHandOver::QueueFull:
      return "queue_full";
    case AuditHandOver::QueueClosed:
      return "queue_closed";
    case AuditHandOver::AckTimeout:
      return "ack_timeout";
    case AuditHandOver::AckDropped:
      return "ack_dropped";
    case AuditHandOver::Busy:
      return "busy";
    case AuditHandOver::Constraint:
      return "constraint";
    case AuditHandOver::Failed:
      return "failed";
  }
  return "failed";
}

std::string redact_audit_details(std::string_view details_json) {
  auto parsed = nlohmann::json::parse(details_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(details_json);
  return redact_json_value(parsed, false).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

persistence::PersistenceResult<void> insert_audit_event(persistence::Connection& connection, std::string_view actor,
                                                        AuditAction action, std::string_view target,
                                                        AuditOutcome outcome, std::string_view details_json) {
  return persistence::lift(
      run_insert(connection, kInsertWithNow, actor, action, target, outcome, details_json, nullptr));
}

persistence::PersistenceResult<void> append_audit_event(const persistence::MainDatabase& database,
                                                        std::string_view actor, AuditAction action,
                                                        std::string_view target, AuditOutcome outcome,
                                                        std::string_view details_json) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return insert_audit_event(*connection, actor, action, target, outcome, details_json);
}

struct AuditWriter::Private {
  std::chrono::milliseconds ack_wait{0};
  std::mutex mutex;  // guards `sender`
  std::optional<runtime::BoundedSender<QueuedRecord>> sender;
  std::thread thread;
  std::shared_ptr<detail::DoneFlag> done = std::make_shared<detail::DoneFlag>();

  ~Private() {
    if (thread.joinable()) thread.join();
  }
};

std::expected<std::shared_ptr<AuditWriter>, std::string> AuditWriter::start(const persistence::MainDatabase& database,
                                                                            std::size_t capacity,
                                                                            std::chrono::milliseconds ack_wait,
                                                                            int busy_timeout_ms) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(persistence::describe(connection.error()));
  if (auto timeout = connection->set_busy_timeout(busy_timeout_ms); !timeout) {
    return std::unexpected(timeout.error().description());
  }
  auto impl = std::make_unique<Private>();
  impl->ack_wait = ack_wait;
  auto [sender, receiver] = runtime::make_bounded_queue<QueuedRecord>(capacity);
  try {
    impl->thread = std::thread([connection = std::move(*connection), receiver = std::move(receiver),
                                done = impl->done]() mutable {
      runtime::set_current_thread_name("audit-writer");
      while (true) {
        auto item = receiver.blocking_receive();
        if (!item) break;
        const std::string occurred_at =
            support::format_rfc3339_utc_millis(support::from_unix_millis(item->record.occurred_at_ms));
        const AuditRecord& r = item->record;
        auto inserted =
            run_insert(connection, kInsertWithTime, r.actor, r.action, r.target, r.outcome, r.details_json, &occurred_at);
        item->ack.cell->settle(inserted ? AuditHandOver::Written : ack_for(inserted.error()));
      }
      done->set();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
  impl->sender.emplace(std::move(sender));
  return std::make_shared<AuditWriter>(std::move(impl));
}

AuditWriter::AuditWriter(std::unique_ptr<Private> impl) : impl_(std::move(impl)) {}

AuditWriter::~AuditWriter() { stop(std::chrono::seconds(5)); }

AuditHandOver AuditWriter::hand_over(AuditRecord record) {
  auto cell = std::make_shared<AckCell>();
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->sender) return AuditHandOver::QueueClosed;
    auto sent = impl_->sender->try_send(QueuedRecord{std::move(record), AckHandle(cell)});
    if (!sent) return sent.error() == runtime::QueueError::Full ? AuditHandOver::QueueFull : AuditHandOver::QueueClosed;
  }
  std::unique_lock lock(cell->mutex);
  if (!cell->changed.wait_for(lock, impl_->ack_wait, [&] { return cell->answer || cell->dropped; })) {
    return AuditHandOver::AckTimeout;
  }
  return cell->answer ? *cell->answer : AuditHandOver::AckDropped;
}

bool AuditWriter::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sender.reset();
  }
  return detail::finish_thread(impl_->thread, *impl_->done, limit);
}

}  // namespace brellix::observability
