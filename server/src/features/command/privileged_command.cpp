#include "features/command/privileged_command.h"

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
