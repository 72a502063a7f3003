#include "registry/terminal_changes.h"

#include <gtest/gtest.h>

#include "registry/registry_impl.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

AccountId account(std::uint8_t n) {
  AccountId id{};
  id[0] = n;
  return id;
}

TEST(SetTerminalLevel, WritesEveryLiveTerminalAndPublishesTargetFirst) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto b = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto c = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto op = log_in(*registry, login_of("op", kLevelAdmin, 9));
  auto outcome = set_terminal_level(*registry, op->key, b->key, kLevelAdmin, kLevelUser, kLevelModerator, account(1));
  ASSERT_TRUE(outcome.has_value());
  auto* changed = std::get_if<level_outcome::Changed>(&*outcome);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->nick, "ann");
  for (auto* t : {&*a, &*b, &*c}) {
    EXPECT_EQ(registry->snapshot_session(t->key)->value().identity().level, kLevelModerator);
  }
  std::size_t moderators = 0;
  registry->published_summaries().value()->for_each(
      [&](std::string_view, const SessionSummary& s) { moderators += s.level == kLevelModerator; });
  EXPECT_EQ(moderators, 3u);
}

TEST(SetTerminalLevel, RefusalsComeInTheirOrderAndChangeNothing) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("bo", kLevelUser, 1));
  auto admin = log_in(*registry, login_of("admin", kLevelAdmin, 2));
  // Positions: Changed, TargetNotBelowActor, ActorNotPermitted, TargetNotFound.
  auto kind = [](const RegistryResult<SetLevelOutcome>& r) { return r->index(); };
  EXPECT_EQ(kind(set_terminal_level(*registry, std::nullopt, user->key, kLevelModerator, kLevelUser, kLevelModerator,
                                    account(1))),
            2u);  // an actor below Moderator
  EXPECT_EQ(kind(set_terminal_level(*registry, admin->key, user->key, kLevelElite, kLevelUser, kLevelModerator,
                                    account(1))),
            2u);  // the actor's terminal is not at that level
  EXPECT_EQ(kind(set_terminal_level(*registry, std::nullopt, user->key, kLevelAdmin, kLevelLeech, kLevelModerator,
                                    account(1))),
            3u);  // the level changed meanwhile
  EXPECT_EQ(kind(set_terminal_level(*registry, std::nullopt, admin->key, kLevelAdmin, kLevelAdmin, kLevelUser,
                                    account(1))),
            1u);  // TargetNotBelowActor
  EXPECT_EQ(registry->snapshot_session(user->key)->value().identity().level, kLevelUser);
}

TEST(Registration, RaisesNeverLowersWritesTheAccountAndTellsTheLinks) {
  auto [sink, events] = make_session_lifecycle_queue(8);
  auto registry = SessionRegistry::create({.lifecycle_sink = sink});
  auto admin = log_in(*registry, login_of("cy", kLevelAdmin));
  while (events.try_receive()) {
  }
  auto version = (*registry->impl().state.lock())->current_version;
  auto applied = apply_registration_to_terminals(*registry, admin->key, account(4), kLevelUser, true);
  ASSERT_TRUE(applied.has_value() && applied->has_value());
  EXPECT_FALSE((*applied)->raised_from.has_value());
  EXPECT_EQ((*applied)->identity.identity.level, kLevelAdmin);
  EXPECT_EQ((*applied)->identity.identity.account_id, account(4));
  EXPECT_TRUE((*applied)->identity.identity.muzzled);
  EXPECT_EQ((*registry->impl().state.lock())->current_version, version);  // nothing published
  auto event = events.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::get<SessionPresenceEvent>(*event).online);

  auto user = log_in(*registry, login_of("dee"));
  auto raised = apply_registration_to_terminals(*registry, user->key, account(5), kLevelModerator, false);
  EXPECT_EQ(raised->value().raised_from, kLevelUser);
  EXPECT_EQ(registry->snapshot_session(user->key)->value().identity().level, kLevelModerator);

  // A full lifecycle queue refuses before any change.
  std::vector<LifecyclePermit> fillers;
  while (auto permit = sink->try_reserve()) fillers.push_back(std::move(*permit));
  EXPECT_EQ(apply_registration_to_terminals(*registry, user->key, account(6), kLevelElite, false).error(),
            SessionRegistryError::LifecycleBackpressure);
  EXPECT_EQ(registry->snapshot_session(user->key)->value().identity().account_id, account(5));
}

TEST(Unregistration, BackToAnUnregisteredUser) {
  auto registry = SessionRegistry::create();
  auto plain = log_in(*registry, login_of("ed"));
  auto leech = log_in(*registry, login_of("fi", kLevelLeech));
  auto registered = log_in(*registry, login_of("gu", kLevelUser, 3));
  EXPECT_EQ(mark_terminals_unregistered(*registry, std::nullopt, plain->key, kLevelAdmin).error().kind,
            UnregisterRefusalKind::NotRegistered);
  EXPECT_TRUE(mark_terminals_unregistered(*registry, std::nullopt, leech->key, kLevelAdmin).has_value());
  EXPECT_EQ(registry->snapshot_session(leech->key)->value().identity().level, kLevelUser);
  EXPECT_TRUE(mark_terminals_unregistered(*registry, std::nullopt, registered->key, kLevelAdmin).has_value());
  EXPECT_FALSE(registry->snapshot_session(registered->key)->value().identity().account_id.has_value());
  EXPECT_EQ(mark_terminals_unregistered(*registry, std::nullopt, registered->key, kLevelUser).error().kind,
            UnregisterRefusalKind::ActorNotPermitted);
  registry->impl().state.poison();
  auto refused = mark_terminals_unregistered(*registry, std::nullopt, registered->key, kLevelAdmin);
  EXPECT_EQ(refused.error().kind, UnregisterRefusalKind::Registry);
  EXPECT_EQ(refused.error().registry_error, SessionRegistryError::LockPoisoned);
}

TEST(Cloak, SetsTogglesAndRefusesBelowModerator) {
  auto registry = SessionRegistry::create();
  auto mod = log_in(*registry, login_of("hy", kLevelModerator, 1));
  auto twin = log_in(*registry, login_of("hy", kLevelModerator, 1));
  auto user = log_in(*registry, login_of("iv"));
  EXPECT_TRUE(std::holds_alternative<cloak_outcome::NotPermitted>(set_terminal_cloak(*registry, user->key, 1).value()));
  auto on = set_terminal_cloak(*registry, mod->key, 1).value();
  ASSERT_TRUE(std::holds_alternative<cloak_outcome::Changed>(on));
  EXPECT_TRUE(registry->snapshot_session(twin->key)->value().identity().cloaked);
  EXPECT_TRUE(std::holds_alternative<cloak_outcome::Unchanged>(set_terminal_cloak(*registry, mod->key, 1).value()));
  auto toggled = set_terminal_cloak(*registry, twin->key, 2).value();
  EXPECT_FALSE(std::get<cloak_outcome::Changed>(toggled).cloaked);
  bool any_cloaked = false;
  registry->published_summaries().value()->for_each(
      [&](std::string_view, const SessionSummary& s) { any_cloaked |= s.cloaked; });
  EXPECT_FALSE(any_cloaked);
}

TEST(Muzzle, CompareAndSetOnEveryTerminal) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("jo", kLevelUser, 1));
  auto b = log_in(*registry, login_of("jo", kLevelUser, 1));
  EXPECT_EQ(set_terminal_muzzle_flag(*registry, a->key, true, false).value(), MuzzleOutcome::Mismatch);
  EXPECT_EQ(set_terminal_muzzle_flag(*registry, a->key, false, false).value(), MuzzleOutcome::Unchanged);
  EXPECT_EQ(set_terminal_muzzle_flag(*registry, a->key, false, true).value(), MuzzleOutcome::Changed);
  EXPECT_TRUE(registry->snapshot_session(b->key)->value().identity().muzzled);
}

TEST(ChatFlood, SameTextsTotalsWindowsAndMutes) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("ka", kLevelUser, 1));
  auto twin = log_in(*registry, login_of("ka", kLevelUser, 1));
  const ChatFloodPolicy policy{60, 10, 60, 10, true};
  runtime::SteadyTime t0{std::chrono::hours(1)};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "spam", policy, t0 + std::chrono::seconds(i)).value(),
              FloodVerdict::Allowed);
  }
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "spam", policy, t0 + std::chrono::seconds(10)).value(),
            FloodVerdict::MutedNow);
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#d", "hi", policy, t0 + std::chrono::minutes(5)).value(),
            FloodVerdict::StillMuted);
  EXPECT_TRUE(terminal_mute_outlasts(*registry, twin->key, t0 + std::chrono::minutes(5)).value());
  // After the deadline every queue starts empty.
  auto after = t0 + std::chrono::seconds(10) + std::chrono::minutes(10);
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "spam", policy, after).value(), FloodVerdict::Allowed);

  // A record exactly a window old still counts; a nanosecond more and it goes.
  ChatFloodPolicy one{60, 1, 60, 10, true};
  auto t1 = after + std::chrono::hours(1);
  EXPECT_EQ(check_chat_flood(*registry, twin->key, "#e", "x", one, t1).value(), FloodVerdict::Allowed);
  EXPECT_EQ(check_chat_flood(*registry, twin->key, "#e", "x", one, t1 + std::chrono::seconds(60)).value(),
            FloodVerdict::MutedNow);
  EXPECT_TRUE(clear_user_mutes(*registry, twin->key, t1 + std::chrono::seconds(61)).value());
  EXPECT_EQ(check_chat_flood(*registry, twin->key, "#e", "x", one, t1 + std::chrono::seconds(200)).value(),
            FloodVerdict::Allowed);
  EXPECT_EQ(check_chat_flood(*registry, twin->key, "#e", "x",
                             one, t1 + std::chrono::seconds(260) + std::chrono::nanoseconds(1))
                .value(),
            FloodVerdict::Allowed);

  // Zero identical texts allowed: the first is already a flood. Moderators never are.
  ChatFloodPolicy strict{60, 0, 60, 10, true};
  auto other = log_in(*registry, login_of("lu"));
  EXPECT_EQ(check_chat_flood(*registry, other->key, "#f", "a", strict, t1).value(), FloodVerdict::MutedNow);
  auto mod = log_in(*registry, login_of("mo", kLevelModerator));
  EXPECT_EQ(check_chat_flood(*registry, mod->key, "#f", "a", strict, t1).value(), FloodVerdict::Allowed);
}

TEST(ChatFlood, TotalsCountPerChannel) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("ne"));
  const ChatFloodPolicy policy{60, 10, 60, 10, true};
  runtime::SteadyTime t0{std::chrono::hours(1)};
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(check_chat_flood(*registry, user->key, "#a", "t" + std::to_string(i), policy, t0).value(),
              FloodVerdict::Allowed);
    ASSERT_EQ(check_chat_flood(*registry, user->key, "#b", "t" + std::to_string(i), policy, t0).value(),
              FloodVerdict::Allowed);
  }
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#a", "last", policy, t0).value(), FloodVerdict::MutedNow);
}

}  // namespace
}  // namespace brellix::registry
