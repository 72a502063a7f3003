#include "features/channels/channel_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/wire_texts.h"
#include "channels/grouped_delivery.h"
#include "features/channels/channel_relays.h"
#include "features/channels/membership_replies.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

std::string session_label(const registry::SessionSnapshot& session) {
  return fmt::format("user={} ip={}", observability::client_text(session.identity().nick),
                     session.peer_address.text());
}

void deliver_notices(std::vector<channels::MemberDelivery> deliveries) {
  auto batch = channels::terminal_deliveries(std::move(deliveries));
  if (!batch.empty()) channels::deliver_membership_notifications(std::move(batch));
}

bool level_in(const std::vector<settings::ForceEnterLevel>& levels, registry::UserLevel level) {
  if (level > registry::kLevelElite) return false;
  return std::find(levels.begin(), levels.end(), static_cast<settings::ForceEnterLevel>(level)) != levels.end();
}

}  // namespace

channels::ChannelMember channel_member_of(const registry::SessionSnapshot& session) {
  const auto& identity = session.identity();
  channels::ChannelMember member;
  member.level = identity.level;
  member.nickname = identity.nick;
  if (const auto address = session.peer_address.canonical(); !address.is_v6()) member.address = address.v4_value();
  member.cloaked = identity.cloaked;
  member.encoding = identity.encoding;
  member.link_speed = identity.link_speed;
  member.egress =
      std::make_shared<const channels::MemberEgress>(channels::MemberEgress{session.egress, session.close_signal()});
  member.session_key = session.key_copy;
  return member;
}

std::string_view channel_join_origin_name(ChannelJoinOrigin origin) {
  switch (origin) {
    case ChannelJoinOrigin::Client:
      return "Client";
    case ChannelJoinOrigin::ForceEnter:
      return "ForceEnter";
    case ChannelJoinOrigin::Confinement:
      return "Confinement";
  }
  return "Client";
}

std::string_view channel_join_refusal_name(ChannelJoinRefusal refusal) {
  switch (refusal) {
    case ChannelJoinRefusal::InvalidChannel:
      return "InvalidChannel";
    case ChannelJoinRefusal::DynamicCreateDenied:
      return "DynamicCreateDenied";
    case ChannelJoinRefusal::TooManyChannels:
      return "TooManyChannels";
    case ChannelJoinRefusal::ChannelFull:
      return "ChannelFull";
    case ChannelJoinRefusal::PermissionDenied:
      return "PermissionDenied";
    case ChannelJoinRefusal::StaleSession:
      return "StaleSession";
    case ChannelJoinRefusal::Encoding:
      return "Encoding";
    case ChannelJoinRefusal::LockPoisoned:
      return "LockPoisoned";
    case ChannelJoinRefusal::Storage:
      return "Storage";
  }
  return "Storage";
}

runtime::Awaitable<bool> join_channel_for_session(features::CommandRuntime runtime,
                                                  ChannelEntryServices services,
                                                  registry::SessionSnapshot session, std::string channel,
                                                  ChannelJoinOrigin origin) {
  if (!services.channels || !services.pool || !services.channels->policy.live) co_return false;
  const protocol::Encoding encoding = session.identity().encoding;
  auto wire_name = protocol::encode_text(channel, encoding);
  if (!wire_name) co_return false;
  const auto joiner = channel_member_of(session);

  auto load = channels::load_channel_state_blocking(*services.pool, *services.channels);
  auto state = co_await std::move(load);

  channels::JoinOutcome outcome = std::unexpected(ChannelJoinRefusal::Storage);
  bool gone = false;
  if (!state) {
    outcome = std::unexpected(state.error());
  } else {
    auto admission = runtime.registry->admission_lock()->lock();
    if (!admission) {
      outcome = std::unexpected(ChannelJoinRefusal::LockPoisoned);
    } else {
      bool proceed = true;
      if (origin != ChannelJoinOrigin::Client) {
        auto current = runtime.registry->snapshot_session(session.key_copy);
        if (!current) {
          outcome = std::unexpected(ChannelJoinRefusal::Storage);
          proceed = false;
        } else if (!session.is_open() || !*current) {
          gone = true;
          proceed = false;
        }
      }
      if (proceed) {
        const bool announce = runtime.settings && runtime.settings->operators_shown.load(std::memory_order_relaxed);
        outcome = channels::join_channel_checked(services.channels->channel, *services.channels->policy.live,
                                                 state->snapshot, state->policy, wire_name->view(), joiner,
                                                 announce, runtime.server_alias);
      }
    }
  }
  if (gone) co_return true;

  if (!outcome) {
    const auto refusal = outcome.error();
    if (origin != ChannelJoinOrigin::Client) {
      observability::write_event_line("BRELLIX_FORCE_ENTER_SKIPPED {} join-refused origin={} reason={}",
                                      session_label(session), channel_join_origin_name(origin),
                                      channel_join_refusal_name(refusal));
    }
    if (channels::code_of(refusal) > channels::code_of(ChannelJoinRefusal::PermissionDenied)) co_return false;
    auto text = channels::ProtocolReplyTexts(runtime.locale).join_refusal_text(refusal, encoding);
    if (!text) co_return false;
    auto frame = protocol::error_frame(*text, runtime.max_payload);
    if (!frame) co_return false;
    (void)registry::push_outbound(session.egress, registry::FramesItem{{std::move(*frame)}});
    co_return true;
  }
  auto* joined = std::get_if<channels::JoinedChannel>(&*outcome);
  if (joined == nullptr) co_return true;  // already a member

  (void)registry::push_outbound(session.egress, registry::FramesItem{std::move(joined->own_frames)});
  deliver_notices(std::move(joined->deliveries));
  if (!joined->first_of_nickname) co_return true;

  (void)features::update_channel_share_count(runtime, services.channels->channel, joiner.session_key);
  ChannelMembershipChange change{joiner.nickname, joined->channel_name, true, false, false};
  if (joiner.level == registry::kLevelUser) {
    if (auto view = channels::find_channel_snapshot(services.channels->channel, joined->channel_name);
        view && *view) {
      const auto key = registry::name_key(joiner.nickname);
      auto listed = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return registry::name_key(name) == key; });
      };
      change.channel_operator = listed((*view)->operators);
      change.voiced = listed((*view)->voices);
    }
  }
  auto broadcast = broadcast_channel_membership(runtime, std::move(change));
  co_await std::move(broadcast);
  co_return true;
}

std::optional<std::string> extract_autojoin_keyword(std::string_view file_name, std::string_view prefix) {
  while (!file_name.empty() && (file_name.back() == '/' || file_name.back() == '\\')) file_name.remove_suffix(1);
  const auto separator = file_name.find_last_of("/\\");
  const std::string_view component = separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
  if (prefix.empty() || !component.starts_with(prefix)) return std::nullopt;
  std::string_view rest = component.substr(prefix.size());
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::vector<std::string> collect_autojoin_keywords(const std::vector<std::string>& file_names,
                                                   std::string_view prefix) {
  std::vector<std::string> keywords;
  for (const auto& name : file_names) {
    if (auto keyword = extract_autojoin_keyword(name, prefix)) keywords.push_back(std::move(*keyword));
  }
  return keywords;
}

runtime::Awaitable<void> run_keyword_autojoin(
    // kept alive by: the calling share step, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling share step, which holds the services and awaits this call
    const ChannelEntryServices& services, registry::SessionKey key, std::vector<std::string> file_names) {
  settings::KeywordAutojoin autojoin{true, {}};
  if (runtime.settings) {
    if (auto cell = runtime.settings->keyword_autojoin.read()) autojoin = **cell;
  }
  if (!autojoin.enabled || autojoin.prefix.empty() || file_names.empty()) co_return;
  auto keywords = collect_autojoin_keywords(file_names, autojoin.prefix);
  if (keywords.empty()) co_return;
  auto now_due = features::defer_while_force_enter(services.force_enter, key, std::move(keywords));
  if (!now_due) co_return;

  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot) {
    observability::write_event_line("BRELLIX_KEYWORD_AUTOJOIN_SKIPPED user=- ip=- stage=session cause={}",
                                    registry::debug_name(snapshot.error()));
    co_return;
  }
  if (!*snapshot) {
    observability::write_event_line("BRELLIX_KEYWORD_AUTOJOIN_SKIPPED user=- ip=- stage=session cause=gone");
    co_return;
  }
  const registry::SessionSnapshot session = std::move(**snapshot);
  for (auto& keyword : *now_due) {
    auto join = join_channel_for_session(runtime, services, session, std::move(keyword), ChannelJoinOrigin::Client);
    const bool completed = co_await std::move(join);
    if (!completed) {
      observability::write_event_line("BRELLIX_KEYWORD_AUTOJOIN_SKIPPED {} stage=join cause=ActorClosed",
                                      session_label(session));
    }
  }
}

runtime::Awaitable<void> reenter_confined_channel(features::CommandRuntime runtime,
                                                  ChannelEntryServices services, registry::SessionKey key,
                                                  std::string channel) {
  const auto settings = features::read_force_enter_settings(runtime);
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot || !settings.enabled || !settings.confinement_enabled) co_return;
  const registry::SessionSnapshot session = std::move(**snapshot);
  const auto level = session.identity().level;
  if (level > registry::kLevelElite) co_return;
  for (const auto& rule : settings.rules) {
    if (rule.channel_name != channel || !level_in(rule.levels, level)) continue;
    if (features::is_session_in_force_enter_set(services.force_enter, key)) co_return;
    auto join = join_channel_for_session(runtime, services, session, rule.channel_name,
                                         ChannelJoinOrigin::Confinement);
    (void)co_await std::move(join);
    co_return;
  }
}

}  // namespace brellix::features
