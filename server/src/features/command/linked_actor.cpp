#include "features/command/linked_actor.h"

#include "protocol/text_payload.h"

namespace brellix::features {

std::string_view describe(RemoteActorError error) {
  switch (error) {
    case RemoteActorError::InvalidPayload:
      return "invalid-payload";
    case RemoteActorError::InvalidSenderEncoding:
      return "invalid-sender-encoding";
    case RemoteActorError::InvalidTextEncoding:
      return "invalid-text-encoding";
    case RemoteActorError::DirectoryUnavailable:
      return "remote-directory-unavailable";
    case RemoteActorError::UnknownSender:
      return "unknown-sender";
    case RemoteActorError::SpellingMismatch:
      return "sender-spelling-mismatch";
    case RemoteActorError::RouteMismatch:
      return "sender-route-mismatch";
    case RemoteActorError::InsufficientLevel:
      return "insufficient-level";
  }
  return "invalid-payload";
}

LinkHandlerOutcome operator_outcome(RemoteActorError error) {
  switch (error) {
    case RemoteActorError::InvalidSenderEncoding:
    case RemoteActorError::InvalidTextEncoding:
    case RemoteActorError::DirectoryUnavailable:
      return LinkHandlerOutcome::Refused;
    case RemoteActorError::InsufficientLevel:
      return LinkHandlerOutcome::Handled;
    case RemoteActorError::InvalidPayload:
    case RemoteActorError::UnknownSender:
    case RemoteActorError::SpellingMismatch:
    case RemoteActorError::RouteMismatch:
      break;
  }
  return LinkHandlerOutcome::Fatal;
}

std::optional<std::uint64_t> operator_command_level(std::uint16_t type) {
  switch (type) {
    case 606:
    case 610:
    case 611:
    case 622:
    case 623:
    case 625:
    case 627:
    case 652:
    case 8124:
    case 10200:
      return 2;
    case 613:
    case 628:
    case 753:
      return 3;
    case 701:
    case 10203:
      return 0;
    default:
      return std::nullopt;
  }
}

std::expected<RemoteActor, RemoteActorError> check_remote_actor(registry::RemoteUserTable& remote_users,
                                                               const LinkMessageOrigin& origin,
                                                               const protocol::Message& message, ActorRules rules) {
  const std::string_view payload = message.payload.view();
  const auto space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return std::unexpected(RemoteActorError::InvalidPayload);
  const auto rest = payload.substr(space + 1);
  if (rules.rest_required && rest.empty()) return std::unexpected(RemoteActorError::InvalidPayload);

  const protocol::Encoding encoding = origin.encoding();
  auto name = protocol::decode_text(payload.substr(0, space), encoding);
  if (!name) return std::unexpected(RemoteActorError::InvalidSenderEncoding);
  if (rules.rest_required && !protocol::decode_text(rest, encoding)) {
    return std::unexpected(RemoteActorError::InvalidTextEncoding);
  }

  auto found = remote_users.lookup_remote_user(*name);
  if (!found) return std::unexpected(RemoteActorError::DirectoryUnavailable);
  if (!*found) return std::unexpected(RemoteActorError::UnknownSender);
  auto& record = **found;
  // The table matches names under their keys; the actor must spell its own.
  if (record.nick != *name) return std::unexpected(RemoteActorError::SpellingMismatch);
  if (record.route_id != static_cast<std::uint32_t>(origin.route_id) || record.link_generation != origin.generation) {
    return std::unexpected(RemoteActorError::RouteMismatch);
  }
  if (rules.minimum_level && record.level < *rules.minimum_level) {
    return std::unexpected(RemoteActorError::InsufficientLevel);
  }
  return RemoteActor{std::move(record), std::move(*name), space + 1};
}

std::expected<RemoteActor, RemoteActorError> resolve_remote_actor(registry::RemoteUserTable& remote_users,
                                                                 const LinkMessageOrigin& origin,
                                                                 const protocol::Message& message) {
  auto level = operator_command_level(message.message_type);
  // A type without a level rule is no operator command.
  if (!level) {
    auto checked = check_remote_actor(remote_users, origin, message, ActorRules{true, std::nullopt});
    if (!checked) return checked;
    return std::unexpected(RemoteActorError::InvalidPayload);
  }
  return check_remote_actor(remote_users, origin, message, ActorRules{true, level});
}

protocol::Message rest_message(const protocol::Message& message, const RemoteActor& actor) {
  return protocol::Message{message.message_type, message.payload.slice_from(actor.rest_offset)};
}

}  // namespace brellix::features
