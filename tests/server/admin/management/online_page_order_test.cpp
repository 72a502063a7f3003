// The online-user page in the list's own order, on a live session registry:
// every walk with a cursor, at every page size and with and without a
// filter, gives the rows of the whole list sorted by name, users with
// several terminals folded into one row.
#include <gtest/gtest.h>

#include "admin/management/online_page.h"
#include "server/handlers/channels_fixture.h"

namespace brellix::admin::management {
namespace {

class OnlinePageOrder : public handlers::testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    backend_ = std::make_shared<const handlers::ManagementBackend>(
        handlers::ManagementBackendParts{runtime(), lists_, scheduler_.executor()});
    // A second terminal needs an account; one account per user name.
    const std::pair<const char*, std::optional<std::uint8_t>> terminals[] = {
        {"user10", {}}, {"Carol", 1}, {"alice", {}}, {"user1", {}}, {"CAROL", 1},
        {"bob", {}},    {"user2", 2}, {"carol", 1},  {"user2", 2},  {"zed", {}}};
    for (const auto& [nick, account] : terminals) log_in(nick, 1, 0, false, account);
  }

  std::shared_ptr<const handlers::ManagementBackend> backend_;
};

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

}  // namespace
}  // namespace brellix::admin::management
