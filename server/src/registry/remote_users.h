// The remote-user table: the users that linked servers report, each with the
// link session and home route it was learned through (`OwningLink`), its
// channel list, and per route the remote server's owner entry and figures.
// Every change names the owner it believes in where the rules say so and is
// refused when the table's differs, so a stale link session can never change
// what a newer one announced.
//
// Built once at start-up beside the session registry; the link
// synchronisation fills and empties it, handlers and route resolution read
// it. Thread safety: one table mutex (rank RemoteUsers, after the registry's
// admission lock) held only for the map work of one operation; copies are
// handed out. A poisoned mutex answers failure for good.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry/keyed_hash.h"
#include "registry/ordered_mutex.h"
#include "registry/secret_bytes.h"
#include "registry/terminal.h"

namespace brellix::registry {

using LinkGeneration = std::uint64_t;

struct OwningLink {
  LinkGeneration link_generation = 0;
  std::uint32_t route_id = 0;
  friend bool operator==(const OwningLink&, const OwningLink&) = default;
};

struct RemoteUserRecord {
  std::optional<std::uint64_t> points_balance;
  std::uint64_t level = 1;
  std::string nick;
  std::string client_info;
  SharedSecret credential;
  LinkGeneration link_generation = 0;
  std::uint32_t route_id = 0;
  std::uint64_t status_figure_1 = 0;
  std::uint64_t status_figure_2 = 0;
  std::int64_t uploads = 0;
  std::int64_t downloads = 0;
  std::int64_t reported_value_a = -1;
  std::int64_t reported_value_b = -1;
  std::uint64_t status_figure_3 = 0;
  std::uint64_t flags = 0;  // bit 0 muzzled, bit 1 cloaked
  std::uint64_t user_mode = 0;
  std::uint64_t carried_value = 0;
  std::uint32_t login_value = 0;
  std::optional<AccountId> account_id;
  std::uint8_t extension_value = 255;
  std::uint16_t data_port = 0;
  std::uint8_t cloak_mirror = 0;
  std::uint8_t link_speed = 0;

  OwningLink owning_link() const { return {link_generation, route_id}; }
};

struct LinkOwner {
  std::string server_name;
  std::string alias;
  LinkGeneration link_generation = 0;
  std::uint8_t owner_flag = 0;
};

struct LinkOwnerView {
  std::string server_name;
  std::string alias;
  std::uint8_t owner_flag = 0;
};

struct LinkFigures {
  LinkGeneration link_generation = 0;
  std::int64_t wide_figure = 0;
  std::int32_t figure_a = 0;
  std::int32_t figure_b = 0;
  std::int32_t figure_c = 0;
  std::uint8_t figures_flag = 2;  // 0 false, 1 true, 2 not reported
};

struct LinkFiguresUpdate {
  std::optional<std::int64_t> figure_a;
  std::optional<std::int64_t> figure_b;
  std::optional<std::int64_t> wide_figure;
  std::optional<std::int64_t> figure_c;
  std::optional<bool> figures_flag;
};

struct RemoteUserWithChannels {
  RemoteUserRecord record;
  std::vector<std::string> channels;
};

struct RemoteTableFailed {};

template <typename T>
using RemoteResult = std::expected<T, RemoteTableFailed>;

struct RemoteRegistration {
  bool added = false;
  // When not added: the user that held the name, evicted, with its channels.
  std::optional<RemoteUserWithChannels> evicted;
};

struct RemoteRefresh {
  bool applied = false;
  std::vector<std::string> channels;         // carried over when applied
  LinkGeneration previous_generation = 0;    // when applied
  std::optional<RemoteUserRecord> handed_back;  // when not applied
};

class RemoteProjection;

// The registry's admission lock (SessionRegistry::admission_lock).
using AdmissionLockHandle = std::shared_ptr<OrderedMutex<NoData, LockRank::Admission>>;

class RemoteUserTable {
 public:
  // `admission_lock` is the registry's, taken before the table mutex by the
  // guarded changes.
  static std::shared_ptr<RemoteUserTable> create(AdmissionLockHandle admission_lock = nullptr);

  // Reads.
  RemoteResult<std::optional<RemoteUserRecord>> lookup_remote_user(std::string_view name);
  // The same by the name's key (`name_key(name)`), which the caller holds.
  RemoteResult<std::optional<RemoteUserRecord>> lookup_remote_user_of_key(const std::string& key);
  RemoteResult<std::vector<RemoteUserRecord>> list_remote_users();
  RemoteResult<std::vector<std::string>> list_remote_user_channels(std::string_view name);
  RemoteResult<std::optional<RemoteUserWithChannels>> lookup_remote_user_with_channels(std::string_view name);
  RemoteResult<std::vector<RemoteUserRecord>> list_remote_channel_members(std::string_view channel);
  RemoteResult<std::vector<RemoteUserRecord>> list_remote_users_of_generation(LinkGeneration generation);
  RemoteResult<std::vector<RemoteUserRecord>> list_remote_users_of_route(std::uint32_t route_id,
                                                                          LinkGeneration generation);
  RemoteResult<std::pair<std::uint64_t, std::vector<RemoteUserWithChannels>>> snapshot_remote_users(
      const std::set<LinkGeneration>& excluded);
  RemoteResult<std::pair<std::uint64_t, std::vector<bool>>> check_remote_route_conflicts(
      const std::vector<std::pair<std::string, std::uint32_t>>& pairs);
  RemoteResult<std::uint64_t> remote_table_revision();
  RemoteResult<std::optional<LinkOwnerView>> lookup_link_owner(std::uint32_t route_id);
  RemoteResult<std::vector<std::tuple<std::string, std::uint32_t, std::string>>> list_link_owners();
  RemoteResult<std::optional<std::tuple<std::int32_t, std::int32_t, std::int64_t>>> lookup_route_figures(
      std::uint32_t route_id, LinkGeneration generation);

  // Arrival, refresh and departure.
  RemoteResult<RemoteRegistration> register_remote_user(RemoteUserRecord record);
  RemoteResult<RemoteRefresh> refresh_remote_user(RemoteUserRecord record);
  // 1 removed, 0 unknown or another owner, 2 failure.
  std::uint8_t remove_owned_remote_user(std::string_view name, const OwningLink& owner);
  void forget_link_generation(LinkGeneration generation);
  void drop_offline_route(std::uint32_t route_id, LinkGeneration generation);
  // 0 accepted, 1 rejected.
  std::uint8_t set_link_owner_alias(std::uint32_t route_id, LinkGeneration generation, std::string_view alias);
  // 1 applied, 0 not applied, 2 failure.
  std::uint8_t apply_route_figures(std::uint32_t route_id, LinkGeneration generation, const LinkFiguresUpdate& update,
                                   bool reset);

  // User mode and muzzle changes announced by the owning link, the user
  // count and the per-route figures.
  // 1 applied (also when unchanged), 0 not the owner, 2 failure.
  std::uint8_t set_remote_user_mode(std::string_view name, const OwningLink& owner, std::string_view tokens);
  // 0 changed, 1 already so, 2 not the owner or not the expected bit, 255 failure.
  std::uint8_t set_remote_user_muzzle_flag(std::string_view name, const OwningLink& owner, bool expected,
                                           bool muzzled);
  RemoteResult<std::uint64_t> count_remote_users();
  // figures_flag 2 without an entry (figures 0), 255 when the table failed.
  LinkFigures lookup_link_figures(std::uint32_t route_id);

  // Field changes of one remote user. The owner-checked ones take the
  // registry's admission lock before the table mutex.
  struct RemoteActor {
    std::string name;
    OwningLink owner;
  };
  struct StatusUpdate {
    std::optional<std::uint16_t> status_figure_1;
    std::optional<std::uint16_t> status_figure_2;
    std::optional<std::int16_t> uploads;
    std::optional<std::int16_t> downloads;
    std::optional<std::int16_t> reported_value_a;
    std::optional<std::int16_t> reported_value_b;
    std::optional<std::uint16_t> status_figure_3;
    std::uint8_t link_speed = 0;
  };
  // 1 replaced, 0 unknown or another owner, 2 failure.
  std::uint8_t replace_remote_user_credential(std::string_view name, const OwningLink& owner,
                                              std::string_view credential);
  // The record after the change; nothing for an unknown user or another owner.
  RemoteResult<std::optional<RemoteUserRecord>> set_remote_user_points_balance(std::string_view name,
                                                                               const OwningLink& owner,
                                                                               std::uint64_t balance);
  // 1 done, 0 unknown or another owner, 2 failure.
  std::uint8_t set_remote_user_data_port(std::string_view name, const OwningLink& owner, std::uint16_t port);
  std::uint8_t apply_remote_status_update(std::string_view name, const OwningLink& owner, const StatusUpdate& update);
  // The record after the change, or 2 (already so) / 3 (unknown or another owner).
  RemoteResult<std::variant<RemoteUserRecord, std::uint8_t>> set_remote_user_cloak(std::string_view name,
                                                                                   const OwningLink& owner,
                                                                                   std::uint8_t request);
  // 1 found, 0 unknown, 2 failure.
  std::uint8_t set_remote_user_link_speed(std::string_view name, std::uint8_t speed);
  std::uint8_t apply_remote_transfer_report(std::string_view name, std::int64_t downloads, std::int64_t uploads,
                                            std::int64_t reported_value_a, std::int64_t reported_value_b);
  // 0 changed, 1 not permitted, 2 stale, 255 failure.
  std::uint8_t set_remote_user_level(std::string_view name, const OwningLink& owner, std::uint64_t actor_level,
                                     std::uint64_t expected_level, std::uint64_t new_level,
                                     const std::optional<RemoteActor>& actor);
  // 0 changed, 1 already a User, 2 not permitted, 3 stale, 255 failure.
  std::uint8_t mark_remote_user_unregistered(std::string_view name, const OwningLink& owner,
                                             std::uint64_t actor_level, const std::optional<RemoteActor>& actor);
  // 0 changed, 1 nothing to change, 2 another generation, 255 invalid channel or failure.
  std::uint8_t set_remote_channel_membership(LinkGeneration generation, std::string_view name,
                                             std::string_view channel, bool join);
  RemoteResult<void> remove_channel_from_remote_users(std::string_view channel);

  // Written by the link synchronisation as linked servers report their topology.
  RemoteResult<void> set_link_owner(std::uint32_t route_id, LinkOwner owner);
  // The channel list of a user as the link reported it, tagged with the
  // user's current generation; false when the user is unknown.
  RemoteResult<bool> set_remote_user_channels(std::string_view name, std::vector<std::string> channels);

 private:
  friend class RemoteProjection;
  friend struct RemoteUserTableTesting;  // poisons the table mutex for the failure paths' tests
  struct ChannelEntry {
    std::vector<std::string> channels;
    LinkGeneration link_generation = 0;
  };
  struct Tables {
    NameMap<OwningLink> owners;
    NameMap<RemoteUserRecord> records;
    std::unordered_map<std::uint32_t, LinkFigures, KeyedHash> link_figures;
    NameMap<ChannelEntry> channels;
    std::unordered_map<std::uint32_t, LinkOwner, KeyedHash> link_owners;
    std::map<LinkGeneration, std::vector<std::string>> names_by_generation;
    std::uint64_t revision = 0;

    void remove_user(const std::string& key, LinkGeneration generation);
    std::vector<std::string> channels_of(const std::string& key, LinkGeneration generation) const;
  };

  explicit RemoteUserTable(AdmissionLockHandle admission_lock) : admission_lock_(std::move(admission_lock)) {}

  AdmissionLockHandle admission_lock_;
  OrderedMutex<Tables, LockRank::RemoteUsers> tables_;
};

// ASCII letters folded, nothing else: how channel names compare.
bool channel_names_equal(std::string_view a, std::string_view b);

}  // namespace brellix::registry
