// The online-user page over one snapshot's rows: the merge of a user's
// terminals, the software and speed of multi-terminal rows, the sorts, the
// filter and both kinds of continuation.
#include "admin/management/online_page.h"

#include <gtest/gtest.h>

namespace brellix::admin::management {
namespace {

OnlineUserRow terminal(std::string name, std::string id, std::optional<std::string> ip, std::string speed = "DSL") {
  OnlineUserRow row;
  std::string key = name;
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  row.ordering_key = key + '\0' + id;
  row.session_id = std::move(id);
  row.name = std::move(name);
  row.ip_address = std::move(ip);
  row.reported_speed = std::move(speed);
  row.client_software = "first";
  return row;
}

std::vector<std::string> names(const OnlineUserPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.rows) out.push_back(row.name);
  return out;
}

const TerminalLookup kNoLookup = [](std::string_view) { return std::nullopt; };

ListRequest request(std::uint16_t limit = 200, std::optional<std::string> sort = std::nullopt, bool descending = false) {
  ListRequest r;
  r.limit = limit;
  r.sort = std::move(sort);
  r.descending = descending;
  return r;
}

TEST(OnlinePage, MergesAUsersTerminalsAndTakesTheLookedUpSoftware) {
  std::vector<OnlineUserRow> rows{terminal("bob", "3", "192.0.2.2"), terminal("Alice", "1", "192.0.2.1"),
                                  terminal("bob", "2", "192.0.2.1"), terminal("bob", "1", "192.0.2.1")};
  std::vector<std::string> looked_up;
  const TerminalLookup lookup = [&](std::string_view key) -> std::optional<MultiTerminalFacts> {
    looked_up.emplace_back(key);
    return MultiTerminalFacts{"WinMX", "T1"};
  };
  auto page = page_online_rows(std::move(rows), "5:0:0", request(), lookup);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), (std::vector<std::string>{"Alice", "bob"}));
  EXPECT_EQ(page->total, 2u);
  const auto& bob = page->rows[1];
  EXPECT_EQ(bob.terminal_count, 3u);
  EXPECT_EQ(bob.ip_address, "192.0.2.1,192.0.2.2");
  EXPECT_EQ(bob.session_id, "1");
  EXPECT_EQ(bob.client_software, "WinMX");
  EXPECT_EQ(bob.reported_speed, "T1");
  EXPECT_EQ(page->rows[0].client_software, "first");
  EXPECT_EQ(looked_up, (std::vector<std::string>{"bob"}));
  EXPECT_FALSE(page->next_position);
}

TEST(OnlinePage, SortsFiltersAndOrdersTiesByRowKey) {
  auto snapshot = [] {
    return std::vector<OnlineUserRow>{terminal("Bob", "1", std::nullopt, "T3"), terminal("rob", "2", "192.0.2.9", "Cable"),
                                      terminal("anna", "3", "192.0.2.1", "Unknown"),
                                      terminal("Alice", "4", "192.0.2.5", "Cable")};
  };
  struct Case {
    std::optional<std::string> sort;
    bool descending;
    std::optional<std::string> filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, {"Alice", "anna", "Bob", "rob"}},
      {"ip", false, std::nullopt, {"Bob", "anna", "Alice", "rob"}},
      {"ip", true, std::nullopt, {"rob", "Alice", "anna", "Bob"}},
      {"speed", false, std::nullopt, {"Alice", "rob", "Bob", "anna"}},
      {"speed", true, std::nullopt, {"anna", "Bob", "Alice", "rob"}},
      {"name", true, std::nullopt, {"rob", "Bob", "anna", "Alice"}},
      {std::nullopt, false, "a*", {"Alice", "anna"}},
      {"name", true, "?OB", {"rob", "Bob"}},
  };
  for (const auto& c : cases) {
    auto r = request(200, c.sort, c.descending);
    r.filter = c.filter;
    auto page = page_online_rows(snapshot(), "1:0:0", r, kNoLookup);
    ASSERT_TRUE(page);
    EXPECT_EQ(names(*page), c.expected) << c.sort.value_or("-") << " " << c.filter.value_or("-");
    EXPECT_EQ(page->total, c.expected.size());
  }
}

TEST(OnlinePage, WalksTheDefaultOrderByRowKeyAndASortedOrderByCount) {
  auto snapshot = [] {
    std::vector<OnlineUserRow> rows;
    for (int i = 0; i < 250; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "u%03d", i);
      rows.push_back(terminal(name, std::to_string(i), "192.0.2.1"));
    }
    return rows;
  };
  for (const auto& sort : {std::optional<std::string>(), std::optional<std::string>("shared")}) {
    auto r = request(100, sort);
    std::vector<std::size_t> sizes;
    std::string last;
    for (int page_number = 0; page_number < 3; ++page_number) {
      auto page = page_online_rows(snapshot(), "1:0:0", r, kNoLookup);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->total, 250u);
      sizes.push_back(page->rows.size());
      EXPECT_GT(page->rows.front().name, last);
      last = page->rows.back().name;
      if (!page->next_position) break;
      r.continuation = Continuation{"1:0:0", *page->next_position};
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50})) << sort.value_or("default");
    EXPECT_EQ(last, "u249");
  }
  auto sorted = request(100, "shared");
  sorted.continuation = Continuation{"1:0:0", "+100"};
  ASSERT_TRUE(page_online_rows(snapshot(), "1:0:0", sorted, kNoLookup));
  for (std::string_view bad : {"", "x", "-1", "99999999999999999999999"}) {
    sorted.continuation = Continuation{"1:0:0", std::string(bad)};
    auto page = page_online_rows(snapshot(), "1:0:0", sorted, kNoLookup);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error(), PageFailure::StaleContinuation);
  }
}

}  // namespace
}  // namespace brellix::admin::management
