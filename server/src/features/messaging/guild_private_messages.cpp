#include "features/messaging/guild_private_messages.h"

#include <utility>
#include <variant>

#include "channels/channel_text.h"
#include "features/command/message_delivery.h"
#include "channels/wire_texts.h"
#include "observability/event_line.h"
#include "protocol/browse_relay.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kPrivateMessage = 205;

// Empty, or white space only (text that is not UTF-8 is not blank).
bool blank(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return false;
    if (!support::is_white_space(*code_point)) return false;
  }
  return true;
}

GuildImVerdict refused(std::uint8_t code) { return GuildImVerdict{code, std::nullopt}; }

// A local recipient: its ignore list, its terminal's encoding, then the
// delivery to its terminals.
GuildImVerdict deliver_to_local_user(const BrokeringContext& context, const registry::LocalMessageTarget& local,
                                     const std::string& shown, const std::string& text) {
  auto ignored = registry::user_ignores_name(*context.registry, local.target.name_key, registry::name_key(shown));
  if (!ignored) return refused(kGuildImNotOnline);
  if (*ignored) return refused(kGuildImRefused);
  if (blank(text)) return {};
  if (!protocol::encode_text(shown, local.encoding) || !protocol::encode_text(text, local.encoding)) {
    return refused(kGuildImNotEncodable);
  }
  const auto outcome =
      context.egress->deliver(context.egress->recipients_of_user(local.target.name_key),
                              registry::DeliveryPayload::user_text(user_text_message(shown, text), true));
  if (outcome == registry::DeliveryOutcome::NoLiveTerminal) return refused(kGuildImRefused);
  if (outcome != registry::DeliveryOutcome::Delivered) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-delivery");
  }
  return {};
}

// A user of a linked server: a 205 "<sender> <text>" along its route, in
// the text mode of the link that carries it.
// kept alive by: the caller, whose coroutine frame holds `context` across the await
runtime::Awaitable<GuildImVerdict> deliver_to_linked_user(const BrokeringContext& context,
                                                          registry::RemoteMessageTarget linked, std::string shown,
                                                          std::string text) {
  if (blank(text)) co_return GuildImVerdict{};
  auto links = current_links(context);
  if (!links) co_return refused(kGuildImNotOnline);
  const protocol::Encoding encoding = protocol::text_encoding(
      links->query_route_link_flag(linked.owner.route_id, linked.owner.link_generation) == 1);
  auto name = protocol::encode_text(shown, encoding);
  auto encoded = protocol::encode_text(text, encoding);
  if (!name || !encoded) co_return refused(kGuildImNotEncodable);
  std::string payload(name->view());
  payload += ' ';
  payload += encoded->view();
  auto deliver = links->deliver_to_remote_user(linked.nick, linked.owner.route_id, linked.owner.link_generation,
                                               protocol::Message{kPrivateMessage, protocol::SharedBytes::copy_of(payload)});
  if (!co_await std::move(deliver)) observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-delivery");
  co_return GuildImVerdict{};
}

// Each terminal of the local sender gets the message `message_for` makes for
// it (none: the terminal is skipped); `failure_line` is logged when some
// delivery was refused and none taken.
template <typename MessageFor>
void notify_sender_terminals(const BrokeringContext& context, std::string_view sender,
                             std::string_view failure_line, MessageFor message_for) {
  if (!context.egress) return;
  auto terminals = context.registry->snapshot_user_terminals(registry::name_key(sender));
  if (!terminals) return;
  const channels::TextTemplate offline{
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context.locale)),
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context.locale))};
  bool delivered = false;
  bool refused = false;
  for (auto& terminal : *terminals) {
    std::optional<protocol::Message> message = message_for(offline, terminal);
    if (!message) continue;
    registry::TerminalTarget to{terminal, registry::name_key(sender), terminal.key_copy, false, {}};
    const auto outcome = context.egress->deliver(context.egress->recipient_terminal(to), *message);
    if (outcome == registry::DeliveryOutcome::Delivered) {
      delivered = true;
    } else if (outcome != registry::DeliveryOutcome::NoLiveTerminal) {
      refused = true;
    }
  }
  if (refused && !delivered) observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id={}", failure_line);
}

}  // namespace

runtime::Awaitable<GuildImVerdict> deliver_guild_private_message(std::shared_ptr<const BrokeringContext> context,
                                                                 GuildSenderNames sender, std::string to,
                                                                 std::string text) {
  if (!context || !context->egress) co_return refused(kGuildImNotOnline);
  auto found = context->egress->resolve_private_message_target(to);
  if (!found) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-target");
    co_return refused(kGuildImNotOnline);
  }
  if (std::holds_alternative<std::monostate>(*found)) {
    // Not online here: kept for the absent user (under its label when it has
    // one); either way the sender learns it was not delivered.
    GuildImVerdict verdict = refused(kGuildImNotOnline);
    const std::optional<std::string>& name = sender.label ? sender.label : sender.visible_name;
    if (name && !blank(text)) verdict.keep_offline_from = *name;
    co_return verdict;
  }
  const auto* local = std::get_if<registry::LocalMessageTarget>(&*found);
  const auto* linked = std::get_if<registry::RemoteMessageTarget>(&*found);
  const std::optional<std::string>& shown = local ? sender.visible_name : sender.label;
  if (!shown) co_return refused(local ? kGuildImNoVisibleName : kGuildImNotOnline);
  if (local ? local->messages_off : linked->messages_off) co_return GuildImVerdict{};
  const std::uint64_t level = local ? local->level : linked->level;
  const bool cloaked = local ? local->cloaked : linked->cloaked;
  if (cloaked && level >= 2) co_return refused(kGuildImNotOnline);
  if (local) co_return deliver_to_local_user(*context, *local, *shown, text);
  auto delivering = deliver_to_linked_user(*context, *linked, *shown, std::move(text));
  co_return co_await std::move(delivering);
}

void deliver_guild_failure_notice(const BrokeringContext& context, std::string_view sender,
                                  const std::string& target_name, std::string_view failure_line) {
  notify_sender_terminals(
      context, sender, failure_line,
      [&](const channels::TextTemplate& offline,
          const registry::SessionSnapshot& terminal) -> std::optional<protocol::Message> {
        if (terminal.identity().mode_error) return std::nullopt;
        auto notice =
            channels::fit_text_in_template(offline, target_name, terminal.identity().encoding, context.max_payload);
        if (!notice) return std::nullopt;
        return protocol::error_message(*notice);
      });
}

void deliver_guild_direct_browse_failure(const BrokeringContext& context, std::string_view sender,
                                         const std::string& target_name, std::uint16_t relayed_type,
                                         std::uint8_t code) {
  notify_sender_terminals(
      context, sender, "relay-failure-notice",
      [&](const channels::TextTemplate& offline,
          const registry::SessionSnapshot& terminal) -> std::optional<protocol::Message> {
        const protocol::Encoding encoding = terminal.identity().encoding;
        auto name = protocol::encode_text(target_name, encoding);
        if (!name) return std::nullopt;
        channels::WireText text;
        if (code == 16) {
          text = channels::render_both_firewalled_notice(
              context.locale, relayed_type == 640 ? std::optional<std::string_view>(target_name) : std::nullopt,
              encoding);
        } else {
          text = channels::fit_text_in_template(offline, target_name, encoding, context.max_payload);
        }
        if (!text) return std::nullopt;
        return protocol::encode_642_message(name->view(), text->view());
      });
}

}  // namespace brellix::features
