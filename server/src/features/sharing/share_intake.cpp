#include "features/sharing/share_intake.h"

#include <string>
#include <vector>

#include "features/sharing/session_share_runtime.h"
#include "observability/event_line.h"
#include "protocol/qeb/hash.h"
#include "protocol/field_join.h"
#include "protocol/fields.h"
#include "session_command/command_text.h"
#include "shares/share_frames.h"
#include "texts/protocol_text.h"

namespace brellix::features {

ShareAdmission admit_share_message(const SessionShareRuntime* runtime, bool share_keyed,
                                   const session_command::ShareSession* share_session, bool has_session_key) {
  if (runtime == nullptr) return ShareAdmission::RuntimeUnavailable;
  if (!share_keyed || share_session == nullptr || runtime->state_code(*share_session) < 7) {
    return ShareAdmission::StorageUnavailable;
  }
  if (!has_session_key) return ShareAdmission::SessionUnavailable;
  return ShareAdmission::Forward;
}

std::string_view share_refusal_id(ShareAdmission admission) {
  switch (admission) {
    case ShareAdmission::RuntimeUnavailable: return "runtime-unavailable";
    case ShareAdmission::StorageUnavailable: return "share-storage-unavailable";
    case ShareAdmission::SessionUnavailable: return "session-unavailable";
    case ShareAdmission::Forward: break;
  }
  return {};
}

void log_share_refusal(std::string_view label, std::string_view error_id, std::uint16_t message_type) {
  observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED {} {} message_type={}", label, error_id,
                                  message_type);
}

ShareRefusalAnswer share_refusal_answer(const protocol::Message& message, std::uint64_t max_payload,
                                        std::string_view label) {
  ShareRefusalAnswer answer;
  if (message.message_type == 200) {
    auto encoded = protocol::encode_empty_typed_frame(202, max_payload);
    if (encoded) {
      answer.frame = std::move(*encoded);
    } else {
      observability::write_event_line("BRELLIX_SHARE_SEARCH_TERMINAL_DEGRADED {} error={}", label,
                                      shares::describe_share_query_frame_error(encoded.error()));
    }
  } else if (message.message_type == 211) {
    auto encoded = protocol::encode_frame({213, message.payload}, max_payload);
    if (encoded) {
      answer.frame = std::move(*encoded);
    } else {
      observability::write_event_line("BRELLIX_SHARE_BROWSE_TERMINAL_DEGRADED {} error={}", label,
                                      protocol::describe(encoded.error()));
    }
  } else if (message.message_type == 9274) {
    auto request = protocol::qeb::parse_hash_request(message.payload.view());
    if (auto* find = std::get_if<protocol::qeb::Find>(&request)) {
      auto frame = protocol::encode_typed_frame(9275, protocol::qeb::format_end_line(find->root, 0), max_payload);
      if (frame) {
        answer.frame = std::move(*frame);
      } else {
        answer.framing_failed = true;
      }
    }
  }
  return answer;
}

std::optional<protocol::SharedBytes> share_unavailable_notice(settings::ProtocolLocale locale,
                                                              protocol::Encoding encoding, std::size_t max_payload) {
  auto text = texts::lookup_protocol_text(texts::Key::SHARE_UNAVAILABLE, locale);
  auto payload = protocol::encode_text(text, encoding);
  if (!payload) return std::nullopt;
  auto frame = protocol::error_frame(payload->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

bool is_own_browse(const protocol::Message& message, std::string_view user_name) {
  if (message.message_type != 211 || user_name.empty()) return false;
  auto target = protocol::first_words(message.payload.view(), 1);
  if (target.empty()) return false;
  return session_command::names_equal_ignore_ascii_case(target.front(), user_name);
}

}  // namespace brellix::features
