#include "links/supervision/link_burst.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include "encoding/cp932.h"
#include "links/supervision/presented_users.h"
#include "links/codec/link_extension.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/codec/user_records.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/maintenance.h"
#include "protocol/link_payloads.h"
#include "observability/event_line.h"
#include "protocol/channel_moderation.h"
#include "registry/link_users.h"
#include "registry/session_key.h"
#include "runtime/stop_wait.h"
#include "runtime/timer.h"
#include "shares/share_queries.h"
#include "shares/share_writer.h"
#include "support/unicode.h"

namespace brellix::links {
namespace {

// Wraps what links carry inside an 8003 with the sender's route id.
std::optional<protocol::Message> for_link(protocol::Message message, std::int32_t own_route,
                                          std::uint64_t max_payload) {
  if (!is_wrapped_link_type(message.message_type)) {
    if (message.payload.size() > max_payload) return std::nullopt;
    return message;
  }
  auto wrapped = protocol::encode_8003_message(own_route, message, max_payload);
  if (!wrapped) return std::nullopt;
  return *wrapped;
}

std::string ban_key(const persistence::LinkedBanRecord& ban) {
  std::string ip = lower_ascii_text(ban.ip_address.value_or(""));
  if (ip.empty() || ip == "*.*.*.*" || ip == "*.*.*" || ip == "*.*") ip = "*";
  std::string user = ban.username.value_or("").empty() ? std::string("*") : lower_ascii_text(*ban.username);
  return user + '!' + ip;
}

std::optional<protocol::Message> encode_ban_row(const persistence::LinkedBanRecord& ban, LinkDialect dialect) {
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_text_field(ban_key(ban));
  writer.push_text_field(ban.admin);
  writer.push_number_field(ban.banned_at);
  writer.push_number_field(ban.expires_at);
  if (is_build_19(dialect)) {
    writer.push_number_field(ban.last_attempt);
    writer.push_text_field(ban.using_value);
    writer.push_number_field(ban.tries);
    writer.push_text_field(ban.reason);
  } else if (!ban.reason.empty()) {
    writer.push_raw_field(ban.reason);
  }
  return writer.finish(8024);
}

LinkUserSnapshot snapshot_of(const registry::LinkUserRecord& user, std::int32_t own_route) {
  LinkUserSnapshot snapshot;
  snapshot.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(user.level, kConsoleLevel));
  snapshot.nick = user.nick;
  snapshot.client = user.client_info;
  if (user.login_value_present) snapshot.ipv4 = user.login_value;
  snapshot.password = WipedBytes(std::vector<std::uint8_t>(user.password_text.begin(), user.password_text.end()));
  snapshot.counters = {user.uploads, user.downloads, user.total_uploads, user.total_downloads};
  snapshot.signed_counters = {user.reported_value_a, user.reported_value_b};
  snapshot.extra_count = user.share_count;
  // The login time travels in the value beside the password.
  snapshot.credential_value = static_cast<std::int64_t>(
      std::min<std::uint64_t>(user.extra, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  snapshot.data_port = user.data_port;
  snapshot.registered = user.registered;
  snapshot.user_flag = user.cloaked ? 1 : 0;
  snapshot.speed = user.link_speed;
  snapshot.route_id = own_route;
  return snapshot;
}

// The wire bytes of a message as it goes on a link (an 8003 around the
// wrapped types).
std::uint64_t wire_bytes(const protocol::Message& message) { return message.payload.size() + 4; }

bool add_checked(std::uint64_t& sum, std::uint64_t value) {
  if (sum > std::numeric_limits<std::uint64_t>::max() - value) return false;
  sum += value;
  return true;
}

std::optional<protocol::Message> encode_account_record(const persistence::LinkedAccountRow& account,
                                                       const persistence::ApplicationCipher& cipher,
                                                       LinkDialect dialect, std::int64_t balance) {
  LinkUserSnapshot snapshot;
  snapshot.registered = true;
  auto credential = link_credential_text(snapshot, &account, &cipher);
  if (!credential || !support::is_valid_utf8(credential->text.view())) return std::nullopt;
  LinkMessageWriter writer(LinkTextMode::Cp932, 160);
  writer.push_text_field(account.username);
  writer.push_text_field(credential->text.view());
  writer.push_number_field(account.level);
  for (std::int64_t figure : {account.downloads, account.uploads, account.last_ipv4, account.last_seen})
    writer.push_u64_field(static_cast<std::uint64_t>(std::max<std::int64_t>(figure, 0)));
  const auto state_bits = static_cast<std::uint64_t>(std::max<std::int64_t>(account.state_bits, 0));
  if (is_build_19(dialect)) {
    writer.push_u64_field(state_bits);
    writer.push_u64_field(static_cast<std::uint64_t>(std::max<std::int64_t>(account.created, 0)));
    writer.push_text_field(account.created_by);
    writer.push_text_field(account.last_set_by);
    if (dialect == LinkDialect::Brellix) writer.push_number_field(balance);
  } else {
    writer.push_u64_field(state_bits & 0xf);
    if (dialect == LinkDialect::Tolvane) {
      writer.push_number_field(balance);
      for (int i = 0; i < 3; ++i) writer.push_i32_field(0);
    }
  }
  return writer.finish(8026);
}

std::string ascii_key(std::string_view name) { return lower_ascii_text(name); }

std::string folded(std::string_view name) {
  auto lowered = support::lowercase_utf8(name);
  return lowered ? *lowered : std::string(name);
}

bool names_contain(const std::vector<std::string>& names, const std::string& folded_name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return folded(n) == folded_name; });
}

// The remote users of a channel's map entry that no local member already
// names, in map order.
std::vector<const ChannelSyncUser*> added_remote_users(const channels::LinkChannelEntry& channel,
                                                       const ChannelMemberMap& members) {
  std::vector<const ChannelSyncUser*> added;
  auto entry = members.find(ascii_key(channel.name));
  if (entry == members.end()) return added;
  std::set<std::string> present;
  for (const auto& member : channel.members) present.insert(folded(member.first_name));
  for (const auto& user : entry->second)
    if (!present.contains(folded(user.nick))) added.push_back(&user);
  return added;
}

bool is_remote_operator(const channels::LinkChannelEntry& channel, const ChannelSyncUser& user) {
  return user.kind <= 1 && names_contain(channel.operators, folded(user.nick));
}
bool is_remote_voice(const channels::LinkChannelEntry& channel, const ChannelSyncUser& user) {
  return user.kind <= 1 && !is_remote_operator(channel, user) && (channel.modes & 4) != 0 &&
         names_contain(channel.voices, folded(user.nick));
}

// A channel's 8008, then per member its 400 and, for kinds 0 and 1, an 8010
// when it is an operator or else an 8009 when it has voice. Extended links
// get the members' first names and the channel's anonymous label.
template <typename Push>
void push_channel(const channels::LinkChannelEntry& channel, const ChannelMemberMap& members,
                  const BurstInputs& inputs, Push& push) {
  const bool extended = inputs.dialect == LinkDialect::Brellix;
  LinkMessageWriter definition(LinkTextMode::Cp932);
  definition.push_text_field(channel.name);
  definition.push_u8_field(inputs.accepting_side ? 1 : 0);
  definition.push_text_field(channel.topic);
  definition.push_u16_field(channel.member_limit);
  definition.push_number_field(channel.min_level);
  definition.push_u64_field(channel.modes);
  if (extended) {
    definition.push_text_field(kExtensionMarker);
    definition.push_u8_field(channel.anonymous_label ? 1 : 0);
    definition.push_text_field(channel.anonymous_label.value_or(""));
  }
  push(definition.finish(8008));
  auto channel_cp932 = encoding::encode_cp932(channel.name);
  const auto member = [&](std::string_view name, bool operator_flag, bool voice_flag) {
    LinkMessageWriter joined(LinkTextMode::Cp932);
    joined.push_text_field(name);
    joined.push_text_field(channel.name);
    push(joined.finish(400));
    if (!operator_flag && !voice_flag) return;
    auto name_cp932 = encoding::encode_cp932(name);
    if (!channel_cp932 || !name_cp932) return;  // no CP932 form: no grant
    push(operator_flag ? protocol::encode_channel_public_message(*channel_cp932, *name_cp932, inputs.own_route, true, true)
                       : protocol::encode_channel_voice_message(*channel_cp932, *name_cp932, inputs.own_route, true, true));
  };
  for (const auto& entry : channel.members)
    member(extended ? entry.first_name : entry.second_name, entry.kind <= 1 && entry.operator_flag,
           entry.kind <= 1 && !entry.operator_flag && entry.voice_flag);
  for (const auto* user : added_remote_users(channel, members))
    member(user->nick, is_remote_operator(channel, *user), is_remote_voice(channel, *user));
}

}  // namespace

LinkUserSnapshot presented_user_snapshot(const PresentedGuildUser& user, std::int32_t own_route) {
  LinkUserSnapshot snapshot;
  snapshot.level = std::min<std::uint8_t>(user.level, 4);
  snapshot.nick = user.label;
  snapshot.client = user.client;
  snapshot.extra_count = user.shared;
  snapshot.speed = user.speed;
  snapshot.user_flag = user.hidden ? 1 : 0;
  snapshot.route_id = own_route;
  return snapshot;
}

bool is_link_channel_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::optional<std::set<std::string>> link_name_keys(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const auto& name : names) {
    if (!is_link_channel_name(name)) return std::nullopt;
    keys.insert(lower_ascii_text(name));
  }
  return keys;
}

std::expected<std::set<std::string>, std::string> voice_grant_channel_keys(
    const std::vector<std::pair<std::string, std::string>>& grants) {
  std::set<std::string> keys;
  for (const auto& [channel, user] : grants) {
    if (!is_link_channel_name(channel)) return std::unexpected(std::string("inbound-channel-voice"));
    keys.insert(lower_ascii_text(channel));
  }
  return keys;
}

std::optional<std::string> pair_name_key(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + second.size() + 2);
  joined.append(first).append(1, '(').append(second).append(1, ')');
  return support::lowercase_utf8(joined);
}

void append_pair_name_keys(const std::vector<std::pair<std::string, std::string>>& pairs,
                           std::vector<std::string>& keys) {
  for (const auto& [first, second] : pairs)
    if (auto key = pair_name_key(first, second)) keys.push_back(std::move(*key));
}

std::vector<const PresentedGuildUser*> apply_guild_presentations(const GuildPresentations& guild, bool same_product,
                                                                 ChannelMemberMap& members) {
  std::vector<const PresentedGuildUser*> presented;
  if (!same_product) return presented;
  for (const auto& user : guild.users) presented.push_back(&user);
  // Each (name, channel key) once: a presented join of a name the channel's
  // list already holds (another link's user of that name), or one presented
  // twice, would give the peer two 400s for one member.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [channel, users] : members)
    for (const auto& user : users) listed.emplace_back(user.nick, channel);
  std::vector<std::string> keys;
  append_pair_name_keys(listed, keys);
  std::map<std::string, bool> known;
  for (auto& key : keys) known.emplace(std::move(key), true);
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& [label, channel] : guild.memberships)
    if (is_link_channel_name(channel)) offered.emplace_back(label, lower_ascii_text(channel));
  for (auto& [label, channel] : pairs_not_in(offered, known)) {
    if (!known.emplace(*pair_name_key(label, channel), true).second) continue;
    members[channel].push_back(ChannelSyncUser{2, std::move(label)});
  }
  return presented;
}

std::optional<std::uint64_t> count_channel_sync_frames(const std::vector<channels::LinkChannelEntry>& channels,
                                                       const ChannelMemberMap& members) {
  std::uint64_t total = 0;
  for (const auto& channel : channels) {
    if (!is_link_channel_name(channel.name)) return std::nullopt;
    const auto added = added_remote_users(channel, members);
    std::uint64_t frames = 1;
    if (!add_checked(frames, channel.members.size()) || !add_checked(frames, added.size())) return std::nullopt;
    for (const auto& member : channel.members)
      if (member.kind <= 1 && (member.operator_flag || member.voice_flag) && !add_checked(frames, 1)) return std::nullopt;
    for (const auto* user : added)
      if ((is_remote_operator(channel, *user) || is_remote_voice(channel, *user)) && !add_checked(frames, 1))
        return std::nullopt;
    if (frames == std::numeric_limits<std::uint64_t>::max() || !add_checked(total, frames)) return std::nullopt;
  }
  return total;
}

std::optional<RegisteredSync> prepare_registered_sync(
    std::uint64_t byte_budget, const std::vector<persistence::LinkedAccountRow>& accounts,
    const persistence::ApplicationCipher& cipher, std::int32_t own_route, std::uint64_t max_payload,
    LinkDialect dialect, const std::map<std::array<std::uint8_t, 16>, std::int64_t>& balances) {
  auto marker = for_link(protocol::Message{8025, protocol::SharedBytes::copy_of("")}, own_route, max_payload);
  if (!marker) return std::nullopt;
  RegisteredSync sync{std::move(*marker), {}, 0};
  sync.bytes = wire_bytes(sync.marker);
  if (sync.bytes > byte_budget) return std::nullopt;
  for (const auto& account : accounts) {
    std::int64_t balance = 0;
    if (carries_points(dialect) && account.id.size() == 16) {
      std::array<std::uint8_t, 16> id{};
      std::copy(account.id.begin(), account.id.end(), id.begin());
      if (auto found = balances.find(id); found != balances.end()) balance = found->second;
    }
    auto record = encode_account_record(account, cipher, dialect, balance);
    if (!record) return std::nullopt;
    auto wrapped = for_link(std::move(*record), own_route, max_payload);
    if (!wrapped || wrapped->payload.size() > 65535) return std::nullopt;
    if (!add_checked(sync.bytes, wire_bytes(*wrapped)) || sync.bytes > byte_budget) return std::nullopt;
    sync.records.push_back(std::move(*wrapped));
  }
  return sync;
}

std::optional<protocol::Message> encode_local_user_record(const registry::LinkUserRecord& user,
                                                          const persistence::LinkedAccountRow* row,
                                                          const persistence::ApplicationCipher* cipher,
                                                          std::int32_t own_route, LinkDialect dialect,
                                                          std::uint16_t type, std::uint8_t extension_code,
                                                          std::optional<std::array<std::uint8_t, 16>> ipv6) {
  auto snapshot = snapshot_of(user, own_route);
  snapshot.extension.ipv6 = ipv6;
  snapshot.extension.code = extension_code;
  auto encoded = encode_user_sync(snapshot, row, cipher, dialect);
  if (!encoded) return std::nullopt;
  encoded->message_type = type;
  return encoded;
}

std::optional<protocol::Message> encode_remote_user_record(const registry::RemoteUserRecord& user,
                                                           LinkDialect dialect, std::uint16_t type) {
  LinkMessageWriter writer(LinkTextMode::Cp932, 192);
  writer.push_text_field(user.nick);
  writer.push_text_field(user.credential ? user.credential->view() : std::string_view());
  writer.push_text_field(user.client_info);
  writer.push_number_field(static_cast<std::int64_t>(user.level));
  writer.push_u64_field(user.login_value);
  writer.push_u16_field(user.data_port);
  writer.push_u64_field(user.status_figure_1);
  writer.push_u64_field(user.status_figure_2);
  writer.push_number_field(user.uploads);
  writer.push_number_field(user.downloads);
  writer.push_number_field(user.reported_value_a);
  writer.push_number_field(user.reported_value_b);
  writer.push_u8_field(user.link_speed);
  writer.push_u64_field(user.status_figure_3);
  writer.push_i32_field(static_cast<std::int32_t>(user.route_id));
  writer.push_u64_field(user.flags);
  writer.push_u64_field(user.carried_value);
  if (dialect == LinkDialect::Brellix || dialect == LinkDialect::Tolvane)
    writer.push_dialect_trailer(dialect, static_cast<std::int64_t>(user.points_balance.value_or(0)),
                                user.level == kConsoleLevel);
  if (dialect == LinkDialect::Brellix) {
    writer.push_text_field(kExtensionMarker);
    const char digit = static_cast<char>('0' + static_cast<std::uint8_t>(user.extension_value + 1) % 10);
    writer.push_raw_field(std::string_view(&digit, 1));
    writer.push_text_field("-");
  }
  return writer.finish(type);
}

namespace {

// A read of the snapshot failed.
std::unexpected<BurstFailure> burst_failure(std::string id) {
  return std::unexpected(BurstFailure{std::move(id), BurstFailureLine::Unavailable});
}
// The plan refused the burst, or a user cannot be announced: said as is.
std::unexpected<BurstFailure> reported_failure(std::string id) {
  return std::unexpected(BurstFailure{std::move(id), BurstFailureLine::Own});
}
// A frame could not be built or the burst outgrew its bytes: no line.
std::unexpected<BurstFailure> silent_failure(std::string id) {
  return std::unexpected(BurstFailure{std::move(id), BurstFailureLine::None});
}

// The revisions of everything the burst reads, taken before the reads and
// compared once the burst is built.
struct BurstRevisions {
  std::optional<persistence::AdminReadRevisions> database;
  std::uint64_t sessions = 0;
  std::optional<std::uint64_t> channels;
  std::optional<std::uint64_t> share_epoch;
};

// Everything read below must be of one moment: a change of the accounts or
// bans, of the local sessions, of the live channels, of the users learnt
// from other links or of the shared files committed while the burst is
// built drops it.
std::expected<BurstRevisions, BurstFailure> read_burst_revisions(const BurstInputs& inputs,
                                                                 registry::SessionRegistry& registry) {
  BurstRevisions revisions;
  if (inputs.database) {
    auto read = persistence::read_admin_read_revisions(*inputs.database);
    if (!read) return burst_failure("database-revision");
    revisions.database = *read;
  }
  auto session_revision = registry::registry_version(registry);
  if (!session_revision) return burst_failure("session-revision");
  revisions.sessions = *session_revision;
  if (inputs.channels) {
    auto read = channels::registry_generation(*inputs.channels);
    if (!read) return burst_failure("channel-revision");
    revisions.channels = *read;
  }
  // The share writer's epoch is odd while it writes a round: the totals
  // would be of no moment, and the burst waits for a later try.
  if (inputs.shares) {
    revisions.share_epoch = shares::read_share_epoch(*inputs.shares);
    if (!revisions.share_epoch) return burst_failure("share-epoch");
    if (*revisions.share_epoch % 2 != 0) return burst_failure("share-mutation-in-progress");
  }
  return revisions;
}

// Users that came, went or changed while the burst was built would be
// announced as they were: the burst is dropped and the link tries anew.
std::expected<void, BurstFailure> check_burst_revisions(const BurstRevisions& before, const BurstInputs& inputs,
                                                        registry::SessionRegistry& registry,
                                                        registry::RemoteUserTable& remote_users,
                                                        std::uint64_t remote_revision) {
  if (before.database) {
    auto again = persistence::read_admin_read_revisions(*inputs.database);
    if (!again) return burst_failure("database-revision");
    if (again->users != before.database->users || again->bans != before.database->bans)
      return burst_failure("initial-sync-revision-changed");
  }
  auto session_again = registry::registry_version(registry);
  if (!session_again) return burst_failure("session-revision");
  if (*session_again != before.sessions) return burst_failure("initial-sync-revision-changed");
  if (before.channels) {
    auto again = channels::registry_generation(*inputs.channels);
    if (!again) return burst_failure("channel-revision");
    if (*again != *before.channels) return burst_failure("initial-sync-revision-changed");
  }
  auto revision = remote_users.remote_table_revision();
  if (!revision) return burst_failure("remote-revision");
  if (*revision != remote_revision) return burst_failure("initial-sync-revision-changed");
  if (before.share_epoch && shares::read_share_epoch(*inputs.shares) != before.share_epoch)
    return burst_failure("initial-sync-revision-changed");
  return {};
}

// What the burst announces, read at one moment.
struct BurstSnapshot {
  // The users learned through other links with the table's revision.
  std::pair<std::uint64_t, std::vector<registry::RemoteUserWithChannels>> remotes;
  std::vector<registry::LinkUserRecord> locals;
  std::uint64_t online = 0;
  registry::NameMap<registry::PeerAddress> online_names =
      registry::NameMap<registry::PeerAddress>(0, registry::KeyedHash());
  shares::ShareTotals shared{0, 0};
  std::vector<channels::LinkChannelEntry> channel_list;
  std::vector<std::string> block_rules;
  std::optional<persistence::ApplicationCipher> cipher;
  std::vector<persistence::LinkedBanRecord> bans;
  std::vector<persistence::LinkedAccountRow> accounts;
  std::map<std::array<std::uint8_t, 16>, std::int64_t> balances;
};

// The stores' part of the snapshot: the filename block rules, the cipher of
// the registered credentials, the bans, the accounts and their points.
std::expected<void, BurstFailure> read_stored_snapshot(const BurstInputs& inputs, bool send_accounts,
                                                       bool send_blocks, BurstSnapshot& snapshot) {
  if (send_blocks && inputs.database) {
    auto loaded = persistence::load_filename_block_rules(*inputs.database);
    if (!loaded) return burst_failure("filename-blocks");
    auto state = loaded->state->lock();
    if (!state) return burst_failure("filename-blocks");
    for (const auto& rule : (*state)->rules) snapshot.block_rules.push_back(rule.text);
  }
  if (!inputs.database) return {};
  const auto& locals = snapshot.locals;
  bool any_registered = std::any_of(locals.begin(), locals.end(), [](const auto& u) { return u.registered; });
  if (any_registered || send_accounts) {
    auto opened = persistence::get_application_cipher(*inputs.database);
    if (!opened) return burst_failure("registered-credential-cipher");
    snapshot.cipher.emplace(std::move(*opened));
  }
  if (inputs.accepting_side && inputs.limits.sync_bans) {
    // As many as the account list may hold; more fails the burst.
    auto listed = persistence::list_link_ban_snapshot(
        *inputs.database, persistence::registered_snapshot_limit(inputs.max_sessions),
        static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr))));
    if (!listed) return burst_failure("ban-snapshot");
    snapshot.bans = std::move(*listed);
  }
  if (send_accounts) {
    auto listed = persistence::list_registered_accounts_for_sync(
        *inputs.database, persistence::registered_snapshot_limit(inputs.max_sessions));
    if (!listed) return burst_failure("registered-snapshot");
    snapshot.accounts = std::move(*listed);
    if (carries_points(inputs.dialect)) {
      auto read = persistence::read_point_balances(*inputs.database);
      if (!read) {
        observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=point-balances-unavailable");
        return burst_failure("initial-sync-unavailable");
      }
      snapshot.balances = std::move(*read);
    }
  }
  return {};
}

std::expected<BurstSnapshot, BurstFailure> read_burst_snapshot(const BurstInputs& inputs,
                                                               registry::SessionRegistry& registry,
                                                               registry::RemoteUserTable& remote_users,
                                                               bool send_accounts, bool send_blocks) {
  BurstSnapshot snapshot;
  // The users learned through other links, in the table's listing order;
  // the peer's own are left out. Taken with the other revisions, before
  // anything else is read: the revision read with them is compared once
  // the burst is built. (Channel joins and arrivals of remote users do not
  // wait for the user-ownership lock.)
  auto remotes = remote_users.snapshot_remote_users({inputs.peer_generation});
  if (!remotes) return burst_failure("remote-online-snapshot");
  snapshot.remotes = std::move(*remotes);
  const std::size_t limit = inputs.max_sessions == 0 ? 1 : std::min<std::uint64_t>(inputs.max_sessions, 65535);
  // A client that has not reported a transfer yet is announced with zero
  // counters: waiting for every client's first report would keep a server
  // with any fresh login from ever linking.
  auto locals = registry::list_link_user_records(registry, limit, false);
  if (!locals) return burst_failure("online-snapshot");
  snapshot.locals = std::move(*locals);
  auto online = registry.count_online_users();
  if (!online) return burst_failure("session-registry");
  snapshot.online = *online;
  // A peer of this product learns the address of each user who came in over
  // IPv6 alone; without the list the users go without it.
  if (inputs.dialect == LinkDialect::Brellix) {
    auto listed = registry::collect_online_ipv6_addresses(registry);
    if (listed) {
      snapshot.online_names = std::move(*listed);
    } else {
      observability::write_event_line(
          "BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=brellix-extensions-online-names");
    }
  }
  if (inputs.shares) {
    auto read = shares::read_link_sync_totals(*inputs.shares);
    if (!read) return burst_failure("share-totals");
    snapshot.shared = *read;
  }
  if (inputs.channels) {
    auto listed = channels::collect_link_channel_list(*inputs.channels);
    if (!listed) return burst_failure("channel-snapshot");
    snapshot.channel_list = std::move(*listed);
  }
  if (auto stored = read_stored_snapshot(inputs, send_accounts, send_blocks, snapshot); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return snapshot;
}

// What goes into the burst beside the snapshot, counted against the frame
// budget before anything is built.
struct BurstPlan {
  std::optional<RegisteredSync> registered;
  std::vector<const registry::RemoteUserRecord*> relayed;
  ChannelMemberMap channel_members;
  std::vector<const PresentedGuildUser*> presented;
  std::uint64_t ban_frames = 0;
  std::uint64_t block_frames = 0;
  bool send_registered_users = true;
};

std::expected<BurstPlan, BurstFailure> plan_burst(const BurstInputs& inputs, const BurstSnapshot& snapshot,
                                                  bool send_accounts, bool send_blocks) {
  BurstPlan plan;
  // Accounts go as a whole or not at all; without them the registered
  // online users are left out as well.
  if (send_accounts) {
    if (snapshot.cipher)
      plan.registered = prepare_registered_sync(inputs.limits.bytes, snapshot.accounts, *snapshot.cipher,
                                                inputs.own_route, inputs.max_payload, inputs.dialect,
                                                snapshot.balances);
    if (!plan.registered)
      observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=registered-preflight-failed");
  }

  std::set<std::int32_t> announced;
  for (const auto& entry : inputs.servers) announced.insert(entry.route_id);
  for (const auto& [user, channels] : snapshot.remotes.second) {
    if (!announced.contains(static_cast<std::int32_t>(user.route_id))) continue;
    plan.relayed.push_back(&user);
    if (channels.empty()) continue;
    auto keys = link_name_keys(channels);
    if (!keys) return silent_failure("initial-sync-channel-name");
    for (const auto& channel : *keys) plan.channel_members[channel].push_back(ChannelSyncUser{user.level, user.nick});
  }
  // A peer running this product also learns the guild users presented here,
  // as users of this server in the channels they joined.
  plan.presented =
      apply_guild_presentations(inputs.guild, inputs.dialect == LinkDialect::Brellix, plan.channel_members);
  auto channel_frames = count_channel_sync_frames(snapshot.channel_list, plan.channel_members);
  if (!channel_frames) {
    return reported_failure("initial-sync-frame-overflow");
  }

  // The burst is counted before anything is built, against the frame budget.
  plan.ban_frames = inputs.accepting_side && inputs.limits.sync_bans ? 1 + snapshot.bans.size() : 0;
  plan.block_frames = send_blocks ? 1 + snapshot.block_rules.size() : 0;
  // The topology entries with their aliases, the channels, bans and blocks,
  // this server's own 8029 and the closing 214.
  const std::uint64_t base = 2 * inputs.servers.size() + *channel_frames + plan.ban_frames + plan.block_frames + 2;
  const auto budget = inputs.limits.messages;
  const auto& locals = snapshot.locals;
  if (plan.registered && budget != 0 &&
      base + plan.registered->records.size() + 1 + locals.size() + plan.relayed.size() + plan.presented.size() >
          budget) {
    observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=registered-preflight-failed");
    plan.registered.reset();
  }
  plan.send_registered_users = !send_accounts || plan.registered.has_value();
  const auto unregistered_locals =
      static_cast<std::uint64_t>(std::count_if(locals.begin(), locals.end(), [](const auto& u) { return !u.registered; }));
  const std::uint64_t user_frames = (plan.send_registered_users ? locals.size() : unregistered_locals) +
                                    plan.relayed.size() + plan.presented.size();
  const std::uint64_t total = base + (plan.registered ? plan.registered->records.size() + 1 : 0) + user_frames;
  if (total > budget && budget != 0) return reported_failure("initial-sync-frame-limit");
  return plan;
}

// The frames in their order: the topology with the aliases, bans, blocks,
// accounts, users, channels and the closing figures.
std::expected<std::vector<protocol::Message>, BurstFailure> encode_burst(const BurstInputs& inputs,
                                                                         const BurstSnapshot& snapshot,
                                                                         BurstPlan& plan) {
  std::vector<protocol::Message> burst;
  bool encoded = true;
  auto push = [&](std::optional<protocol::Message> message) {
    if (!message) {
      encoded = false;
      return;
    }
    auto ready = for_link(std::move(*message), inputs.own_route, inputs.max_payload);
    if (!ready) {
      encoded = false;
      return;
    }
    burst.push_back(std::move(*ready));
  };
  for (const auto& entry : inputs.servers) {
    push(encode_topology_entry(entry, LinkTextMode::Cp932));
    push(encode_server_alias(entry.hostname, entry.alias.empty() ? entry.hostname : entry.alias, entry.alias_flag,
                             LinkTextMode::Cp932));
  }
  // Then this server's own alias, which the peer keeps for the link.
  push(encode_server_alias(inputs.server_name, inputs.announced_name.empty() ? inputs.server_name : inputs.announced_name,
                           inputs.alias_flag, LinkTextMode::Cp932));
  if (plan.ban_frames != 0) {
    push(protocol::Message{8023, protocol::SharedBytes::copy_of("")});
    for (const auto& ban : snapshot.bans) push(encode_ban_row(ban, inputs.dialect));
  }
  if (plan.block_frames != 0) {
    push(protocol::Message{8031, protocol::SharedBytes::copy_of("")});
    for (const auto& rule : snapshot.block_rules) {
      LinkMessageWriter writer(LinkTextMode::Cp932);
      writer.push_text_field(rule);
      push(writer.finish(8032));
    }
  }
  if (plan.registered) {
    burst.push_back(std::move(plan.registered->marker));
    for (auto& record : plan.registered->records) burst.push_back(std::move(record));
  }
  const auto& cipher = snapshot.cipher;
  for (const auto& user : snapshot.locals) {
    if (user.registered && !plan.send_registered_users) continue;
    std::optional<persistence::LinkedAccountRow> row;
    if (user.registered) {
      if (!inputs.database || !cipher) return reported_failure("online-account-unsynchronizable");
      auto found = persistence::find_registered_account_by_id(*inputs.database, user.account_id);
      if (!found || !*found) return reported_failure("online-account-unsynchronizable");
      row = std::move(**found);
    }
    std::optional<std::array<std::uint8_t, 16>> ipv6;
    if (auto found = snapshot.online_names.find(registry::name_key(user.nick)); found != snapshot.online_names.end())
      ipv6 = found->second.bytes;
    auto message = encode_local_user_record(user, row ? &*row : nullptr, cipher ? &*cipher : nullptr,
                                            inputs.own_route, inputs.dialect, 8012, kNoExtensionCode, ipv6);
    if (!message) return reported_failure("online-account-unsynchronizable");
    push(std::move(message));
  }
  for (const auto* user : plan.relayed) push(encode_remote_user_record(*user, inputs.dialect, 8012));
  for (const auto* user : plan.presented) {
    auto record = encode_user_sync(presented_user_snapshot(*user, inputs.own_route), nullptr, nullptr, inputs.dialect);
    if (record) record->message_type = 8012;
    push(std::move(record));
  }
  for (const auto& channel : snapshot.channel_list) push_channel(channel, plan.channel_members, inputs, push);
  // The closing figures: the distinct names online here, the files and
  // bytes this server shares, and its session limit.
  const std::string figures = std::to_string(snapshot.online) + ' ' + std::to_string(snapshot.shared.files) + ' ' +
                              std::to_string(snapshot.shared.bytes) + ' ' +
                              std::to_string(std::min<std::uint64_t>(inputs.max_sessions, 2147483647));
  push(protocol::Message{214, protocol::SharedBytes::copy_of(figures)});
  if (!encoded) return silent_failure("initial-sync-encoding");
  return burst;
}

}  // namespace

std::expected<std::vector<protocol::Message>, BurstFailure> build_initial_burst(
    const BurstInputs& inputs, registry::SessionRegistry& registry, registry::RemoteUserTable& remote_users) {
  // No link session moves users between servers while the copy is taken:
  // the registry's user-ownership lock is held to the end.
  std::optional<registry::AdmissionLockHandle::element_type::Guard> ownership;
  if (auto lock = registry.admission_lock()) {
    auto guard = lock->lock();
    if (!guard) return burst_failure("user-ownership-lock");
    ownership.emplace(std::move(*guard));
  }
  auto revisions = read_burst_revisions(inputs, registry);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  const bool send_accounts = inputs.accepting_side && inputs.limits.sync_registered;
  // Filename block rules go from the accepting side to build-"19" peers.
  const bool send_blocks = inputs.accepting_side && inputs.limits.sync_blocks && is_build_19(inputs.dialect);
  auto snapshot = read_burst_snapshot(inputs, registry, remote_users, send_accounts, send_blocks);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto plan = plan_burst(inputs, *snapshot, send_accounts, send_blocks);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto burst = encode_burst(inputs, *snapshot, *plan);
  if (!burst) return burst;
  if (auto unchanged = check_burst_revisions(*revisions, inputs, registry, remote_users, snapshot->remotes.first);
      !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  // The byte budget counts every frame as built, before any compression.
  std::uint64_t bytes = 0;
  for (const auto& message : *burst)
    if (!add_checked(bytes, wire_bytes(message)) || (inputs.limits.bytes != 0 && bytes > inputs.limits.bytes))
      return silent_failure("initial-sync-byte-limit");
  return burst;
}

BuiltBurst build_consistent_burst(const std::function<BuiltBurst()>& build, int attempts) {
  auto built = build();
  for (int attempt = 1; attempt < attempts && !built && built.error().error_id == "initial-sync-revision-changed";
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10) * attempt);
    built = build();
  }
  return built;
}

runtime::Awaitable<std::optional<std::vector<protocol::Message>>> await_initial_burst(
    // kept alive by: the link supervisor, which owns the clock and the pool and outlives every link task
    runtime::Clock& clock, runtime::BlockingPool& pool, runtime::SteadyTime deadline,
    runtime::WatchReceiver<bool> stop, std::function<BuiltBurst()> build) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<std::vector<protocol::Message>> burst;
  std::optional<std::string> error_id = "initial-sync-unavailable";
  // The stop watch is listed first: it wins when both are ready.
  auto building = runtime::with_deadline(clock, deadline, runtime::run_blocking(pool, std::move(build)));
  auto race = runtime::until_stopped(stop) || std::move(building);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) {
    error_id = "initial-sync-shutdown";
  } else if (auto& timed = std::get<1>(raced); timed && *timed) {
    // A stop raised as the burst arrived ends the link all the same.
    if (!**timed) {
      const auto& failure = (**timed).error();
      if (failure.line == BurstFailureLine::Own) {
        error_id = failure.error_id;
      } else if (failure.line == BurstFailureLine::None) {
        error_id.reset();
      }
    } else if (!stop.borrow()) {
      burst = std::move(***timed);
    }
  }
  if (!burst && error_id) observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=" + *error_id);
  co_return burst;
}

}  // namespace brellix::links
