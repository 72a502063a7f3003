#include "channels/channel_store.h"

#include <gtest/gtest.h>

#include "channel_db_fixture.h"

namespace brellix::channels {
namespace {

using testing::ChannelDatabaseTest;

RegisteredChannel channel(std::string name, std::string topic = "topic") {
  auto record = new_registered_channel(name, topic, false, 1, 50);
  EXPECT_TRUE(record);
  return *record;
}

std::vector<std::string> names_of(const RegisteredChannelSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& c : snapshot.channels) names.push_back(c.name);
  return names;
}

class ChannelStoreTest : public ChannelDatabaseTest {
 protected:
  RegisteredChannelSnapshot save(std::uint64_t revision, const RegisteredChannel& record,
                                 std::vector<std::string> bans = {}) {
    auto saved = save_registered_channel(store_, revision, record, bans, true);
    EXPECT_TRUE(saved) << (saved ? "" : std::string(describe(saved.error())));
    return saved ? *saved : RegisteredChannelSnapshot{};
  }
};

TEST_F(ChannelStoreTest, FreshDatabaseIsEmptyAtRevisionOne) {
  auto snapshot = load_registered_channel_snapshot(store_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->revision, 1);
  EXPECT_TRUE(snapshot->channels.empty());
  EXPECT_TRUE(load_channel_ban_map(store_)->empty());
}

TEST_F(ChannelStoreTest, SaveAppendsAndUpdatesOnlyFlagsLimitLevelAndBans) {
  auto first = channel("#Main", "hello");
  ASSERT_TRUE(set_channel_operators(first, {"Alice"}, false));
  auto snapshot = save(1, first, {"bob", "*!10.0.0.*"});
  EXPECT_EQ(snapshot.revision, 2);
  ASSERT_EQ(snapshot.channels.size(), 1u);
  EXPECT_EQ(snapshot.channels[0], first);

  // Same key, other spelling: the stored row keeps name, topic and lists.
  auto update = channel("#MAIN", "other topic");
  update.is_private = true;
  update.member_limit = 7;
  update.min_level = 3;
  update.is_moderated = true;
  ASSERT_TRUE(set_channel_voices(update, {"Carol"}, false));
  snapshot = save(2, update, {"eve"});
  EXPECT_EQ(snapshot.revision, 3);
  const auto& stored = snapshot.channels.at(0);
  EXPECT_EQ(stored.name, "#Main");
  EXPECT_EQ(stored.topic, "hello");
  EXPECT_EQ(stored.operators, std::vector<std::string>{"Alice"});
  EXPECT_TRUE(stored.voices.empty());
  EXPECT_TRUE(stored.is_private && stored.is_moderated);
  EXPECT_EQ(stored.member_limit, 7);
  EXPECT_EQ(stored.min_level, 3u);
  EXPECT_EQ(load_channel_ban_map(store_)->at("#main"), std::vector<std::string>{"eve"});
}

TEST_F(ChannelStoreTest, StaleRevisionConflictsAndChangesNothing) {
  save(1, channel("#a"));
  auto stale = save_registered_channel(store_, 1, channel("#b"), {}, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ChannelErrorKind::RevisionConflict);
  EXPECT_EQ(replace_registered_channels(store_, 1, {}).error(), ChannelErrorKind::RevisionConflict);
  EXPECT_EQ(save_registered_channel(store_, UINT64_MAX, channel("#b"), {}, true).error(),
            ChannelErrorKind::RevisionOverflow);
  auto snapshot = load_registered_channel_snapshot(store_);
  EXPECT_EQ(snapshot->revision, 2);
  EXPECT_EQ(names_of(*snapshot), std::vector<std::string>{"#a"});
}

TEST_F(ChannelStoreTest, RemovalClosesTheSortGapAndDropsBans) {
  save(1, channel("#a"));
  save(2, channel("#b"), {"x"});
  save(3, channel("#c"), {"y"});
  auto removed = save_registered_channel(store_, 4, channel("#B"), {}, false);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->revision, 5);
  EXPECT_EQ(names_of(*removed), (std::vector<std::string>{"#a", "#c"}));
  auto bans = load_channel_ban_map(store_);
  EXPECT_FALSE(bans->contains("#b"));
  EXPECT_TRUE(bans->contains("#c"));
  // The loader checks sort orders 0..n-1, so a reload proves the gap closed.
  EXPECT_TRUE(load_registered_channel_snapshot(store_));
  // Removing what is not stored still takes one revision step.
  EXPECT_EQ(save_registered_channel(store_, 5, channel("#zzz"), {}, false)->revision, 6);
}

TEST_F(ChannelStoreTest, TooManyChannels) {
  execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1022) "
      "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
      "SELECT '#c' || i, '', 0, 1, i FROM n");
  auto snapshot = load_registered_channel_snapshot(store_);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->channels.size(), 1023u);
  EXPECT_EQ(save_registered_channel(store_, 1, channel("#one-more"), {}, true).error(),
            ChannelErrorKind::TooManyChannels);
  std::vector<RegisteredChannel> all = snapshot->channels;
  all.push_back(channel("#one-more"));
  EXPECT_EQ(replace_registered_channels(store_, 1, all).error(), ChannelErrorKind::TooManyChannels);
}

TEST_F(ChannelStoreTest, ReplaceReordersAndCarriesListsFlagsAndBans) {
  auto a = channel("#a");
  ASSERT_TRUE(set_channel_operators(a, {"Op"}, false));
  a.is_moderated = true;
  save(1, a, {"ban-a"});
  save(2, channel("#b"), {"ban-b"});

  auto new_a = channel("#A", "new topic");  // empty lists, other flags
  auto c = channel("#c");
  auto replaced = replace_registered_channels(store_, 3, {c, new_a});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->revision, 4);
  EXPECT_EQ(names_of(*replaced), (std::vector<std::string>{"#c", "#A"}));
  const auto& carried = replaced->channels[1];
  EXPECT_EQ(carried.topic, "new topic");
  EXPECT_EQ(carried.operators, std::vector<std::string>{"Op"});
  EXPECT_TRUE(carried.is_moderated);
  auto bans = load_channel_ban_map(store_);
  EXPECT_EQ(bans->at("#a"), std::vector<std::string>{"ban-a"});
  EXPECT_FALSE(bans->contains("#b"));

  EXPECT_EQ(replace_registered_channels(store_, 4, {channel("#x"), channel("#X")}).error(),
            ChannelErrorKind::DuplicateChannel);
  RegisteredChannel bad;
  bad.name = "a\nb";
  EXPECT_EQ(replace_registered_channels(store_, 4, {bad}).error(), ChannelErrorKind::DuplicateChannel);
}

TEST_F(ChannelStoreTest, ListSettersFindChannelsByNameOrKey) {
  save(1, channel("#Main"));
  auto voices = set_registered_channel_voices(store_, 2, "#MAIN", {"Carol"});
  ASSERT_TRUE(voices);
  EXPECT_EQ(voices->revision, 3);
  EXPECT_EQ(voices->channels[0].voices, std::vector<std::string>{"Carol"});
  EXPECT_EQ(set_registered_channel_operators(store_, 3, "#MAIN", {"Op"}).error(),
            ChannelErrorKind::InvalidStoredChannel);
  auto operators = set_registered_channel_operators(store_, 3, "#Main", {"Op"});
  ASSERT_TRUE(operators);
  EXPECT_EQ(operators->channels[0].operators, std::vector<std::string>{"Op"});
  EXPECT_EQ(set_registered_channel_operators(store_, 4, "#Main", {"a", "A"}).error(),
            ChannelErrorKind::InvalidChannel);
  EXPECT_EQ(set_registered_channel_voices(store_, 4, "#none", {}).error(),
            ChannelErrorKind::InvalidStoredChannel);

  auto batch = set_registered_channel_voices_batch(store_, 4, {});
  EXPECT_EQ(batch->revision, 4);  // an empty batch only loads
  EXPECT_EQ(set_registered_channel_voices_batch(store_, 4, {{"#main", {"V1"}}, {"#gone", {}}}).error(),
            ChannelErrorKind::InvalidStoredChannel);
  EXPECT_EQ(load_registered_channel_snapshot(store_)->channels[0].voices, std::vector<std::string>{"Carol"});
}

TEST_F(ChannelStoreTest, BanReplacementNeedsTheExactNameAndKeepsTheRevision) {
  save(1, channel("#Main"), {"old"});
  EXPECT_EQ(replace_channel_bans(store_, "#MAIN", {"x"}).error(), ChannelErrorKind::InvalidStoredChannel);
  ASSERT_TRUE(replace_channel_bans(store_, "#Main", {"x", "y"}));
  EXPECT_EQ(load_registered_channel_snapshot(store_)->revision, 2);
  EXPECT_EQ(load_channel_ban_map(store_)->at("#main"), (std::vector<std::string>{"x", "y"}));
  // Bans that differ only in ASCII case break the unique index: nothing changes.
  EXPECT_EQ(replace_channel_bans(store_, "#Main", {"Bob", "bob"}).error(), ChannelErrorKind::Storage);
  EXPECT_EQ(replace_channel_bans(store_, "#Main", {"a", ""}).error(), ChannelErrorKind::InvalidChannel);
  EXPECT_EQ(load_channel_ban_map(store_)->at("#main"), (std::vector<std::string>{"x", "y"}));
}

TEST_F(ChannelStoreTest, LoaderRepairsOperatorsButRefusesOtherBadRows) {
  execute(
      "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, operators_json) "
      "VALUES ('#a', '', 0, 1, 0, '[1, \"Op\"]')");
  ::testing::internal::CaptureStderr();
  auto repaired = load_registered_channel_snapshot(store_);
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(repaired->channels[0].operators.empty());
  EXPECT_NE(lines.find("BRELLIX_CHANNEL_OPERATORS_DEGRADED channel=#a reason=invalid-json"), std::string::npos);

  execute("UPDATE registered_channels SET operators_json = '[\"Op\", \"op\", \"bad name\"]'");
  ::testing::internal::CaptureStderr();
  repaired = load_registered_channel_snapshot(store_);
  const auto entry_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(repaired->channels[0].operators, std::vector<std::string>{"Op"});
  EXPECT_NE(entry_lines.find("reason=invalid-entry"), std::string::npos);

  struct Case {
    std::string_view setup;
  };
  const Case refused[] = {
      {"UPDATE registered_channels SET voices_json = '[1]'"},
      {"UPDATE registered_channels SET voices_json = '[\"V\", \"v\"]'"},
      {"INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
       "VALUES ('#b', '', 0, 1, 2)"},
      {"INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
       "VALUES ('#A', '', 0, 1, 1)"},
  };
  for (const auto& c : refused) {
    execute("DELETE FROM registered_channels");
    execute("INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
            "VALUES ('#a', '', 0, 1, 0)");
    execute(c.setup);
    EXPECT_EQ(load_registered_channel_snapshot(store_).error(), ChannelErrorKind::InvalidStoredChannel)
        << c.setup;
  }
}

}  // namespace
}  // namespace brellix::channels
