// The redirect settings job on a real main.sqlite: the content revision,
// the port rules, conflicts, storage failures, the untouched link settings,
// and two jobs sent with one revision at once (one saved, one conflict,
// nothing lost).
#include "admin/links/redirect_settings.h"

#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "links/store/link_settings.h"
#include "server/links/link_store_fixture.h"

namespace brellix::admin {
namespace {

using Ports = std::vector<std::uint16_t>;

class RedirectSettingsTest : public links::testing::LinkStoreTest {
 protected:
  settings::LinkSettings stored() {
    auto loaded = links::load_link_settings(repo_);
    EXPECT_TRUE(loaded);
    return loaded.value_or(settings::LinkSettings{});
  }
  std::uint64_t revision() { return redirect_document_revision(stored()); }
  RedirectStoreAnswer store(bool enabled, const Ports& ports, std::uint64_t sent) {
    return store_redirect_settings(repo_, enabled, ports, sent);
  }
};

TEST(RedirectDocument, KeysAndRevision) {
  settings::LinkSettings link;
  link.redirect_enabled = true;
  link.meta_ports = {4444, 5555};
  link.hub_mode = true;
  EXPECT_EQ(build_redirect_document(link).dump(), R"({"redirectEnabled":true,"redirectPorts":[4444,5555]})");
  const auto first = redirect_document_revision(link);
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, std::uint64_t{1} << 53);
  link.hub_mode = false;  // not part of the document
  EXPECT_EQ(redirect_document_revision(link), first);
  link.meta_ports = {5555, 4444};
  EXPECT_NE(redirect_document_revision(link), first);

  EXPECT_EQ(normalize_redirect_ports(Ports{4444, 4444, 5555, 4444}), (Ports{4444, 5555}));
  EXPECT_EQ(normalize_redirect_ports(Ports{}), Ports{});
  EXPECT_EQ(normalize_redirect_ports(Ports{4444, 0}), std::nullopt);
}

TEST_F(RedirectSettingsTest, SavesTheSwitchAndPortsAndNothingElse) {
  auto before = stored();
  before.hub_mode = true;
  before.sync_bans = false;
  before.max_direct_links = 7;
  ASSERT_TRUE(links::save_link_settings(repo_, before));
  auto subscriber = repo_.publisher->subscribe();
  subscriber.borrow_and_update();

  auto answer = store(true, {4444, 4444, 5555}, revision());
  ASSERT_TRUE(std::holds_alternative<RedirectSaved>(answer));
  auto expected = before;
  expected.redirect_enabled = true;
  expected.meta_ports = {4444, 5555};
  EXPECT_EQ(std::get<RedirectSaved>(answer).stored, expected);
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(subscriber.has_changed(), true);
  EXPECT_EQ(repo_.publisher->borrow(), expected);

  // The same content again: saved, and the revision does not move.
  const auto same = revision();
  EXPECT_TRUE(std::holds_alternative<RedirectSaved>(store(true, {4444, 5555}, same)));
  EXPECT_EQ(revision(), same);
}

TEST_F(RedirectSettingsTest, RefusalsStoreNothing) {
  const auto before = stored();
  const auto current = revision();
  EXPECT_TRUE(std::holds_alternative<RedirectInvalidPorts>(store(true, {4444, 0}, current)));
  EXPECT_TRUE(std::holds_alternative<RedirectRevisionConflict>(store(true, {4444}, current + 1)));
  EXPECT_EQ(stored(), before);

  // A revision from before a change is stale.
  ASSERT_TRUE(std::holds_alternative<RedirectSaved>(store(true, {6000}, current)));
  EXPECT_TRUE(std::holds_alternative<RedirectRevisionConflict>(store(false, {7000}, current)));
  EXPECT_EQ(stored().meta_ports, Ports{6000});

  exec_unchecked("DROP TABLE server_link_settings");
  auto failed = store(true, {4444}, current);
  ASSERT_TRUE(std::holds_alternative<RedirectStorageError>(failed));
  EXPECT_EQ(std::get<RedirectStorageError>(failed).error.kind, links::LinkedServerErrorKind::Storage);
}

TEST_F(RedirectSettingsTest, TwoJobsWithOneRevisionSaveOnce) {
  for (int round = 0; round < 20; ++round) {
    const auto sent = revision();
    const Ports a = {static_cast<std::uint16_t>(1000 + round)};
    const Ports b = {static_cast<std::uint16_t>(2000 + round)};
    std::barrier start(2);
    RedirectStoreAnswer answer_a;
    RedirectStoreAnswer answer_b;
    std::thread first([&] {
      start.arrive_and_wait();
      answer_a = store(true, a, sent);
    });
    std::thread second([&] {
      start.arrive_and_wait();
      answer_b = store(true, b, sent);
    });
    first.join();
    second.join();
    const bool a_saved = std::holds_alternative<RedirectSaved>(answer_a);
    const bool b_saved = std::holds_alternative<RedirectSaved>(answer_b);
    ASSERT_NE(a_saved, b_saved) << "round " << round;
    EXPECT_TRUE(std::holds_alternative<RedirectRevisionConflict>(a_saved ? answer_b : answer_a)) << round;
    EXPECT_EQ(stored().meta_ports, a_saved ? a : b) << round;
  }
}

}  // namespace
}  // namespace brellix::admin
