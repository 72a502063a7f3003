// What linked servers report of their own users' details, which this
// server shows in its whois and user lists: the data port (703) and the
// figures, shared files and link speed (8017).
#include "features/whois/linked_user_details.h"

#include <cstdint>
#include <optional>

#include "encoding/cp932.h"
#include "protocol/link_payloads.h"
#include "protocol/user_info.h"

namespace brellix::features {

namespace {

LinkHandlerOutcome data_port(const LinkedContext& context, const LinkMessageOrigin& origin,
                             const protocol::Message& message) {
  // The name, a space and the whole rest a 16-bit literal.
  auto change = protocol::parse_linked_703(message);
  if (!change) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload");
    return LinkHandlerOutcome::Handled;
  }
  auto name = encoding::decode_cp932(change->sender.view());
  if (!name) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-encoding");
    return LinkHandlerOutcome::Handled;
  }
  if (linked_remote_users(context).set_remote_user_data_port(*name, origin.owning_link(), change->value) == 2) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED remote-directory");
  }
  return LinkHandlerOutcome::Handled;
}

// The figures, shared files and link speed a linked server reports of one
// of its users. The guild peers see the shared files and the speed, so a
// change of either is told to them again.
LinkHandlerOutcome user_details(const LinkedContext& context, const LinkMessageOrigin& origin,
                                const protocol::Message& message) {
  auto update = protocol::parse_8017(message);
  if (!update) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED link-payload");
    return LinkHandlerOutcome::Handled;
  }
  auto name = encoding::decode_cp932(update->name);
  if (!name) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED link-encoding");
    return LinkHandlerOutcome::Handled;
  }
  auto& table = linked_remote_users(context);
  auto before = table.lookup_remote_user(*name);
  const auto& n = update->numbers;
  auto as_signed = [](const std::optional<std::uint16_t>& value) -> std::optional<std::int16_t> {
    if (!value) return std::nullopt;
    return static_cast<std::int16_t>(*value);
  };
  registry::RemoteUserTable::StatusUpdate status{n[0],          n[1],          as_signed(n[2]), as_signed(n[3]),
                                                 as_signed(n[4]), as_signed(n[5]), n[6],           update->link_speed};
  if (table.apply_remote_status_update(*name, origin.owning_link(), status) == 2) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED remote-directory");
    return LinkHandlerOutcome::Handled;
  }
  auto after = table.lookup_remote_user(*name);
  if (context->links && before && *before && after && *after) {
    const auto& old_record = **before;
    const auto& new_record = **after;
    if (old_record.status_figure_3 != new_record.status_figure_3 || old_record.link_speed != new_record.link_speed) {
      context->links->user_changed(old_record, new_record);
    }
  }
  return LinkHandlerOutcome::Handled;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_user_details(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message) {
  if (message.message_type == 703) co_return data_port(context, origin, message);
  co_return user_details(context, origin, message);
}

}  // namespace brellix::features
