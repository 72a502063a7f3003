#include "features/peering/link_egress.h"

#include <utility>

#include "protocol/text_payload.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kServerPing = 750;
constexpr std::uint16_t kNamedText = 8033;
constexpr std::uint8_t kNoUsableLink = 2;

protocol::Message joined(std::uint16_t type, std::string_view first, std::string_view rest) {
  std::string payload(first);
  payload.push_back(' ');
  payload.append(rest);
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

}  // namespace

runtime::Awaitable<bool> forward_server_ping_over_link(BrokeringContext context, std::string server_name,
                                                       std::string user_name, std::string text) {
  bool sent = false;
  auto links = current_links(context);
  const auto flag = links ? links->query_server_link_flag(server_name) : kNoUsableLink;
  if (flag != kNoUsableLink) {
    if (auto name = protocol::encode_text(user_name, protocol::text_encoding(flag == 1))) {
      auto send = links->send_server_message(std::move(server_name), joined(kServerPing, name->view(), text));
      sent = co_await std::move(send);
    }
  }
  co_return sent;
}

runtime::Awaitable<bool> send_named_text_over_link(BrokeringContext context, std::string server_name,
                                                   std::string name, std::string text, protocol::Encoding encoding) {
  bool sent = false;
  auto links = current_links(context);
  const auto flag = links ? links->query_server_link_flag(server_name) : kNoUsableLink;
  if (flag != kNoUsableLink) {
    const protocol::Encoding link_encoding = protocol::text_encoding(flag == 1);
    auto encoded_name = protocol::encode_text(name, link_encoding);
    std::optional<std::string> converted;
    if (encoding == link_encoding) {
      if (protocol::decode_text(text, encoding)) converted = text;
    } else if (auto decoded = protocol::decode_text(text, encoding)) {
      if (auto encoded = protocol::encode_text(*decoded, link_encoding)) converted = encoded->to_string();
    }
    if (encoded_name && converted) {
      auto send = links->send_server_message(std::move(server_name), joined(kNamedText, encoded_name->view(), *converted));
      sent = co_await std::move(send);
    }
  }
  co_return sent;
}

runtime::Awaitable<bool> send_named_payload_over_link(BrokeringContext context, std::string name,
                                                      std::string payload, protocol::Encoding encoding) {
  bool sent = false;
  auto links = current_links(context);
  auto encoded_name = protocol::encode_text(name, encoding);
  if (links && encoded_name) {
    auto send = links->broadcast_to_links(joined(kNamedText, encoded_name->view(), payload));
    sent = co_await std::move(send);
  }
  co_return sent;
}

}  // namespace brellix::features
