#include "bootstrap/share_display.h"

#include <gtest/gtest.h>

#include <map>

#include "channels/channel_join.h"
#include "features/command/guild_port.h"
#include "features/search/holder_resolution.h"
#include "features/server_admin/motd_commands.h"
#include "features/server_admin/statistics_sources.h"
#include "server/channels/channel_fixture.h"
#include "server/registry/registry_fixture.h"
#include "server/registry/shared_files.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;

// A guild that records whom it announced again.
struct RecordingGuild : features::GuildPort {
  std::vector<std::string> refreshed;
  void refresh_user_on_peers(std::string_view name) override { refreshed.emplace_back(name); }
};

std::vector<std::string> frames_of(registry::testing::TestTerminal& terminal) {
  std::vector<std::string> texts;
  while (auto item = terminal.outbound.try_receive()) {
    if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
      for (const auto& frame : frames->frames) texts.push_back(channels::testing::frame_text(frame));
    }
  }
  return texts;
}

// The writer's observer over the real registry and channel registry: every
// terminal of a user shows the user's total and a refused file is told to
// its sharer alone, until the observer is stopped.
TEST(ShareCountDisplayTest, ShowsTheUsersTotalAndTellsRefusalsUntilStopped) {
  registry::testing::SharedFiles files;
  auto registry = registry::SessionRegistry::create({.share_index = files.index});
  auto ann = log_in(*registry, login_of("ann", registry::kLevelUser, 1));
  auto ann_again = log_in(*registry, login_of("ann", registry::kLevelUser, 1));
  auto bo = log_in(*registry, login_of("bo"));
  ASSERT_TRUE(ann && ann_again && bo);
  files.share_count(ann->key, "ann", 2);
  files.share_count(ann_again->key, "ann", 3);

  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  channels::testing::TestMember a1(1, "ann", 1), a2(2, "ann", 1), b(3, "bo", 1);
  a1.member.session_key = ann->key;
  a2.member.session_key = ann_again->key;
  b.member.session_key = bo->key;
  channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  for (auto* m : {&a1, &a2, &b}) {
    ASSERT_TRUE(channels::register_channel_session(context, m->member.session_key));
    ASSERT_TRUE(channels::join_channel(context, {}, policy,
                                       channels::JoinRequest{"#r", &m->member, false, "", true, false}));
  }
  auto shown = [&] {
    std::map<std::string, std::vector<std::uint64_t>> counts;
    auto state = context.registry->lock();
    for (const auto& member : (*state)->channels.at("#r").members) counts[member.nickname].push_back(member.share_count);
    return counts;
  };
  const auto before = shown();
  const auto identity = [](const registry::SessionKey& key) { return features::share_identity_of(key); };
  const shares::ShareRejection refused{shares::ShareRejectionReason::PerUserCap, "x.mp3"};

  auto guild = std::make_shared<RecordingGuild>();
  ShareCountDisplay display(std::make_shared<channels::ShareEventSink>(context, registry), guild);
  EXPECT_NE(shown()["ann"], (std::vector<std::uint64_t>{5, 5}));
  display.visible_count_changed(identity(ann->key), 2);
  EXPECT_EQ(shown()["ann"], (std::vector<std::uint64_t>{5, 5}));
  // The guild peers hear of the user whose count changed.
  EXPECT_EQ(guild->refreshed, std::vector<std::string>{"ann"});
  EXPECT_EQ(shown()["bo"], before.at("bo"));

  EXPECT_TRUE(display.notify_rejection(identity(bo->key), refused));
  EXPECT_TRUE(display.notify_rejection(identity(bo->key), {shares::ShareRejectionReason::ServerTotalCap, "y.mp3"}));
  EXPECT_EQ(frames_of(*bo), (std::vector<std::string>{"404 x.mp3: share limit reached, not added.",
                                                      "404 y.mp3: server share limit reached, not added."}));
  EXPECT_TRUE(frames_of(*ann).empty());
  EXPECT_FALSE(display.notify_rejection(identity(channels::testing::session_key(9)), refused)) << "not online";

  // One of Ann's sessions left with its shares: the other shows what stays.
  files.withdraw(ann->key, "ann");
  display.owner_departed("ann");
  EXPECT_EQ(shown()["ann"], (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(guild->refreshed, (std::vector<std::string>{"ann", "ann"}));
  display.owner_departed("nobody");
  EXPECT_EQ(guild->refreshed.size(), 2u);

  // Stopped: the writer's last rounds change no count and tell nobody.
  display.stop();
  const auto stopped = shown();
  files.share_count(ann_again->key, "ann", 7);
  display.visible_count_changed(identity(ann_again->key), 7);
  display.owner_departed("ann");
  EXPECT_EQ(shown(), stopped);
  EXPECT_EQ(guild->refreshed.size(), 2u);
  EXPECT_FALSE(display.notify_rejection(identity(bo->key), refused));
  EXPECT_TRUE(frames_of(*bo).empty());
}

// A save reaches the writer's caps and the user limit after whatever the
// snapshot link did before.
TEST(LiveShareFiguresTest, SavesReachTheCapsAfterTheEarlierLink) {
  settings::OpenNapSettingsRecord record;
  settings::OpenNapSettingsControl control(record);
  int earlier = 0;
  {
    auto link = control.snapshot_link.lock();
    ASSERT_TRUE(link);
    **link = [&earlier](const settings::OpenNapSettings&) { ++earlier; };
  }
  LiveShareFigures figures;
  figures.publish(record.settings);
  EXPECT_EQ(figures.share_limits->read().per_user_cap, std::nullopt);
  follow_saved_settings(control, figures);

  auto saved = settings::clone_settings_snapshot(record.settings);
  saved.share_per_user_cap = 2;
  saved.share_server_total_cap = 100;
  saved.share_search_paused = true;
  saved.max_sessions = 42;
  settings::publish_settings_links(control, saved);
  EXPECT_EQ(earlier, 1);
  const auto limits = figures.share_limits->read();
  EXPECT_EQ(limits.per_user_cap, std::optional<std::uint64_t>(2));
  EXPECT_EQ(limits.server_total_cap, std::optional<std::uint64_t>(100));
  EXPECT_TRUE(limits.search_paused);
  EXPECT_EQ(figures.max_users->load(), 42u);

  saved.share_per_user_cap.reset();
  settings::publish_settings_links(control, saved);
  EXPECT_EQ(earlier, 2);
  EXPECT_EQ(figures.share_limits->read().per_user_cap, std::nullopt);
}

// No link service runs: the linked part reads nothing; the user limit
// follows its cell.
TEST(StatisticsSourcesTest, NoLinkedFiguresAndTheLiveUserLimit) {
  auto max_users = std::make_shared<std::atomic<std::uint64_t>>(40);
  auto sources = make_statistics_sources(StatisticsInputs{std::nullopt, nullptr, nullptr, nullptr, max_users, nullptr});
  EXPECT_FALSE(sources->sum_linked_share_totals().has_value());
  EXPECT_FALSE(sources->linked_server_count().has_value());
  EXPECT_EQ(sources->max_users(), std::optional<std::uint64_t>(40));
  max_users->store(55);
  EXPECT_EQ(sources->max_users(), std::optional<std::uint64_t>(55));
  EXPECT_GT(sources->process_memory_bytes(), 0u);
}

// The links run: the totals are what every linked server last reported
// (its 214), summed; the count is the network's servers.
TEST(StatisticsSourcesTest, LinkedFiguresAreTheReportedOnesSummed) {
  auto table = registry::RemoteUserTable::create();
  auto sources = make_statistics_sources(StatisticsInputs{std::nullopt, nullptr, nullptr, nullptr, nullptr, table});
  ASSERT_TRUE(sources->sum_linked_share_totals().has_value());
  EXPECT_EQ(sources->linked_server_count(), std::optional<std::uint64_t>(0));
  for (std::uint32_t route : {7u, 9u}) {
    registry::LinkOwner owner;
    owner.server_name = "s" + std::to_string(route);
    owner.link_generation = 11;
    ASSERT_TRUE(table->set_link_owner(route, owner));
  }
  registry::LinkFiguresUpdate seven;
  seven.figure_a = 5;
  seven.figure_b = 100;
  seven.wide_figure = 1'000'000;
  seven.figure_c = 50;
  ASSERT_EQ(table->apply_route_figures(7, 11, seven, false), 1);
  registry::LinkFiguresUpdate nine;
  nine.figure_a = 2;
  nine.wide_figure = 10;
  ASSERT_EQ(table->apply_route_figures(9, 11, nine, false), 1);
  auto totals = sources->sum_linked_share_totals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->users, 7);
  EXPECT_EQ(totals->files, 100);
  EXPECT_EQ(totals->bytes, 1'000'010);
  EXPECT_EQ(totals->max_users, 50);
  EXPECT_EQ(sources->linked_server_count(), std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace brellix::bootstrap
