#include "features/moderation/privileged_command.h"

namespace brellix::features {

std::string_view service_nick(ServiceNick nick) {
  switch (nick) {
    case ServiceNick::OperServ: return "OperServ";
    case ServiceNick::NickServ: return "NickServ";
    case ServiceNick::ChanServ: return "ChanServ";
    case ServiceNick::MsgServ: return "MsgServ";
  }
  return "OperServ";
}

std::string_view describe(LinkBroadcastError error) {
  switch (error) {
    case LinkBroadcastError::EncodingUnavailable: return "EncodingUnavailable";
    case LinkBroadcastError::PayloadTooLarge: return "PayloadTooLarge";
    case LinkBroadcastError::RuntimeUnavailable: return "RuntimeUnavailable";
  }
  return "RuntimeUnavailable";
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkCommandRelay::broadcast_privileged_target(
    std::string_view, std::string_view, std::uint32_t, std::uint8_t) {
  co_return std::unexpected(LinkBroadcastError::RuntimeUnavailable);
}

std::expected<void, AdminActionError> admin_result_of(const PrivilegedOutcome& outcome) {
  switch (outcome.code) {
    case OutcomeCode::Completed: return {};
    case OutcomeCode::Refused: return std::unexpected(AdminActionError::Rejected);
    case OutcomeCode::Failed:
    case OutcomeCode::StorageFailed: break;
  }
  return std::unexpected(AdminActionError::Unavailable);
}

}  // namespace brellix::features
