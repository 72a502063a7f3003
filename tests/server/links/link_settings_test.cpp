// The link settings row: meta-port text both ways, load and save with their
// read-back rules, a save on the caller's connection inside one write
// transaction, and publication to subscribers (also under concurrent saves,
// for ThreadSanitizer).
#include "links/store/link_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link_store_fixture.h"

namespace brellix::links {
namespace {

using Kind = LinkedServerErrorKind;

class LinkSettingsStore : public testing::LinkStoreTest {};

TEST(MetaPorts, ParsedLeniently) {
  EXPECT_EQ(parse_meta_ports("8875 8888"), (std::vector<std::uint16_t>{8875, 8888}));
  EXPECT_EQ(parse_meta_ports("  8875\t+8888 8875 0 70000 x9 -5 + - 65535\xE3\x80\x80" "1"),
            (std::vector<std::uint16_t>{8875, 8888, 65535, 1}));
  EXPECT_EQ(parse_meta_ports(""), std::vector<std::uint16_t>{});
  EXPECT_EQ(format_meta_ports({8888, 8875}), "8888 8875");
  EXPECT_EQ(format_meta_ports({}), "");
  EXPECT_EQ(format_meta_ports({7, 7}), "7 7") << "written unchanged";
}

TEST_F(LinkSettingsStore, NewDatabaseHoldsTheDefaults) {
  auto loaded = load_link_settings(repo_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, default_link_settings());
}

TEST_F(LinkSettingsStore, SaveWritesEveryColumnAndLoadsBack) {
  LinkSettings settings;
  settings.meta_ports = {8888, 8875};
  settings.max_direct_links = 4294967295u;
  settings.hub_mode = true;
  settings.sync_bans = false;
  settings.sync_registered = false;
  settings.redirect_enabled = true;
  settings.accept_remote_users = false;
  settings.sync_blocks = true;
  ASSERT_TRUE(save_link_settings(repo_, settings));
  EXPECT_EQ(text_of("SELECT hub_mode || sync_bans || sync_registered || redirect_enabled || accept_remote_users || "
                    "sync_blocks || ' ' || max_direct_links || ' ' || meta_ports FROM server_link_settings"),
            "100101 4294967295 8888 8875");
  EXPECT_EQ(load_link_settings(repo_), settings);

  settings.max_direct_links.reset();
  settings.meta_ports.clear();
  ASSERT_TRUE(save_link_settings(repo_, settings));
  EXPECT_EQ(text_of("SELECT max_direct_links || '[' || meta_ports || ']' FROM server_link_settings"), "0[]");
  EXPECT_EQ(load_link_settings(repo_), settings);
}

TEST_F(LinkSettingsStore, StoredValuesOutsideTheirRules) {
  struct Case {
    const char* sql;
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"UPDATE server_link_settings SET max_direct_links = 0", std::nullopt},
      {"UPDATE server_link_settings SET max_direct_links = 4294967296", Kind::InvalidStored},
      {"UPDATE server_link_settings SET max_direct_links = -1", Kind::InvalidStored},
      {"UPDATE server_link_settings SET max_direct_links = 0, hub_mode = 2", Kind::InvalidStored},
      {"UPDATE server_link_settings SET hub_mode = 0, sync_blocks = -1", Kind::InvalidStored},
      {"UPDATE server_link_settings SET sync_blocks = 'yes'", Kind::Storage},
  };
  for (const auto& c : cases) {
    exec_unchecked(c.sql);
    auto loaded = load_link_settings(repo_);
    if (!c.expected) {
      EXPECT_TRUE(loaded) << c.sql;
      continue;
    }
    ASSERT_FALSE(loaded) << c.sql;
    EXPECT_EQ(loaded.error().kind, *c.expected) << c.sql;
  }
  exec("DELETE FROM server_link_settings");
  EXPECT_EQ(load_link_settings(repo_).error().kind, Kind::Storage);
  EXPECT_EQ(save_link_settings(repo_, default_link_settings()).error().kind, Kind::InvalidStored);
}

TEST_F(LinkSettingsStore, PublishesOnlySuccessfulSaves) {
  auto subscriber = repo_.publisher->subscribe();
  auto changed = [&] { return subscriber.has_changed().value_or(false); };
  EXPECT_FALSE(changed());

  LinkSettings settings = default_link_settings();
  settings.meta_ports.assign(120, 8875);  // 599 characters: the table refuses it
  auto refused = save_link_settings(repo_, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Storage);
  EXPECT_FALSE(changed());
  EXPECT_EQ(subscriber.borrow_and_update(), default_link_settings());

  settings.meta_ports = {9000};
  ASSERT_TRUE(save_link_settings(repo_, settings));
  ASSERT_TRUE(changed());
  EXPECT_EQ(subscriber.borrow_and_update(), settings);

  // Without a publisher the save still writes.
  LinkedServerRepository bare{database_, nullptr};
  settings.meta_ports = {9001};
  ASSERT_TRUE(save_link_settings(bare, settings));
  EXPECT_FALSE(changed());
  EXPECT_EQ((*load_link_settings(repo_)).meta_ports, std::vector<std::uint16_t>{9001});
}

// A read-modify-write on the caller's connection inside BEGIN IMMEDIATE: a
// second change made the same way waits and keeps the first one's value.
TEST_F(LinkSettingsStore, ReadModifyWriteOnTheCallersConnection) {
  auto c = connect();
  auto transaction = persistence::Transaction::begin(c, persistence::TransactionMode::Immediate);
  ASSERT_TRUE(transaction);
  auto loaded = load_link_settings(c);
  ASSERT_TRUE(loaded);
  std::atomic<bool> other_done = false;
  // The other change follows the same pattern: its BEGIN IMMEDIATE waits
  // (busy timeout) until the first commits, so it loads the committed row.
  std::thread other([&] {
    auto own = persistence::open_main_database(database_);
    ASSERT_TRUE(own);
    auto write = persistence::Transaction::begin(*own, persistence::TransactionMode::Immediate);
    ASSERT_TRUE(write);
    auto current = load_link_settings(*own);
    ASSERT_TRUE(current);
    current->hub_mode = true;
    EXPECT_TRUE(save_link_settings(*own, *current));
    EXPECT_TRUE(persistence::commit_transaction(*write));
    publish_link_settings(repo_, *own, *current);
    other_done = true;
  });
  loaded->redirect_enabled = true;
  ASSERT_TRUE(save_link_settings(c, *loaded));
  EXPECT_FALSE(other_done.load());
  ASSERT_TRUE(persistence::commit_transaction(*transaction));
  publish_link_settings(repo_, c, *loaded);
  other.join();
  auto final_settings = load_link_settings(repo_);
  ASSERT_TRUE(final_settings);
  EXPECT_TRUE(final_settings->redirect_enabled);
  EXPECT_TRUE(final_settings->hub_mode);
  EXPECT_EQ(repo_.publisher->borrow(), *final_settings);
}

// Saves from several threads while subscribers read: every subscriber ends
// on the last published record (run under ThreadSanitizer too).
TEST_F(LinkSettingsStore, PublicationUnderSubscribers) {
  constexpr int kWriters = 3;
  constexpr int kSaves = 10;
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, receiver = repo_.publisher->subscribe()]() mutable {
      while (!stop.load()) {
        if (receiver.has_changed().value_or(false)) {
          auto seen = receiver.borrow_and_update();
          EXPECT_EQ(seen.meta_ports.size(), 1u);
        }
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kSaves; ++i) {
        LinkSettings settings = default_link_settings();
        settings.meta_ports = {static_cast<std::uint16_t>(w * 100 + i)};
        EXPECT_TRUE(save_link_settings(repo_, settings));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // Concurrent saves may reach their publications out of order; the
  // published record still ends on the stored row.
  EXPECT_EQ(repo_.publisher->borrow(), load_link_settings(repo_));
  LinkSettings last = default_link_settings();
  last.meta_ports = {1};
  ASSERT_TRUE(save_link_settings(repo_, last));
  EXPECT_EQ(repo_.publisher->borrow(), last);
  EXPECT_EQ(load_link_settings(repo_), last);
}

}  // namespace
}  // namespace brellix::links
