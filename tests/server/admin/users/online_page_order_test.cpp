// The online-user page on a live session registry: every walk with a
// cursor, at every page size, with and without a filter and in every sort
// order and direction, gives the rows of the whole list in that order,
// users with several terminals folded into one row; and the list covers
// every user however many terminals are online.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <tuple>

#include "admin/users/online_page.h"
#include "registry/online_users.h"
#include "server/registry/shared_files.h"
#include "testkit/channels_fixture.h"

namespace brellix::admin {
namespace {

class OnlinePageOrder : public features::testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    // The shares order and the rows' counts are the share store's.
    registry_ = registry::SessionRegistry::create({.share_index = files_.index});
    egress_ = registry::UserEgress::create(registry_, remote_users_, 8192);
    backend_ = std::make_shared<const features::ManagementBackend>(
        features::ManagementBackendParts{runtime(), lists_, scheduler_.executor()});
    // A second terminal needs an account; one account per user name.
    const std::pair<const char*, std::optional<std::uint8_t>> terminals[] = {
        {"user10", {}}, {"Carol", 1}, {"alice", {}}, {"user1", {}}, {"CAROL", 1},
        {"bob", {}},    {"user2", 2}, {"carol", 1},  {"user2", 2},  {"zed", {}}};
    for (const auto& [nick, account] : terminals) log_in(nick, 1, 0, protocol::Encoding::Cp932, account);
  }

  // A terminal with the fields the sort orders compare.
  void log_in_with(const std::string& nick, registry::UserLevel level, std::uint8_t speed, const std::string& software,
                   std::uint64_t shares, registry::PeerAddress address, std::optional<std::uint8_t> account = {}) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.link_speed = speed;
    login.identity.client_info = software;
    if (account) {
      registry::AccountId id{};
      id[0] = 0x43;
      id[15] = *account;
      login.identity.account_id = id;
    }
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    ASSERT_TRUE(key);
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(4096);
    registry::AdmissionOptions options{registry::make_secret("loginpw1"), address, std::nullopt, 0, 0,
                                       std::nullopt, 0,                                 std::nullopt};
    ASSERT_TRUE(registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options)));
    if (shares != 0) files_.share_count(*key, nick, shares);
  }

  registry::testing::SharedFiles files_;
  std::shared_ptr<const features::ManagementBackend> backend_;
};

// The comparison of one sort word, written out plainly: a missing address
// orders before every address.
std::strong_ordering compare_rows(std::string_view word, const OnlineUserRow& a, const OnlineUserRow& b) {
  if (word == "ip") return a.ip_address <=> b.ip_address;
  if (word == "name") return a.ordering_key <=> b.ordering_key;
  if (word == "level") return a.level <=> b.level;
  if (word == "speed") return a.reported_speed <=> b.reported_speed;
  if (word == "shared") return a.shared_file_count <=> b.shared_file_count;
  if (word == "server") return a.server_name <=> b.server_name;
  return a.client_software <=> b.client_software;
}

TEST_F(OnlinePageOrder, WalksGiveTheRowsOfTheWholeListSortedByName) {
  for (const std::optional<std::string>& filter : {std::optional<std::string>(), std::optional<std::string>("user1*"),
                                                   std::optional<std::string>("*o*"),
                                                   std::optional<std::string>("nobody")}) {
    ListRequest whole;
    whole.sort = "name";
    whole.filter = filter;
    auto expected = list_online_users(*backend_, whole);
    ASSERT_TRUE(expected);
    for (std::uint16_t limit : {1, 2, 3, 200}) {
      SCOPED_TRACE(filter.value_or("-") + " limit " + std::to_string(limit));
      ListRequest request;
      request.limit = limit;
      request.filter = filter;
      std::vector<OnlineUserRow> walked;
      for (int pages = 0; pages < 20; ++pages) {
        auto page = list_online_users(*backend_, request);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, expected->total);
        EXPECT_EQ(page->snapshot, expected->snapshot);
        walked.insert(walked.end(), page->rows.begin(), page->rows.end());
        if (!page->next_position) break;
        EXPECT_EQ(*page->next_position, page->rows.back().ordering_key);
        request.continuation = Continuation{page->snapshot, *page->next_position};
      }
      EXPECT_EQ(walked, expected->rows);
    }
  }
}

TEST_F(OnlinePageOrder, FoldsAUsersTerminalsAndStartsAfterAnyPosition) {
  ListRequest request;
  auto all = list_online_users(*backend_, request);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& row : all->rows) names.push_back(row.ordering_key.substr(0, row.ordering_key.find('\0')));
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol", "user1", "user10", "user2", "zed"}));
  EXPECT_EQ(all->total, 7u);
  ASSERT_EQ(all->rows.size(), 7u);
  EXPECT_EQ(all->rows[2].terminal_count, 3u);
  EXPECT_EQ(all->rows[5].terminal_count, 2u);

  // A position between two users' keys starts at the later one.
  request.limit = 2;
  request.continuation = Continuation{all->snapshot, "bob"};
  auto page = list_online_users(*backend_, request);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0], all->rows[1]);
  EXPECT_EQ(page->rows[1], all->rows[2]);
  EXPECT_EQ(page->next_position, all->rows[2].ordering_key);

  request.continuation = Continuation{all->snapshot, "zz"};
  page = list_online_users(*backend_, request);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(page->next_position);
  EXPECT_EQ(page->total, 7u);

  request.continuation = Continuation{"0:0:0", "bob"};
  EXPECT_EQ(list_online_users(*backend_, request).error(), PageFailure::StaleContinuation);
}

TEST_F(OnlinePageOrder, SortedWalksGiveTheWholeListInEverySortOrder) {
  const auto v6 = [](std::uint8_t last) {
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[15] = last;
    return registry::PeerAddress::v6(bytes);
  };
  const registry::PeerAddress none = registry::PeerAddress::v6({});
  log_in_with("Dora", 3, 7, "alpha 2", 40, registry::PeerAddress::v4(10, 0, 0, 9));
  log_in_with("eve", 0, 0, "zulu", 7, none);
  log_in_with("frank", 5, 11, "alpha 2", 40, v6(1));
  log_in_with("gus", 2, 10, "", 0, registry::PeerAddress::v4(10, 0, 0, 10));
  log_in_with("Hal", 2, 4, "beta", 12, none, 9);
  log_in_with("hal", 4, 9, "gamma", 3, registry::PeerAddress::v4(10, 0, 0, 9), 9);
  log_in_with("ivy", 1, 8, "beta", 12, v6(2));
  log_in_with("user15", 1, 3, "alpha 2", 7, registry::PeerAddress::v4(192, 0, 2, 200));

  ListRequest whole;
  whole.limit = 200;
  auto all = list_online_users(*backend_, whole);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->rows.size(), 14u);

  for (const char* word : {"ip", "name", "level", "speed", "shared", "server", "software"}) {
    for (const bool descending : {false, true}) {
      for (const std::optional<std::string>& filter :
           {std::optional<std::string>(), std::optional<std::string>("user1*"), std::optional<std::string>("*a*"),
            std::optional<std::string>("nobody")}) {
        // The whole list is in row key order, so a stable sort on the word
        // alone leaves equal rows in row key order.
        std::vector<OnlineUserRow> expected;
        for (const auto& row : all->rows) {
          if (!filter || registry::WildcardPattern(*filter).matches(row.name)) expected.push_back(row);
        }
        std::ranges::stable_sort(expected, [&](const OnlineUserRow& a, const OnlineUserRow& b) {
          const auto order = compare_rows(word, a, b);
          return descending ? order > 0 : order < 0;
        });
        for (std::uint16_t limit : {1, 2, 3, 200}) {
          SCOPED_TRACE(std::string(word) + (descending ? " desc " : " asc ") + filter.value_or("-") + " limit " +
                       std::to_string(limit));
          ListRequest request;
          request.sort = word;
          request.descending = descending;
          request.filter = filter;
          request.limit = limit;
          std::vector<OnlineUserRow> walked;
          for (int pages = 0; pages < 20; ++pages) {
            auto page = list_online_users(*backend_, request);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->total, expected.size());
            EXPECT_EQ(page->snapshot, all->snapshot);
            walked.insert(walked.end(), page->rows.begin(), page->rows.end());
            if (!page->next_position) break;
            EXPECT_EQ(*page->next_position, std::to_string(walked.size()));
            request.continuation = Continuation{page->snapshot, *page->next_position};
          }
          EXPECT_EQ(walked, expected);
        }
      }
    }
  }
}

TEST_F(OnlinePageOrder, ASortedPositionIsACountOfRowsShown) {
  ListRequest request;
  request.sort = "shared";
  request.limit = 2;
  auto first = list_online_users(*backend_, request);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->next_position, "2");
  for (const auto& [position, rows, next] : {std::tuple<const char*, std::size_t, std::optional<std::string>>{
                                                 "+2", 2, "4"},
                                             {"5", 2, std::nullopt},
                                             {"7", 0, std::nullopt},
                                             {"18446744073709551615", 0, std::nullopt}}) {
    request.continuation = Continuation{first->snapshot, position};
    auto page = list_online_users(*backend_, request);
    ASSERT_TRUE(page) << position;
    EXPECT_EQ(page->rows.size(), rows) << position;
    EXPECT_EQ(page->next_position, next) << position;
    EXPECT_EQ(page->total, 7u);
  }
  for (const char* bad : {"", "x", "-1", "2x", "18446744073709551616"}) {
    request.continuation = Continuation{first->snapshot, bad};
    auto page = list_online_users(*backend_, request);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error(), PageFailure::StaleContinuation) << bad;
  }
  request.continuation = Continuation{first->snapshot, "2"};
  request.sort = "colour";
  EXPECT_EQ(list_online_users(*backend_, request).error(), PageFailure::StaleContinuation);
}

// More terminals than one 16-bit count holds: every user is listed and
// counted, in the list's own order and in a sorted one.
TEST_F(OnlinePageOrder, ListsEveryUserPastSixtyFiveThousandTerminals) {
  constexpr int kUsers = 65'540;
  char nick[16];
  for (int i = 0; i < kUsers; ++i) {
    std::snprintf(nick, sizeof nick, "u%05d", i);
    const bool twice = i >= kUsers - 3;
    log_in_with(nick, 1, 0, "", 0, registry::PeerAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8),
                                                              static_cast<std::uint8_t>(i)),
                twice ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(i % 250)) : std::nullopt);
    if (twice) {
      log_in_with(nick, 1, 0, "", 0, registry::PeerAddress::v4(10, 2, 0, 1),
                  static_cast<std::uint8_t>(i % 250));
    }
  }
  const std::uint64_t users = kUsers + 7;

  ListRequest request;
  request.continuation = Continuation{"", "u65535"};
  auto first = list_online_users(*backend_, ListRequest{});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, users);
  request.continuation->snapshot = first->snapshot;
  auto last = list_online_users(*backend_, request);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->total, users);
  std::vector<std::string> names;
  std::vector<std::uint32_t> counts;
  for (const auto& row : last->rows) {
    names.push_back(row.name);
    counts.push_back(row.terminal_count);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"u65535", "u65536", "u65537", "u65538", "u65539", "user1", "user10", "user2",
                                             "zed"}));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 1, 2, 2, 2, 1, 1, 2, 1}));
  EXPECT_FALSE(last->next_position);

  ListRequest sorted;
  sorted.sort = "name";
  sorted.descending = true;
  sorted.limit = 3;
  auto top = list_online_users(*backend_, sorted);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->total, users);
  ASSERT_EQ(top->rows.size(), 3u);
  EXPECT_EQ(top->rows[0].name, "zed");
  EXPECT_EQ(top->rows[2].name, "user10");
  sorted.descending = false;
  sorted.continuation = Continuation{top->snapshot, std::to_string(users - 2)};
  auto tail = list_online_users(*backend_, sorted);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->rows.size(), 2u);
  EXPECT_EQ(tail->rows[0].name, "user2");
  EXPECT_EQ(tail->rows[1].name, "zed");
  EXPECT_FALSE(tail->next_position);
}

}  // namespace
}  // namespace brellix::admin
