#include "features/command/message_delivery.h"

#include <utility>
#include <vector>

#include "channels/wire_texts.h"
#include "features/command/notice_frames.h"
#include "protocol/text_payload.h"
#include "texts/protocol_text.h"

namespace brellix::features {

UserDelivery combine_deliveries(std::optional<UserDelivery> earlier, UserDelivery next) {
  if (!earlier) return next;
  if (delivered(*earlier)) return *earlier;
  if (delivered(next)) return next;
  if (next == UserDelivery::Refused) return next;
  if (*earlier == UserDelivery::Gone) return next;
  return *earlier;
}

runtime::Awaitable<UserDelivery> deliver_user_message(features::CommandRuntime runtime,
                                                      registry::TerminalTarget target,
                                                      protocol::Message message,
                                                      RemoteUserDelivery* remote) {
  if (message.payload.size() > runtime.max_payload) co_return UserDelivery::PayloadTooLarge;
  if (target.remote) {
    if (remote == nullptr) co_return UserDelivery::Gone;
    std::string payload = message.payload.to_string();
    auto taken = co_await remote->deliver_to_remote_user(target.remote_name, message.message_type, std::move(payload));
    co_return taken ? UserDelivery::Linked : UserDelivery::Gone;
  }
  if (!runtime.egress) co_return UserDelivery::Gone;
  switch (runtime.egress->deliver(runtime.egress->recipient_terminal(target), message)) {
    case registry::DeliveryOutcome::Delivered:
      co_return UserDelivery::Local;
    case registry::DeliveryOutcome::NoLiveTerminal:
      co_return UserDelivery::Gone;
    case registry::DeliveryOutcome::EncodingFailed:
      co_return UserDelivery::EncodingFailed;
    case registry::DeliveryOutcome::Refused:
      break;
  }
  co_return UserDelivery::Refused;
}

protocol::Message user_text_message(std::string_view sender, std::string_view text) {
  // Built behind its header: a terminal that takes the text as it is gets
  // this very buffer as its frame.
  return protocol::framed_message(205, {sender, " ", text});
}

registry::TerminalTarget route_target(
    const std::variant<std::monostate, registry::LocalUserRoute, registry::RemoteUserRoute>& route) {
  if (const auto* local = std::get_if<registry::LocalUserRoute>(&route)) return local->target;
  const auto& remote = std::get<registry::RemoteUserRoute>(route);
  registry::TerminalTarget target;
  target.name_key = registry::name_key(remote.stored_name);
  target.remote = true;
  target.remote_name = remote.stored_name;
  return target;
}

bool is_server_name(std::string_view name) { return registry::name_key(name) == "server"; }

std::optional<protocol::SharedBytes> offline_reply_text(const features::CommandRuntime& runtime,
                                                        std::string_view encoded_name, protocol::Encoding encoding) {
  channels::TextTemplate parts{
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, runtime.locale)),
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, runtime.locale))};
  return channels::fit_encoded_text_in_template(parts, encoded_name, encoding, runtime.max_payload);
}

registry::EncodedFrames offline_reply_frame(const features::CommandRuntime& runtime, std::string_view encoded_name,
                                            protocol::Encoding encoding, bool error_excluded) {
  if (error_excluded) return {};
  auto text = offline_reply_text(runtime, encoded_name, encoding);
  if (!text) return {};
  auto frame = protocol::error_frame(text->view(), runtime.max_payload);
  if (!frame) return {};
  return {std::move(*frame)};
}

registry::EncodedFrames offline_reply_server_text(const features::CommandRuntime& runtime,
                                                  std::string_view encoded_name, protocol::Encoding encoding, bool error_excluded,
                                                  const std::optional<features::ServerTextSource>& source) {
  if (!source) return offline_reply_frame(runtime, encoded_name, encoding, error_excluded);
  // The route carries the text in the recipient's encoding, as the plain
  // error does.
  auto bytes = offline_reply_text(runtime, encoded_name, encoding);
  if (!bytes) return {};
  return features::build_server_text_frames(runtime, error_excluded, source, bytes->view(), encoding);
}

registry::EncodedFrames catalogue_server_text(const features::CommandRuntime& runtime, texts::Key key, protocol::Encoding encoding,
                                              bool error_excluded,
                                              const std::optional<features::ServerTextSource>& source) {
  // The catalogue holds the text in Unicode; the frames carry it in the
  // recipient's encoding, and a text without a form there is not sent.
  auto text = protocol::encode_text(texts::lookup_protocol_text(key, runtime.locale), encoding);
  if (!text) return {};
  return features::build_server_text_frames(runtime, error_excluded, source, text->view(), encoding);
}

}  // namespace brellix::features
