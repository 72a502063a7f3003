#include "features/login/login_greeting.h"

#include <utility>

#include "observability/event_line.h"
#include "observability/recorders.h"
#include "runtime/scheduler.h"
#include "texts/motd.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

constexpr std::uint64_t kModeratorOnlyBit = std::uint64_t{1} << 32;
constexpr registry::UserLevel kLevelModerator = 2;

bool local_v4(std::uint32_t value) {
  const std::uint32_t a = value >> 24;
  const std::uint32_t b = (value >> 16) & 0xFF;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || value == 0;
}

bool local_v6(const std::array<std::uint8_t, 16>& bytes) {
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && bytes[i] == 0;
  if (zero_prefix && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if ((bytes[0] & 0xFE) == 0xFC) return true;                           // fc00::/7
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;                 // fe80::/10
}

registry::PeerAddress v4_of(std::uint32_t value) {
  return registry::PeerAddress::v4(static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
}

}  // namespace

registry::PeerAddress Local2GlobalOutcome::global_address() const { return v4_of(global); }

bool is_local_client_address(const registry::PeerAddress& address) {
  const registry::PeerAddress canonical = address.canonical();
  if (!canonical.is_v6()) return local_v4(canonical.v4_value());
  return local_v6(canonical.bytes);
}

Local2GlobalOutcome classify_local2global(std::uint64_t settings_word, std::uint32_t detected,
                                          const registry::PeerAddress& client, registry::UserLevel level) {
  Local2GlobalOutcome outcome;
  if ((settings_word & kModeratorOnlyBit) != 0 && level < kLevelModerator) return outcome;
  if (!is_local_client_address(client)) return outcome;
  outcome.client = client.canonical();
  const auto configured = static_cast<std::uint32_t>(settings_word & 0xFFFFFFFFu);
  outcome.global = configured != 0 ? configured : detected;
  outcome.kind = outcome.global != 0 ? Local2GlobalKind::Replaced : Local2GlobalKind::Unresolved;
  return outcome;
}

std::optional<Local2GlobalReport> describe_local2global_resolution(std::string_view user,
                                                                   const Local2GlobalOutcome& outcome) {
  if (outcome.kind == Local2GlobalKind::NotApplicable) return std::nullopt;
  Local2GlobalReport report;
  report.from = outcome.client.text();
  // One allocation for the line: the words, the user's head and the
  // addresses (a user's control bytes, written four times as long, may grow it).
  const std::size_t room = 48 + observability::client_text_head(user).size() + report.from.size();
  if (outcome.kind == Local2GlobalKind::Replaced) {
    report.to = outcome.global_address().text();
    report.event_name = "local2global.login_notified";
    report.line.reserve(room + report.to->size());
    report.line = "BRELLIX_LOCAL2GLOBAL_REPLACED user=";
    observability::append_bounded_client_text(report.line, user);
    report.line.append(" from=").append(report.from);
    report.line.append(" to=").append(*report.to);
  } else {
    report.event_name = "local2global.unknown_external_address";
    report.line.reserve(room);
    report.line = "BRELLIX_LOCAL2GLOBAL_UNRESOLVED user=";
    observability::append_bounded_client_text(report.line, user);
    report.line.append(" from=").append(report.from);
  }
  return report;
}

void record_local2global_resolution(const observability::OperationRecorder& log, std::string_view user,
                                    const Local2GlobalReport& report) {
  observability::record_local2global_event(log, report.event_name, user, report.from,
                                           report.to ? std::optional<std::string_view>(*report.to) : std::nullopt);
}

std::expected<protocol::SharedBytes, std::string> build_local2global_notice(const features::CommandRuntime& runtime,
                                                                            const Local2GlobalOutcome& outcome,
                                                                            protocol::Encoding encoding) {
  const std::string from = outcome.client.text();
  const std::string to = outcome.global_address().text();
  const std::string text = texts::render_protocol_text(texts::Key::LOCAL2GLOBAL_LOGIN_NOTICE, runtime.locale,
                                                       {{"from", from}, {"to", to}});
  auto frame = texts::build_motd_frame(text, encoding, runtime.max_payload);
  if (!frame) return std::unexpected(texts::describe(frame.error()));
  return std::move(*frame);
}

std::string unregistered_login_reason(const features::CommandRuntime& runtime) {
  return std::string(texts::lookup_protocol_text(texts::Key::UNREGISTERED_AUTH_REJECTION, runtime.locale));
}

runtime::Awaitable<observability::OperationQueueResult> record_unregistered_login_observation(
    registry::LoginObservation observation, LoginObservationHub hub) {
  auto built = registry::build_unregistered_login_audit(observation);
  observability::OperationQueueResult result = observability::OperationQueueResult::Unserializable;
  if (built) {
    observability::AuditHandOver outcome = observability::AuditHandOver::QueueClosed;
    if (hub.audit && hub.pool) {
      auto hand_over = [audit = hub.audit, record = std::move(built->record)]() mutable {
        return audit->hand_over(std::move(record));
      };
      auto done = co_await runtime::run_blocking(*hub.pool, std::move(hand_over));
      if (done) outcome = *done;
    }
    result = observability::queue_operation_event(hub.operation_log, std::move(built->event), outcome);
  }
  co_return result;
}

}  // namespace brellix::features
