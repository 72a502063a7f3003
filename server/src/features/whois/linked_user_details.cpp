// What linked servers report of their own users' details, which this
// server shows in its whois and user lists: the data port (703), the
// figures, shared files and link speed (8017), and what a user there states
// of itself: its link speed (700) and transfer counters (8112).
#include "features/whois/linked_user_details.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "encoding/cp932.h"
#include "features/command/linked_actor.h"
#include "protocol/link_payloads.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "support/unicode.h"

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
  if (before && *before && after && *after) {
    const auto& old_record = **before;
    const auto& new_record = **after;
    if (old_record.status_figure_3 != new_record.status_figure_3 || old_record.link_speed != new_record.link_speed) {
      context->links->user_changed(old_record, new_record);
    }
  }
  return LinkHandlerOutcome::Handled;
}

// A signed 64-bit decimal with an optional sign; the default otherwise.
std::int64_t parse_i64_or_default(std::string_view text, std::int64_t fallback) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return fallback;
  }
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return fallback;
  return value;
}

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (offset < text.size()) {
    const std::size_t at = offset;
    auto c = support::next_code_point(text, offset);
    const bool space = c && support::is_white_space(*c);
    if (space && in_word) {
      words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Link speed (700) and the four counters (8112) of the actor itself.
LinkHandlerOutcome own_figures(const LinkedContext& context, const LinkMessageOrigin& origin,
                                               const RemoteActor& actor, const protocol::Message& rest) {
  auto text = protocol::decode_text(rest.payload.view(), origin.encoding());
  if (!text) return LinkHandlerOutcome::Refused;
  auto& remote_users = context->runtime.egress->remote_users();
  auto words = whitespace_words(*text);
  if (rest.message_type == 700) {
    if (words.size() != 1) return LinkHandlerOutcome::Handled;
    std::int64_t speed = 0;
    auto [end, error] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), speed);
    if (error != std::errc{} || end != words[0].data() + words[0].size() || speed < 0 || speed > 10) {
      return LinkHandlerOutcome::Handled;
    }
    return remote_users.set_remote_user_link_speed(actor.name, static_cast<std::uint8_t>(speed)) == 2
               ? LinkHandlerOutcome::Refused
               : LinkHandlerOutcome::Handled;
  }
  if (words.size() < 4) return LinkHandlerOutcome::Handled;
  auto applied = remote_users.apply_remote_transfer_report(
      actor.name, parse_i64_or_default(words[0], 0), parse_i64_or_default(words[1], 0),
      parse_i64_or_default(words[2], -1), parse_i64_or_default(words[3], -1));
  return applied == 2 ? LinkHandlerOutcome::Refused : LinkHandlerOutcome::Handled;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_user_details(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message) {
  if (message.message_type == 703) co_return data_port(context, origin, message);
  co_return user_details(context, origin, message);
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_own_figures(LinkedContext context, LinkMessageOrigin origin,
                                                                 protocol::Message message) {
  // Only an envelope carries them, from a user the delivering link owns.
  if (origin.kind != LinkOriginKind::Wrapped) co_return LinkHandlerOutcome::Refused;
  auto actor = check_remote_actor(linked_remote_users(context), origin, message, ActorRules{false, std::nullopt});
  if (!actor) co_return LinkHandlerOutcome::Refused;
  co_return own_figures(context, origin, *actor, rest_message(message, *actor));
}

}  // namespace brellix::features
