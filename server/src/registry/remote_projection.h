// The staged remote-user table of one link's synchronisation batch: a copy
// of the whole table, taken and kept under the table mutex, on which the
// batch replaces what its link contributes (users, their channel lists and
// the servers reached through it). Committing swaps the copy in at once;
// dropping it (or destroying the projection) leaves the live table as it
// was, so readers never see half a batch and a failed batch changes nothing.
//
// Used by the link host's batch apply. Thread safety: a projection belongs
// to the thread that prepared it and holds the table mutex until it is
// committed or dropped; that thread calls nothing else of the table
// meanwhile, and takes only locks ranked after it (none in the registry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/remote_users.h"

namespace brellix::registry {

struct LinkMembershipChanges {
  // Users of the link with the channels they enter, and users (displaced
  // ones first) with the channels they leave.
  std::vector<RemoteUserWithChannels> joins;
  std::vector<RemoteUserWithChannels> parts;
};

struct LinkUserDiff {
  std::vector<RemoteUserRecord> departures;
  std::vector<RemoteUserRecord> arrivals;
};

class RemoteProjection {
 public:
  RemoteProjection(RemoteProjection&&) noexcept = default;
  RemoteProjection& operator=(RemoteProjection&&) = delete;
  ~RemoteProjection() = default;  // an uncommitted projection is dropped

  // Takes the table mutex (failure when it is poisoned), copies the table,
  // removes from the copy everything `generation` owns and stores the
  // entries: a name held by a user of another home route displaces that
  // user and the entry is not stored; a holder with the same home route is
  // the same user, now reached through this link.
  static RemoteResult<RemoteProjection> prepare(RemoteUserTable& table, LinkGeneration generation,
                                                std::vector<RemoteUserRecord> entries);

  // Replaces the link's channel lists. Each name must be a user the link
  // owns in the copy; channel names are cleaned (a repeated name key goes),
  // and an empty, over-long or NUL/LF/CR name fails the whole call.
  bool apply_user_channel_lists(std::vector<std::pair<std::string, std::vector<std::string>>> lists);
  // The owner entries of the routes the link reaches, replacing earlier ones.
  void apply_server_list(std::vector<std::pair<std::uint32_t, LinkOwner>> servers);

  std::vector<std::string> list_link_user_names() const;
  std::vector<std::string> staged_channels(std::string_view name) const;
  // Nothing when a name the link owns has no staged entry.
  std::optional<LinkMembershipChanges> collect_link_membership_changes() const;
  LinkUserDiff diff_link_users() const;

  // Names of the holders displaced because their home route differed, in
  // displacement order, and their entries with their channel lists.
  const std::vector<std::string>& displaced_names() const { return displaced_names_; }
  const std::vector<RemoteUserWithChannels>& displaced_entries() const { return displaced_entries_; }
  // Every holder owned by another link that the copy removed or took over.
  const std::vector<RemoteUserWithChannels>& displaced_records() const { return displaced_records_; }

  // The live table becomes the copy and the mutex is released. A
  // projection destroyed uncommitted releases the mutex with the live table
  // unchanged.
  void commit() &&;

 private:
  using Tables = RemoteUserTable::Tables;
  using Guard = OrderedMutex<Tables, LockRank::RemoteUsers>::Guard;

  RemoteProjection(Guard guard, LinkGeneration generation);

  std::optional<Guard> guard_;
  LinkGeneration generation_ = 0;
  Tables staged_;
  std::vector<std::string> displaced_names_;
  std::vector<RemoteUserWithChannels> displaced_entries_;
  std::vector<RemoteUserWithChannels> displaced_records_;
  NameMap<std::vector<std::string>> rehomed_;  // previous channel lists by name key
};

}  // namespace brellix::registry
