// A terminal's rarely used parts: every reader of a terminal that never used
// them answers as for an empty part without making it, and a part made by
// its first use behaves as the inline fields did, for that terminal alone.
#include <gtest/gtest.h>

#include "registry/held_passwords.h"
#include "registry/registry_impl.h"
#include "registry/terminal_changes.h"
#include "registry/terminal_preferences.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

bool has_rare_parts(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  return find_terminal_by_key(**locked, key)->rare != nullptr;
}

TEST(TerminalRareParts, AQuietTerminalsReadsAnswerEmptyAndMakeNothing) {
  auto registry = SessionRegistry::create();
  auto quiet = log_in(*registry, login_of("quiet"));
  ASSERT_TRUE(quiet);
  const runtime::SteadyTime now{std::chrono::hours(1)};
  EXPECT_FALSE(registry->read_terminal_close_mark(quiet->key));
  registry->clear_terminal_close_mark(quiet->key);
  registry->mark_ping_answered(quiet->key);
  EXPECT_EQ(remove_hotlist_entry(*registry, quiet->key, "anyone").value(), HotlistRemove::NotListed);
  EXPECT_FALSE(user_hotlist_contains(*registry, "quiet", "anyone").value());
  EXPECT_FALSE(terminal_mute_outlasts(*registry, quiet->key, now).value());
  EXPECT_FALSE(clear_user_mutes(*registry, quiet->key, now).value());
  // A disabled flood policy only resets the check's state: nothing to reset.
  const ChatFloodPolicy off{60, 10, 60, 10, false};
  EXPECT_EQ(check_chat_flood(*registry, quiet->key, "#c", "hi", off, now).value(), FloodVerdict::Allowed);
  EXPECT_FALSE(has_rare_parts(*registry, quiet->key));
}

// Each first use, on a fresh terminal with a quiet twin: the writer makes the
// part, a later read sees what was written, and the twin stays without one.
TEST(TerminalRareParts, EachFirstUseMakesThePartForItsTerminalOnly) {
  struct Case {
    const char* name;
    void (*write)(SessionRegistry&, const SessionKey&);
    bool (*written)(SessionRegistry&, const SessionKey&);
  };
  static const Case kCases[] = {
      {"close mark",
       [](SessionRegistry& r, const SessionKey& k) { ASSERT_TRUE(r.set_terminal_close_mark(k, CloseMark{7, 9})); },
       [](SessionRegistry& r, const SessionKey& k) { return r.read_terminal_close_mark(k) == CloseMark{7, 9}; }},
      {"hotlist",
       [](SessionRegistry& r, const SessionKey& k) {
         ASSERT_EQ(add_hotlist_entry(r, k, "friend", "Friend", 0).value(), HotlistAdd::Added);
       },
       [](SessionRegistry& r, const SessionKey& k) {
         auto locked = r.impl().state.lock();
         auto hotlist = find_terminal_by_key(**locked, k)->hotlist();
         return hotlist.size() == 1 && hotlist[0].given_name == "Friend";
       }},
      {"pending registration password",
       [](SessionRegistry& r, const SessionKey& k) {
         ASSERT_EQ(confirm_registration_password(r, k, "secret").value(), ConfirmStep::Stored);
       },
       [](SessionRegistry& r, const SessionKey& k) {
         return confirm_registration_password(r, k, "secret").value() == ConfirmStep::Confirmed;
       }},
      {"pong waiter",
       [](SessionRegistry& r, const SessionKey& k) {
         // The receiver is dropped at once; the waiter stays listed until answered.
         ASSERT_TRUE(r.await_pong(k));
       },
       [](SessionRegistry& r, const SessionKey& k) {
         auto locked = r.impl().state.lock();
         return find_terminal_by_key(**locked, k)->rare->pong_waiters.size() == 1;
       }},
      {"chat flood mute",
       [](SessionRegistry& r, const SessionKey& k) {
         const ChatFloodPolicy one{60, 0, 60, 10, true};
         ASSERT_EQ(check_chat_flood(r, k, "#c", "x", one, runtime::SteadyTime{std::chrono::hours(1)}).value(),
                   FloodVerdict::MutedNow);
       },
       [](SessionRegistry& r, const SessionKey& k) {
         return terminal_mute_outlasts(r, k, runtime::SteadyTime{std::chrono::hours(1)}).value();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto registry = SessionRegistry::create();
    auto used = log_in(*registry, login_of("user", kLevelUser, 1));
    auto twin = log_in(*registry, login_of("user", kLevelUser, 1));
    auto other = log_in(*registry, login_of("other"));
    ASSERT_TRUE(used && twin && other);
    c.write(*registry, used->key);
    EXPECT_TRUE(c.written(*registry, used->key));
    EXPECT_TRUE(has_rare_parts(*registry, used->key));
    EXPECT_FALSE(has_rare_parts(*registry, twin->key));
    EXPECT_FALSE(has_rare_parts(*registry, other->key));
  }
}

// A mute cleared again leaves the made part in place and the terminal free
// to chat, as when the check's state was part of the terminal itself.
TEST(TerminalRareParts, AClearedMuteStartsTheCheckAfresh) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("loud"));
  ASSERT_TRUE(user);
  const ChatFloodPolicy one{60, 0, 60, 10, true};
  const runtime::SteadyTime t0{std::chrono::hours(1)};
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "x", one, t0).value(), FloodVerdict::MutedNow);
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "y", one, t0).value(), FloodVerdict::StillMuted);
  EXPECT_TRUE(clear_user_mutes(*registry, user->key, t0).value());
  EXPECT_FALSE(terminal_mute_outlasts(*registry, user->key, t0).value());
  EXPECT_TRUE(has_rare_parts(*registry, user->key));
  EXPECT_EQ(check_chat_flood(*registry, user->key, "#c", "z", one, t0).value(), FloodVerdict::MutedNow);
}

}  // namespace
}  // namespace brellix::registry
