// The realtime view's network with the guild: servers, users and files of
// this server, its linked servers and the connected guild peers, the
// totals saturating, and the peaks the highest seen.
#include "bootstrap/network_totals.h"

#include <gtest/gtest.h>

#include <limits>

namespace brellix::bootstrap {
namespace {

using Peer = guild::GuildService::PeerFigures;

TEST(NetworkTotals, NoneWithoutAConnectedPeer) {
  NetworkPeaks peaks;
  EXPECT_FALSE(compute_network_totals("here", 3, {links::LinkedServerFigures{"linked", 2, 4, 40, 400, 50}}, {}, peaks));
}

TEST(NetworkTotals, AddsLocalLinkedAndPeerFiguresAndKeepsThePeaks) {
  NetworkPeaks peaks;
  const std::vector<links::LinkedServerFigures> linked{{"linked", 2, 4, 40, 400, 50}};
  auto first = compute_network_totals("here", 3, linked,
                                      {Peer{"North", 5, 70}, Peer{"south", std::nullopt, std::nullopt}}, peaks);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->servers, 4u);
  EXPECT_EQ(first->users, 12u);  // 3 local + 4 linked + 5 from North; south unreadable adds nothing
  EXPECT_EQ(first->files, 110u);
  EXPECT_EQ(first->bytes, 400u);
  EXPECT_EQ(first->capacity, 50u);
  EXPECT_EQ(first->users_peak, 12u);
  ASSERT_EQ(first->shares.size(), 4u);
  EXPECT_EQ(first->shares[0].name, "here");
  EXPECT_TRUE(first->shares[0].local);
  EXPECT_EQ(first->shares[2].name, "North");
  EXPECT_EQ(first->shares[2].users, 5u);
  EXPECT_FALSE(first->shares[2].local);
  EXPECT_EQ(first->shares[3].users, 0u);

  // Fewer users later: the totals fall, the peaks stay; no links: no bytes.
  auto second = compute_network_totals("here", 1, {}, {Peer{"North", 2, 10}}, peaks);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->users, 3u);
  EXPECT_EQ(second->users_peak, 12u);
  EXPECT_EQ(second->files_peak, 110u);
  EXPECT_FALSE(second->bytes);
  EXPECT_FALSE(second->capacity);
  EXPECT_EQ(second->bytes_peak, 400u);
}

TEST(NetworkTotals, SumsSaturate) {
  NetworkPeaks peaks;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto network = compute_network_totals("here", kMax - 1, {}, {Peer{"a", 5, kMax}, Peer{"b", 1, 1}}, peaks);
  ASSERT_TRUE(network);
  EXPECT_EQ(network->users, kMax);
  EXPECT_EQ(network->files, kMax);
}

}  // namespace
}  // namespace brellix::bootstrap
