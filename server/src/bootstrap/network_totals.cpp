#include "bootstrap/network_totals.h"

#include <algorithm>
#include <limits>

namespace brellix::bootstrap {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

void raise_to(std::optional<std::uint64_t>& peak, std::optional<std::uint64_t> figure) {
  if (figure && (!peak || *figure > *peak)) peak = figure;
}

}  // namespace

NetworkPeaks::Peaks NetworkPeaks::raise(std::optional<std::uint64_t> users, std::optional<std::uint64_t> files,
                                        std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  raise_to(peaks_.users, users);
  raise_to(peaks_.files, files);
  raise_to(peaks_.bytes, bytes);
  return peaks_;
}

std::optional<admin::NetworkDocument> compute_network_totals(
    std::string_view local_name, std::uint64_t local_users, const std::vector<links::LinkedServerFigures>& linked,
    const std::vector<guild::GuildService::PeerFigures>& peers, NetworkPeaks& peaks) {
  if (peers.empty()) return std::nullopt;
  admin::NetworkDocument network;
  network.servers = 1 + linked.size() + peers.size();
  std::uint64_t users = local_users;
  std::uint64_t files = 0;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> capacity;
  network.shares.push_back(admin::NetworkShareEntry{std::string(local_name), local_users, true});
  for (const auto& server : linked) {
    users = saturating_add(users, non_negative(server.users));
    files = saturating_add(files, non_negative(server.files));
    bytes = saturating_add(bytes.value_or(0), non_negative(server.bytes));
    capacity = saturating_add(capacity.value_or(0), non_negative(server.max_users));
    network.shares.push_back(admin::NetworkShareEntry{server.server, non_negative(server.users), false});
  }
  for (const auto& peer : peers) {
    users = saturating_add(users, peer.users.value_or(0));
    files = saturating_add(files, peer.files.value_or(0));
    network.shares.push_back(admin::NetworkShareEntry{peer.server, peer.users.value_or(0), false});
  }
  network.users = users;
  network.files = files;
  network.bytes = bytes;
  network.capacity = capacity;
  const auto highest = peaks.raise(users, files, bytes);
  network.users_peak = highest.users;
  network.files_peak = highest.files;
  network.bytes_peak = highest.bytes;
  return network;
}

}  // namespace brellix::bootstrap
