#include "registry/terminal_preferences.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "registry/collision_batch.h"
#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(UserMode, PrivilegedCategoriesCountOnlyForModerators) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("ann"));
  auto mod = log_in(*registry, login_of("mod", kLevelModerator));
  EXPECT_TRUE(std::holds_alternative<user_mode_outcome::Unchanged>(
      apply_terminal_user_mode(*registry, user->key, "-WALLOP -KILL").value()));
  auto changed = apply_terminal_user_mode(*registry, mod->key, "-WALLOP -KILL WHOIS").value();
  ASSERT_TRUE(std::holds_alternative<user_mode_outcome::Changed>(changed));
  EXPECT_EQ(std::get<user_mode_outcome::Changed>(changed).user_mode, kModeWallop | kModeKill);
  EXPECT_EQ(std::get<user_mode_outcome::Changed>(changed).mode_wallop, 1);
  auto snapshot = registry->snapshot_session(mod->key)->value();
  EXPECT_TRUE(snapshot.identity().mode_kill);
  EXPECT_EQ(snapshot.identity().mode_wallop, 1);
  // The collectors see the change at once.
  EXPECT_TRUE(registry->collect_wallop_recipients()->empty());
  EXPECT_EQ(read_terminal_level_and_mode(*registry, mod->key)->value().user_mode, kModeWallop | kModeKill);
  EXPECT_TRUE(std::holds_alternative<user_mode_outcome::NotFound>(
      apply_terminal_user_mode(*registry, {SessionId::random(), 1}, "ALL").value()));
}

TEST(Hotlist, LimitsOrderAndWatchers) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("bo"));
  auto mod = log_in(*registry, login_of("cy", kLevelModerator));
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "a", "A", 2).value(), HotlistAdd::Added);
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "cy", "Cy", 2).value(), HotlistAdd::Added);
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "a", "other", 2).value(), HotlistAdd::AlreadyListed);
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "d", "D", 2).value(), HotlistAdd::HotlistFull);
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "d", "D", 0).value(), HotlistAdd::Added);
  for (const char* key : {"x", "y", "z"}) {
    EXPECT_EQ(add_hotlist_entry(*registry, mod->key, key, key, 2).value(), HotlistAdd::Added);
  }
  EXPECT_EQ(add_hotlist_entry(*registry, mod->key, "cy", "me", 2).value(), HotlistAdd::Added);
  EXPECT_EQ(remove_hotlist_entry(*registry, user->key, "cy").value(), HotlistRemove::Removed);
  EXPECT_EQ(remove_hotlist_entry(*registry, user->key, "cy").value(), HotlistRemove::NotListed);
  auto hotlist = find_terminal_by_key(**registry->impl().state.lock(), user->key)->hotlist();
  ASSERT_EQ(hotlist.size(), 2u);
  EXPECT_EQ(hotlist[0].name_key, "a");
  EXPECT_EQ(hotlist[1].name_key, "d");

  EXPECT_TRUE(user_hotlist_contains(*registry, "bo", "d").value());
  EXPECT_FALSE(user_hotlist_contains(*registry, "bo", "cy").value());
  EXPECT_EQ(add_hotlist_entry(*registry, user->key, "cy", "Cy!", 0).value(), HotlistAdd::Added);
  auto watchers = collect_hotlist_watchers(*registry, "cy").value();
  ASSERT_EQ(watchers.size(), 1u);  // not cy itself
  EXPECT_EQ(watchers[0].nick, "bo");
  EXPECT_EQ(watchers[0].given_name, "Cy!");
}

// The watchers of a name are found through an index kept in step with every
// hotlist change and with both ways a terminal leaves (its own end and a
// collision batch); a terminal that is closing or a new terminal of the
// same name watches nothing it did not list itself.
TEST(Hotlist, WatchersFollowAddsRemovalsAndTerminalEnds) {
  auto registry = SessionRegistry::create(RegistryOptions{DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  auto bo = log_in(*registry, login_of("bo"));
  auto cy = log_in(*registry, login_of("cy"));
  auto di = log_in(*registry, login_of("di"));
  auto ed = log_in(*registry, login_of("ed"));
  auto watchers_of = [&](std::string_view key) {
    std::vector<std::string> nicks;
    const auto watchers = collect_hotlist_watchers(*registry, key).value();
    for (const auto& watcher : watchers) {
      nicks.push_back(watcher.nick + "=" + watcher.given_name);
    }
    std::sort(nicks.begin(), nicks.end());
    return nicks;
  };
  using Names = std::vector<std::string>;
  ASSERT_EQ(add_hotlist_entry(*registry, bo->key, "di", "Di", 0).value(), HotlistAdd::Added);
  ASSERT_EQ(add_hotlist_entry(*registry, bo->key, "cy", "Cy", 0).value(), HotlistAdd::Added);
  ASSERT_EQ(add_hotlist_entry(*registry, cy->key, "di", "DI", 0).value(), HotlistAdd::Added);
  ASSERT_EQ(add_hotlist_entry(*registry, di->key, "di", "me", 0).value(), HotlistAdd::Added);
  ASSERT_EQ(add_hotlist_entry(*registry, ed->key, "di", "dee", 0).value(), HotlistAdd::Added);
  EXPECT_EQ(watchers_of("di"), (Names{"bo=Di", "cy=DI", "ed=dee"}));
  EXPECT_EQ(watchers_of("nobody"), Names{});

  ASSERT_EQ(remove_hotlist_entry(*registry, cy->key, "di").value(), HotlistRemove::Removed);
  EXPECT_EQ(watchers_of("di"), (Names{"bo=Di", "ed=dee"}));
  ASSERT_EQ(add_hotlist_entry(*registry, cy->key, "di", "again", 0).value(), HotlistAdd::Added);
  EXPECT_EQ(watchers_of("di"), (Names{"bo=Di", "cy=again", "ed=dee"}));

  find_terminal_by_key(**registry->impl().state.lock(), cy->key)->closing = true;
  EXPECT_EQ(watchers_of("di"), (Names{"bo=Di", "ed=dee"}));
  find_terminal_by_key(**registry->impl().state.lock(), cy->key)->closing = false;

  // bo ends: its watches go with it, also for a new terminal under its name.
  ASSERT_TRUE(registry->withdraw_terminal(bo->key).value());
  auto removal = begin_terminal_removal(*registry, bo->key, true, false);
  ASSERT_TRUE(removal && *removal);
  ASSERT_TRUE(detach_terminal(*registry, bo->key, std::move(**removal)).value());
  auto bo_again = log_in(*registry, login_of("bo"));
  ASSERT_TRUE(bo_again);
  EXPECT_EQ(watchers_of("di"), (Names{"cy=again", "ed=dee"}));
  EXPECT_EQ(watchers_of("cy"), Names{});

  // ed leaves in a collision batch.
  auto batch = prepare_collision_batch(*registry, {"ed"}, std::filesystem::path("/data/main.sqlite"));
  ASSERT_TRUE(batch.has_value());
  release_collision_batch(std::move(*batch));
  EXPECT_EQ(watchers_of("di"), (Names{"cy=again"}));

  // Nothing is left behind for names nobody watches any more.
  ASSERT_EQ(remove_hotlist_entry(*registry, cy->key, "di").value(), HotlistRemove::Removed);
  ASSERT_EQ(remove_hotlist_entry(*registry, di->key, "di").value(), HotlistRemove::Removed);
  EXPECT_TRUE((*registry->impl().state.lock())->hotlist_watchers.empty());
}

TEST(ConnectionPorts, OnlyForALiveTerminal) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("di"));
  ASSERT_TRUE(record_terminal_connection_ports(*registry, user->key, 50123, 8888, true).has_value());
  auto snapshot = registry->snapshot_session(user->key)->value();
  EXPECT_EQ(snapshot.remote_port, 50123);
  EXPECT_EQ(snapshot.local_port, 8888);
  EXPECT_TRUE(snapshot.mode_whois);
  find_terminal_by_key(**registry->impl().state.lock(), user->key)->closing = true;
  EXPECT_EQ(record_terminal_connection_ports(*registry, user->key, 1, 2, false).error(),
            SessionRegistryError::ReservationNotFound);
}

TEST(IgnoreList, NewestFirstWithLimitsAndCopyOnWrite) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("ed", kLevelUser, 1));
  auto b = log_in(*registry, login_of("ed", kLevelUser, 1));
  auto before = registry->snapshot_session(a->key)->value().ignore_list;
  EXPECT_EQ(add_ignored_name(*registry, a->key, "bob", 2).value(), IgnoreOutcome::Added);
  EXPECT_EQ(add_ignored_name(*registry, a->key, "bob", 2).value(), IgnoreOutcome::AlreadyIgnored);
  EXPECT_EQ(add_ignored_name(*registry, a->key, "carol", 2).value(), IgnoreOutcome::Added);
  EXPECT_EQ(add_ignored_name(*registry, a->key, "dave", 2).value(), IgnoreOutcome::LimitReached);
  EXPECT_EQ(add_ignored_name(*registry, a->key, "bob", 2).value(), IgnoreOutcome::AlreadyIgnored);
  auto list = ignore_list_of_session(*registry, a->key).value();
  EXPECT_EQ(*list, (std::vector<std::string>{"carol", "bob"}));
  EXPECT_TRUE(!before || before->empty());  // an older snapshot keeps what it saw: nothing
  EXPECT_TRUE(ignore_list_of_session(*registry, b->key).value()->empty());
  EXPECT_TRUE(user_ignores_name(*registry, "ed", "BoB").value());
  EXPECT_FALSE(user_ignores_name(*registry, "ed", "zed").value());

  EXPECT_EQ(remove_ignored_name(*registry, a->key, "zed").value(), IgnoreOutcome::NotIgnored);
  EXPECT_EQ(remove_ignored_name(*registry, a->key, "carol").value(), IgnoreOutcome::Removed);
  EXPECT_EQ(*list, (std::vector<std::string>{"carol", "bob"}));
  EXPECT_EQ(clear_ignore_list(*registry, a->key).value(), 1u);
  EXPECT_EQ(clear_ignore_list(*registry, a->key).value(), 0u);

  find_terminal_by_key(**registry->impl().state.lock(), a->key)->closing = true;
  EXPECT_EQ(add_ignored_name(*registry, a->key, "x", std::nullopt).error(), SessionRegistryError::ReservationNotFound);
}

// The terminal's cookie shares its ignore list's word: alone it reads as no
// list, and every change of the list keeps it.
TEST(IgnoreList, ChangesOfTheListKeepTheTerminalsCookie) {
  auto registry = SessionRegistry::create();
  auto handle = std::make_shared<int>(7);
  auto a = log_in(*registry, login_of("ed", kLevelUser, 1), PeerAddress::v4(192, 0, 2, 1), 64 * 1024,
                  AuthorizationCookie{handle, 0x1234});
  auto b = log_in(*registry, login_of("al", kLevelUser, 1));
  const auto expect_cookie = [&](const char* after) {
    SCOPED_TRACE(after);
    const auto cookie = registry->snapshot_session(a->key)->value().authorization_cookie();
    ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->value, 0x1234u);
    EXPECT_EQ(cookie->handle, handle);
    EXPECT_FALSE(registry->snapshot_session(b->key)->value().authorization_cookie().has_value());
  };
  expect_cookie("the commit");
  EXPECT_FALSE(registry->snapshot_session(a->key)->value().ignore_list);
  EXPECT_TRUE(ignore_list_of_session(*registry, a->key).value()->empty());
  EXPECT_FALSE(user_ignores_name(*registry, "ed", "bob").value());

  EXPECT_EQ(add_ignored_name(*registry, a->key, "bob", std::nullopt).value(), IgnoreOutcome::Added);
  EXPECT_EQ(add_ignored_name(*registry, b->key, "bob", std::nullopt).value(), IgnoreOutcome::Added);
  expect_cookie("an addition");
  EXPECT_TRUE(user_ignores_name(*registry, "ed", "bob").value());
  EXPECT_EQ(remove_ignored_name(*registry, a->key, "bob").value(), IgnoreOutcome::Removed);
  expect_cookie("a removal");
  EXPECT_EQ(clear_ignore_list(*registry, a->key).value(), 0u);
  expect_cookie("a clearing");
  // An emptied list is still a list; a cookie alone compares as none.
  EXPECT_TRUE(registry->snapshot_session(a->key)->value().ignore_list);
  EXPECT_TRUE(IgnoreList::with_cookie(AuthorizationCookie{handle, 1}) == IgnoreList());
  EXPECT_FALSE(IgnoreList::of({}) == IgnoreList());
}

}  // namespace
}  // namespace brellix::registry
