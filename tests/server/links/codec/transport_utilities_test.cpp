#include "links/codec/transport_utilities.h"

#include <gtest/gtest.h>

namespace brellix::links {
namespace {

TEST(TransportUtilities, SplittingHostAndPort) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> split;
  };
  const Case cases[] = {
      {"[::1]:8888", HostPort{"::1", 8888}},
      {"host.example:+8888", HostPort{"host.example", 8888}},
      {"host:08888", HostPort{"host", 8888}},
      {"a:b:8888", std::nullopt},
      {":8888", std::nullopt},
      {"[]:8888", std::nullopt},
      {"[a]b]:1", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {"host", std::nullopt},
      {"[::1]8888", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.split) << c.text;
}

TEST(TransportUtilities, LinkTargetTexts) {
  struct Case {
    std::string_view text;
    LinkTargetText target;
  };
  const Case cases[] = {
      {"  Hub.Example ", {"hub.example", true, 8888}},
      {"hub:123456", {"hub", true, 12345}},
      {"hub:70000", {"hub", false, 8888}},
      {"hub:abc", {"hub", true, 8888}},
      {"hub:", {"hub", true, 8888}},
      {"HUB:+99", {"hub", true, 99}},
      {"hub:0", {"hub", true, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link_target_text(c.text), c.target) << c.text;
}

TEST(TransportUtilities, EndpointTextsAndJoining) {
  EXPECT_EQ(check_endpoint_text("[::1]:8888"), "[::1]:8888");
  EXPECT_FALSE(check_endpoint_text(""));
  EXPECT_FALSE(check_endpoint_text("a\tb"));
  EXPECT_FALSE(check_endpoint_text("a\xc2\x85"));
  EXPECT_EQ(join_with_space("", "b"), "b");
  EXPECT_EQ(join_with_space("a", ""), "a");
  EXPECT_EQ(join_with_space("a", "b"), "a b");
  EXPECT_EQ(join_with_space("", ""), "");
}

TEST(TransportUtilities, FinishingASyncBatch) {
  SyncBatchState state;
  state.batch_accounts.emplace_back();
  state.batch_accounts.back().nick = "carol";
  state.batch_pairs = {{"alice", "one"}, {"bob", "two"}, {"alice", "three"}};
  state.pending_names = {{"Alice", {}}, {std::string(33, 'a'), {}}, {"bo\nb", {}}, {"bob", {}}};

  SyncBatchState dropped = state;
  finish_sync_batch(dropped, false);
  EXPECT_TRUE(dropped.batch_accounts.empty() && dropped.batch_pairs.empty() && dropped.accounts.empty());
  EXPECT_TRUE(dropped.pending_names[0].records.empty());

  finish_sync_batch(state, true);
  EXPECT_TRUE(state.batch_accounts.empty() && state.batch_pairs.empty());
  ASSERT_EQ(state.accounts.size(), 1u);
  EXPECT_EQ(state.accounts[0].nick, "carol");
  EXPECT_EQ(state.pending_names[0].records,
            (std::vector<SyncNameRecord>{{1, "one", "one"}, {1, "three", "three"}}));
  EXPECT_TRUE(state.pending_names[1].records.empty());
  EXPECT_TRUE(state.pending_names[2].records.empty());
  EXPECT_EQ(state.pending_names[3].records, (std::vector<SyncNameRecord>{{1, "two", "two"}}));
}

TEST(TransportUtilities, DetachingASubtreeReportsEachServerWithItsParent) {
  int notified = 0;
  TopologyView view;
  view.fallback_parents["link"] = "link-server";
  view.servers["link"] = {{"a", 10, 1}, {"b", 11, 10}, {"c", 12, 11}, {"orphan", 13, 99}, {"other", 20, 1},
                          {"d", 14, 12}};
  view.notify_change = [&] { ++notified; };

  auto detached = detach_topology_subtree(view, "link", 10);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->route_ids, (std::vector<std::int32_t>{10, 11, 12, 14}));
  using Pair = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(detached->servers, (std::vector<Pair>{{"a", std::nullopt}, {"b", "a"}, {"c", "b"}, {"d", "c"}}));
  ASSERT_EQ(view.servers["link"].size(), 2u);
  EXPECT_EQ(view.servers["link"][0].server_name, "orphan");
  EXPECT_EQ(view.changes, 1u);
  EXPECT_EQ(notified, 1);

  EXPECT_FALSE(detach_topology_subtree(view, "link", 10));
  EXPECT_FALSE(detach_topology_subtree(view, "nowhere", 13));
  EXPECT_EQ(view.changes, 1u);

  // A record whose parent is gone is reported under the link's fallback name.
  view.servers["link"].push_back({"e", 30, 13});
  view.servers["link"].push_back({"f", 31, 77});
  view.servers["link"][0].parent_route_id = 1;
  auto orphan = detach_topology_subtree(view, "link", 13);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->servers, (std::vector<Pair>{{"orphan", std::nullopt}, {"e", "orphan"}}));
}

}  // namespace
}  // namespace brellix::links
