#include "features/messaging/offline_message_delivery.h"

#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "features/command/notice_frames.h"
#include "features/messaging/offline_write_window.h"
#include "features/moderation/operation_steps.h"
#include "features/peering/guild_relay.h"
#include "features/peering/guild_service.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "settings/store/settings_control.h"
#include "texts/protocol_text_key.h"

namespace brellix::effects {
namespace {

void degraded(std::string_view step) { observability::write_event_line("BRELLIX_MSGSERV_DEGRADED {}", step); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A store call on the blocking pool behind the store gate; nothing when it
// could not run or failed.
template <typename Call>
auto run_store(CommandRuntime runtime, Call call)
    -> runtime::Awaitable<std::optional<typename std::invoke_result_t<Call&>::value_type>> {
  using Result = typename std::invoke_result_t<Call&>::value_type;
  std::optional<Result> answer;
  if (runtime.login_auth) {
    auto done = co_await runtime.login_auth->run_store_call(std::move(call));
    if (done) answer.emplace(std::move(*done));
  }
  co_return answer;
}

persistence::OfflineMessageStore store_of(const CommandRuntime& runtime) {
  return persistence::OfflineMessageStore{runtime.database};
}

// The payload from field `first` to its end; nothing without that field.
std::optional<std::string> rest_from(std::string_view payload, std::size_t first) {
  auto rest = protocol::locate_field(payload, first);
  if (!rest) return std::nullopt;
  return std::string(rest->in(payload));
}

runtime::Awaitable<bool> apply_linked_write(CommandRuntime runtime, std::string actor, std::string recipient,
                                            std::string body) {
  const auto outcome = co_await store_bounded_offline_message(clone_command_runtime(runtime), std::move(actor),
                                                              std::move(recipient), std::move(body), std::nullopt);
  if (outcome == OfflineWriteOutcome::Failed) degraded("linked-write");
  co_return outcome == OfflineWriteOutcome::Stored;
}

}  // namespace

bool offline_body_fits(const CommandRuntime& runtime, std::string_view body, std::optional<protocol::Encoding> encoding) {
  const std::uint64_t limit =
      runtime.settings ? runtime.settings->private_message_limit.load(std::memory_order_relaxed) : 8192;
  std::uint64_t size = body.size();
  if (!encoding || *encoding == protocol::Encoding::Cp932) {
    if (auto encoded = protocol::encode_text(body, protocol::Encoding::Cp932)) {
      size = encoded->size();
    } else if (encoding) {
      return false;  // a CP932 writer's body that CP932 cannot carry
    }
  }
  return size <= limit;
}

runtime::Awaitable<OfflineWriteOutcome> store_bounded_offline_message(CommandRuntime runtime, std::string sender,
                                                                      std::string recipient, std::string body,
                                                                      std::optional<protocol::Encoding> encoding) {
  if (!runtime.database) co_return OfflineWriteOutcome::Failed;
  if (!offline_body_fits(runtime, body, encoding)) co_return OfflineWriteOutcome::Refused;
  if (runtime.offline_writes && !runtime.offline_writes->admit(sender, std::chrono::steady_clock::now())) {
    co_return OfflineWriteOutcome::Refused;
  }
  const LocalStamp stamp = format_local_stamp(unix_now());
  auto call = [store = store_of(runtime), sender = std::move(sender), recipient = std::move(recipient),
               body = std::move(body), stamp]() {
    return persistence::store_offline_message(store, recipient, sender, stamp.date, stamp.time, body,
                                                     kHeldPerRecipient);
  };
  const auto stored = co_await run_store(runtime, std::move(call));
  if (!stored) co_return OfflineWriteOutcome::Failed;
  co_return *stored ? OfflineWriteOutcome::Stored : OfflineWriteOutcome::Refused;
}

LocalStamp format_local_stamp(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  char date_text[16];
  char time_text[16];
  if (localtime_r(&time, &local) == nullptr || std::strftime(date_text, sizeof date_text, "%Y/%m/%d", &local) == 0 ||
      std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local) == 0) {
    return {std::to_string(unix_seconds), ""};
  }
  return {date_text, time_text};
}

std::optional<protocol::SharedBytes> offline_message_delivery_frame(const CommandRuntime& runtime,
                                                                    const persistence::OfflineMessage& message,
                                                                    protocol::Encoding encoding) {
  const std::string line =
      render_text(runtime, texts::Key::MSGSERV_DELIVERY_LINE,
                  {{"date", message.stamp_date}, {"time", message.stamp_time}, {"body", message.body}});
  auto payload = protocol::encode_text(message.sender + " " + line, encoding);
  if (!payload) return std::nullopt;
  auto frame = protocol::encode_typed_frame(205, payload->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

runtime::Awaitable<void> deliver_offline_messages_at_login(
    CommandRuntime runtime, registry::SessionKey key, std::optional<std::vector<persistence::OfflineMessage>> preread) {
  const bool enabled = runtime.settings && runtime.settings->message_service.load(std::memory_order_acquire);
  if (!enabled || !runtime.database || !runtime.registry) co_return;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) co_return;
  const registry::SessionSnapshot session = std::move(**snapshot);

  // An empty mailbox read with the account costs nothing more here: no
  // store call, no hand-off to the blocking pool.
  if (preread && preread->empty()) co_return;
  std::vector<persistence::OfflineMessage> listed;
  if (preread) {
    listed = std::move(*preread);
  } else {
    auto list = [store = store_of(runtime), recipient = session.identity().nick]() {
      return persistence::list_offline_messages(store, recipient, true);
    };
    auto read = co_await run_store(runtime, std::move(list));
    if (!read) {
      degraded("login-list");
      co_return;
    }
    listed = std::move(*read);
  }
  const std::vector<persistence::OfflineMessage>* messages = &listed;
  registry::EncodedFrames frames;
  std::vector<std::int64_t> delivered;
  for (const auto& message : *messages) {
    auto frame = offline_message_delivery_frame(runtime, message, session.identity().encoding);
    if (!frame) continue;
    frames.push_back(std::move(*frame));
    delivered.push_back(message.id);
  }
  if (frames.empty()) co_return;
  registry::OutboundItem item = registry::FramesItem{std::move(frames)};
  if (registry::push_outbound(session.egress, std::move(item)) != registry::PushOutcome::Queued) co_return;

  auto mark = [store = store_of(runtime), delivered = std::move(delivered)]() -> persistence::OfflineMessageResult<bool> {
    auto marked = persistence::mark_offline_message_read(store, delivered);
    if (!marked) return std::unexpected(marked.error());
    return true;
  };
  const auto marked = co_await run_store(runtime, std::move(mark));
  if (!marked) degraded("login-mark-read");
}

runtime::Awaitable<bool> apply_linked_msgserv_message(CommandRuntime runtime, std::uint16_t message_type,
                                                      std::string actor, std::string payload) {
  const auto fields = protocol::split_fields(payload);
  if (message_type == 10502 && fields.size() >= 2 && runtime.guild_service) {
    const std::string recipient(fields[0].in(payload));
    auto found = runtime.guild_service->find_remote_user(recipient);
    if (found && *found) {
      const std::string body = rest_from(payload, 1).value_or("");
      if (!send_guild_private_message(*runtime.guild_service, actor, recipient, body, true)) {
        observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-msgserv-undeliverable");
      }
      co_return true;
    }
  }
  if (!runtime.database) {
    degraded("linked-no-database");
    co_return false;
  }
  switch (message_type) {
    case 10502: {
      if (fields.size() < 2) co_return false;
      std::string recipient(fields[0].in(payload));
      std::string body = rest_from(payload, 1).value_or("");
      auto write = apply_linked_write(runtime, std::move(actor), std::move(recipient), std::move(body));
      co_return co_await std::move(write);
    }
    case 10503: {
      if (fields.size() < 4) co_return false;
      auto call = [store = store_of(runtime), actor = std::move(actor), date = std::string(fields[0].in(payload)),
                   time = std::string(fields[1].in(payload)), sender = std::string(fields[2].in(payload)),
                   body = rest_from(payload, 3).value_or("")]() {
        return persistence::take_offline_message(store, actor, date, time, sender, body);
      };
      const auto taken = co_await run_store(runtime, std::move(call));
      if (!taken) degraded("linked-delete");
      co_return taken.has_value();
    }
    case 10504: {
      auto call = [store = store_of(runtime), actor = std::move(actor)]() -> persistence::OfflineMessageResult<bool> {
        auto removed = persistence::remove_offline_messages(store, actor);
        if (!removed) return std::unexpected(removed.error());
        return true;
      };
      const auto removed = co_await run_store(runtime, std::move(call));
      if (!removed) degraded("linked-clear");
      co_return removed.has_value();
    }
    default:
      co_return false;
  }
}

}  // namespace brellix::effects
