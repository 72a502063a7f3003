// The administration listing: pages with a search and the read revision,
// every row in pages of 1000, and the management page with its tokens,
// stale tokens and the live state of each link.
#include "links/store/admin_listing.h"

#include <gtest/gtest.h>

#include "link_store_fixture.h"

namespace brellix::links {
namespace {

using testing::server;
using Kind = LinkedServerErrorKind;
using Failure = LinkedServerPageFailure;

class AdminListing : public testing::LinkStoreTest {
 protected:
  LinkedServerManagementState state() { return LinkedServerManagementState{repo_, nullptr}; }

  static std::vector<std::string> names(const LinkedServerAdminPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.item.hostname + ":" + std::to_string(item.item.port));
    return out;
  }
};

TEST_F(AdminListing, SearchTotalsAndItems) {
  auto a = server("alpha.example", 1, "p", "r");
  a.auth_mode = AuthMode::Resolve;
  a.lan_override_ip = "10.0.0.1";
  a.comment = "first";
  ASSERT_TRUE(add_linked_server(repo_, a, true));
  add("beta.example", 2);
  add("gamma.test", 3);
  exec("UPDATE linked_servers SET remote_password_ciphertext = x'', alias = 'Al' WHERE hostname = 'alpha.example'");

  auto page = list_linked_servers_page(repo_, "EXAMPLE", std::nullopt, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2u) << "all matches, whatever the limit";
  ASSERT_EQ(page->items.size(), 1u);
  const auto& item = page->items[0];
  EXPECT_EQ(item.hostname, "alpha.example");
  EXPECT_EQ(item.alias, "Al");
  EXPECT_EQ(item.comment, "first");
  EXPECT_EQ(item.lan_override_ip, "10.0.0.1");
  EXPECT_TRUE(item.password_set);
  EXPECT_FALSE(item.remote_password_set);
  EXPECT_FALSE(item.password_authentication);
  EXPECT_EQ(page->revision.rfind("linked_servers:", 0), 0u);

  EXPECT_EQ(list_linked_servers_page(repo_, std::nullopt, std::nullopt, 10)->total, 3u);
  EXPECT_EQ(list_linked_servers_page(repo_, "%", std::nullopt, 10)->total, 0u) << "no wildcards";
  EXPECT_EQ(list_linked_servers_page(repo_, std::nullopt, std::nullopt, 0).error().kind, Kind::InvalidInput);
  EXPECT_EQ(list_linked_servers_page(repo_, std::nullopt, std::nullopt, std::uint64_t{1} << 63).error().kind,
            Kind::InvalidInput);

  exec_unchecked("UPDATE linked_servers SET enabled = 5 WHERE hostname = 'gamma.test'");
  EXPECT_EQ(list_linked_servers_page(repo_, std::nullopt, std::nullopt, 10).error().kind, Kind::InvalidStored);
  EXPECT_TRUE(list_linked_servers_page(repo_, "example", std::nullopt, 10)) << "the bad row is not on this page";
}

TEST_F(AdminListing, PagesWithTokensAndStaleTokens) {
  add("peer.example", 20);
  add("Peer.example ", 10);
  LinkedServerPageRequest first;
  first.page_size = 1;
  auto one = linked_server_admin_page(state(), first);
  ASSERT_TRUE(one);
  EXPECT_EQ(names(*one), std::vector<std::string>{"peer.example:10"});
  EXPECT_EQ(one->next_cursor, "peer.example\t00010");
  EXPECT_EQ(one->total, 2u);

  LinkedServerPageRequest next = first;
  next.token = LinkedServerPageToken{one->revision, *one->next_cursor};
  auto two = linked_server_admin_page(state(), next);
  ASSERT_TRUE(two);
  EXPECT_EQ(names(*two), std::vector<std::string>{"peer.example:20"});
  EXPECT_FALSE(two->next_cursor);

  struct Case {
    const char* name;
    std::string cursor;
  };
  const Case bad[] = {{"no tab", "peer.example 00010"}, {"port 0", "peer.example\t00000"},
                      {"port 65536", "peer.example\t65536"}, {"empty port", "peer.example\t"},
                      {"sign only", "peer.example\t+"}, {"minus", "peer.example\t-1"}};
  for (const auto& c : bad) {
    LinkedServerPageRequest request = first;
    request.token = LinkedServerPageToken{one->revision, c.cursor};
    EXPECT_EQ(linked_server_admin_page(state(), request).error(), Failure::StaleToken) << c.name;
  }
  LinkedServerPageRequest plus = first;
  plus.token = LinkedServerPageToken{one->revision, "peer.example\t+10"};
  EXPECT_TRUE(linked_server_admin_page(state(), plus));

  add("other.example", 1);
  EXPECT_EQ(linked_server_admin_page(state(), next).error(), Failure::StaleToken) << "the table changed";
  repo_.database.path = dir_.path() / "missing" / "main.sqlite";
  EXPECT_EQ(linked_server_admin_page(state(), first).error(), Failure::Unavailable);
}

class FixedStatus final : public LinkStatusProvider {
 public:
  std::optional<LinkStatusSnapshot> snapshot() const override { return answer; }
  std::optional<LinkStatusSnapshot> answer;
};

TEST_F(AdminListing, LiveStateAndNoRepository) {
  add("peer.example", 1);
  add("idle.example", 2);
  auto status = std::make_shared<FixedStatus>();
  // How each server's last link ended goes with a row that is not live.
  status->answer = LinkStatusSnapshot{{{"[peer.example]:1", LinkLiveState{"synchronized", "Peer"}}},
                                      {{"idle.example", 2}, {"peer.example", 3}}};
  LinkedServerManagementState live{repo_, status};
  auto page = linked_server_admin_page(live, LinkedServerPageRequest{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_FALSE(page->items[0].live) << "idle.example";
  EXPECT_EQ(page->items[0].end_reason, std::optional<std::uint8_t>(2));
  ASSERT_TRUE(page->items[1].live);
  EXPECT_EQ(page->items[1].live->state, "synchronized");
  EXPECT_FALSE(page->items[1].end_reason);
  status->answer.reset();
  EXPECT_EQ(linked_server_admin_page(live, LinkedServerPageRequest{}).error(), Failure::Unavailable);

  const LinkedServerManagementState none{};
  const std::optional<std::string> revisions[] = {std::nullopt, "no-linked-server-runtime"};
  for (const auto& revision : revisions) {
    LinkedServerPageRequest request;
    if (revision) request.token = LinkedServerPageToken{*revision, "x\t00001"};
    auto empty = linked_server_admin_page(none, request);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(empty->revision, "no-linked-server-runtime");
    EXPECT_EQ(empty->total, 0u);
  }
  LinkedServerPageRequest other;
  other.token = LinkedServerPageToken{"linked_servers:1", "x\t00001"};
  EXPECT_EQ(linked_server_admin_page(none, other).error(), Failure::StaleToken);
}

TEST_F(AdminListing, AllRowsInPagesOfAThousand) {
  {
    auto c = connect();
    ASSERT_TRUE(c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
        "SELECT printf('h%04d.example', i), 1, 1, x'' FROM n"));
  }
  auto all = list_all_linked_servers(repo_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) VALUES ('h0500.example', 2, 1, x'')");
  all = list_all_linked_servers(repo_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1001u);
  EXPECT_EQ(all->back().hostname, "h1000.example");
  EXPECT_EQ((*all)[500].port, 2) << "ordered by host, then port";
}

}  // namespace
}  // namespace brellix::links
