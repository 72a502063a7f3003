// The preview document and the fingerprint of a plan: sections only for
// the selected targets, their members in byte order, the layout left out
// when unknown, `skipped` for bans only.
#include "import/tolvane_selection.h"

#include <gtest/gtest.h>

namespace brellix::import {
namespace {

TEST(TolvanePreviewDocument, HoldsOnlyTheSelectedSections) {
  ImportPlan bans_only;
  bans_only.targets = {kTargetBans};
  bans_only.bans = MergePlan{3, {"a!*"}, 0};
  EXPECT_EQ(preview_document_json(bans_only),
            R"({"bans":{"added":2,"imported":3,"overwritten":["a!*"],"skipped":0},"restartRequired":false,)"
            R"("targets":["bans"]})");

  ImportPlan users_and_links;
  users_and_links.targets = {kTargetLinks, kTargetUsers};
  users_and_links.users = UsersPlan{};
  users_and_links.users->not_imported = {{2, std::nullopt, "undecodable"}};
  users_and_links.links = MergePlan{1, {}, std::nullopt};
  EXPECT_EQ(preview_document_json(users_and_links),
            R"({"links":{"added":1,"imported":1,"overwritten":[]},"restartRequired":false,"targets":["users","links"],)"
            R"("users":{"added":0,"clearedLeechActivity":0,"imported":0,"notImported":[{"line":2,"name":null,)"
            R"("reason":"undecodable"}],"overwritten":[],"passwordReissue":[]}})");
}

TEST(TolvaneFingerprint, ComparesEveryListInOrder) {
  ImportPlan plan;
  plan.users = UsersPlan{};
  plan.users->overwritten = {{"bob", "Bob", 1, "bob", 3}};
  plan.users->not_imported = {{4, "x", "invalid-name"}};
  plan.bans = MergePlan{1, {"a!*"}, 0};
  const auto first = fingerprint_of_plan(plan);
  EXPECT_EQ(first.users, (std::vector<std::pair<std::string, std::uint8_t>>{{"Bob", 1}}));
  EXPECT_EQ(first.not_imported_users, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(first.bans, (std::vector<std::string>{"a!*"}));
  plan.users->overwritten[0].level = 2;
  EXPECT_NE(fingerprint_of_plan(plan), first);
  EXPECT_EQ(target_word(kTargetChannels), "channels");
  EXPECT_EQ(parse_target_word("links"), kTargetLinks);
  EXPECT_FALSE(parse_target_word("Links"));
  EXPECT_TRUE(selection_needs_restart({kTargetUsers, kTargetChannels}));
  EXPECT_FALSE(selection_needs_restart({kTargetUsers, kTargetBans, kTargetLinks}));
}

}  // namespace
}  // namespace brellix::import
