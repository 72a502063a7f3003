// Offline messages keyed by the whole-text lower case of the recipient, and
// the two deny lists with their shared cells and poisoned-lock behaviour.
#include <gtest/gtest.h>

#include <stdexcept>

#include "account_fixture.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/offline_messages.h"

namespace brellix::persistence {
namespace {

class OfflineMessages : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    store_ = OfflineMessageStore{std::make_shared<const MainDatabase>(database_)};
  }
  std::vector<std::string> bodies(std::string_view recipient, bool unread_only) {
    std::vector<std::string> out;
    auto listed = list_offline_messages(store_, recipient, unread_only);
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& m : *listed) out.push_back(m.body);
    }
    return out;
  }
  OfflineMessageStore store_;
};

TEST_F(OfflineMessages, RecipientKeyAndOrder) {
  ASSERT_EQ(store_offline_message(store_, "BoB", "Amy", "2026/01/01", "10:00", "one", 100), true);
  ASSERT_EQ(store_offline_message(store_, "bob", "Amy", "2026/01/01", "10:01", "two", 100), true);
  ASSERT_EQ(store_offline_message(store_, "ΟΔΟΣ", "Amy", "d", "t", "sigma", 100), true);
  EXPECT_EQ(bodies("BOB", false), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(bodies("οδος", false), std::vector<std::string>{"sigma"});

  auto listed = list_offline_messages(store_, "bob", true);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(mark_offline_message_read(store_, {listed->back().id, 9999}));
  EXPECT_EQ(bodies("bob", true), std::vector<std::string>{"two"});
  auto all = list_offline_messages(store_, "bob", false);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->back().unread);
  EXPECT_TRUE(all->front().unread);

  // An empty mark list never opens the database, even one that is gone.
  OfflineMessageStore broken{std::make_shared<const MainDatabase>(make_main_database(dir_.path() / "no" / "db"))};
  EXPECT_TRUE(mark_offline_message_read(broken, {}));
  EXPECT_EQ(list_offline_messages(broken, "bob", false).error().kind, OfflineMessageErrorKind::Persistence);
}

TEST_F(OfflineMessages, TakeAndClear) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(store_offline_message(store_, "bob", "Amy", "d", "t", "same", 100), true);
  EXPECT_EQ(take_offline_message(store_, "bob", "d", "t", "amy", "samE"), false);
  EXPECT_EQ(take_offline_message(store_, "BOB", "d", "t", "AMY", "same"), true);
  auto left = list_offline_messages(store_, "bob", false);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, 2);  // the older one went first
  EXPECT_EQ(take_offline_message(store_, "bob", "d", "t", "amy", "same"), true);
  EXPECT_EQ(take_offline_message(store_, "bob", "d", "t", "amy", "same"), false);
  ASSERT_EQ(store_offline_message(store_, "bob", "Amy", "d", "t", "x", 100), true);
  ASSERT_TRUE(remove_offline_messages(store_, "BOB"));
  ASSERT_TRUE(remove_offline_messages(store_, "nobody"));
  EXPECT_TRUE(bodies("bob", false).empty());
}

TEST_F(OfflineMessages, ABoundedWriteCountsEveryMessageTheRecipientHolds) {
  for (const char* recipient : {"BoB", "bob", "BOB"}) {
    ASSERT_EQ(store_offline_message(store_, recipient, "Amy", "d", "t", "m", 3), true) << recipient;
  }
  auto listed = list_offline_messages(store_, "bob", true);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(mark_offline_message_read(store_, {listed->front().id}));  // read ones still count
  EXPECT_EQ(store_offline_message(store_, "bob", "Zed", "d", "t", "more", 3), false);
  EXPECT_EQ(bodies("bob", false).size(), 3u);
  EXPECT_EQ(store_offline_message(store_, "carol", "Zed", "d", "t", "hi", 3), true);
  ASSERT_TRUE(remove_offline_messages(store_, "bob"));
  EXPECT_EQ(store_offline_message(store_, "bob", "Zed", "d", "t", "again", 3), true);

  // The count goes through the recipient index, never over the whole table.
  auto connection = open_main_database(database_);
  ASSERT_TRUE(connection);
  auto plan = connection->prepare("EXPLAIN QUERY PLAN " + std::string(kHeldMessageCountSql));
  ASSERT_TRUE(plan);
  std::string details;
  while (true) {
    auto row = plan->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    details += plan->column_text(3).value_or("") + "\n";
  }
  EXPECT_NE(details.find("INDEX msgserv_messages_recipient (recipient=?)"), std::string::npos) << details;
  EXPECT_EQ(details.find("SCAN msgserv_messages\n"), std::string::npos) << details;
}

using DenyLists = testing::AccountDatabaseTest;

void poison(DenyListCell& cell) {
  try {
    auto guard = cell.lock();
    throw std::runtime_error("unwinding while holding the list");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(DenyLists, PasswordsMatchExactly) {
  auto list = load_password_deny_list(database_);
  ASSERT_TRUE(list);
  ASSERT_TRUE(replace_password_deny_list(*list, {"Secret", "1234", "Secret", "abc"}));
  EXPECT_EQ(text_of("SELECT group_concat(sort_order || '=' || password_text, ',') FROM password_deny_entries"),
            "0=Secret,1=1234,2=abc");
  const PasswordDenyList copy = *list;
  EXPECT_TRUE(password_deny_list_contains(copy, "Secret"));
  EXPECT_FALSE(password_deny_list_contains(copy, "secret"));
  EXPECT_FALSE(password_deny_list_contains(copy, "Secret "));

  auto invalid = replace_password_deny_list(*list, {"ok", ""});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(describe(invalid.error()), "password deny entry is not usable");
  EXPECT_EQ(clone_guarded_list(*list).value().size(), 3u);

  auto reloaded = load_password_deny_list(database_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(clone_guarded_list(*reloaded).value(), (std::vector<std::string>{"Secret", "1234", "abc"}));
  ASSERT_TRUE(replace_password_deny_list(*list, {}));
  EXPECT_EQ(int_of("SELECT count(*) FROM password_deny_entries"), 0);
  EXPECT_FALSE(password_deny_list_contains(copy, "Secret"));
}

TEST_F(DenyLists, FragmentsMatchWithoutCase) {
  exec("INSERT INTO user_id_deny_entries (sort_order, fragment_text) VALUES (0, 'ADMIN'), (1, 'σ'), (2, 'ADMIN')");
  auto list = load_user_id_deny_list(database_);
  ASSERT_TRUE(list);
  EXPECT_EQ(clone_guarded_list(*list).value().size(), 2u);
  EXPECT_TRUE(user_id_blacklist_matches(*list, "the_admin_1"));
  EXPECT_TRUE(user_id_blacklist_matches(*list, "ΣX"));
  EXPECT_FALSE(user_id_blacklist_matches(*list, "ΟΔΟΣ"));  // the final sigma is another letter
  EXPECT_FALSE(user_id_blacklist_matches(*list, "alice"));
  const auto fresh = new_deny_list_cell<DenyListKind::UserIds>(database_);
  EXPECT_FALSE(user_id_blacklist_matches(fresh, "admin"));
}

TEST_F(DenyLists, PoisonedCellLetsEverythingThrough) {
  auto passwords = load_password_deny_list(database_);
  auto user_ids = load_user_id_deny_list(database_);
  ASSERT_TRUE(passwords && user_ids);
  ASSERT_TRUE(replace_password_deny_list(*passwords, {"x"}));
  ASSERT_TRUE(replace_user_id_deny_list(*user_ids, {"y"}));
  poison(*passwords->cell);
  poison(*user_ids->cell);
  EXPECT_FALSE(password_deny_list_contains(*passwords, "x"));
  EXPECT_FALSE(user_id_blacklist_matches(*user_ids, "y"));
  EXPECT_EQ(clone_guarded_list(*passwords).error().kind, DenyListErrorKind::Lock);
  auto replaced = replace_user_id_deny_list(*user_ids, {"z"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(describe(replaced.error()), "user id blacklist lock is unavailable");
  EXPECT_EQ(text_of("SELECT fragment_text FROM user_id_deny_entries"), "z");  // the table took the new list
}

}  // namespace
}  // namespace brellix::persistence
