#include "registry/published_summaries.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace brellix::registry {
namespace {

std::shared_ptr<const SessionSummary> summary(std::string nick) {
  auto s = std::make_shared<SessionSummary>();
  s->nick = std::move(nick);
  return s;
}

TEST(PublishedSummaries, ChangesApplyInOrderAndNeverTouchTheOlderMap) {
  auto empty = std::make_shared<const PublishedSummaries>();
  std::vector<SummaryChange> changes;
  changes.push_back(SummaryUpsert{"a", summary("A")});
  changes.push_back(SummaryUpsert{"b", summary("B")});
  changes.push_back(SummaryRemove{"a"});
  changes.push_back(SummaryUpsert{"b", summary("B2")});
  changes.push_back(SummaryRemove{"missing"});
  auto first = empty->with_changes(std::move(changes));
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(first->size(), 1u);
  EXPECT_FALSE(first->contains("a"));
  EXPECT_EQ(first->find("b")->nick, "B2");

  auto second = first->with_changes({SummaryRemove{"b"}});
  EXPECT_EQ(first->find("b")->nick, "B2");
  EXPECT_TRUE(second->empty());
}

TEST(PublishedSummaries, AgreesWithAPlainMapOverManyRandomChanges) {
  std::mt19937 random(7);
  std::map<std::string, std::string> expected;
  auto published = std::make_shared<const PublishedSummaries>();
  for (int round = 0; round < 200; ++round) {
    std::vector<SummaryChange> changes;
    for (int i = 0; i < 20; ++i) {
      std::string key = "user" + std::to_string(random() % 500) + std::string(1, '\0') + "id";
      if (random() % 3 == 0) {
        changes.push_back(SummaryRemove{key});
        expected.erase(key);
      } else {
        std::string nick = "n" + std::to_string(round * 100 + i);
        changes.push_back(SummaryUpsert{key, summary(nick)});
        expected[key] = nick;
      }
    }
    published = published->with_changes(std::move(changes));
  }
  EXPECT_EQ(published->size(), expected.size());
  std::map<std::string, std::string> seen;
  published->for_each([&](const std::string& key, const SessionSummary& s) { seen[key] = s.nick; });
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace brellix::registry
