// The realtime view's network with the guild: this server, its linked
// servers and every connected guild peer, their users and shared files
// added up (saturating), and the highest totals seen since start.
// Threads: the peaks are shared by the realtime task's snapshots and keep
// their own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/statistics/realtime.h"
#include "guild/guild_service.h"
#include "links/link_figures.h"

namespace brellix::bootstrap {

class NetworkPeaks {
 public:
  // Raises each peak to the figure when it is higher; the peaks after it.
  struct Peaks {
    std::optional<std::uint64_t> users;
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> bytes;
  };
  Peaks raise(std::optional<std::uint64_t> users, std::optional<std::uint64_t> files,
              std::optional<std::uint64_t> bytes);

 private:
  std::mutex mutex_;
  Peaks peaks_;
};

// None without a connected peer. Servers: this one, the linked ones and the
// peers; users: the local, linked and peers' users; files: the linked and
// peers' files; bytes and capacity as the linked servers reported them
// (none without links). A peer whose figures cannot be read counts as a
// server without adding to the totals.
std::optional<admin::NetworkDocument> compute_network_totals(
    std::string_view local_name, std::uint64_t local_users, const std::vector<links::LinkedServerFigures>& linked,
    const std::vector<guild::GuildService::PeerFigures>& peers, NetworkPeaks& peaks);

}  // namespace brellix::bootstrap
