#include "registry/console_session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "registry/link_users.h"
#include "registry_fixture.h"
#include "runtime/scheduler.h"
#include "testkit/wait.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

struct RecordingView : ConsoleChannelView {
  std::mutex mutex;
  std::vector<std::string> frames;
  void accept(OutboundItem item, protocol::Encoding) override {
    std::lock_guard lock(mutex);
    if (auto* f = std::get_if<FramesItem>(&item)) {
      for (const auto& frame : f->frames) frames.push_back(frame.to_string());
    }
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

struct Fixture {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create();
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

TEST(ConsoleSession, TheConsoleUserIsOnlineButNoClient) {
  Fixture f;
  auto console = start_console_session(f.registry, "Operator", 3, protocol::Encoding::Cp932, f.view, f.scheduler.executor());
  ASSERT_TRUE(console.has_value());
  auto snapshot = f.registry->snapshot_session((*console)->key())->value();
  EXPECT_EQ(snapshot.identity().level, kLevelConsole);
  EXPECT_EQ(snapshot.identity().client_info, "Console");
  EXPECT_EQ(snapshot.identity().mode_wallop, 2);
  EXPECT_EQ(snapshot.identity().login_value, 0u);
  EXPECT_TRUE(snapshot.login.transfers->transfers_observed);
  EXPECT_EQ(f.registry->count_terminals().value(), 1u);
  EXPECT_EQ(f.registry->count_client_users().value(), 0u);
  EXPECT_EQ(link_user_record_of_name(*f.registry, "operator").value()->password_text, "quay_ledgers");

  // What is pushed to the console terminal reaches the channel view.
  ASSERT_TRUE(f.registry->push_frame_to_session((*console)->key(), protocol::SharedBytes::copy_of("hello")));
  (void)brellix::testing::wait_until([&] { return f.view->count() != 0; }, std::chrono::seconds(1));
  EXPECT_EQ(f.view->count(), 1u);

  ASSERT_TRUE(set_console_link_speed(**console, 9).has_value());
  EXPECT_EQ(f.registry->snapshot_session((*console)->key())->value().identity().link_speed, 9);
}

TEST(ConsoleSession, RenamingKeepsTheOldTerminalWhenTheNameIsTaken) {
  Fixture f;
  auto console = start_console_session(f.registry, "Operator", 0, protocol::Encoding::Cp932, f.view, f.scheduler.executor()).value();
  ASSERT_TRUE(log_in(*f.registry, login_of("alice")));
  EXPECT_EQ(rename_console_session(console, "Alice", 0, protocol::Encoding::Cp932).error(), SessionRegistryError::UsernameUnavailable);
  EXPECT_EQ(rename_console_session(console, "OPERATOR", 0, protocol::Encoding::Cp932).error(), SessionRegistryError::UsernameUnavailable);
  EXPECT_EQ(console->name(), "Operator");
  EXPECT_TRUE(f.registry->snapshot_session(console->key())->has_value());
  EXPECT_EQ(f.registry->count_terminals().value(), 2u);
  EXPECT_FALSE(f.registry->snapshot_session_by_name("operator")->value().identity().nick.empty());

  auto old_key = console->key();
  ASSERT_TRUE(rename_console_session(console, "Root", 2, protocol::Encoding::Cp932).has_value());
  EXPECT_EQ(console->name(), "Root");
  EXPECT_FALSE(f.registry->snapshot_session(old_key)->has_value());
  EXPECT_TRUE(f.registry->snapshot_user_terminals("operator")->empty());
  EXPECT_EQ(f.registry->snapshot_session_by_name("root")->value().identity().link_speed, 2);
  // A name nobody holds can be reserved again.
  EXPECT_TRUE(f.registry->reserve_session_name("operator", SessionId::random()).has_value());
}

// The console user the server starts with is there before anyone reads the
// lifecycle events and is not reported; a rename's new terminal is a login
// and the old one's removal a logout, like any other.
TEST(ConsoleSession, OnlyARenameIsReportedAsALoginAndALogout) {
  auto [sink, events] = make_session_lifecycle_queue(8);
  Fixture f;
  f.registry = SessionRegistry::create({.lifecycle_sink = sink});
  auto console =
      start_console_session(f.registry, "Operator", 0, protocol::Encoding::Cp932, f.view, f.scheduler.executor(), false)
          .value();
  EXPECT_FALSE(events.try_receive().has_value());

  ASSERT_TRUE(rename_console_session(console, "Root", 0, protocol::Encoding::Cp932).has_value());
  std::vector<std::string> reported;
  while (auto event = events.try_receive()) {
    const auto& presence = std::get<SessionPresenceEvent>(*event);
    reported.push_back((presence.online ? "login " : "logout ") + presence.login.identity.nick.str());
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"login Root", "logout Operator"}));
}

}  // namespace
}  // namespace brellix::registry
