// The filename block rules that linked servers forward (8031 clears the
// list, 8032 adds a rule), kept only while the link settings' `sync_blocks`
// switch is on.
#include "features/moderation/linked_operator_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "features/channels/channels.h"
#include "protocol/text_payload.h"
#include "runtime/scheduler.h"

namespace brellix::features {

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_block_rule(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  // An envelope's rule travels on; a peer's own frame stops here.
  const LinkHandlerOutcome provisional = origin.kind == LinkOriginKind::Wrapped ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::NotPassedOn;
  if (!context->link_settings->borrow().sync_blocks) {
    co_return provisional;
  }
  std::optional<std::string> rule;
  if (message.message_type == 8032) {
    rule = protocol::decode_text(message.payload.view(), origin.encoding());
    if (!rule || rule->empty()) co_return provisional;
  }
  auto job = [list = context->filename_blocks, rule = std::move(rule)]() -> persistence::FilenameBlockListResult<void> {
    if (!rule) return persistence::clear_filename_block_rules(list);
    auto added = persistence::add_filename_block_rule(list, *rule);
    if (!added) return std::unexpected(added.error());
    return {};
  };
  auto storing = runtime::run_blocking(context->channels->pool.get(), std::move(job));
  auto stored = co_await std::move(storing);
  if (!stored) co_return LinkHandlerOutcome::Refused;
  if (!*stored) {
    if (stored->error().kind == persistence::FilenameBlockListErrorKind::RuleTooShort) {
      write_line("BRELLIX_FILENAME_BLOCKLIST_REJECTED link single-character-rule");
      co_return provisional;
    }
    write_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED link error=" + persistence::describe(stored->error()));
    co_return LinkHandlerOutcome::Refused;
  }
  co_return provisional;
}

}  // namespace brellix::features
