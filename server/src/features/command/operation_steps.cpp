#include "features/command/operation_steps.h"

#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"

namespace brellix::features {

std::string render_text(const CommandRuntime& runtime, texts::Key key,
                        std::initializer_list<texts::TextParam> params) {
  return texts::render_protocol_text(key, runtime.locale, params);
}

PrivilegedOutcome refuse_with(const PrivilegedCommand& command, std::string_view text) {
  auto bytes = protocol::encode_text(text, command.encoding);
  if (!bytes) return PrivilegedOutcome{{}, OutcomeCode::Refused};
  return build_target_text_frames(command.runtime, command.actor, bytes->view(), command.reply_source,
                                  command.encoding);
}

PrivilegedOutcome refuse_with(const PrivilegedCommand& command, const texts::Payload& payload) {
  if (!payload) return PrivilegedOutcome{{}, OutcomeCode::Refused};
  return build_target_text_frames(command.runtime, command.actor, payload->view(), command.reply_source,
                                  command.encoding);
}

PrivilegedOutcome storage_failure_of(const PrivilegedCommand& command) {
  auto outcome =
      refuse_with(command, texts::render_server_control_unavailable_bytes(command.runtime.locale, command.encoding));
  outcome.code = OutcomeCode::StorageFailed;
  return outcome;
}

const LinkAttachedUser* find_link_attached(const std::vector<LinkAttachedUser>& users, std::string_view name) {
  auto key = registry::name_key(name);
  for (const auto& user : users) {
    if (registry::name_key(user.name) == key) return &user;
  }
  return nullptr;
}

bool fits_one_field(std::string_view text) { return !text.empty() && text.find('"') == std::string_view::npos; }

std::string command_reason(const protocol::SharedBytes& payload, protocol::Encoding encoding) {
  auto range = protocol::locate_field(payload.view(), 1);
  if (!range) return {};
  auto decoded = protocol::decode_text(range->in(payload.view()), encoding);
  return decoded ? std::move(*decoded) : std::string();
}

}  // namespace brellix::features
