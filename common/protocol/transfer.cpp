#include "protocol/transfer.h"

#include "protocol/field_join.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"

namespace brellix::protocol {

namespace {

Message first_and_rest(std::uint16_t type, std::string_view first, std::string_view rest) {
  ByteBuffer out(first.size() + 1 + rest.size());
  put_field(out, first);
  out.append(rest);
  return Message{type, out.freeze()};
}

// user "file name" tail, with tail written verbatim.
Message user_quoted_file_and_tail(std::uint16_t type, std::string_view user,
                                  std::string_view file_name, std::string_view tail) {
  ByteBuffer out(user.size() + file_name.size() + tail.size() + 4);
  put_field(out, user);
  if (tail.empty()) {
    put_quoted_field(out, file_name);
  } else {
    put_quoted_field_with_space(out, file_name);
    out.append(tail);
  }
  return Message{type, out.freeze()};
}

std::optional<TransferKind> transfer_kind_of(std::uint16_t type) {
  switch (type) {
    case 203: return TransferKind::Download;
    case 500: return TransferKind::AlternateDownload;
    case 608: return TransferKind::AcceptUpload;
    case 609: return TransferKind::AcceptFailed;
    default: return std::nullopt;
  }
}

std::uint16_t transfer_type_of(TransferKind kind) {
  switch (kind) {
    case TransferKind::Download: return 203;
    case TransferKind::AlternateDownload: return 500;
    case TransferKind::AcceptUpload: return 608;
    case TransferKind::AcceptFailed: return 609;
  }
  return 203;
}

// The link form: the sender's name, then the client's payload as the rest.
struct LinkSplit {
  SharedBytes sender;
  Message inner;
};
std::optional<LinkSplit> split_link_form(const Message& message) {
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return std::nullopt;
  const auto rest = locate_field(payload, 1);
  if (!rest) return std::nullopt;
  return LinkSplit{fields[0].in(message.payload),
                   Message{message.message_type, rest->in(message.payload)}};
}

}  // namespace

ParseOutcome<TransferRequest> parse_transfer_request(const Message& message) {
  const auto kind = transfer_kind_of(message.message_type);
  if (!kind) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < 2) return Malformed{};
  const auto rest = locate_field(payload, 1);
  if (!rest) return Malformed{};
  return TransferRequest{fields[0].in(message.payload), fields[1].in(message.payload),
                         message.payload, rest->in(message.payload), *kind};
}

std::optional<LinkedTransferRequest> parse_linked_transfer_request(const Message& message) {
  auto split = split_link_form(message);
  if (!split) return std::nullopt;
  auto inner = parse_transfer_request(split->inner);
  if (!inner) return std::nullopt;
  return LinkedTransferRequest{std::move(split->sender), std::move(inner).value()};
}

ParseOutcome<QueueLimitRequest> parse_queue_limit(const Message& message) {
  if (message.message_type != 619) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2) return Malformed{};
  std::optional<SharedBytes> limit;
  if (fields.size() >= 3) limit = fields[2].in(message.payload);
  return QueueLimitRequest{fields[0].in(message.payload), fields[1].in(message.payload),
                           message.payload, std::move(limit)};
}

std::optional<LinkedQueueLimit> parse_linked_queue_limit(const Message& message) {
  if (message.message_type != 619) return std::nullopt;
  auto split = split_link_form(message);
  if (!split) return std::nullopt;
  auto inner = parse_queue_limit(split->inner);
  if (!inner) return std::nullopt;
  return LinkedQueueLimit{std::move(split->sender), std::move(inner).value()};
}

Message encode_transfer_request_message(std::string_view first, TransferKind kind,
                                        std::string_view rest) {
  return first_and_rest(transfer_type_of(kind), first, rest);
}

Message encode_transfer_ack_message(std::uint16_t message_type, std::string_view user,
                                    std::uint32_t address, std::uint16_t port,
                                    std::string_view file_name, std::string_view hash,
                                    std::uint8_t speed) {
  const DecimalText address_text(address);
  const DecimalText port_text(port);
  const DecimalText speed_text(speed);
  ByteBuffer out(user.size() + address_text.view().size() + port_text.view().size() +
                 file_name.size() + hash.size() + speed_text.view().size() + 7);
  put_field(out, user);
  put_field(out, address_text.view());
  put_field(out, port_text.view());
  put_quoted_field_with_space(out, file_name);
  put_field(out, hash);
  out.append(speed_text.view());
  return Message{message_type, out.freeze()};
}

Message encode_204_message(std::string_view user, std::uint32_t address, std::uint16_t port,
                           std::string_view file_name, std::string_view hash, std::uint8_t speed) {
  return encode_transfer_ack_message(204, user, address, port, file_name, hash, speed);
}

Message encode_501_message(std::string_view user, std::uint32_t address, std::uint16_t port,
                           std::string_view file_name, std::string_view hash, std::uint8_t speed) {
  return encode_transfer_ack_message(501, user, address, port, file_name, hash, speed);
}

Message encode_607_message(std::string_view user, std::string_view file_name,
                           std::uint8_t speed) {
  const DecimalText speed_text(speed);
  return user_quoted_file_and_tail(607, user, file_name, speed_text.view());
}

Message encode_206_message(std::string_view user, std::string_view file_name) {
  return user_quoted_file_and_tail(206, user, file_name, {});
}

Message encode_609_message(std::optional<std::string_view> user, std::string_view file_name) {
  if (!user) return Message{609, SharedBytes::copy_of(file_name)};
  return user_quoted_file_and_tail(609, *user, file_name, {});
}

Message build_queue_limit_message(std::string_view first, std::string_view rest) {
  return first_and_rest(619, first, rest);
}

Message encode_620_message(std::string_view user, std::string_view file_name, std::int32_t number,
                           std::string_view limit) {
  const DecimalText number_text(number);
  ByteBuffer out(user.size() + file_name.size() + number_text.view().size() + limit.size() + 5);
  put_field(out, user);
  put_quoted_field_with_space(out, file_name);
  put_field(out, number_text.view());
  out.append(limit);
  return Message{620, out.freeze()};
}

std::optional<Message> transcode_transfer_notice(const Message& message, Encoding source_encoding,
                                                 Encoding target_encoding) {
  switch (message.message_type) {
    case 204:
    case 206:
    case 501:
    case 607:
    case 609:
    case 642:
      break;
    default:
      return std::nullopt;
  }
  if (source_encoding == target_encoding) return message;
  const auto text = protocol::decode_text(message.payload.view(), source_encoding);
  if (!text) return std::nullopt;
  auto payload = protocol::encode_text(*text, target_encoding);
  if (!payload) return std::nullopt;
  return Message{message.message_type, std::move(*payload)};
}

}  // namespace brellix::protocol
