#include "features/messaging/offline_messages.h"

#include <ctime>
#include <utility>
#include <vector>

#include "features/channels/channel_lines.h"
#include "features/command/notice_frames.h"
#include "features/messaging/offline_message_delivery.h"
#include "features/moderation/operation_steps.h"
#include "observability/event_line.h"
#include "persistence/accounts/offline_messages.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::handlers {
namespace {

using texts::Key;

void degraded(std::string_view step) { observability::write_event_line("BRELLIX_MSGSERV_DEGRADED {}", step); }

persistence::OfflineMessageStore store_of(const effects::CommandRuntime& runtime) {
  return persistence::OfflineMessageStore{runtime.database};
}

enum class StoreCallKind : std::uint8_t { Plain, IndexedRead };

// A store call on the blocking pool, or an indexed read on the caller's
// thread when a store permit is free; nothing when it could not run or failed.
template <typename Call>
auto run_store(effects::CommandRuntime runtime, Call call, StoreCallKind kind = StoreCallKind::Plain)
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

void add_msgserv_line(const effects::CommandRuntime& runtime, registry::EncodedFrames& frames,
                      const effects::ServerTextSource& source, std::string_view text, protocol::Encoding encoding) {
  if (auto frame = effects::text_line_frame(runtime, source, text, encoding)) frames.push_back(std::move(*frame));
}

void add_msgserv_reply(const effects::CommandRuntime& runtime, registry::EncodedFrames& frames, Key key,
                       protocol::Encoding encoding) {
  add_msgserv_line(runtime, frames, effects::ServiceNick::MsgServ, effects::render_text(runtime, key), encoding);
}

// Key 79 by the reply rule: the service when one carried the command, else a
// 404 unless the user switched ERROR off.
registry::EncodedFrames wrong_argument_count_reply(const effects::CommandRuntime& runtime,
                                                   const registry::SessionSnapshot& sender,
                                                   const std::optional<effects::ServerTextSource>& source,
                                                   protocol::Encoding encoding) {
  auto text = texts::render_wrong_number_of_arguments_bytes(runtime.locale, encoding);
  if (!text) return {};
  return effects::build_server_text_frames(runtime, sender.identity().mode_error, source, text->view(), encoding);
}

std::optional<registry::SessionSnapshot> live_sender(const effects::CommandRuntime& runtime,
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

runtime::Awaitable<bool> write_offline_message(effects::CommandRuntime runtime, std::string sender,
                                               std::string recipient, std::string body, protocol::Encoding encoding) {
  // Over a bound the write ends as a failed one does, but storage is not
  // degraded: no event line.
  const auto outcome = co_await effects::store_bounded_offline_message(
      effects::clone_command_runtime(runtime), std::move(sender), std::move(recipient), std::move(body), encoding);
  if (outcome == effects::OfflineWriteOutcome::Failed) degraded("write");
  co_return outcome == effects::OfflineWriteOutcome::Stored;
}

runtime::Awaitable<registry::EncodedFrames> deliver_offline_message_list(effects::CommandRuntime runtime,
                                                                         registry::SessionKey key,
                                                                         std::optional<effects::ServerTextSource> source,
                                                                         OfflineListMode mode, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  auto list = [store = store_of(runtime), recipient = sender->identity().nick,
               unread_only = mode != OfflineListMode::Every]() {
    return persistence::list_offline_messages(store, recipient, unread_only);
  };
  // The recipient's own messages, by the (recipient, id) index.
  auto messages = co_await run_store(runtime, std::move(list), StoreCallKind::IndexedRead);
  if (!messages) {
    degraded("list");
    co_return frames;
  }
  const effects::ServerTextSource lines = source.value_or(effects::ServerTextSource(effects::ServiceNick::MsgServ));
  std::vector<std::int64_t> unread;
  for (const auto& message : *messages) {
    if (message.unread) unread.push_back(message.id);
    switch (mode) {
      case OfflineListMode::Every: {
        const std::string status =
            effects::render_text(runtime, message.unread ? Key::MSGSERV_STATUS_UNREAD : Key::MSGSERV_STATUS_READ);
        add_msgserv_line(runtime, frames, lines,
                         effects::render_text(runtime, Key::MSGSERV_READ_LINE,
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
                         effects::render_text(runtime, Key::MSGSERV_READ_NEW_LINE,
                                              {{"date", message.stamp_date},
                                               {"time", message.stamp_time},
                                               {"sender", message.sender},
                                               {"body", message.body}}),
                         encoding);
        break;
      case OfflineListMode::UnreadAsSent: {
        if (auto frame = effects::offline_message_delivery_frame(runtime, message, encoding)) {
          frames.push_back(std::move(*frame));
        }
        break;
      }
    }
  }
  if (!unread.empty()) {
    auto mark = [store = store_of(runtime), unread = std::move(unread)]() -> persistence::OfflineMessageResult<bool> {
      auto marked = persistence::mark_offline_message_read(store, unread);
      if (!marked) return std::unexpected(marked.error());
      return true;
    };
    const auto marked = co_await run_store(runtime, std::move(mark));
    if (!marked) degraded("mark-read");
  }
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> store_offline_private_message(effects::CommandRuntime runtime,
                                                                          std::string sender, std::string recipient,
                                                                          std::string text,
                                                                          protocol::SharedBytes relay_payload,
                                                                          protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    degraded("no-database");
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

runtime::Awaitable<registry::EncodedFrames> run_msgserv_write(effects::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              std::optional<effects::ServerTextSource> source,
                                                              protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    degraded("no-database");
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
  co_return co_await store_offline_private_message(runtime, sender->identity().nick, std::move(*recipient),
                                                   std::move(*text), std::move(payload), encoding);
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_delete(effects::CommandRuntime runtime,
                                                               registry::SessionKey key, protocol::SharedBytes payload,
                                                               std::optional<effects::ServerTextSource> source,
                                                               protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    degraded("no-database");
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
  auto take = [store = store_of(runtime), recipient = sender->identity().nick, date = std::move(*date),
               time = std::move(*time), from = std::move(*from), text = std::move(*text)]() {
    return persistence::take_offline_message(store, recipient, date, time, from, text);
  };
  auto taken = co_await run_store(runtime, std::move(take));
  if (!taken) {
    degraded("delete");
    co_return frames;
  }
  co_await relay_msgserv_change(runtime, 10503, sender->identity().nick, std::move(payload), encoding);
  add_msgserv_reply(runtime, frames, *taken ? Key::MSGSERV_DELETED : Key::MSGSERV_NO_SUCH_MESSAGE, encoding);
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_clear(effects::CommandRuntime runtime,
                                                              registry::SessionKey key, protocol::SharedBytes payload,
                                                              protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!runtime.database) {
    degraded("no-database");
    co_return frames;
  }
  auto sender = live_sender(runtime, key);
  if (!sender) co_return frames;
  auto clear = [store = store_of(runtime),
                recipient = sender->identity().nick]() -> persistence::OfflineMessageResult<bool> {
    auto removed = persistence::remove_offline_messages(store, recipient);
    if (!removed) return std::unexpected(removed.error());
    return true;
  };
  const auto cleared = co_await run_store(runtime, std::move(clear));
  if (!cleared) {
    degraded("clear");
    co_return frames;
  }
  co_await relay_msgserv_change(runtime, 10504, sender->identity().nick, std::move(payload), encoding);
  add_msgserv_reply(runtime, frames, Key::MSGSERV_CLEAR, encoding);
  co_return frames;
}

runtime::Awaitable<void> relay_msgserv_change(effects::CommandRuntime runtime, std::uint16_t message_type,
                                              std::string originator, protocol::SharedBytes payload, protocol::Encoding encoding) {
  auto text = protocol::decode_text(payload.view(), encoding);
  if (!text) {
    degraded("relay-decode");
    co_return;
  }
  auto relay = effects::read_link_relay(runtime);
  if (!relay) co_return;
  auto sent = co_await relay->broadcast_privileged_text(message_type, originator, *text, false);
  if (!sent) degraded("relay");
}

runtime::Awaitable<registry::EncodedFrames> run_msgserv_command(effects::CommandRuntime runtime,
                                                                registry::SessionKey key, std::uint16_t message_type,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  switch (message_type) {
    case 10500:
      frames = co_await deliver_offline_message_list(runtime, key, effects::ServiceNick::MsgServ,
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

}  // namespace brellix::handlers
