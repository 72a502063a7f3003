// Channel operators (10204, 10205) and voices (10211, 10212) given or taken
// by users of linked servers: the change goes through the channel store on
// the blocking pool, then the local audience hears of it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_blocking.h"
#include "channels/channel_registry.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_services.h"
#include "features/channels/linked_channel_families.h"
#include "features/command/reserved_nicks.h"
#include "protocol/channel_moderation.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"

namespace brellix::features {

namespace {

struct OperatorTarget {
  std::string name;
  bool privileged = false;
  bool reserved = false;
  // 1 a local member, 0 a local session outside the channel, 2 not known here.
  std::uint8_t membership = 2;
};

runtime::Awaitable<LinkHandlerOutcome> relay_operator_change(LinkedContext context, LinkMessageOrigin origin,
                                                             RemoteActor actor, protocol::Message rest) {
  if (actor.level() < registry::kLevelModerator) co_return LinkHandlerOutcome::Refused;
  auto parsed = protocol::parse_channel_op_change(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto channel = protocol::decode_text(parsed.value().channel.view(), encoding);
  if (!channel) co_return LinkHandlerOutcome::Refused;
  std::vector<OperatorTarget> targets;
  for (const auto& user : parsed.value().users) {
    auto name = protocol::decode_text(user.view(), encoding);
    if (!name) co_return LinkHandlerOutcome::Refused;
    targets.push_back(OperatorTarget{std::move(*name)});
  }
  const auto& services = *context->channels;
  const auto& runtime = context->runtime;
  {
    // Nobody takes or gives up a name while the targets are read.
    auto admission = runtime.registry->admission_lock()->lock();
    if (!admission) co_return LinkHandlerOutcome::Refused;
    for (auto& target : targets) {
      auto local = runtime.registry->snapshot_session_by_name(registry::name_key(target.name));
      if (local && *local) {
        const auto level = (*local)->identity().level;
        target.privileged = level >= registry::kLevelModerator;
        auto member =
            channels::query_channel_membership(services.lists.channel, *channel, (*local)->identity().nick, level);
        target.membership = member.status == 1 ? 1 : member.status == 0 ? 0 : 2;
      }
      auto remote = runtime.egress->remote_users().lookup_remote_user(target.name);
      if (remote && *remote && (*remote)->level >= registry::kLevelModerator) target.privileged = true;
      target.reserved = features::is_reserved_nick_word(runtime, target.name);
    }
  }
  const bool revoke = rest.message_type == 10205;
  std::vector<channels::OperatorRequestItem> items;
  for (const auto& target : targets) items.push_back({target.name, revoke && target.privileged, target.reserved});
  auto changing = channels::change_channel_operators_blocking(
      services.pool.get(), services.lists, static_cast<channels::UserLevel>(std::min<std::uint64_t>(actor.level(), 5)),
      *channel, std::move(items), revoke);
  auto result = co_await std::move(changing);
  if (!result) co_return LinkHandlerOutcome::Refused;
  const std::string stored = result->channel_name.value_or(*channel);
  const auto count = std::min(result->statuses.size(), targets.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (result->statuses[i] != 0) continue;
    const auto& target = targets[i];
    features::send_channel_operator_notice(runtime, actor.name, target.name, stored, revoke);
    if (target.membership == 1 || (target.membership == 0 && revoke)) {
      (void)features::notify_other_terminals_of_channel(
          runtime, services.lists.channel, target.name, stored,
          features::OperatorNotice{runtime.locale, revoke, target.membership == 1});
    }
  }
  co_return LinkHandlerOutcome::Handled;
}

runtime::Awaitable<LinkHandlerOutcome> relay_voice_change(LinkedContext context, LinkMessageOrigin origin,
                                                          RemoteActor actor, protocol::Message rest) {
  auto parsed = protocol::parse_whitespace_pair_message(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto channel = protocol::decode_text(parsed.value().channel, encoding);
  if (!channel) co_return LinkHandlerOutcome::Refused;
  std::vector<std::string> names;
  for (const auto& nick : parsed.value().nicks) {
    auto name = protocol::decode_text(nick, encoding);
    if (!name) co_return LinkHandlerOutcome::Refused;
    names.push_back(std::move(*name));
  }
  const bool revoke = rest.message_type == 10212;
  if (revoke && actor.level() < registry::kLevelModerator) co_return LinkHandlerOutcome::Handled;
  const auto& services = *context->channels;
  const auto& runtime = context->runtime;
  auto changing = channels::change_channel_voices_blocking(
      services.pool.get(), services.lists, actor.name,
      static_cast<channels::UserLevel>(std::min<std::uint64_t>(actor.level(), 5)), *channel, names, revoke,
      services.users);
  auto result = co_await std::move(changing);
  if (!result) co_return LinkHandlerOutcome::Refused;
  if (result->outcome != channels::VoiceListChange::Outcome::Applied) co_return LinkHandlerOutcome::Handled;
  const std::string stored = result->channel_name.empty() ? *channel : result->channel_name;
  const std::string_view sender = actor.cloaked() ? std::string_view("Operator") : std::string_view(actor.name);
  const auto count = std::min(result->statuses.size(), names.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (result->statuses[i] != 0) continue;
    // Only a target online here is told; the channel's members are not.
    (void)features::notify_other_terminals_in_channel(runtime, services.lists.channel, names[i], stored,
                                                     features::VoiceNotice{runtime.locale, sender, !revoke, false, true});
  }
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> relay_channel_privilege(LinkedContext context, LinkMessageOrigin origin,
                                                               RemoteActor actor, protocol::Message rest) {
  if (rest.message_type == 10204 || rest.message_type == 10205) {
    auto changing = relay_operator_change(std::move(context), origin, std::move(actor), std::move(rest));
    co_return co_await std::move(changing);
  }
  auto changing = relay_voice_change(std::move(context), origin, std::move(actor), std::move(rest));
  co_return co_await std::move(changing);
}

}  // namespace brellix::features
