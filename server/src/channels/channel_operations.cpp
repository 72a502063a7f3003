#include "channels/channel_operations.h"

#include <algorithm>

#include "channels/channel_join.h"
#include "channels/channel_views.h"
#include "channels/nickname.h"
#include "observability/event_line.h"
#include "protocol/channel_membership.h"
#include "protocol/text_payload.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

using Error = ChannelMembershipError;

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

MembershipResult<OrderingLock::Guard> lock_store(const ChannelListContext& context) {
  auto guard = context.channel_store_lock->lock();
  if (!guard) return fail(Error::LockPoisoned);
  return std::move(*guard);
}

MembershipResult<RegisteredChannelSnapshot> load(const ChannelListContext& context) {
  auto snapshot = load_registered_channel_snapshot(context.store);
  if (!snapshot) return fail(Error::Storage);
  return std::move(*snapshot);
}

struct Rebuild {
  std::optional<std::uint64_t> modes;
  std::optional<UserLevel> level;
  std::optional<std::uint16_t> limit;
  std::optional<std::string> topic;
};

// Stores a channel rebuilt from its live snapshot with one value replaced.
MembershipResult<RegisteredChannelSnapshot> save_rebuilt(const ChannelListContext& context,
                                                         const RegisteredChannelSnapshot& loaded,
                                                         const ChannelSnapshot& live, const Rebuild& change,
                                                         bool registered) {
  const std::uint64_t modes = change.modes.value_or(live.modes);
  auto record = new_registered_channel(live.name, change.topic.value_or(live.topic), (modes & kModePrivate) != 0,
                                       change.level.value_or(live.min_level), change.limit.value_or(live.member_limit));
  if (!record) return fail(Error::Storage);
  record->is_moderated = (modes & kModeModerated) != 0;
  record->is_topic_changeable = (modes & kModeTopic) != 0;
  const bool wide = context.store.allow_two_byte_username;
  auto with_operators = with_channel_operators(*record, live.operators, wide);
  if (!with_operators) return fail(Error::Storage);
  auto with_voices = with_channel_voices(*with_operators, live.voices, wide);
  if (!with_voices) return fail(Error::Storage);
  auto saved = save_registered_channel(context.store, static_cast<std::uint64_t>(loaded.revision), *with_voices,
                                       live.bans, registered);
  if (!saved) return fail(Error::Storage);
  return std::move(*saved);
}

MembershipResult<void> install(const ChannelListContext& context, const RegisteredChannelSnapshot& snapshot) {
  return apply_registered_channels(context.channel, snapshot);
}

// A copy of the list and the position of the first channel with the key.
std::optional<std::size_t> position_of(const std::vector<RegisteredChannel>& channels, std::string_view key) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (is_valid_channel_name(channels[i].name) && fold_channel_key(channels[i].name) == key) return i;
  }
  return std::nullopt;
}

}  // namespace

ChannelResult<ChannelListContext> start_channel_context(
    const persistence::MainDatabase& database, bool allow_two_byte_username, std::uint64_t max_payload,
    ProtocolLocale locale, std::shared_ptr<observability::ChannelLogWriter> channel_log) {
  ChannelListContext context;
  context.channel = new_channel_context(max_payload, locale, std::move(channel_log));
  context.max_payload = max_payload;
  context.store = RegisteredChannelStore{database, allow_two_byte_username};
  auto policy = load_channel_runtime_policy(database);
  if (!policy) return std::unexpected(policy.error());
  context.channel.anonymous_leech_identity->store(policy->anonymous_leech_identity);
  context.policy = ChannelRuntimePolicyControl{
      database, std::make_shared<LiveChannelPolicy>(*policy, context.channel.anonymous_leech_identity)};
  auto snapshot = load_registered_channel_snapshot(context.store);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!apply_registered_channels(context.channel, *snapshot)) {
    return std::unexpected(ChannelError(ChannelErrorKind::InvalidStoredChannel));
  }
  auto bans = load_channel_ban_map(context.store);
  if (!bans) return std::unexpected(bans.error());
  if (install_channel_ban_lists(context.channel, *bans) != kMembershipDone) {
    return std::unexpected(ChannelError(ChannelErrorKind::InvalidStoredChannel));
  }
  return context;
}

ChannelResult<std::vector<protocol::SharedBytes>> build_channel_list_frames(const ChannelListContext& context,
                                                                            UserLevel viewer_level, protocol::Encoding encoding) {
  auto snapshot = load_registered_channel_snapshot(context.store);
  if (!snapshot) return std::unexpected(snapshot.error());
  const ChannelError invalid(ChannelErrorKind::InvalidStoredChannel);
  if (!install(context, *snapshot)) return std::unexpected(invalid);
  auto entries = collect_channel_list(context.channel);
  if (!entries) return std::unexpected(invalid);
  std::vector<protocol::SharedBytes> frames;
  frames.reserve(entries->size() + 1);
  for (const auto& entry : *entries) {
    if (entry.min_level > viewer_level || (viewer_level < 2 && entry.is_private)) continue;
    auto name = protocol::encode_text(entry.name, encoding);
    auto topic = protocol::encode_text(entry.topic, encoding);
    if (!name || !topic) return std::unexpected(invalid);
    auto frame = protocol::encode_618_frame(name->view(), entry.member_count, topic->view(), context.max_payload);
    if (!frame) return std::unexpected(invalid);
    frames.push_back(std::move(*frame));
  }
  auto end = protocol::encode_empty_617_frame(context.max_payload);
  if (!end) return std::unexpected(invalid);
  frames.push_back(std::move(*end));
  return frames;
}

MembershipResult<ChannelDropOutcome> drop_channel(const ChannelListContext& context, UserLevel actor_level,
                                                  std::string_view channel, const ChannelUserDirectory& directory) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto found = find_channel_snapshot(context.channel, channel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return ChannelDropNotFound{};
  const ChannelSnapshot& live = **found;
  // A channel of level 5 can only be dropped by an actor of level 5.
  const bool permitted = live.min_level < actor_level || (live.min_level == 5 && actor_level >= 5);
  if (!permitted) return ChannelDropNotPermitted{live.name};
  if (live.stored) {
    auto snapshot = load(context);
    if (!snapshot) return std::unexpected(snapshot.error());
    const auto key = fold_channel_key(live.name);
    std::vector<RegisteredChannel> kept;
    for (const auto& c : snapshot->channels) {
      if (keeps_other_channel(key, c.name)) kept.push_back(c);
    }
    if (!replace_registered_channels(context.store, static_cast<std::uint64_t>(snapshot->revision), kept)) {
      return fail(Error::Storage);
    }
  }
  auto dropped = drop_channel_parting_members(context.channel, live.name, true);
  if (!dropped) return std::unexpected(dropped.error());
  if (directory.remove_remote_channel_memberships(live.name)) {
    observability::write_event_line("BRELLIX_CHANNEL_DROP_DEGRADED remote-projection");
  }
  return std::move(*dropped);
}

MembershipResult<ChannelRegistration> register_channel(const ChannelListContext& context, std::string_view channel,
                                                       bool prepend_hash) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto policy = load_channel_runtime_policy(context.policy.database);
  if (!policy) return fail(Error::Storage);
  auto step = prepare_channel_registration(context.channel, *snapshot, *policy, channel, prepend_hash);
  if (!step) {
    if (step.error() == Error::TooManyChannels) return ChannelLimitReached{prefix_channel_hash(channel, prepend_hash)};
    return std::unexpected(step.error());
  }
  if (auto* exists = std::get_if<RegistrationExists>(&*step)) return ChannelAlreadyExists{exists->stored_name};
  auto& prepared = std::get<RegistrationPrepared>(*step);
  auto record = new_default_registered_channel(prepared.name, context.channel.locale);
  if (!record) {
    abandon_prepared_channels(std::move(prepared.state));
    return fail(Error::InvalidChannel);
  }
  *record = fill_channel_default_texts(std::move(*record), context.channel.locale);
  // The registry stays locked across this write, so the live registry and the
  // store change together or not at all.
  auto saved = save_registered_channel(context.store, static_cast<std::uint64_t>(snapshot->revision), *record, {}, true);
  if (!saved) {
    abandon_prepared_channels(std::move(prepared.state));
    return fail(Error::Storage);
  }
  commit_prepared_channels(std::move(prepared.state));
  return ChannelRegistered{prepared.name};
}

std::expected<void, ChannelAdminError> replace_and_install_registered_channels(
    const ChannelListContext& context, std::uint64_t expected_revision, const std::vector<RegisteredChannel>& channels) {
  auto replaced = replace_registered_channels(context.store, expected_revision, channels);
  if (!replaced) {
    if (replaced.error() == ChannelErrorKind::TooManyChannels) return std::unexpected(ChannelAdminError::TooMany);
    if (replaced.error() == ChannelErrorKind::RevisionConflict) return std::unexpected(ChannelAdminError::Conflict);
    return std::unexpected(ChannelAdminError::Unavailable);
  }
  if (!install(context, *replaced)) return std::unexpected(ChannelAdminError::Unavailable);
  return {};
}

std::expected<std::string, ChannelAdminError> save_channel_definition(const ChannelListContext& context,
                                                                      const ChannelDefinitionRequest& request,
                                                                      bool create) {
  auto store_lock = context.channel_store_lock->lock();
  if (!store_lock) return std::unexpected(ChannelAdminError::Unavailable);
  auto snapshot = load_registered_channel_snapshot(context.store);
  if (!snapshot) return std::unexpected(ChannelAdminError::Unavailable);
  auto record = new_registered_channel_from_bytes(request.name, request.topic, request.is_private, request.min_level,
                                                  request.member_limit);
  if (!record || !is_valid_channel_name(record->name)) return std::unexpected(ChannelAdminError::Invalid);
  std::vector<RegisteredChannel> channels = snapshot->channels;
  const auto position = position_of(channels, fold_channel_key(record->name));
  std::string stored_name;
  if (position && create) return std::unexpected(ChannelAdminError::Exists);
  if (!position && !create) return std::unexpected(ChannelAdminError::NotFound);
  if (position) {
    const auto& previous = channels[*position];
    auto replacement = new_registered_channel_from_bytes(previous.name, request.topic, request.is_private,
                                                         request.min_level, request.member_limit);
    if (!replacement) return std::unexpected(ChannelAdminError::Invalid);
    replacement->motd = previous.motd;
    replacement->anonymous_label = previous.anonymous_label;
    replacement->is_anonymous = request.is_anonymous;
    stored_name = replacement->name;
    channels[*position] = std::move(*replacement);
  } else {
    auto filled = fill_channel_default_texts(std::move(*record), context.channel.locale);
    filled.is_anonymous = request.is_anonymous;
    filled.anonymous_label.clear();
    stored_name = filled.name;
    channels.push_back(std::move(filled));
  }
  if (auto done = replace_and_install_registered_channels(context, static_cast<std::uint64_t>(snapshot->revision),
                                                          channels);
      !done) {
    return std::unexpected(done.error());
  }
  return stored_name;
}

std::expected<std::string, ChannelAdminError> delete_channel_definition(const ChannelListContext& context,
                                                                        std::string_view channel) {
  auto store_lock = context.channel_store_lock->lock();
  if (!store_lock) return std::unexpected(ChannelAdminError::Unavailable);
  auto snapshot = load_registered_channel_snapshot(context.store);
  if (!snapshot) return std::unexpected(ChannelAdminError::Unavailable);
  if (!is_valid_channel_name(channel)) return std::unexpected(ChannelAdminError::Invalid);
  std::vector<RegisteredChannel> channels = snapshot->channels;
  const auto position = position_of(channels, fold_channel_key(channel));
  if (!position) return std::unexpected(ChannelAdminError::NotFound);
  std::string removed = channels[*position].name;
  channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(*position));
  if (auto done = replace_and_install_registered_channels(context, static_cast<std::uint64_t>(snapshot->revision),
                                                          channels);
      !done) {
    return std::unexpected(done.error());
  }
  return removed;
}

MembershipResult<std::string> set_channel_motd(const ChannelListContext& context, std::string_view channel,
                                               std::string_view motd) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!is_valid_channel_name(channel)) return fail(Error::InvalidChannel);
  std::vector<RegisteredChannel> channels = snapshot->channels;
  const auto position = position_of(channels, fold_channel_key(channel));
  if (!position) return fail(Error::InvalidChannel);
  channels[*position].motd = std::string(motd);
  const std::string name = channels[*position].name;
  auto replaced = replace_registered_channels(context.store, static_cast<std::uint64_t>(snapshot->revision), channels);
  if (!replaced) return fail(Error::Storage);
  if (auto installed = install(context, *replaced); !installed) return std::unexpected(installed.error());
  return name;
}

namespace {

constexpr ProtocolLocale kProtocolLocales[] = {ProtocolLocale::JaJp, ProtocolLocale::En};

std::string default_topic(std::string_view name, ProtocolLocale locale) {
  return texts::render_protocol_text(texts::Key::DYNAMIC_CHANNEL_TOPIC, locale, {{"channel_name", name}});
}

// The text as `locale` would have it when it is another language's
// untouched default; none when it is not.
std::optional<std::string> followed_default(std::string_view text, std::string_view name, ProtocolLocale locale,
                                            std::string (*render)(std::string_view, ProtocolLocale)) {
  const std::string wanted = render(name, locale);
  if (text == wanted) return std::nullopt;
  for (const ProtocolLocale other : kProtocolLocales) {
    if (other != locale && text == render(name, other)) return wanted;
  }
  return std::nullopt;
}

std::string default_motd(std::string_view name, ProtocolLocale locale) { return render_default_channel_motd(name, locale); }

}  // namespace

MembershipResult<std::size_t> follow_locale_default_texts(const ChannelListContext& context, ProtocolLocale locale) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::size_t changed = 0;
  std::vector<RegisteredChannel> channels = snapshot->channels;
  for (auto& channel : channels) {
    auto topic = followed_default(channel.topic, channel.name, locale, default_topic);
    auto motd = followed_default(channel.motd, channel.name, locale, default_motd);
    if (topic) channel.topic = std::move(*topic);
    if (motd) channel.motd = std::move(*motd);
    if (topic || motd) ++changed;
  }
  if (changed > 0) {
    auto replaced = replace_registered_channels(context.store, static_cast<std::uint64_t>(snapshot->revision), channels);
    if (!replaced) return fail(Error::Storage);
    if (auto installed = install(context, *replaced); !installed) return std::unexpected(installed.error());
  }
  // The channels that live only in the registry: made by a join, or by a
  // linked server's members.
  auto state = context.channel.registry->lock();
  if (!state) return fail(Error::LockPoisoned);
  bool touched = false;
  for (auto& [key, entry] : (*state)->channels) {
    if (entry.registered) continue;
    auto topic = entry.owner_link ? std::nullopt : followed_default(entry.topic, entry.name, locale, default_topic);
    auto motd = followed_default(entry.motd, entry.name, locale, default_motd);
    if (topic) entry.topic = std::move(*topic);
    if (motd) entry.motd = std::move(*motd);
    if (topic || motd) {
      ++changed;
      touched = true;
    }
  }
  if (touched) ++(*state)->generation;
  return changed;
}

TextResult<ChannelTextChecked> prepare_channel_emote_relay(const ChannelListContext& context, const SessionKey& session,
                                                           std::string_view channel, std::string_view text,
                                                           std::string_view relay_payload, protocol::Encoding encoding, bool silenced,
                                                           bool rtf_allowed) {
  const std::uint16_t limit = context.policy.live ? context.policy.live->max_channel_public_bytes() : 8192;
  return check_channel_emote(context.channel,
                             LocalChannelText{session, channel, text, relay_payload, encoding, limit, silenced},
                             rtf_allowed);
}

TextResult<ChannelTextDelivered> deliver_channel_ops_emote(const ChannelListContext& context, OperatorText text) {
  text.emote = true;
  return deliver_channel_ops_text(context.channel, text);
}

TextResult<ChannelTextDelivered> deliver_channel_ops_message(const ChannelListContext& context, OperatorText text) {
  text.emote = false;
  return deliver_channel_ops_text(context.channel, text);
}

MembershipResult<OperatorListResult> change_channel_operators(const ChannelListContext& context, UserLevel actor_level,
                                                              std::string_view channel,
                                                              const std::vector<OperatorRequestItem>& items,
                                                              bool remove) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  const bool wide = context.store.allow_two_byte_username;
  auto first = update_channel_operator_list(context.channel, actor_level, channel, items, remove, false, wide);
  if (!first) return first;
  const auto& statuses = first->statuses;
  const bool needs_store = first->stored && (std::find(statuses.begin(), statuses.end(), 0) != statuses.end() ||
                                             statuses == std::vector<std::uint8_t>{7});
  if (!needs_store) return first;
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto installed = install(context, *snapshot); !installed) return std::unexpected(installed.error());
  auto second = update_channel_operator_list(context.channel, actor_level, channel, items, remove, false, wide);
  if (!second || !second->channel_name) return second;
  auto saved = set_registered_channel_operators(context.store, static_cast<std::uint64_t>(snapshot->revision),
                                                *second->channel_name, second->operators);
  if (!saved) return fail(Error::Storage);
  if (auto installed = install(context, *saved); !installed) return std::unexpected(installed.error());
  return second;
}

MembershipResult<VoiceListChange> change_channel_voices(const ChannelListContext& context,
                                                        std::string_view actor_nickname, UserLevel actor_level,
                                                        std::string_view channel,
                                                        const std::vector<std::string>& targets, bool remove,
                                                        const ChannelUserDirectory& directory) {
  auto ownership = directory.user_ownership_lock().lock();
  if (!ownership) return fail(Error::LockPoisoned);
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  struct Target {
    std::string name;
    std::optional<UserLevel> level;
  };
  std::vector<Target> resolved;
  for (const auto& target : targets) {
    const auto key = fold_nickname(target);
    auto local = directory.local_user(key);
    if (!local) return fail(Error::Storage);
    if (*local) {
      resolved.push_back({(*local)->name, (*local)->level});
      continue;
    }
    auto remote = directory.remote_user(key);
    if (!remote) return fail(Error::Storage);
    if (*remote) {
      resolved.push_back({(*remote)->name, (*remote)->level});
    } else {
      resolved.push_back({target, std::nullopt});
    }
  }
  auto view = inspect_channel_for_actor(context.channel, actor_nickname, actor_level, channel);
  if (!view) return std::unexpected(view.error());
  VoiceListChange change;
  if (!*view) return change;
  change.channel_name = (*view)->channel_name;
  change.voices = (*view)->voices;
  if (!(*view)->actor_is_operator) {
    change.outcome = VoiceListChange::Outcome::NotOperator;
    return change;
  }
  const auto store_voices = [&](const std::vector<std::string>& voices) -> MembershipResult<void> {
    if ((*view)->stored) {
      auto snapshot = load(context);
      if (!snapshot) return std::unexpected(snapshot.error());
      if (!set_registered_channel_voices(context.store, static_cast<std::uint64_t>(snapshot->revision),
                                         change.channel_name, voices)) {
        return fail(Error::Storage);
      }
    }
    auto live = set_live_channel_voices(context.channel, change.channel_name, voices);
    if (!live) return std::unexpected(live.error());
    return {};
  };
  if (!(*view)->moderated || (*view)->min_level >= 2) {
    change.outcome = VoiceListChange::Outcome::NotApplicable;
    if (remove && !change.voices.empty()) {
      if (auto stored = store_voices({}); !stored) return std::unexpected(stored.error());
      change.voices.clear();
    }
    return change;
  }
  change.outcome = VoiceListChange::Outcome::Applied;
  bool applied = false;
  for (const auto& target : resolved) {
    if (!is_valid_nickname(target.name, context.store.allow_two_byte_username)) {
      change.statuses.push_back(1);
      continue;
    }
    const bool privileged = target.level && *target.level >= 2;
    const auto folded = fold_nickname(target.name);
    const auto match = std::find_if(change.voices.begin(), change.voices.end(),
                                    [&](const std::string& v) { return fold_nickname(v) == folded; });
    if (match != change.voices.end()) {
      if (!remove) {
        change.statuses.push_back(2);
      } else if (privileged) {
        change.statuses.push_back(4);
      } else {
        change.voices.erase(match);
        change.statuses.push_back(0);
        applied = true;
      }
    } else if (remove) {
      change.statuses.push_back(3);
    } else if (privileged) {
      change.statuses.push_back(2);
    } else {
      change.voices.push_back(target.name);
      change.statuses.push_back(0);
      applied = true;
    }
  }
  if (applied) {
    if (auto stored = store_voices(change.voices); !stored) return std::unexpected(stored.error());
  }
  return change;
}

MembershipResult<std::optional<ChannelModeChange>> change_channel_modes(const ChannelListContext& context,
                                                                        std::string_view channel, std::uint64_t modes,
                                                                        StoredRequest stored) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto found = find_channel_snapshot(context.channel, channel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<ChannelModeChange>{};
  const ChannelSnapshot& live = **found;
  const std::uint64_t current = live.modes & kModeMask;
  const std::uint64_t wanted = modes & kModeMask;
  const bool target_stored = stored == StoredRequest::Keep ? live.stored : stored == StoredRequest::Stored;
  if (wanted == current && target_stored == live.stored) {
    return std::optional<ChannelModeChange>(ChannelModeChange{live.name, current, current});
  }
  if (live.stored || target_stored) {
    if (auto saved = save_rebuilt(context, *snapshot, live, Rebuild{wanted, {}, {}, {}}, target_stored); !saved) {
      return std::unexpected(saved.error());
    }
  }
  auto set = set_channel_modes(context.channel, live.name, wanted, target_stored);
  if (!set) return std::unexpected(set.error());
  return std::optional<ChannelModeChange>(ChannelModeChange{live.name, current, wanted});
}

MembershipResult<ChannelLevelChange> change_channel_level(const ChannelListContext& context, std::string_view channel,
                                                          UserLevel actor_level, UserLevel level) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  ChannelLevelChange change;
  if (actor_level < 2 || actor_level < level) {
    change.outcome = ChannelLevelChange::Outcome::NotPermitted;
    return change;
  }
  auto found = find_channel_snapshot(context.channel, channel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return change;
  const ChannelSnapshot& live = **found;
  change.channel_name = live.name;
  change.previous = live.min_level;
  change.current = live.min_level;
  if (actor_level < live.min_level) {
    change.outcome = ChannelLevelChange::Outcome::NotPermitted;
    return change;
  }
  if (level == live.min_level) {
    change.outcome = ChannelLevelChange::Outcome::Unchanged;
    return change;
  }
  if (live.stored) {
    if (auto saved = save_rebuilt(context, *snapshot, live, Rebuild{{}, level, {}, {}}, true); !saved) {
      return std::unexpected(saved.error());
    }
  }
  if (auto set = set_channel_min_level(context.channel, live.name, level); !set) return std::unexpected(set.error());
  change.current = level;
  change.outcome = ChannelLevelChange::Outcome::Changed;
  return change;
}

MembershipResult<std::optional<ChannelLimitChange>> change_channel_limit(const ChannelListContext& context,
                                                                         std::string_view channel,
                                                                         std::uint16_t limit) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto found = find_channel_snapshot(context.channel, channel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<ChannelLimitChange>{};
  const ChannelSnapshot& live = **found;
  if (limit == live.member_limit) {
    return std::optional<ChannelLimitChange>(ChannelLimitChange{live.name, limit, limit});
  }
  if (live.stored) {
    if (auto saved = save_rebuilt(context, *snapshot, live, Rebuild{{}, {}, limit, {}}, true); !saved) {
      return std::unexpected(saved.error());
    }
  }
  if (auto set = set_channel_member_limit(context.channel, live.name, limit); !set) {
    return std::unexpected(set.error());
  }
  return std::optional<ChannelLimitChange>(ChannelLimitChange{live.name, live.member_limit, limit});
}

MembershipResult<std::optional<TopicChange>> change_channel_topic(const ChannelListContext& context,
                                                                  std::string_view channel, std::string_view topic,
                                                                  bool rtf_allowed) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto found = find_channel_snapshot(context.channel, channel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<TopicChange>{};
  const ChannelSnapshot live = **found;
  auto changed = set_channel_topic(context.channel, live.name, topic, rtf_allowed);
  if (!changed || !*changed) return changed;
  if (live.stored) {
    // The topic is written into the stored definition itself: every later
    // install of the store rewrites the live topic from there, so a topic
    // kept only live would be lost at the next join.
    std::vector<RegisteredChannel> channels = snapshot->channels;
    const auto position = position_of(channels, fold_channel_key(live.name));
    bool saved = false;
    if (position) {
      channels[*position].topic = std::string(topic);
      auto replaced =
          replace_registered_channels(context.store, static_cast<std::uint64_t>(snapshot->revision), channels);
      saved = replaced && install(context, *replaced).has_value();
    }
    if (!saved) {
      // The store keeps the old topic, so the live topic goes back to it
      // (unless another change came in between) and nobody is told.
      auto guard = context.channel.registry->lock();
      if (guard) {
        const auto it = (*guard)->channels.find(fold_channel_key(live.name));
        if (it != (*guard)->channels.end() && it->second.topic == topic) {
          it->second.topic = live.topic;
          ++(*guard)->generation;
        }
      }
      return fail(Error::Storage);
    }
  }
  return changed;
}

MembershipResult<std::optional<ChannelBansChanged>> change_channel_bans(const ChannelListContext& context,
                                                                        std::optional<ChannelBanRequester> requester,
                                                                        std::string_view channel,
                                                                        const ChannelBanChange& change) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto snapshot = load(context);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto installed = install(context, *snapshot); !installed) return std::unexpected(installed.error());
  auto bans = load_channel_ban_map(context.store);
  if (!bans) return fail(Error::Storage);
  if (const auto code = install_channel_ban_lists(context.channel, *bans); code != kMembershipDone) {
    return fail(static_cast<Error>(code));
  }
  const ChannelBanRequester who = requester.value_or(ChannelBanRequester{"", 2});
  auto authority = authorize_channel_operator(context.channel, who.nickname, who.level, channel);
  if (!authority) return std::unexpected(authority.error());
  if (!*authority) return std::optional<ChannelBansChanged>{};
  std::vector<std::string> list = (*authority)->bans;
  const auto equal_to = [&](const std::string& text) {
    return [&text](const std::string& ban) {
      return ban.size() == text.size() && fold_channel_key(ban) == fold_channel_key(text);
    };
  };
  auto match = std::find_if(list.begin(), list.end(), equal_to(change.text));
  if (match == list.end() && change.kind == ChannelBanChange::Kind::Remove && !change.pattern.empty()) {
    match = std::find_if(list.begin(), list.end(), equal_to(change.pattern));
  }
  bool changed = false;
  switch (change.kind) {
    case ChannelBanChange::Kind::Add:
      if (match == list.end()) {
        list.push_back(change.text);
        changed = true;
      }
      break;
    case ChannelBanChange::Kind::Remove:
      if (match != list.end()) {
        list.erase(match);
        changed = true;
      }
      break;
    case ChannelBanChange::Kind::Clear:
      changed = !list.empty();
      list.clear();
      break;
  }
  const std::string name = (*authority)->channel_name;
  if (!changed) return std::optional<ChannelBansChanged>(ChannelBansChanged{name, false});
  if ((*authority)->stored && !replace_channel_bans(context.store, name, list)) return fail(Error::Storage);
  if (auto set = set_live_channel_bans(context.channel, name, std::move(list)); !set) {
    return std::unexpected(set.error());
  }
  return std::optional<ChannelBansChanged>(ChannelBansChanged{name, true});
}

MembershipResult<std::optional<LinkedGrant>> grant_linked_channel_operator(const ChannelListContext& context,
                                                                           std::string_view channel,
                                                                           std::string_view nickname, UserLevel level,
                                                                           bool allow_non_member, bool grant) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  const auto evaluate = [&](const OperatorTarget& target) -> std::optional<std::uint8_t> {
    if (!target.moderated || !(allow_non_member || target.is_member)) return 0;
    if (grant == target.is_operator) return 1;
    if (!grant) return 3;
    return std::nullopt;  // a grant to apply
  };
  auto target = inspect_operator_target(context.channel, nickname, level, channel);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::optional<LinkedGrant>{};
  LinkedGrant result{(*target)->channel_name, std::string(nickname), (*target)->is_member, 0};
  if (auto status = evaluate(**target)) {
    result.status = *status;
    return std::optional<LinkedGrant>(result);
  }
  std::optional<RegisteredChannelSnapshot> snapshot;
  if ((*target)->stored) {
    auto loaded = load(context);
    if (!loaded) return std::unexpected(loaded.error());
    if (auto installed = install(context, *loaded); !installed) return std::unexpected(installed.error());
    snapshot = std::move(*loaded);
    target = inspect_operator_target(context.channel, nickname, level, channel);
    if (!target) return std::unexpected(target.error());
    if (!*target) return std::optional<LinkedGrant>{};
    if (auto status = evaluate(**target)) {
      result.status = *status;
      return std::optional<LinkedGrant>(result);
    }
  }
  auto granted = grant_channel_operator(context.channel, channel, nickname, false, context.store.allow_two_byte_username);
  if (!granted) return std::unexpected(granted.error());
  const auto& statuses = granted->statuses;
  if (std::find(statuses.begin(), statuses.end(), 0) == statuses.end()) {
    result.status = std::find(statuses.begin(), statuses.end(), 3) != statuses.end() ? 1 : 0;
    return std::optional<LinkedGrant>(result);
  }
  if (snapshot && granted->channel_name) {
    auto saved = set_registered_channel_operators(context.store, static_cast<std::uint64_t>(snapshot->revision),
                                                  *granted->channel_name, granted->operators);
    if (!saved) return fail(Error::Storage);
    if (auto installed = install(context, *saved); !installed) return std::unexpected(installed.error());
  }
  result.status = 2;
  return std::optional<LinkedGrant>(result);
}

MembershipResult<std::optional<LinkedGrant>> grant_linked_channel_voice(const ChannelListContext& context,
                                                                        std::string_view channel,
                                                                        std::string_view nickname,
                                                                        bool allow_non_member, bool grant) {
  auto store_lock = lock_store(context);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto view = inspect_channel_for_actor(context.channel, "", 2, channel);
  if (!view) return std::unexpected(view.error());
  if (!*view) return std::optional<LinkedGrant>{};
  auto target = inspect_voice_target(context.channel, nickname, (*view)->channel_name);
  if (!target) return std::unexpected(target.error());
  if (!*target && !allow_non_member) return std::optional<LinkedGrant>{};
  const bool member = target->has_value();
  LinkedGrant result{(*view)->channel_name, member ? (*target)->member_nickname : std::string(nickname), member, 0};
  if (!(*view)->moderated) return std::optional<LinkedGrant>(result);
  const auto folded = fold_nickname(nickname);
  const bool voiced = member ? (*target)->voiced
                             : std::any_of((*view)->voices.begin(), (*view)->voices.end(),
                                           [&](const std::string& v) { return fold_nickname(v) == folded; });
  if (!grant || voiced) {
    result.status = (grant && voiced) || (!grant && !voiced) ? 1 : 3;
    return std::optional<LinkedGrant>(result);
  }
  std::vector<std::string> voices = (*view)->voices;
  voices.push_back(result.nickname);
  if ((*view)->stored) {
    auto snapshot = load(context);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!set_registered_channel_voices(context.store, static_cast<std::uint64_t>(snapshot->revision),
                                       result.channel_name, voices)) {
      return fail(Error::Storage);
    }
  }
  if (auto set = set_live_channel_voices(context.channel, result.channel_name, std::move(voices)); !set) {
    return std::unexpected(set.error());
  }
  result.status = 2;
  return std::optional<LinkedGrant>(result);
}

}  // namespace brellix::channels
