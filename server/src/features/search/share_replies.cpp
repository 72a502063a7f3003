#include "features/search/share_replies.h"

#include <variant>

#include "observability/event_line.h"
#include "protocol/qeb/hash.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

std::optional<protocol::SharedBytes> typed_frame(std::uint16_t type, std::string_view payload,
                                                 std::size_t max_payload) {
  auto frame = protocol::encode_typed_frame(type, payload, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

ReplyStream single_frame_stream(std::optional<protocol::SharedBytes> frame) {
  auto [sender, stream] = make_reply_stream(kSingleFrameStreamCapacity);
  if (frame) sender.put(std::move(*frame));
  return std::move(stream);
}

}  // namespace

std::optional<protocol::SharedBytes> build_end_of_results_frame(const protocol::Message& request,
                                                                std::size_t max_payload) {
  switch (request.message_type) {
    case 200:
      return typed_frame(202, {}, max_payload);
    case 211:
      return typed_frame(213, {}, max_payload);
    default:
      return std::nullopt;
  }
}

std::optional<protocol::SharedBytes> browse_end_frame_echo(const protocol::Message& request,
                                                           std::size_t max_payload) {
  return typed_frame(213, request.payload.view(), max_payload);
}

ReplyStream end_of_query_reply(const protocol::Message& request, std::size_t max_payload) {
  switch (request.message_type) {
    case 200:
      return single_frame_stream(typed_frame(202, {}, max_payload));
    case 211:
      return single_frame_stream(browse_end_frame_echo(request, max_payload));
    case 9274: {
      auto parsed = protocol::qeb::parse_hash_request(request.payload.view());
      const auto* find = std::get_if<protocol::qeb::Find>(&parsed);
      if (!find) return empty_reply_stream();
      return single_frame_stream(typed_frame(9275, protocol::qeb::format_end_line(find->root, 0), max_payload));
    }
    default:
      return empty_reply_stream();
  }
}

ReplyStream empty_reply_stream() {
  auto [sender, stream] = make_reply_stream(kSingleFrameStreamCapacity);
  return std::move(stream);
}

ReplyStream invalid_arguments_reply(settings::ProtocolLocale locale, protocol::Encoding encoding, std::size_t max_payload,
                                    bool quiet) {
  if (quiet) return empty_reply_stream();
  auto text = texts::render_share_invalid_arguments_bytes(locale, encoding);
  std::optional<protocol::SharedBytes> frame;
  if (text) {
    if (auto encoded = protocol::error_frame(text->view(), max_payload)) frame = std::move(*encoded);
  }
  if (!frame) {
    observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED invalid-arguments-response");
    return empty_reply_stream();
  }
  return single_frame_stream(std::move(frame));
}

}  // namespace brellix::features
