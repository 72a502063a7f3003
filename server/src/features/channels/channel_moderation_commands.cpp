#include <algorithm>
#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_views.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_modes.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_relays.h"
#include "features/command/bans.h"
#include "features/command/sender_check.h"
#include "observability/event_line.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/text_payload.h"

namespace brellix::features {

using channels::ChannelMembershipError;
using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct ModeWord {
  std::string_view word;
  std::uint64_t bit = 0;
  bool set = false;
};
constexpr ModeWord kModeWords[] = {
    {"+r", channels::kModeRegistered, true}, {"+registered", channels::kModeRegistered, true},
    {"-r", channels::kModeRegistered, false}, {"-registered", channels::kModeRegistered, false},
    {"+p", channels::kModePrivate, true},     {"+private", channels::kModePrivate, true},
    {"-p", channels::kModePrivate, false},    {"-private", channels::kModePrivate, false},
    {"+m", channels::kModeModerated, true},   {"+moderated", channels::kModeModerated, true},
    {"-m", channels::kModeModerated, false},  {"-moderated", channels::kModeModerated, false},
    {"+t", channels::kModeTopic, true},       {"+topic", channels::kModeTopic, true},
    {"-t", channels::kModeTopic, false},      {"-topic", channels::kModeTopic, false},
};

}  // namespace

CommandResult run_channel_mode(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  auto deny = [&] { return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes); };
  if (level < registry::kLevelModerator) co_return deny();
  const auto* mode = command.parsed ? std::get_if<protocol::ChannelMode>(&*command.parsed) : nullptr;
  if (mode == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  const auto services = execution.services.channel_commands;
  auto channel = protocol::decode_text(mode->channel, command.encoding);
  if (!channel) co_return session_command::FrameList{};
  auto found = channels::find_channel_snapshot(services->lists.channel, *channel);
  if (!found) co_return session_command::FrameList{};
  if (!*found) co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
  if (level < (*found)->min_level) co_return deny();

  registry::EncodedFrames frames;
  const std::uint64_t current = (*found)->modes & channels::kModeMask;
  std::uint64_t bits = current;
  auto stored = channels::StoredRequest::Keep;
  for (const auto& raw_word : mode->modes) {
    auto decoded = protocol::decode_text(raw_word, command.encoding);
    if (!decoded) continue;
    const auto word = ascii_lower(std::move(*decoded));
    const auto known = std::find_if(std::begin(kModeWords), std::end(kModeWords),
                                    [&](const ModeWord& entry) { return entry.word == word; });
    if (known == std::end(kModeWords)) {
      append_frames(frames, route_payload_always(execution, command,
                                                 texts::render_unknown_channel_mode_bytes(
                                                     execution.runtime.locale, word, command.encoding)));
      continue;
    }
    bits = known->set ? (bits | known->bit) : (bits & ~known->bit);
    if (known->bit == channels::kModeRegistered) {
      stored = known->set ? channels::StoredRequest::Stored : channels::StoredRequest::NotStored;
    }
  }
  auto summary = [&](std::string_view name, std::uint64_t shown) {
    append_frames(frames, route_payload_always(execution, command,
                                               texts::render_channel_mode_summary_bytes(
                                                   execution.runtime.locale, name,
                                                   features::channel_modes_text(shown), command.encoding)));
  };
  const bool registered_now = (*found)->stored;
  if (bits == current && (stored == channels::StoredRequest::Keep ||
                          (stored == channels::StoredRequest::Stored) == registered_now)) {
    summary((*found)->name, current);
    co_return std::move(frames);
  }
  auto run = channels::change_channel_modes_blocking(services->pool.get(), services->lists, *channel, bits, stored);
  auto changed = co_await std::move(run);
  if (!changed) co_return CommandOutcome::FailedWithoutReply;
  if (!*changed) co_return session_command::FrameList{};
  const auto& change = **changed;
  if (change.previous != change.current) {
    const std::string actor = snapshot.identity().nick.str();
    features::send_channel_mode_notice(execution.runtime, actor, change.channel_name,
                                      features::channel_mode_changes_text(change.previous, change.current));
    auto relay = relay_payload_text(execution, command, actor);
    co_await std::move(relay);
  }
  summary(change.channel_name, change.current);
  co_return std::move(frames);
}

CommandResult run_channel_bans(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto* ban = command.parsed ? std::get_if<protocol::ChannelBanCommand>(&*command.parsed) : nullptr;
  auto rendered = [&](PlainRenderer render) {
    return route_rendered(execution, command, snapshot, render);
  };
  if (ban == nullptr) co_return rendered(texts::render_wrong_number_of_arguments_bytes);
  const auto services = execution.services.channel_commands;
  auto channel = protocol::decode_text(ban->channel, command.encoding);
  if (!channel) co_return session_command::FrameList{};
  const std::string nick = snapshot.identity().nick.str();
  const auto level = snapshot.identity().level;
  using Kind = protocol::ChannelBanKind;

  auto authority = channels::authorize_channel_operator(services->lists.channel, nick, level, *channel);
  if (!authority) {
    if (authority.error() == ChannelMembershipError::PermissionDenied) co_return rendered(texts::render_permission_denied_body_bytes);
    co_return session_command::FrameList{};
  }
  if (!*authority) {
    switch (ban->kind) {
      case Kind::BanAdd:
      case Kind::BanIp: co_return rendered(texts::render_channel_ban_no_such_channel_bytes);
      case Kind::BanRemove: co_return rendered(texts::render_channel_unban_no_such_channel_bytes);
      default: co_return rendered(texts::render_no_such_channel_bytes);
    }
  }

  if (ban->kind == Kind::BanList) {
    registry::EncodedFrames frames;
    if (command.reply_route) {
      for (const auto& entry : (*authority)->bans) append_frames(frames, route_text_always(execution, command, entry));
      append_frames(frames, route_text_always(execution, command, "."));
      co_return std::move(frames);
    }
    auto name = protocol::encode_text((*authority)->channel_name, command.encoding);
    if (!name) co_return session_command::FrameList{};
    for (const auto& entry : (*authority)->bans) {
      auto bytes = protocol::encode_text(entry, command.encoding);
      if (!bytes) continue;
      if (auto frame = protocol::encode_421_frame(name->view(), bytes->view(), execution.runtime.max_payload)) {
        frames.push_back(std::move(*frame));
      }
    }
    if (auto end = protocol::encode_420_frame(name->view(), execution.runtime.max_payload)) {
      frames.push_back(std::move(*end));
    }
    co_return std::move(frames);
  }

  std::optional<std::string> target;
  if (ban->ban) target = protocol::decode_text(*ban->ban, command.encoding);
  if (ban->kind != Kind::BanClear && !target) co_return session_command::FrameList{};
  channels::ChannelBanChange change;
  features::ChannelBanAction action = features::ChannelBanAction::Clear;
  switch (ban->kind) {
    case Kind::BanAdd:
      change = {channels::ChannelBanChange::Kind::Add, features::parse_ban_target(*target), {}};
      action = features::ChannelBanAction::Add;
      break;
    case Kind::BanRemove:
      change = {channels::ChannelBanChange::Kind::Remove, *target, features::parse_ban_target(*target)};
      action = features::ChannelBanAction::Remove;
      break;
    case Kind::BanClear:
      change = {channels::ChannelBanChange::Kind::Clear, {}, {}};
      break;
    case Kind::BanIp: {
      const auto bang = target->find('!');
      const std::string user = target->substr(0, bang);
      auto found = execution.runtime.registry->snapshot_session_by_name(registry::name_key(user));
      std::optional<std::string> pattern;
      if (found && *found) {
        const auto address = (*found)->peer_address.canonical();
        if (!address.is_v6()) pattern = ascii_lower((*found)->identity().nick.str()) + "!" + address.text();
      }
      if (!pattern) {
        co_return route_text(execution, command, snapshot,
                             std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX,
                                                                     execution.runtime.locale)) +
                                 *target +
                                 std::string(texts::lookup_protocol_text(
                                     texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, execution.runtime.locale)));
      }
      change = {channels::ChannelBanChange::Kind::Add, std::move(*pattern), {}};
      action = features::ChannelBanAction::AddByAddress;
      break;
    }
    case Kind::BanList: break;
  }

  auto run = channels::change_channel_bans_blocking(services->pool.get(), services->lists,
                                                    channels::ChannelBanRequester{nick, level}, *channel, change);
  auto changed = co_await std::move(run);
  if (!changed) {
    if (changed.error() == ChannelMembershipError::PermissionDenied) co_return rendered(texts::render_permission_denied_body_bytes);
    co_return session_command::FrameList{};
  }
  if (!*changed) co_return rendered(texts::render_no_such_channel_bytes);
  if (!(*changed)->changed) {
    switch (ban->kind) {
      case Kind::BanRemove: co_return rendered(texts::render_channel_unban_missing_bytes);
      case Kind::BanClear: co_return rendered(texts::render_channel_no_bans_bytes);
      default: co_return rendered(texts::render_channel_already_banned_bytes);
    }
  }
  const std::optional<std::string_view> shown =
      ban->kind == Kind::BanClear ? std::nullopt : std::optional<std::string_view>(change.text);
  features::send_channel_ban_notice(execution.runtime, nick, (*changed)->channel_name, action, shown);
  auto relay = relay_payload_text(execution, command, nick);
  co_await std::move(relay);
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
