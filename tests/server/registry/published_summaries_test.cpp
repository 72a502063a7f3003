#include "registry/published_summaries.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <random>

namespace brellix::registry {
namespace {

SessionId id_of(std::uint8_t n) {
  SessionId id;
  id.bytes[0] = n;
  id.bytes[15] = static_cast<std::uint8_t>(n * 7);
  return id;
}

using Key = std::pair<std::string, std::uint8_t>;

// What a reader of the map sees: the nick of each terminal under its user key
// and the first byte of its id.
std::map<Key, std::string> contents(const PublishedSummaries& published) {
  std::map<Key, std::string> seen;
  published.for_each([&](std::string_view user_key, const SessionSummary& s) {
    seen[Key{std::string(user_key), s.session_id.bytes[0]}] = s.nick;
  });
  return seen;
}

SummaryUpsert upsert(std::string user_key, SessionId id, std::string nick) {
  SessionSummary summary;
  summary.session_id = id;
  summary.nick = std::move(nick);
  return SummaryUpsert{SummaryHandle::make(std::move(user_key), std::move(summary), 0)};
}

TEST(PublishedSummaries, ChangesApplyInOrderAndNeverTouchTheOlderMap) {
  auto empty = std::make_shared<const PublishedSummaries>();
  std::vector<SummaryChange> changes;
  changes.push_back(upsert("a", id_of(1), "A"));
  changes.push_back(upsert("b", id_of(2), "B"));
  changes.push_back(SummaryRemove{"a", id_of(1)});
  changes.push_back(upsert("b", id_of(2), "B2"));
  changes.push_back(SummaryRemove{"missing", id_of(3)});
  changes.push_back(SummaryRemove{"b", id_of(3)});  // the user's key with another terminal's id
  auto first = empty->with_changes(std::move(changes));
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(first->size(), 1u);
  // "a" is gone, and removing "b" under another terminal's id kept it.
  EXPECT_EQ(contents(*first), (std::map<Key, std::string>{{{"b", 2}, "B2"}}));

  auto second = first->with_changes({SummaryRemove{"b", id_of(2)}});
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(contents(*first), (std::map<Key, std::string>{{{"b", 2}, "B2"}}));
}

// Keys of up to 15 bytes are kept in place and longer ones apart: each reads
// back, orders and is removed by its own text.
TEST(PublishedSummaries, KeysOfEveryLengthReadBackAndRemoveAsGiven) {
  const std::vector<std::string> keys{"a", std::string(15, 'k'), std::string(16, 'k'), std::string(15, 'k') + "j",
                                      std::string(40, 'z')};
  std::vector<SummaryChange> changes;
  std::map<Key, std::string> expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    changes.push_back(upsert(keys[i], id_of(1), "N" + std::to_string(i)));
    expected[Key{keys[i], 1}] = "N" + std::to_string(i);
  }
  auto all = std::make_shared<const PublishedSummaries>()->with_changes(std::move(changes));
  EXPECT_EQ(contents(*all), expected);

  auto fewer = all->with_changes({SummaryRemove{keys[2], id_of(1)}, SummaryRemove{keys[4], id_of(1)},
                                  SummaryRemove{std::string(15, 'k') + "x", id_of(1)}});
  expected.erase(Key{keys[2], 1});
  expected.erase(Key{keys[4], 1});
  EXPECT_EQ(contents(*fewer), expected);

  // A copy holds a key of its own, in place or apart.
  SummaryUserKey long_key(keys[4]);
  SummaryUserKey copy(long_key);
  EXPECT_EQ(copy.view(), keys[4]);
  copy = SummaryUserKey(keys[1]);
  EXPECT_EQ(copy.view(), keys[1]);
  copy = long_key;
  EXPECT_EQ(copy.view(), keys[4]);
  EXPECT_EQ(long_key.view(), keys[4]);
}

// A summary's nick and client text (in place up to 15 bytes, apart beyond)
// read back as given after copies, moves, assignments over moved-from and
// equal texts, and the map's publication.
TEST(PublishedSummaries, TextsOfEveryLengthSurviveCopiesMovesAndPublication) {
  const std::vector<std::string> texts{"", "a", std::string(15, 'n'), std::string(16, 'n'), std::string(40, 'c')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const std::string client = text + "!";
    SessionSummary summary;
    summary.session_id = id_of(1);
    summary.nick = text;
    summary.client_info = client;
    SessionSummary copy = summary;
    EXPECT_EQ(copy, summary);
    SessionSummary moved = std::move(copy);
    EXPECT_EQ(moved.nick.view(), text);
    EXPECT_EQ(moved.client_info.view(), client);
    EXPECT_TRUE(copy.nick.empty() && copy.client_info.empty());
    copy = std::move(moved);
    moved = copy;
    SessionSummary& same = moved;
    moved = same;
    moved.nick = moved.nick;
    EXPECT_EQ(moved, summary);

    std::vector<SummaryChange> changes;
    changes.push_back(SummaryUpsert{SummaryHandle::make("k", std::move(moved), 0)});
    auto published = std::make_shared<const PublishedSummaries>()->with_changes(std::move(changes));
    std::size_t seen = 0;
    published->for_each([&](std::string_view, const SessionSummary& s) {
      ++seen;
      EXPECT_EQ(s.nick.view(), text);
      EXPECT_EQ(s.client_info.view(), client);
    });
    EXPECT_EQ(seen, 1u);
  }
}

// A publication whose removals all name terminals that are not there (a
// session's detach after its withdrawal) keeps the map it was given; one
// that alters anything gives a new map and leaves the given one as it was.
TEST(PublishedSummaries, ChangedKeepsTheMapWhenNothingAltersIt) {
  std::vector<SummaryChange> start;
  start.push_back(upsert("a", id_of(1), "A"));
  std::shared_ptr<const PublishedSummaries> base = std::make_shared<const PublishedSummaries>()->with_changes(std::move(start));

  std::vector<SummaryChange> misses;
  misses.push_back(SummaryRemove{"a", id_of(2)});
  misses.push_back(SummaryRemove{"gone", id_of(1)});
  EXPECT_EQ(PublishedSummaries::changed(base, misses), base);

  std::vector<SummaryChange> mixed;
  mixed.push_back(SummaryRemove{"gone", id_of(3)});
  mixed.push_back(SummaryRemove{"a", id_of(1)});
  mixed.push_back(upsert("b", id_of(2), "B"));
  auto next = PublishedSummaries::changed(base, mixed);
  EXPECT_NE(next, base);
  EXPECT_EQ(contents(*next), (std::map<Key, std::string>{{{"b", 2}, "B"}}));
  EXPECT_EQ(contents(*base), (std::map<Key, std::string>{{{"a", 1}, "A"}}));
}

// Terminals that logged in one at a time and left one at a time leave the
// map holding nothing: no emptied shard or group stays behind, a small block
// among the pages their sessions freed.
TEST(PublishedSummaries, AMapEmptiedByItsRemovalsHoldsNoBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
  auto map = std::make_shared<const PublishedSummaries>();
  // What the first publication makes once for good (the texts' and the
  // allocator's own) is made before the count is taken.
  map = map->with_changes({upsert("first", id_of(255), "F")});
  map = map->with_changes({SummaryRemove{"first", id_of(255)}});
  const std::size_t empty_bytes = ::mallinfo2().uordblks;
  for (int n = 0; n < 200; ++n) {
    map = map->with_changes({upsert("user" + std::to_string(n), id_of(static_cast<std::uint8_t>(n)), "N")});
  }
  ASSERT_EQ(map->size(), 200u);
  EXPECT_GT(::mallinfo2().uordblks, empty_bytes + 10'000);
  for (int n = 0; n < 200; ++n) {
    map = map->with_changes({SummaryRemove{"user" + std::to_string(n), id_of(static_cast<std::uint8_t>(n))}});
  }
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(contents(*map), (std::map<Key, std::string>{}));
  // The thread's cache of freed blocks (a few of each size) counts as in
  // use; 200 shards and their groups kept would count 20 KB.
  EXPECT_LT(::mallinfo2().uordblks, empty_bytes + 6'000);
}

TEST(PublishedSummaries, AgreesWithAPlainMapOverManyRandomChanges) {
  std::mt19937 random(7);
  std::map<Key, std::string> expected;
  auto published = std::make_shared<const PublishedSummaries>();
  for (int round = 0; round < 200; ++round) {
    std::vector<SummaryChange> changes;
    for (int i = 0; i < 20; ++i) {
      // Users whose keys are prefixes of one another, several terminals each.
      Key key{"user" + std::to_string(random() % 100), static_cast<std::uint8_t>(random() % 5)};
      if (random() % 3 == 0) {
        changes.push_back(SummaryRemove{key.first, id_of(key.second)});
        expected.erase(key);
      } else {
        std::string nick = "n" + std::to_string(round * 100 + i);
        changes.push_back(upsert(key.first, id_of(key.second), nick));
        expected[key] = nick;
      }
    }
    published = round % 2 == 0 ? published->with_changes(std::move(changes))
                               : PublishedSummaries::changed(published, changes);
  }
  EXPECT_EQ(published->size(), expected.size());
  EXPECT_EQ(contents(*published), expected);
}

}  // namespace
}  // namespace brellix::registry
