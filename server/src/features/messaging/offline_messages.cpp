#include "features/messaging/offline_messages.h"

#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "features/channels/channels.h"
#include "features/command/notice_frames.h"
#include "features/command/offline_write_window.h"
#include "features/command/operation_steps.h"
#include "features/command/query_commands.h"
#include "features/command/sender_check.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "persistence/accounts/offline_messages.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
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

}  // namespace brellix::features

namespace brellix::features {
namespace {

using texts::Key;

void command_degraded(std::string_view step) { observability::write_event_line("BRELLIX_MSGSERV_DEGRADED {}", step); }

persistence::OfflineMessageStore command_store_of(const features::CommandRuntime& runtime) {
  return persistence::OfflineMessageStore{runtime.database};
}

enum class StoreCallKind : std::uint8_t { Plain, IndexedRead };

// A store call on the blocking pool, or an indexed read on the caller's
// thread when a store permit is free; nothing when it could not run or failed.
template <typename Call>
auto run_command_store(features::CommandRuntime runtime, Call call, StoreCallKind kind = StoreCallKind::Plain)
    -> runtime::Awaitable<std::optional<typename std::invoke_result_t<Call&>::value_type>> {
  using Result = typename std::invoke_result_t<Call&>::value_type;
  std::optional<Result> answer;
  if (!runtime.login_auth) co_return answer;
  auto wrapped = [call = std::move(call)]() mutable -> registry::StoreResult<std::optional<Result>> {
    auto done = call();
    if (!done) return std::optional<Result>();
    return std::optional<Result>(std::move(*done));
  };
  auto& auth = *runtime.login_auth;
  registry::LoginAuthResult<std::optional<Result>> done;
  if (kind == StoreCallKind::IndexedRead) {
    done = co_await auth.run_quick_store_call(std::move(wrapped));
  } else {
    done = co_await auth.run_store_call(std::move(wrapped));
  }
  if (done && *done) answer = std::move(**done);
  co_return answer;
}

void add_msgserv_line(const features::CommandRuntime& runtime, registry::EncodedFrames& frames,
                      const features::ServerTextSource& source, std::string_view text, protocol::Encoding encoding) {
  if (auto frame = features::text_line_frame(runtime, source, text, encoding)) frames.push_back(std::move(*frame));
}

void add_msgserv_reply(const features::CommandRuntime& runtime, registry::EncodedFrames& frames, Key key,
                       protocol::Encoding encoding) {
  add_msgserv_line(runtime, frames, features::ServiceNick::MsgServ, features::render_text(runtime, key), encoding);
}

// Key 79 by the reply rule: the service when one carried the command, else a
// error frame (404) unless the user switched ERROR off.
registry::EncodedFrames wrong_argument_count_reply(const features::CommandRuntime& runtime,
                                                   const registry::SessionSnapshot& sender,
                                                   const std::optional<features::ServerTextSource>& source,
                                                   protocol::Encoding encoding) {
  auto text = texts::render_wrong_number_of_arguments_bytes(runtime.locale, encoding);
  if (!text) return {};
  return features::build_server_text_frames(runtime, sender.identity().mode_error, source, text->view(), encoding);
}

std::optional<registry::SessionSnapshot> live_sender(const features::CommandRuntime& runtime,
                                                     const registry::SessionKey& key) {
  if (!runtime.registry) return std::nullopt;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) return std::nullopt;
  return std::move(**snapshot);
}

// The payload from field `first` to its end, decoded; nothing when absent or
// undecodable.
std::optional<std::string> decoded_rest(std::string_view payload, std::size_t first, protocol::Encoding encoding) {
  auto rest = protocol::locate_field(payload, first);
  if (!rest) return std::nullopt;
  return protocol::decode_text(rest->in(payload), encoding);
}

}  // namespace

runtime::Awaitable<bool> write_offline_message(features::CommandRuntime runtime, std::string sender,
                                               std::string recipient, std::string body, protocol::Encoding encoding) {
  // Over a bound the write ends as a failed one does, but storage is not
  // degraded: no event line.
  const auto outcome = co_await features::store_bounded_offline_message(
      features::clone_command_runtime(runtime), std::move(sender), std::move(recipient), std::move(body), encoding);
  if (outcome == features::OfflineWriteOutcome::Failed) command_degraded("write");
  co_return outcome == features::OfflineWriteOutcome::Stored;
}

runtime::Awaitable<registry::EncodedFrames> deliver_offline_message_list(features::CommandRuntime runtime,
                                                                         registry::SessionKey key,
                                                                         std::optional<features::ServerTextSource> source,
                                                                         OfflineListMode mode, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    command_degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  auto list = [store = command_store_of(runtime), recipient = sender->identity().nick,
               unread_only = mode != OfflineListMode::Every]() {
    return persistence::list_offline_messages(store, recipient, unread_only);
  };
  // The recipient's own messages, by the (recipient, id) index.
  auto messages = co_await run_command_store(runtime, std::move(list), StoreCallKind::IndexedRead);
  if (!messages) {
    command_degraded("list");
    co_return frames;
  }
  const features::ServerTextSource lines = source.value_or(features::ServerTextSource(features::ServiceNick::MsgServ));
  std::vector<std::int64_t> unread;
  for (const auto& message : *messages) {
    if (message.unread) unread.push_back(message.id);
    switch (mode) {
      case OfflineListMode::Every: {
        const std::string status =
            features::render_text(runtime, message.unread ? Key::MSGSERV_STATUS_UNREAD : Key::MSGSERV_STATUS_READ);
        add_msgserv_line(runtime, frames, lines,
                         features::render_text(runtime, Key::MSGSERV_READ_LINE,
                                              {{"status", status},
                                               {"date", message.stamp_date},
                                               {"time", message.stamp_time},
                                               {"sender", message.sender},
                                               {"body", message.body}}),
                         encoding);
        break;
      }
      case OfflineListMode::UnreadLines:
        add_msgserv_line(runtime, frames, lines,
                         features::render_text(runtime, Key::MSGSERV_READ_NEW_LINE,
                                              {{"date", message.stamp_date},
                                               {"time", message.stamp_time},
                                               {"sender", message.sender},
                                               {"body", message.body}}),
                         encoding);
        break;
      case OfflineListMode::UnreadAsSent: {
        if (auto frame = features::offline_message_delivery_frame(runtime, message, encoding)) {
          frames.push_back(std::move(*frame));
        }
        break;
      }
    }
  }
  if (!unread.empty()) {
    auto mark = [store = command_store_of(runtime), unread = std::move(unread)]() -> persistence::OfflineMessageResult<bool> {
      auto marked = persistence::mark_offline_message_read(store, unread);
      if (!marked) return std::unexpected(marked.error());
      return true;
    };
    const auto marked = co_await run_command_store(runtime, std::move(mark));
    if (!marked) command_degraded("mark-read");
  }
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> store_offline_private_message(features::CommandRuntime runtime,
                                                                          std::string sender, std::string recipient,
                                                                          std::string text,
                                                                          protocol::SharedBytes relay_payload,
                                                                          protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    command_degraded("no-database");
    co_return frames;
  }
  const bool stored = co_await write_offline_message(runtime, sender, std::move(recipient), std::move(text), encoding);
  if (!stored) {
    add_msgserv_reply(runtime, frames, Key::SERVER_CONTROL_UNAVAILABLE, encoding);
    co_return frames;
  }
  co_await relay_msgserv_change(runtime, 10502, std::move(sender), std::move(relay_payload), encoding);
  add_msgserv_reply(runtime, frames, Key::MSGSERV_WRITE_NOTICE, encoding);
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_write(features::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              std::optional<features::ServerTextSource> source,
                                                              protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    command_degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  const std::string_view bytes = payload.view();
  auto fields = protocol::split_fields(bytes);
  if (fields.size() < 2) co_return wrong_argument_count_reply(runtime, *sender, source, encoding);
  auto recipient = protocol::decode_text(fields[0].in(bytes), encoding);
  auto text = decoded_rest(bytes, 1, encoding);
  if (!recipient || !text) co_return frames;
  co_return co_await store_offline_private_message(runtime, sender->identity().nick.str(), std::move(*recipient),
                                                   std::move(*text), std::move(payload), encoding);
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_delete(features::CommandRuntime runtime,
                                                               registry::SessionKey key, protocol::SharedBytes payload,
                                                               std::optional<features::ServerTextSource> source,
                                                               protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    command_degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  const std::string_view bytes = payload.view();
  auto fields = protocol::split_fields(bytes);
  if (fields.size() < 4) co_return wrong_argument_count_reply(runtime, *sender, source, encoding);
  auto date = protocol::decode_text(fields[0].in(bytes), encoding);
  auto time = protocol::decode_text(fields[1].in(bytes), encoding);
  auto from = protocol::decode_text(fields[2].in(bytes), encoding);
  auto text = decoded_rest(bytes, 3, encoding);
  if (!date || !time || !from || !text) co_return frames;
  auto take = [store = command_store_of(runtime), recipient = sender->identity().nick, date = std::move(*date),
               time = std::move(*time), from = std::move(*from), text = std::move(*text)]() {
    return persistence::take_offline_message(store, recipient, date, time, from, text);
  };
  auto taken = co_await run_command_store(runtime, std::move(take));
  if (!taken) {
    command_degraded("delete");
    co_return frames;
  }
  co_await relay_msgserv_change(runtime, 10503, sender->identity().nick.str(), std::move(payload), encoding);
  add_msgserv_reply(runtime, frames, *taken ? Key::MSGSERV_DELETED : Key::MSGSERV_NO_SUCH_MESSAGE, encoding);
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_clear(features::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    command_degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  auto clear = [store = command_store_of(runtime),
                recipient = sender->identity().nick]() -> persistence::OfflineMessageResult<bool> {
    auto removed = persistence::remove_offline_messages(store, recipient);
    if (!removed) return std::unexpected(removed.error());
    return true;
  };
  const auto cleared = co_await run_command_store(runtime, std::move(clear));
  if (!cleared) {
    command_degraded("clear");
    co_return frames;
  }
  co_await relay_msgserv_change(runtime, 10504, sender->identity().nick.str(), std::move(payload), encoding);
  add_msgserv_reply(runtime, frames, Key::MSGSERV_CLEAR, encoding);
  co_return frames;
}

runtime::Awaitable<void> relay_msgserv_change(features::CommandRuntime runtime, std::uint16_t message_type,
                                              std::string originator, protocol::SharedBytes payload, protocol::Encoding encoding) {
  auto text = protocol::decode_text(payload.view(), encoding);
  if (!text) {
    command_degraded("relay-decode");
    co_return;
  }
  auto relay = features::read_link_relay(runtime);
  if (!relay) co_return;
  auto sent = co_await relay->broadcast_privileged_text(message_type, originator, *text, false);
  if (!sent) command_degraded("relay");
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_command(features::CommandRuntime runtime,
                                                                registry::SessionKey key, std::uint16_t message_type,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  switch (message_type) {
    case 10500:
      frames = co_await deliver_offline_message_list(runtime, key, features::ServiceNick::MsgServ,
                                                     OfflineListMode::Every, encoding);
      break;
    case 10501:
      frames = co_await deliver_offline_message_list(runtime, key, std::nullopt, OfflineListMode::UnreadAsSent,
                                                     encoding);
      break;
    case 10502: frames = co_await run_msgserv_write(runtime, key, std::move(payload), std::nullopt, encoding); break;
    case 10503: frames = co_await run_msgserv_delete(runtime, key, std::move(payload), std::nullopt, encoding); break;
    case 10504: frames = co_await run_msgserv_clear(runtime, key, std::move(payload), encoding); break;
    default: break;
  }
  co_return frames;
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

CommandResult run_msgserv(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  if (!command.session || !check_sender(runtime, command).live()) {
    co_return CommandOutcome::Done;
  }
  // The payload buffer is released with the command when the command ends.
  auto run = features::run_msgserv_command(runtime, *command.session, command.message.message_type,
                                           std::move(command.message.payload), command.encoding);
  co_return co_await std::move(run);
}

}  // namespace brellix::features
