// Channel operations that keep the registered-channel store and the live
// registry in step: the channel list reply, drop, registration by command,
// the administration's create, update, delete and message of the day, and
// the attribute changes (operators, voices, modes, level, limit, topic,
// bans, and the two grants linked servers send).
// Blocking: every operation except the listing's frame building touches the
// main database and runs on a blocking-pool thread. Locks, always in this
// order: the user-ownership lock (drop, clear, executor voice change), then
// `channel_store_lock` (every writer of registered channels), then the
// registry mutex inside the registry calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channel_attributes.h"
#include "channels/channel_leave.h"
#include "channels/channel_policy.h"
#include "channels/channel_registry.h"
#include "channels/channel_store.h"
#include "channels/channel_text.h"
#include "channels/channel_users.h"
#include "runtime/poisonable_mutex.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

struct ChannelListContext {
  ChannelContext channel;
  RegisteredChannelStore store;
  ChannelRuntimePolicyControl policy;
  std::shared_ptr<OrderingLock> channel_store_lock = std::make_shared<OrderingLock>();
  std::uint64_t max_payload = 2048;
};

// The channel side of start-up: an empty registry, the stored policy adopted
// into a new live policy (whose leech-identity flag the registry shares), and
// the registered channels and their ban lists installed; the channel log
// writer, when given, records what the channels say. A failing load fails
// the start with its error.
ChannelResult<ChannelListContext> start_channel_context(
    const persistence::MainDatabase& database, bool allow_two_byte_username, std::uint64_t max_payload,
    ProtocolLocale locale, std::shared_ptr<observability::ChannelLogWriter> channel_log = nullptr);

// --- whole channels ---------------------------------------------------------

ChannelResult<std::vector<protocol::SharedBytes>> build_channel_list_frames(const ChannelListContext& context,
                                                                            UserLevel viewer_level, protocol::Encoding encoding);

struct ChannelDropNotFound {};
struct ChannelDropNotPermitted {
  std::string channel_name;
};
using ChannelDropOutcome = std::variant<ChannelDropNotFound, ChannelDropNotPermitted, DroppedChannel>;
// The caller holds the user-ownership lock.
MembershipResult<ChannelDropOutcome> drop_channel(const ChannelListContext& context, UserLevel actor_level,
                                                  std::string_view channel, const ChannelUserDirectory& directory);

struct ChannelRegistered {
  std::string channel_name;
};
struct ChannelAlreadyExists {
  std::string channel_name;
};
struct ChannelLimitReached {
  std::string channel_name;
};
using ChannelRegistration = std::variant<ChannelRegistered, ChannelAlreadyExists, ChannelLimitReached>;
MembershipResult<ChannelRegistration> register_channel(const ChannelListContext& context, std::string_view channel,
                                                       bool prepend_hash);

enum class ChannelAdminError : std::uint8_t { Invalid = 0, Exists = 1, NotFound = 2, TooMany = 3, Conflict = 4, Unavailable = 5 };

struct ChannelDefinitionRequest {
  UserLevel min_level = 1;
  std::string name;
  std::string topic;
  std::uint16_t member_limit = 100;
  bool is_private = false;
  bool is_anonymous = false;
};
std::expected<std::string, ChannelAdminError> save_channel_definition(const ChannelListContext& context,
                                                                      const ChannelDefinitionRequest& request,
                                                                      bool create);
std::expected<std::string, ChannelAdminError> delete_channel_definition(const ChannelListContext& context,
                                                                        std::string_view channel);
MembershipResult<std::string> set_channel_motd(const ChannelListContext& context, std::string_view channel,
                                               std::string_view motd);
// After the protocol language became `locale`: every channel's topic and
// message of the day that is still the default text of another language
// for its name becomes the default text of `locale`, in the store and in
// the live registry; a text someone wrote stays. A linked server's topic is
// that server's and stays too. Answers how many channels changed.
MembershipResult<std::size_t> follow_locale_default_texts(const ChannelListContext& context, ProtocolLocale locale);

std::expected<void, ChannelAdminError> replace_and_install_registered_channels(
    const ChannelListContext& context, std::uint64_t expected_revision, const std::vector<RegisteredChannel>& channels);

// --- entry points for the executors (no database work) ----------------------

// Checks and cuts an emote for relaying, to the live policy's byte limit.
TextResult<ChannelTextChecked> prepare_channel_emote_relay(const ChannelListContext& context, const SessionKey& session,
                                                           std::string_view channel, std::string_view text,
                                                           std::string_view relay_payload, protocol::Encoding encoding, bool silenced,
                                                           bool rtf_allowed);
// Operators-only texts in the emote form and in the say form.
TextResult<ChannelTextDelivered> deliver_channel_ops_emote(const ChannelListContext& context, OperatorText text);
TextResult<ChannelTextDelivered> deliver_channel_ops_message(const ChannelListContext& context, OperatorText text);

// --- attributes -------------------------------------------------------------

MembershipResult<OperatorListResult> change_channel_operators(const ChannelListContext& context, UserLevel actor_level,
                                                              std::string_view channel,
                                                              const std::vector<OperatorRequestItem>& items,
                                                              bool remove);

struct VoiceListChange {
  enum class Outcome : std::uint8_t { Applied, NotFound, NotOperator, NotApplicable };
  Outcome outcome = Outcome::NotFound;
  // Per nickname: 0 applied, 1 invalid nickname, 2 already voiced or level 2+,
  // 3 not voiced, 4 voiced but level 2+.
  std::vector<std::uint8_t> statuses;
  std::vector<std::string> voices;
  std::string channel_name;
};
MembershipResult<VoiceListChange> change_channel_voices(const ChannelListContext& context,
                                                        std::string_view actor_nickname, UserLevel actor_level,
                                                        std::string_view channel,
                                                        const std::vector<std::string>& targets, bool remove,
                                                        const ChannelUserDirectory& directory);

struct ChannelModeChange {
  std::string channel_name;
  std::uint64_t previous = 0;
  std::uint64_t current = 0;
};
enum class StoredRequest : std::uint8_t { NotStored = 0, Stored = 1, Keep = 2 };
MembershipResult<std::optional<ChannelModeChange>> change_channel_modes(const ChannelListContext& context,
                                                                        std::string_view channel, std::uint64_t modes,
                                                                        StoredRequest stored);

struct ChannelLevelChange {
  enum class Outcome : std::uint8_t { NotFound = 0, NotPermitted = 1, Unchanged = 2, Changed = 3 };
  UserLevel previous = 0;
  UserLevel current = 0;
  std::optional<std::string> channel_name;
  Outcome outcome = Outcome::NotFound;
};
MembershipResult<ChannelLevelChange> change_channel_level(const ChannelListContext& context, std::string_view channel,
                                                          UserLevel actor_level, UserLevel level);

struct ChannelLimitChange {
  std::string channel_name;
  std::uint16_t previous = 0;
  std::uint16_t current = 0;
};
MembershipResult<std::optional<ChannelLimitChange>> change_channel_limit(const ChannelListContext& context,
                                                                         std::string_view channel,
                                                                         std::uint16_t limit);

// A failed store write puts the previous live topic back and sends nothing.
MembershipResult<std::optional<TopicChange>> change_channel_topic(const ChannelListContext& context,
                                                                  std::string_view channel, std::string_view topic,
                                                                  bool rtf_allowed);

struct ChannelBanChange {
  enum class Kind : std::uint8_t { Add, Remove, Clear };
  Kind kind = Kind::Clear;
  std::string text;
  // For a removal: the pattern that adding `text` would have stored. A
  // removal typed the way the ban was added ("ann" for "ann!*") takes that
  // pattern away when no stored text equals `text` itself.
  std::string pattern;
};
struct ChannelBanRequester {
  std::string nickname;
  UserLevel level = 2;
};
struct ChannelBansChanged {
  std::string channel_name;
  bool changed = false;
};
MembershipResult<std::optional<ChannelBansChanged>> change_channel_bans(const ChannelListContext& context,
                                                                        std::optional<ChannelBanRequester> requester,
                                                                        std::string_view channel,
                                                                        const ChannelBanChange& change);

struct LinkedGrant {
  std::string channel_name;
  std::string nickname;
  bool is_member = false;
  // 0 not applicable, 1 nothing to do, 2 granted, 3 revoke not applied.
  std::uint8_t status = 0;
};
MembershipResult<std::optional<LinkedGrant>> grant_linked_channel_operator(const ChannelListContext& context,
                                                                           std::string_view channel,
                                                                           std::string_view nickname, UserLevel level,
                                                                           bool allow_non_member, bool grant);
MembershipResult<std::optional<LinkedGrant>> grant_linked_channel_voice(const ChannelListContext& context,
                                                                        std::string_view channel,
                                                                        std::string_view nickname,
                                                                        bool allow_non_member, bool grant);

}  // namespace brellix::channels
