// Online-user rows: built from the registry's summaries, link-speed names,
// the fold of one user's consecutive terminals and the sort words.
#include "admin/users/online_rows.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "registry/online_users.h"
#include "testkit/peer_addresses.h"

namespace brellix::admin {
namespace {

// `id_byte` fills the session id: 0x11 reads "11111111-1111-1111-1111-111111111111".
registry::SessionSummary summary(std::string nick, std::uint8_t id_byte, std::uint8_t level = 1) {
  registry::SessionSummary s;
  s.nick = std::move(nick);
  s.session_id.bytes.fill(id_byte);
  s.level = level;
  s.client_info = "WinMX 3.31";
  s.link_speed = 8;
  s.peer_address = registry::PeerAddress::v4(192, 0, 2, 1);
  return s;
}

OnlineRowContext context() {
  return OnlineRowContext{{"Leech", "User", "Mod", "Admin", "Elite", "Console"}, "home.example"};
}

OnlineUserRow row(std::string key, std::optional<std::string> ip, std::uint64_t shared = 0) {
  OnlineUserRow r;
  r.ordering_key = std::move(key);
  r.ip_address = std::move(ip);
  r.shared_file_count = shared;
  return r;
}

TEST(OnlineRows, LinkSpeedNames) {
  const std::pair<int, std::string_view> cases[] = {{0, "Unknown"}, {1, "14.4"},  {2, "28.8"},      {3, "33.6"},
                                                    {4, "56K"},     {5, "ISDN-64K"}, {6, "ISDN-128K"}, {7, "Cable"},
                                                    {8, "DSL"},     {9, "T1"},    {10, "T3"},       {11, "Unknown"},
                                                    {255, "Unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(link_speed_name(static_cast<std::uint8_t>(code)), name) << code;
}

TEST(OnlineRows, BuiltFromSummaries) {
  auto admin = summary("Alice", 0x11, 3);
  auto mapped = summary("bob", 0x22);
  mapped.peer_address = *brellix::testing::registry_address("::ffff:198.51.100.4");
  mapped.cloaked = true;
  auto zeros = summary("carol", 0x33, 9);
  zeros.peer_address = *brellix::testing::registry_address("::");
  zeros.link_speed = 42;
  auto v6 = summary("dave", 0x44);
  v6.peer_address = *brellix::testing::registry_address("2001:db8:0:0:0:0:0:1");
  registry::NameMap<bool> muzzled(0, registry::KeyedHash());
  muzzled.emplace("alice", true);
  muzzled.emplace("bob", false);

  std::vector<OnlineUserRow> rows;
  const std::vector<registry::SessionSummary> summaries = {admin, mapped, zeros, v6};
  const std::vector<std::uint64_t> counts = {12, 0, 7};  // dave's is missing: 0
  build_online_user_row(summaries, counts, muzzled, context(), rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ordering_key, std::string("alice\0", 6) + "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(rows[0].session_id, "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(rows[0].name, "Alice");
  EXPECT_EQ(rows[0].level_name, "Admin");
  EXPECT_EQ(rows[0].level, 3);
  EXPECT_EQ(rows[0].client_software, "WinMX 3.31");
  EXPECT_EQ(rows[0].reported_speed, "DSL");
  EXPECT_EQ(rows[0].server_name, "home.example");
  EXPECT_EQ(rows[0].ip_address, "192.0.2.1");
  EXPECT_EQ(rows[0].shared_file_count, 12u);
  EXPECT_EQ(rows[0].row_kind, 1);
  EXPECT_EQ(rows[0].muzzled, true);
  EXPECT_FALSE(rows[0].cloaked);
  EXPECT_EQ(rows[1].ip_address, "198.51.100.4");
  EXPECT_EQ(rows[1].muzzled, false);
  EXPECT_TRUE(rows[1].cloaked);
  EXPECT_EQ(rows[2].ip_address, std::nullopt);  // all zeros: no address
  EXPECT_EQ(rows[2].muzzled, std::nullopt);     // not in the map
  EXPECT_EQ(rows[2].reported_speed, "Unknown");
  EXPECT_EQ(rows[2].level_name, "Console");     // out of range reads as the top level
  EXPECT_EQ(rows[2].shared_file_count, 7u);
  EXPECT_EQ(rows[3].ip_address, "2001:db8::1");
  EXPECT_EQ(rows[3].shared_file_count, 0u);
}

TEST(OnlineRows, ConsecutiveTerminalsOfOneUserFold) {
  const std::string alice = std::string("alice\0", 6);
  std::vector<OnlineUserRow> rows = {
      row(alice + "1", "192.0.2.1"), row(alice + "2", "192.0.2.2"), row(alice + "3", "192.0.2.1"),
      row(std::string("alicex\0", 7) + "4", std::nullopt),  // another user sharing the prefix
      row(std::string("bob\0", 4) + "5", std::nullopt),     row(std::string("bob\0", 4) + "6", "198.51.100.9"),
      row(std::string("bob\0", 4) + "7", "198.51.100.9"),   row("carol", std::nullopt),
      row("carol", std::nullopt)};
  auto merged = merge_terminal_rows(std::move(rows));
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].terminal_count, 3u);
  EXPECT_EQ(merged[0].ip_address, "192.0.2.1,192.0.2.2");
  EXPECT_EQ(merged[0].ordering_key, alice + "1");
  EXPECT_EQ(merged[1].terminal_count, 1u);
  EXPECT_EQ(merged[1].ip_address, std::nullopt);
  EXPECT_EQ(merged[2].terminal_count, 3u);
  EXPECT_EQ(merged[2].ip_address, "198.51.100.9");  // a null address becomes text, each address once
  EXPECT_EQ(merged[3].terminal_count, 2u);          // no NUL: the whole key groups
  EXPECT_EQ(merged[3].ip_address, std::nullopt);

  // "1.2.3.4" is not an entry of "11.2.3.4": entries compare whole.
  auto prefixes = merge_terminal_rows({row(alice + "1", "11.2.3.4"), row(alice + "2", "1.2.3.4")});
  EXPECT_EQ(prefixes[0].ip_address, "11.2.3.4,1.2.3.4");
}

TEST(OnlineRows, SortWords) {
  using K = OnlineSortKey;
  EXPECT_EQ(parse_online_sort_key("software"), K::Software);
  EXPECT_EQ(parse_online_sort_key("ip"), K::Ip);
  EXPECT_EQ(parse_online_sort_key("Name"), std::nullopt);
  EXPECT_EQ(parse_online_sort_key("files"), std::nullopt);
}

}  // namespace
}  // namespace brellix::admin
