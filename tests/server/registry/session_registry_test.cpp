#include "registry/session_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "registry/collision_batch.h"
#include "registry/name_keys.h"
#include "registry/online_users.h"
#include "registry/registry_checks.h"
#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "registry/terminal_list.h"
#include "registry_fixture.h"
#include "registry_testing.h"
#include "testkit/manual_clock.h"
#include "testkit/peer_addresses.h"

namespace brellix::registry {
namespace {

using testing::admission;
using testing::log_in;
using testing::login_of;

TEST(SessionRegistryError, TextsAndNamesAreFixed) {
  struct Case {
    SessionRegistryError error;
    std::string_view name, text;
  };
  const Case cases[] = {
      {SessionRegistryError::UsernameUnavailable, "UsernameUnavailable", "username is already reserved or online"},
      {SessionRegistryError::SessionIdInUse, "SessionIdInUse", "session id is already registered"},
      {SessionRegistryError::ReservationNotFound, "ReservationNotFound", "session reservation was not found"},
      {SessionRegistryError::AlreadyCommitted, "AlreadyCommitted", "session reservation was already committed"},
      {SessionRegistryError::IdentityUsernameMismatch, "IdentityUsernameMismatch",
       "committed identity does not match the reserved username key"},
      {SessionRegistryError::GenerationExhausted, "GenerationExhausted", "session generation space is exhausted"},
      {SessionRegistryError::LockPoisoned, "LockPoisoned", "session registry lock is poisoned"},
      {SessionRegistryError::MembershipCleanupFailed, "MembershipCleanupFailed", "channel membership cleanup failed"},
      {SessionRegistryError::SnapshotLimitExceeded, "SnapshotLimitExceeded",
       "session snapshot exceeds the configured limit"},
      {SessionRegistryError::TransferCountersUnavailable, "TransferCountersUnavailable",
       "session transfer counters have not been observed"},
      {SessionRegistryError::CleanupInProgress, "CleanupInProgress", "session cleanup is already in progress"},
      {SessionRegistryError::TransferPersistenceFailed, "TransferPersistenceFailed",
       "session transfer counters could not be persisted"},
      {SessionRegistryError::CleanupWorkerUnavailable, "CleanupWorkerUnavailable",
       "session cleanup retry worker is unavailable"},
      {SessionRegistryError::LifecycleBackpressure, "LifecycleBackpressure",
       "session lifecycle event capacity is unavailable"},
      {SessionRegistryError::ConnectionLimitReached, "ConnectionLimitReached", "source IP connection limit reached"},
      {SessionRegistryError::NewLoginRateLimitReached, "NewLoginRateLimitReached", "new login rate limit reached"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error), i);
    EXPECT_EQ(describe(cases[i].error), cases[i].text);
    EXPECT_EQ(debug_name(cases[i].error), cases[i].name);
  }
}

TEST(SessionId, RandomIdsAreVersionFourWithTheirTextAndDebugForms) {
  auto id = SessionId::random();
  EXPECT_EQ(id.bytes[6] >> 4, 4);
  EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(id, SessionId::random());

  SessionId fixed;
  for (std::uint8_t i = 0; i < 16; ++i) fixed.bytes[i] = static_cast<std::uint8_t>(0x10 * i + i);
  EXPECT_EQ(fixed.text(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fixed.debug_text(),
            "SessionId([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])");
}

TEST(NameKey, EveryCharacterTakesItsOwnLowerCaseMapping) {
  EXPECT_EQ(name_key("Alice"), "alice");
  EXPECT_EQ(name_key("\xC3\x84LICE"), "\xC3\xA4lice");  // Ä
  EXPECT_EQ(name_key("\xC4\xB0"), "i\xCC\x87");         // İ becomes two characters
  EXPECT_EQ(name_key("\xFF" "AB"), "\xFF" "ab");        // not UTF-8: ASCII letters only
  EXPECT_EQ(terminal_key_text("bob", SessionId{}), std::string("bob\0", 4) + SessionId{}.text());
}

TEST(NameKey, KeysEqualOnlyWithAFirstName) {
  EXPECT_TRUE(name_keys_equal(std::string("Alice"), "aLICE"));
  EXPECT_TRUE(name_keys_equal(std::string("\xC3\x84"), "\xC3\xA4"));
  EXPECT_FALSE(name_keys_equal(std::string("alice"), "alicia"));
  EXPECT_FALSE(name_keys_equal(std::nullopt, ""));
}

// The comparison without building the key answers as comparing with the
// built key, for names whose key is longer, shorter or not UTF-8.
TEST(NameKey, AKeyIsOneNamesKeyExactlyWhenItsBuiltKeyIs) {
  struct Case {
    std::string_view name;
    std::string_view key;
  };
  const Case cases[] = {
      {"Alice", "alice"},       {"ALICE", "alice"},       {"alice", "alice"},  {"Alicex", "alice"},
      {"Alic", "alice"},        {"Bob", "alice"},         {"", ""},            {"a", ""},
      {"\xC3\x84LICE", "\xC3\xA4lice"},                 // Ä
      {"\xC3\x84LICE", "\xC3\x84lice"},                 // Ä is not its own key
      {"\xC4\xB0X", "i\xCC\x87x"},                      // İ becomes two characters
      {"\xC4\xB0", "\xC4\xB0"},
      {"X\xE2\x84\xAA", "xk"},                          // the Kelvin sign folds to an ASCII letter
      {"X\xE2\x84\xAA", "x\xE2\x84\xAA"},
      {"\xFF" "AB", "\xFF" "ab"},                         // not UTF-8: ASCII letters only
      {"\xFF" "AB", "\xFF" "AB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_name_key_of(c.name, c.key), name_key(c.name) == c.key) << c.name << " / " << c.key;
  }
}

TEST(Reservation, ANameOrIdHeldBySomeoneElseIsRefused) {
  auto registry = SessionRegistry::create();
  auto id = SessionId::random();
  auto first = registry->reserve_session_name("alice", id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(registry->reserve_session_name("alice", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  // Reserved, not committed: no additional terminal either.
  EXPECT_EQ(registry->reserve_additional_terminal("alice", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  EXPECT_EQ(registry->reserve_session_name("bob", id).error(), SessionRegistryError::SessionIdInUse);

  auto second = registry->reserve_session_name("bob", SessionId::random());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->generation, first->generation + 1);
}

// The session index keeps each id folded into one word: an id that folds as
// a live one does (here its halves swapped) is refused as that id would be,
// and never finds the other's terminal; once that terminal is gone it may
// be reserved.
TEST(Reservation, AnIdThatFoldsAsALiveOneIsRefusedAndFindsNothing) {
  auto registry = SessionRegistry::create();
  const auto id = SessionId::random();
  SessionId swapped;
  std::copy(id.bytes.begin() + 8, id.bytes.end(), swapped.bytes.begin());
  std::copy(id.bytes.begin(), id.bytes.begin() + 8, swapped.bytes.begin() + 8);
  ASSERT_NE(swapped, id);
  auto first = registry->reserve_session_name("alice", id);
  ASSERT_TRUE(first.has_value());

  EXPECT_EQ(registry->reserve_session_name("bob", swapped).error(), SessionRegistryError::SessionIdInUse);
  {
    auto state = registry->impl().state.lock();
    EXPECT_NE(find_terminal_by_id(**state, id), nullptr);
    EXPECT_EQ(find_terminal_by_id(**state, swapped), nullptr);
    EXPECT_EQ(find_terminal_by_key(**state, SessionKey{swapped, first->generation}), nullptr);
  }

  ASSERT_TRUE(recover_session_cleanup(*registry, *first, false).has_value());
  auto second = registry->reserve_session_name("bob", swapped);
  ASSERT_TRUE(second.has_value());
  auto state = registry->impl().state.lock();
  EXPECT_EQ(find_terminal_by_id(**state, id), nullptr);
  EXPECT_NE(find_terminal_by_id(**state, swapped), nullptr);
}

TEST(Reservation, TheLastGenerationIsNeverHandedOut) {
  auto registry = SessionRegistry::create();
  (*registry->impl().state.lock())->generation_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  auto last = registry->reserve_session_name("a", SessionId::random());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->generation, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(registry->reserve_session_name("b", SessionId::random()).error(),
            SessionRegistryError::GenerationExhausted);
}

TEST(Reservation, AnAdditionalTerminalOnlyBesideRegisteredCommittedOnes) {
  auto registry = SessionRegistry::create();
  auto guest = log_in(*registry, login_of("Guest"));
  ASSERT_TRUE(guest);
  EXPECT_EQ(registry->reserve_additional_terminal("guest", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);

  auto alice = log_in(*registry, login_of("Alice", kLevelUser, 7));
  ASSERT_TRUE(alice);
  auto extra = registry->reserve_additional_terminal("alice", SessionId::random());
  ASSERT_TRUE(extra.has_value());
  auto& list = (*registry->impl().state.lock())->name_index.at("alice");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].committed());
  EXPECT_FALSE(list[1].committed());
  EXPECT_EQ(list[1].key(), *extra);
}

// An entry keeps its key once: a reserved one in the room its state takes
// when committed, which then reads the key from the state. A name's list
// moves its entries as it grows and shrinks; each entry must come out with
// its own key, its own state (or none) and its flags.
TEST(TerminalEntry, ReservedAndCommittedEntriesKeepTheirKeysAndStatesThroughMoves) {
  auto ends = make_terminal_egress(4096);
  ends.egress.mark_open(true);
  auto key_of = [](int i) { return SessionKey{SessionId::random(), static_cast<std::uint64_t>(i + 1)}; };
  auto nick_of = [](int i) { return std::string(40, static_cast<char>('a' + i)); };  // past a string's own room
  // One password past the entry's own room, the others in it.
  auto password_of = [](int i) { return (i == 3 ? std::string(20, 'p') : "pw") + std::to_string(i); };
  std::vector<SessionKey> keys;
  auto make = [&](int i) {
    TerminalEntry entry(keys.at(i));
    if (i % 2 == 1) {
      TerminalState state{LoginRecord{}, ends.egress, IgnoreList(), keys.at(i)};
      state.identity().nick = nick_of(i);
      entry.state.emplace(std::move(state));
      entry.password = HeldSecret(make_secret(password_of(i)));
      entry.listed = true;
    } else {
      entry.proven = true;
    }
    return entry;
  };
  auto check = [&](const TerminalList& list, const std::vector<int>& which) {
    ASSERT_EQ(list.size(), which.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(which[i]);
      const TerminalEntry& entry = list[i];
      const bool committed = which[i] % 2 == 1;
      EXPECT_EQ(entry.committed(), committed);
      EXPECT_EQ(entry.key(), keys.at(which[i]));
      EXPECT_EQ(entry.listed, committed);
      EXPECT_EQ(entry.proven, !committed);
      if (committed) {
        EXPECT_EQ(entry.state->identity().nick.view(), nick_of(which[i]));
        EXPECT_TRUE(entry.state->is_open());
        ASSERT_TRUE(entry.password);
        EXPECT_EQ(entry.password.view(), password_of(which[i]));
      }
    }
  };
  for (int i = 0; i < 6; ++i) keys.push_back(key_of(i));
  TerminalList list;
  for (int i = 0; i < 6; ++i) list.push_back(make(i));  // the later ones' block grows and moves them
  check(list, {0, 1, 2, 3, 4, 5});
  list.erase(list.begin());  // the second moves into the first's place, each later one up by one
  check(list, {1, 2, 3, 4, 5});
  list.erase(list.begin() + 1);
  check(list, {1, 3, 4, 5});
  TerminalList moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved list is left empty
  moved[0] = make(0);  // a committed entry replaced by a reserved one
  moved[2] = make(5);  // and the other way round
  check(moved, {0, 3, 5, 5});
  // Down to the first alone, to none, and up again.
  moved.erase(moved.end() - 1);
  moved.erase(moved.begin() + 1);
  check(moved, {0, 5});
  auto after = moved.erase(moved.begin());
  EXPECT_EQ(after, moved.begin());
  check(moved, {5});
  after = moved.erase(moved.begin());
  EXPECT_EQ(after, moved.end());
  check(moved, {});
  moved.push_back(make(2));
  moved.push_back(make(3));
  check(moved, {2, 3});
  EXPECT_EQ(std::find_if(moved.begin(), moved.end(), [&](const TerminalEntry& e) { return e.key() == keys.at(3); }) -
                moved.begin(),
            1);
}

// A login that proved its password takes a name that only unproved
// reservations hold; a proven reservation or a committed terminal keeps it,
// and a displaced login finds its entry gone without touching the new one.
TEST(Reservation, OnlyUnprovedReservationsGiveWayToAProvedLogin) {
  auto registry = SessionRegistry::create();
  auto guesser = registry->reserve_session_name("alice", SessionId::random());
  auto other_guesser = registry->reserve_session_name("carol", SessionId::random());
  ASSERT_TRUE(guesser && other_guesser);
  auto owner_id = SessionId::random();
  auto owner = registry->take_over_unproven_name("alice", owner_id);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->session_id, owner_id);
  // The displaced login can no longer prove anything with its entry, and
  // its removal leaves the owner's reservation alone.
  auto marked = registry->mark_reservation_proven(*guesser);
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  auto removed = recover_session_cleanup(*registry, *guesser, false);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  {
    auto& list = (*registry->impl().state.lock())->name_index.at("alice");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].key(), *owner);
    EXPECT_TRUE(list[0].proven);
  }
  // The owner's reservation is proven: neither another proved login nor a
  // plain reservation takes it.
  EXPECT_EQ(registry->take_over_unproven_name("alice", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  EXPECT_EQ(registry->reserve_session_name("alice", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  // A reservation marked proven keeps its name too.
  auto proven = registry->mark_reservation_proven(*other_guesser);
  ASSERT_TRUE(proven);
  EXPECT_TRUE(*proven);
  EXPECT_EQ(registry->take_over_unproven_name("carol", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  // A committed terminal keeps its name; a free name is simply reserved.
  auto bob = log_in(*registry, login_of("Bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(registry->take_over_unproven_name("bob", SessionId::random()).error(),
            SessionRegistryError::UsernameUnavailable);
  EXPECT_TRUE(registry->take_over_unproven_name("dave", SessionId::random()).has_value());
}

TEST(Commit, ASecondTerminalOfTheSameAccountInheritsTheTotals) {
  auto [sink, events] = make_session_lifecycle_queue(8);
  auto registry = SessionRegistry::create({.lifecycle_sink = sink});
  auto first_login = login_of("Alice", kLevelUser, 7);
  first_login.transfers.edit().total_uploads = 11;
  first_login.transfers.edit().total_downloads = 22;
  auto first = log_in(*registry, first_login);
  ASSERT_TRUE(first);
  auto second = log_in(*registry, login_of("alice", kLevelUser, 7), PeerAddress::v4(198, 51, 100, 9));
  ASSERT_TRUE(second);

  auto snapshot = registry->snapshot_session(second->key);
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  EXPECT_EQ((*snapshot)->login.transfers->total_uploads, 11u);
  EXPECT_EQ((*snapshot)->login.transfers->total_downloads, 22u);
  EXPECT_FALSE((*snapshot)->first_terminal);

  auto started = events.try_receive();
  ASSERT_TRUE(started.has_value());
  auto& presence = std::get<SessionPresenceEvent>(*started);
  EXPECT_TRUE(presence.online);
  EXPECT_TRUE(presence.first_or_last);
  EXPECT_EQ(presence.key, first->key);
  auto second_started = events.try_receive();
  ASSERT_TRUE(second_started.has_value());
  EXPECT_FALSE(std::get<SessionPresenceEvent>(*second_started).first_or_last);
}

// The open flag is made by the commit: a reservation shut before it
// (withdrawn, here) commits a terminal that is not open, which whois skips;
// one left alone commits an open one.
TEST(Commit, AReservationShutBeforeItsCommitCommitsATerminalThatIsNotOpen) {
  struct Case {
    const char* name;
    bool withdraw_first;
  };
  constexpr Case kCases[] = {{"left alone", false}, {"withdrawn while reserved", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto registry = SessionRegistry::create();
    auto key = registry->reserve_session_name("alice", SessionId::random());
    ASSERT_TRUE(key);
    if (c.withdraw_first) {
      EXPECT_TRUE(registry->withdraw_terminal(*key).value());
    }
    auto [egress, outbound, close, close_requests] = make_terminal_egress(1024);
    auto open = registry->commit_session(*key, login_of("Alice"), std::move(egress), admission());
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)->load(), !c.withdraw_first);
    auto snapshot = registry->snapshot_session(*key);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->is_open(), !c.withdraw_first);
    EXPECT_EQ((*snapshot)->open_flag(), *open);
  }
}

// The session index finds each terminal through its name's node while the
// name index grows (and rehashes) around it and names leave and come back.
TEST(Lookups, EveryTerminalIsFoundByItsKeyWhileTheNameIndexGrowsAndNamesComeBack) {
  auto registry = SessionRegistry::create();
  std::vector<testing::TestTerminal> terminals;
  for (int i = 0; i < 300; ++i) {
    auto terminal = log_in(*registry, login_of("user" + std::to_string(i)));
    ASSERT_TRUE(terminal);
    terminals.push_back(std::move(*terminal));
    if (i % 3 == 2) {
      // The previous name leaves with its node and comes back in a new one.
      auto& leaving = terminals[i - 1];
      ASSERT_TRUE(recover_session_cleanup(*registry, leaving.key, false).value());
      EXPECT_FALSE(registry->snapshot_session(leaving.key)->has_value());
      auto back = log_in(*registry, login_of("user" + std::to_string(i - 1)));
      ASSERT_TRUE(back);
      leaving = std::move(*back);
    }
  }
  for (int i = 0; i < 300; ++i) {
    auto snapshot = registry->snapshot_session(terminals[i].key);
    ASSERT_TRUE(snapshot && *snapshot) << i;
    EXPECT_EQ((*snapshot)->identity().nick.view(), "user" + std::to_string(i));
    EXPECT_EQ((*snapshot)->key_copy, terminals[i].key);
  }
}

TEST(Commit, TheMultiLoginRuleAndTheReservationChecks) {
  auto registry = SessionRegistry::create();
  auto alice = log_in(*registry, login_of("Alice", kLevelUser, 7));
  ASSERT_TRUE(alice);
  auto [egress, outbound, close, close_requests] = make_terminal_egress(4096);

  struct Case {
    LoginRecord login;
    SessionRegistryError expected;
  };
  const Case cases[] = {
      {login_of("alice"), SessionRegistryError::UsernameUnavailable},                 // no account
      {login_of("alice", kLevelUser, 8), SessionRegistryError::UsernameUnavailable},  // another account
      {login_of("alice", kLevelConsole, 7), SessionRegistryError::UsernameUnavailable},
      {login_of("bob", kLevelUser, 7), SessionRegistryError::IdentityUsernameMismatch},
  };
  for (const auto& c : cases) {
    auto key = registry->reserve_additional_terminal("alice", SessionId::random());
    ASSERT_TRUE(key.has_value());
    auto refused = registry->commit_session(*key, c.login, egress, admission());
    ASSERT_FALSE(refused.has_value()) << c.login.identity.nick.view();
    EXPECT_EQ(refused.error(), c.expected);
    // The reservation stays for the cleanup; nothing was published.
    EXPECT_FALSE(registry->snapshot_session(*key)->has_value());
    auto& state = **registry->impl().state.lock();
    auto& list = state.name_index.at("alice");
    auto entry = std::find_if(list.begin(), list.end(), [&](const TerminalEntry& e) { return e.key() == *key; });
    ASSERT_NE(entry, list.end());
    list.erase(entry);
    state.session_index.erase(key->session_id);
  }
  EXPECT_EQ(registry->count_terminals().value(), 1u);

  EXPECT_EQ(registry->commit_session({SessionId::random(), 99}, login_of("alice"), egress, admission()).error(),
            SessionRegistryError::ReservationNotFound);
  EXPECT_EQ(registry->commit_session(alice->key, login_of("Alice", kLevelUser, 7), egress, admission()).error(),
            SessionRegistryError::AlreadyCommitted);
}

TEST(Commit, ThePerAddressLimitCountsLowLevelTerminalsByCanonicalAddress) {
  auto registry = SessionRegistry::create();
  auto v4 = PeerAddress::v4(192, 0, 2, 1);
  auto mapped = *brellix::testing::registry_address("::ffff:192.0.2.1");
  ASSERT_TRUE(log_in(*registry, login_of("leech1", kLevelLeech), v4));
  ASSERT_TRUE(log_in(*registry, login_of("mod", kLevelModerator), v4));
  ASSERT_TRUE(registry->reserve_session_name("pending", SessionId::random()));  // reserved from nowhere yet
  ASSERT_TRUE(log_in(*registry, login_of("user1", kLevelUser), mapped));

  auto [egress, outbound, close, close_requests] = make_terminal_egress(4096);
  auto try_commit = [&](std::string nick, PeerAddress peer, std::uint64_t limit) {
    auto key = registry->reserve_session_name(name_key(nick), SessionId::random());
    auto options = admission(peer);
    options.per_address_limit = limit;
    return registry->commit_session(*key, login_of(nick), egress, options);
  };
  EXPECT_EQ(try_commit("third", mapped, 2).error(), SessionRegistryError::ConnectionLimitReached);
  EXPECT_EQ(try_commit("fourth", v4, 2).error(), SessionRegistryError::ConnectionLimitReached);
  EXPECT_TRUE(try_commit("fifth", v4, 3).has_value());
  EXPECT_TRUE(try_commit("elsewhere", PeerAddress::v4(192, 0, 2, 2), 1).has_value());
}

TEST(Commit, TheLoginRateWindowRefusesOnlyInItsRefusingMode) {
  brellix::testing::ManualClock clock;
  auto registry = SessionRegistry::create(RegistryOptions{std::nullopt, &clock});
  auto [egress, outbound, close, close_requests] = make_terminal_egress(1 << 20);
  int n = 0;
  auto commit = [&](std::optional<bool> mode) {
    std::string nick = "user" + std::to_string(n++);
    auto key = registry->reserve_session_name(nick, SessionId::random());
    auto options = admission();
    options.login_rate_limit = 3;
    options.login_rate_mode = mode;
    return registry->commit_session(*key, login_of(nick), egress, options);
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(commit(true).has_value());
  EXPECT_EQ(commit(true).error(), SessionRegistryError::NewLoginRateLimitReached);
  EXPECT_TRUE(commit(std::nullopt).has_value());  // not counted
  EXPECT_TRUE(commit(false).has_value());         // counted, never refused
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(commit(true).error(), SessionRegistryError::NewLoginRateLimitReached);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(commit(true).has_value());  // a new window
  EXPECT_EQ((*registry->impl().state.lock())->login_rate_window.count, 1u);
}

TEST(Commit, AFullLifecycleQueueRefusesAndLeavesTheReservation) {
  auto [sink, events] = make_session_lifecycle_queue(1);
  auto registry = SessionRegistry::create({.lifecycle_sink = sink});
  ASSERT_TRUE(log_in(*registry, login_of("first")));
  auto key = registry->reserve_session_name("second", SessionId::random());
  auto [egress, outbound, close, close_requests] = make_terminal_egress(4096);
  EXPECT_EQ(registry->commit_session(*key, login_of("second"), egress, admission()).error(),
            SessionRegistryError::LifecycleBackpressure);
  EXPECT_EQ(registry->count_terminals().value(), 1u);
  ASSERT_TRUE(events.try_receive().has_value());
  EXPECT_TRUE(registry->commit_session(*key, login_of("second"), egress, admission()).has_value());
}

TEST(Withdraw, UnknownIsFalseAndASecondWithdrawalPublishesNothing) {
  auto registry = SessionRegistry::create();
  EXPECT_FALSE(registry->withdraw_terminal({SessionId::random(), 1}).value());
  auto alice = log_in(*registry, login_of("Alice"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(registry->list_session_summaries()->size(), 1u);
  auto version = published_version_of(*registry).value();
  EXPECT_TRUE(registry->withdraw_terminal_guarded(alice->key).value());
  EXPECT_FALSE(alice->open->load());
  EXPECT_TRUE(registry->list_session_summaries()->empty());
  EXPECT_EQ(published_version_of(*registry).value(), version + 1);
  EXPECT_TRUE(registry->withdraw_terminal(alice->key).value());
  EXPECT_EQ(published_version_of(*registry).value(), version + 1);
  // Still registered until the cleanup removes it.
  EXPECT_TRUE(registry->snapshot_user_terminal("alice", alice->key)->has_value());
}

// Whether the published map holds the terminal, as its readers find it.
bool publishes(const PublishedSummaries& map, std::string_view user_key, const SessionId& session_id) {
  bool found = false;
  map.for_each([&](std::string_view key, const SessionSummary& summary) {
    found = found || (key == user_key && summary.session_id == session_id);
  });
  return found;
}

TEST(Publication, EveryChangerReturnsOnlyOnceItsChangeIsPublished) {
  auto registry = SessionRegistry::create();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::jthread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string nick = "u" + std::to_string(t) + "_" + std::to_string(i);
        auto terminal = log_in(*registry, login_of(nick));
        if (!terminal) continue;
        auto map = registry->published_summaries().value();
        if (!publishes(*map, nick, terminal->key.session_id)) ++missing;
        if (i % 2 == 0) {
          registry->withdraw_terminal(terminal->key);
          if (publishes(*registry->published_summaries().value(), nick, terminal->key.session_id)) {
            ++missing;
          }
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(registry->list_session_summaries()->size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  auto& state = **registry->impl().state.lock();
  EXPECT_FALSE(state.publisher_active);
  EXPECT_EQ(state.published_version, state.current_version);
}

TEST(Publication, SummariesCarryTheTerminalsPublishedFields) {
  auto registry = SessionRegistry::create();
  auto login = login_of("Carol", kLevelAdmin, 3);
  login.identity.login_value = 0xC0000201;
  login.identity.cloaked = true;
  login.identity.link_speed = 7;
  auto carol = log_in(*registry, login, PeerAddress::v4(192, 0, 2, 1));
  ASSERT_TRUE(carol);
  auto summaries = registry->list_session_summaries().value();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], (SessionSummary{.nick = "Carol",
                                          .client_info = "client 1.0",
                                          .session_id = carol->key.session_id,
                                          .login_value = 0xC0000201,
                                          .level = kLevelAdmin,
                                          .peer_address = PeerAddress::v4(192, 0, 2, 1),
                                          .cloaked = true,
                                          .link_speed = 7}));
}

// A client text is kept in place up to 15 bytes and apart beyond: every
// length reads back the same from the terminal's snapshot, its copies and
// its summary, and from a second terminal of the name once the first is
// withdrawn.
TEST(Publication, ClientTextsOfEveryLengthReadBackFromTerminalAndSummary) {
  const std::string texts[] = {"", "napbench 2", std::string(15, 'c'), std::string(16, 'c'),
                               "Napster v2.0 BETA 9.6 with a long build tag"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    auto registry = SessionRegistry::create();
    auto login = login_of("Erin", kLevelUser, 5);
    login.identity.client_info = text;
    auto first = log_in(*registry, login);
    login.identity.client_info = text + "+";
    auto second = log_in(*registry, login);
    ASSERT_TRUE(first && second);
    auto snapshot = registry->snapshot_session(first->key).value();
    ASSERT_TRUE(snapshot.has_value());
    const SessionSnapshot copy = *snapshot;
    EXPECT_EQ(copy.identity().client_info.view(), text);
    EXPECT_EQ(registry->snapshot_session(second->key).value()->identity().client_info.view(), text + "+");
    ASSERT_TRUE(registry->withdraw_terminal(first->key).value());
    EXPECT_EQ(registry->snapshot_session(second->key).value()->identity().client_info.view(), text + "+");
    auto summaries = registry->list_session_summaries().value();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].client_info.view(), text + "+");
  }
}

TEST(Lookups, ThePreferredTerminalAndTheClosingRules) {
  auto registry = SessionRegistry::create();
  auto first = log_in(*registry, login_of("Dan", kLevelUser, 4));
  auto with_port = login_of("Dan", kLevelUser, 4);
  with_port.identity.data_port = 6699;
  auto second = log_in(*registry, with_port);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*registry->snapshot_session_by_name("dan"))->key_copy, second->key);

  auto set_closing = [&](const SessionKey& key, bool closing) {
    find_terminal_by_key(**registry->impl().state.lock(), key)->closing = closing;
  };
  set_closing(second->key, true);
  EXPECT_EQ((*registry->snapshot_session_by_name("dan"))->key_copy, first->key);
  EXPECT_FALSE(registry->snapshot_session(second->key)->has_value());
  EXPECT_TRUE(registry->summarize_session(second->key)->has_value());
  EXPECT_EQ(registry->snapshot_user_terminals("dan")->size(), 2u);
  EXPECT_EQ(registry->snapshot_sibling_terminals(first->key)->size(), 0u);
  set_closing(first->key, true);
  // Only closing terminals left: the name still answers one of them.
  EXPECT_TRUE(registry->snapshot_session_by_name("dan")->has_value());

  // An older instance of the same SessionId no longer finds the terminal.
  SessionKey stale{first->key.session_id, first->key.generation + 100};
  EXPECT_FALSE(registry->summarize_session(stale)->has_value());
  EXPECT_NE(find_terminal_by_id(**registry->impl().state.lock(), stale.session_id), nullptr);

  ASSERT_TRUE(registry->reserve_session_name("eve", SessionId::random()));
  EXPECT_FALSE(registry->snapshot_session_by_name("eve")->has_value());
  EXPECT_TRUE(registry->snapshot_user_terminals("eve")->empty());
}

TEST(Lookups, SiblingsOfAnOlderInstanceListTheLiveTerminal) {
  auto registry = SessionRegistry::create();
  auto only = log_in(*registry, login_of("Finn", kLevelUser, 1));
  ASSERT_TRUE(only);
  EXPECT_TRUE(registry->snapshot_sibling_terminals(only->key)->empty());
  SessionKey older{only->key.session_id, 0};
  EXPECT_EQ(registry->snapshot_sibling_terminals(older)->size(), 1u);
}

// The login path reads a user's terminals and the terminal count in one
// take; each half must answer what its own lookup answers.
TEST(Counts, TerminalsAndCountInOneTakeMatchTheSeparateLookups) {
  auto registry = SessionRegistry::create();
  ASSERT_TRUE(log_in(*registry, login_of("ann", kLevelUser, 1)));
  ASSERT_TRUE(log_in(*registry, login_of("ann", kLevelUser, 1)));
  auto bob = log_in(*registry, login_of("bob"));
  ASSERT_TRUE(bob);
  ASSERT_TRUE(registry->reserve_session_name("pending", SessionId::random()));
  ASSERT_TRUE(registry->withdraw_terminal(bob->key).value());

  for (const char* name : {"ann", "bob", "pending", "nobody"}) {
    auto both = snapshot_user_terminals_and_count(*registry, name);
    ASSERT_TRUE(both) << name;
    EXPECT_EQ(both->local_terminals, registry->count_terminals().value()) << name;
    EXPECT_EQ(both->local_terminals, 2u) << name;  // neither the withdrawn terminal nor the reservation
    auto separate = registry->snapshot_user_terminals(name).value();
    ASSERT_EQ(both->terminals.size(), separate.size()) << name;
    for (std::size_t i = 0; i < separate.size(); ++i) EXPECT_EQ(both->terminals[i].key_copy, separate[i].key_copy);
  }
  EXPECT_EQ(snapshot_user_terminals_and_count(*registry, "ann")->terminals.size(), 2u);
  registry->impl().state.poison();
  EXPECT_EQ(snapshot_user_terminals_and_count(*registry, "ann").error(), SessionRegistryError::LockPoisoned);
}

// The online-user and terminal counts are kept as terminals come and go
// instead of being counted over every terminal; after each kind of change
// they must match the listed entries of the name index, including names that
// are prefixes of one another and users with several terminals.
TEST(Counts, TheOnlineCountsFollowEveryListingChange) {
  auto registry = SessionRegistry::create();
  auto counted = [&] {
    std::set<std::string> users;
    std::size_t terminals = 0;
    for (const auto& [user_key, list] : (*registry->impl().state.lock())->name_index) {
      for (const auto& entry : list) {
        if (!entry.listed) continue;
        EXPECT_TRUE(entry.committed()) << user_key.view();
        users.insert(user_key.str());
        ++terminals;
      }
    }
    return std::pair{users.size(), terminals};
  };
  auto expect_count = [&](std::size_t users, std::size_t terminals, const char* step) {
    EXPECT_EQ(counted(), std::pair(users, terminals)) << step;
    EXPECT_EQ(registry->count_online_users().value(), users) << step;
    EXPECT_EQ(registry->count_terminals().value(), terminals) << step;
  };
  auto a1 = log_in(*registry, login_of("ab", kLevelUser, 1));
  auto a2 = log_in(*registry, login_of("ab", kLevelUser, 1));
  auto b1 = log_in(*registry, login_of("abc", kLevelUser, 2));
  auto c1 = log_in(*registry, login_of("a", kLevelUser, 3));
  auto d1 = log_in(*registry, login_of("zed"));
  ASSERT_TRUE(a1 && a2 && b1 && c1 && d1);
  expect_count(4, 5, "four users, one with two terminals");
  ASSERT_TRUE(registry->withdraw_terminal(a1->key).value());
  expect_count(4, 4, "one of two terminals withdrawn");
  ASSERT_TRUE(registry->withdraw_terminal(a1->key).has_value());
  expect_count(4, 4, "a second withdrawal");
  ASSERT_TRUE(registry->withdraw_terminal(a2->key).value());
  expect_count(3, 3, "the user's last terminal withdrawn");
  auto removal = begin_terminal_removal(*registry, c1->key, true, false);
  ASSERT_TRUE(removal && *removal);
  ASSERT_TRUE(detach_terminal(*registry, c1->key, std::move(**removal)).value());
  expect_count(2, 2, "detached without a withdrawal");
  auto batch = prepare_collision_batch(*registry, {"abc"}, std::nullopt);
  ASSERT_TRUE(batch.has_value());
  release_collision_batch(std::move(*batch));
  expect_count(1, 1, "collision batch");
  ASSERT_TRUE(log_in(*registry, login_of("ab", kLevelUser, 1)));
  expect_count(2, 2, "a user back");
  auto withdrawn = begin_terminal_removal(*registry, a1->key, true, false);
  ASSERT_TRUE(withdrawn && *withdrawn);
  ASSERT_TRUE(detach_terminal(*registry, a1->key, std::move(**withdrawn)).value());
  expect_count(2, 2, "a withdrawn terminal detached");
}

TEST(Counts, UsersTerminalsAndClientUsers) {
  auto registry = SessionRegistry::create();
  for (const char* nick : {"abc", "abcd"}) {
    ASSERT_TRUE(log_in(*registry, login_of(nick, kLevelUser, nick[3] ? 2 : 1)));
    ASSERT_TRUE(log_in(*registry, login_of(nick, kLevelUser, nick[3] ? 2 : 1)));
  }
  ASSERT_TRUE(log_in(*registry, login_of("Operator", kLevelConsole)));
  EXPECT_EQ(registry->count_online_users().value(), 3u);
  EXPECT_EQ(registry->count_terminals().value(), 5u);
  EXPECT_EQ(registry->count_client_users().value(), 4u);
  EXPECT_GE(registry->name_index_capacity().value(), 3u);
}

TEST(Lookups, OnlineSecondsNickEncodingAndSingleFramePush) {
  brellix::testing::ManualClock clock;
  auto registry = SessionRegistry::create(RegistryOptions{std::nullopt, &clock});
  auto login = login_of("Gina");
  login.identity.encoding = protocol::Encoding::Utf8;
  auto gina = log_in(*registry, login, PeerAddress::v4(192, 0, 2, 1), 128);
  ASSERT_TRUE(gina);
  auto login_time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  EXPECT_EQ(registry->user_online_seconds("GINA", login_time + 30)->value(), 30u);
  EXPECT_EQ(registry->user_online_seconds("gina", login_time - 5)->value(), 0u);
  EXPECT_EQ(registry->nick_of_session(gina->key), "Gina");
  EXPECT_EQ(registry->encoding_of_session(gina->key), protocol::Encoding::Utf8);

  // An empty budget admits a frame larger than the limit; the next is refused
  // without raising the close signal.
  EXPECT_TRUE(registry->push_frame_to_session(gina->key, protocol::SharedBytes::copy_of(std::string(500, 'x'))));
  EXPECT_FALSE(registry->push_frame_to_session(gina->key, protocol::SharedBytes::copy_of("y")));
  EXPECT_FALSE(gina->close_requests.borrow());
  EXPECT_FALSE(registry->push_frame_to_session({gina->key.session_id, 0}, protocol::SharedBytes::copy_of("y")));
}

TEST(Recipients, EachCollectorChoosesByLevelAndMode) {
  auto registry = SessionRegistry::create();
  struct Member {
    const char* nick;
    UserLevel level;
    std::uint64_t mode;
  };
  const Member members[] = {
      {"leech", kLevelLeech, 0},          {"user", kLevelUser, 0},
      {"mod", kLevelModerator, 0},        {"mod_nowallop", kLevelModerator, kModeWallop},
      {"admin_quiet", kLevelAdmin, kModeKill | kModeLevel | kModeCloak | kModeMfriend | kModeMuzzle | kModeAnnounce},
      {"console", kLevelConsole, 0},
  };
  for (const auto& m : members) {
    auto login = login_of(m.nick, m.level);
    login.identity.user_mode = m.mode;
    refresh_mode_copies(login.identity);
    ASSERT_TRUE(log_in(*registry, login));
  }
  auto withdrawn = log_in(*registry, login_of("gone", kLevelElite));
  registry->withdraw_terminal(withdrawn->key);

  auto nicks = [](RegistryResult<std::vector<RecipientRecord>> records) {
    std::set<std::string> out;
    for (const auto& r : records.value()) out.insert(r.identity().nick.str());
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(nicks(registry->collect_wallop_recipients()), (Set{"mod", "admin_quiet", "console"}));
  EXPECT_EQ(nicks(registry->collect_kill_notice_recipients()), (Set{"mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_level_notice_recipients()), (Set{"mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_cloak_notice_recipients()), (Set{"mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_friend_notice_recipients()), (Set{"mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_muzzle_notice_recipients()), (Set{"mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_operator_notice_recipients(0)),
            (Set{"mod", "mod_nowallop", "admin_quiet", "console"}));
  EXPECT_EQ(nicks(registry->collect_announcement_recipients()),
            (Set{"leech", "user", "mod", "mod_nowallop", "console"}));
  EXPECT_EQ(nicks(registry->collect_client_terminals()), (Set{"leech", "user", "mod", "mod_nowallop", "admin_quiet"}));

  EXPECT_TRUE(registry->user_terminals_all_flagged("mod_nowallop", kModeWallop).value());
  EXPECT_FALSE(registry->user_terminals_all_flagged("mod", kModeWallop).value());
  EXPECT_FALSE(registry->user_terminals_all_flagged("gone", kModeWallop | ~0ULL).value());
  EXPECT_FALSE(registry->user_terminals_all_flagged("nobody", kModeWallop).value());
}

TEST(WildcardPattern, MatchesWholeTextsIgnoringCase) {
  struct Case {
    std::string_view text, pattern;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "A*", true},        {"A", "A*", true},         {"ABC", "a?c", true},  {"ac", "a?c", false},
      {"abcabc", "*c", true},     {"acb", "a*b*c", false},   {"", "", true},        {"", "***", true},
      {"", "?", false},           {"abc", "abcd", false},    {"xyz", "*", true},
      {"a*", "a*", true},  // a "*" is first taken as the literal it meets
      {"\xC3\x84rger", "\xC3\xA4*", true},  // Ä folds to ä
      {"a\xC3\xA4", "a?", true},            // one character, two bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardPattern(c.pattern).matches(c.text), c.matches) << c.text << " ~ " << c.pattern;
  }
}

TEST(PoisonedLock, EveryOperationAnswersLockPoisonedForGood) {
  auto registry = SessionRegistry::create();
  auto alice = log_in(*registry, login_of("alice"));
  ASSERT_TRUE(alice);
  registry->impl().state.poison();
  constexpr auto kPoisoned = SessionRegistryError::LockPoisoned;
  EXPECT_EQ(registry->count_terminals().error(), kPoisoned);
  EXPECT_EQ(registry->count_online_users().error(), kPoisoned);
  EXPECT_EQ(registry->reserve_session_name("bob", SessionId::random()).error(), kPoisoned);
  EXPECT_EQ(registry->withdraw_terminal(alice->key).error(), kPoisoned);
  EXPECT_EQ(registry->snapshot_session(alice->key).error(), kPoisoned);
  EXPECT_EQ(registry->collect_wallop_recipients().error(), kPoisoned);
  EXPECT_EQ(registry->list_session_summaries().error(), kPoisoned);
  EXPECT_FALSE(registry->nick_of_session(alice->key).has_value());
  EXPECT_TRUE(alice->open->load());
}

TEST(LockOrder, AnInnerLockMayNotBeFollowedByAnOuterOne) {
  EXPECT_FALSE(lock_order::violates(LockRank::Admission));
  lock_order::note_acquired(LockRank::Registry);
  EXPECT_TRUE(lock_order::violates(LockRank::Admission));
  EXPECT_TRUE(lock_order::violates(LockRank::PrivilegedChange));
  EXPECT_TRUE(lock_order::violates(LockRank::Registry));
  EXPECT_FALSE(lock_order::violates(LockRank::LifecycleSink));
  lock_order::note_released(LockRank::Registry);
  EXPECT_FALSE(lock_order::violates(LockRank::Admission));
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, TakingTheAdmissionLockUnderTheRegistryLockAborts) {
  auto registry = SessionRegistry::create();
  EXPECT_DEATH(
      {
        auto inner = registry->impl().state.lock();
        auto outer = registry->impl().admission_lock->lock();
      },
      "BRELLIX_LOCK_ORDER_VIOLATION");
}
#endif

}  // namespace
}  // namespace brellix::registry
