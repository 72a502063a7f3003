// A runtime for privileged operations: a migrated main.sqlite behind login
// authentication, a scheduler to run the operations, and fakes of the live
// changes and of the link relay that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "command_runtime_fixture.h"
#include "features/command/live_user_changes.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/connection_pool.h"
#include "persistence/migrations.h"
#include "registry/main_login_store.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"

namespace brellix::features::testing {

struct FakeLiveChanges : LiveUserChanges {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool fail_refresh = false;
  bool fail_level = false;
  bool fail_projection = false;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::optional<std::vector<std::string>> list_session_channels(const registry::SessionKey&) override {
    return std::vector<std::string>{"#room"};
  }
  std::optional<MembershipNotifications> refresh_channels_after_level_change(const registry::SessionKey&,
                                                                            const std::vector<std::string>& channels,
                                                                            registry::UserLevel old_level,
                                                                            registry::UserLevel new_level) override {
    note("refresh " + std::to_string(channels.size()) + " " + std::to_string(old_level) + "->" +
         std::to_string(new_level));
    if (fail_refresh) return std::nullopt;
    return MembershipNotifications{};
  }
  std::optional<MembershipNotifications> refresh_remote_channels_after_level_change(
      const registry::RemoteUserRecord& user, const std::vector<std::string>& channels, registry::UserLevel old_level,
      registry::UserLevel new_level) override {
    note("refresh remote " + user.nick + " " + std::to_string(channels.size()) + " " + std::to_string(old_level) +
         "->" + std::to_string(new_level));
    if (fail_refresh) return std::nullopt;
    return MembershipNotifications{};
  }
  bool project_member_level(const registry::SessionKey&, registry::UserLevel level) override {
    note("project " + std::to_string(level));
    return !fail_projection;
  }
  std::optional<registry::UserLevel> set_terminal_level(const registry::SessionKey&, registry::UserLevel level) override {
    note("terminal " + std::to_string(level));
    if (fail_level) return std::nullopt;
    return registry::UserLevel{1};
  }
  bool set_remote_user_level(std::string_view name, std::uint64_t level) override {
    note("remote " + std::string(name) + " " + std::to_string(level));
    return true;
  }
  bool apply_registration_to_terminals(const registry::SessionKey&, registry::UserLevel level) override {
    note("registered " + std::to_string(level));
    return true;
  }
  bool mark_terminals_unregistered(const registry::SessionKey&, registry::UserLevel actor_level) override {
    note("unregistered by " + std::to_string(actor_level));
    return !fail_level;
  }
  bool mark_remote_user_unregistered(std::string_view name, registry::UserLevel,
                                     const std::optional<registry::OwningLink>&) override {
    note("remote unregistered " + std::string(name));
    return !fail_level;
  }
  // The timed mute the fake reports.
  bool muted = false;
  bool set_terminal_muzzle_flag(const registry::SessionKey&, bool expected, bool value) override {
    note(std::string("muzzle ") + (value ? "on" : "off"));
    return expected != value;
  }
  bool terminal_mute_outlasts(const registry::SessionKey&, std::uint64_t) override { return muted; }
  bool clear_user_mutes(const registry::SessionKey&, std::uint64_t) override {
    note("clear mutes");
    bool was = muted;
    muted = false;
    return was;
  }
  std::optional<MembershipNotifications> apply_cloak_to_memberships(const registry::SessionKey&,
                                                                    bool cloaked) override {
    note(std::string("channels cloak ") + (cloaked ? "on" : "off"));
    return MembershipNotifications{};
  }
  std::optional<MembershipNotifications> apply_remote_cloak_to_memberships(const registry::RemoteUserRecord& user,
                                                                          const std::vector<std::string>& channels,
                                                                          bool cloaked) override {
    note("remote channels cloak " + user.nick + " " + std::to_string(channels.size()) + (cloaked ? " on" : " off"));
    return MembershipNotifications{};
  }
  bool set_remote_user_muzzle_flag(std::string_view name, const registry::OwningLink&, bool, bool value) override {
    note("remote muzzle " + std::string(name) + (value ? " on" : " off"));
    return true;
  }
};

struct Broadcast {
  std::uint16_t type = 0;
  std::string actor;
  std::string payload;
  bool has_origin = false;
  friend bool operator==(const Broadcast&, const Broadcast&) = default;
};

struct FakeRelay : LinkedServersPort {
  std::mutex mutex;
  std::vector<LinkAttachedUser> attached;
  std::vector<Broadcast> broadcasts;
  bool fail = false;
  int list_calls = 0;
  // Runs while the operation waits for the list (a change meanwhile).
  std::function<void()> during_list;

  runtime::Awaitable<std::vector<LinkAttachedUser>> list_link_attached_users() override {
    std::vector<LinkAttachedUser> copy;
    {
      std::lock_guard lock(mutex);
      ++list_calls;
      copy = attached;
    }
    if (during_list) during_list();
    co_return copy;
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t type, std::string_view actor,
                                                        protocol::SharedBytes payload, protocol::Encoding,
                                                        bool has_origin) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), payload.to_string(), has_origin});
    co_return fail;
  }
  runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t type, std::string_view actor, std::string_view payload, bool has_origin) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), std::string(payload), has_origin});
    if (fail) co_return std::unexpected(LinkBroadcastError::RuntimeUnavailable);
    co_return std::expected<void, LinkBroadcastError>{};
  }
  runtime::Awaitable<std::expected<void, LinkBroadcastError>> broadcast_privileged_target(
      std::string_view first, std::string_view second, std::uint32_t value, std::uint8_t flag) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({0, std::string(first), std::string(second) + " " + std::to_string(value), flag != 0});
    if (fail) co_return std::unexpected(LinkBroadcastError::PayloadTooLarge);
    co_return std::expected<void, LinkBroadcastError>{};
  }
};

class OperationTest : public EffectsTest {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
    auto store = std::make_shared<registry::MainLoginStore>(pool);
    auto auth = registry::LoginAuth::create({store, &scheduler_.blocking_pool(), 2, 2});
    ASSERT_TRUE(auth);
    login_auth_ = *auth;
  }

  // Runtimes built from here on carry the recording relay.
  void install_relay() { relay_installed_ = true; }

  CommandRuntime runtime() {
    auto built = delivered(builder().accounts(login_auth_, database_).live_changes(live_));
    if (relay_installed_) built.link_relay = relay_;
    built.reply_lines.emplace(reply_sender_);
    return built;
  }

  template <typename T>
  T run(runtime::Awaitable<T> task) {
    auto result = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(result);
    return std::move(*result);
  }

  void run(runtime::Awaitable<void> task) { EXPECT_TRUE(scheduler_.block_on(std::move(task))); }

  // Registers an account directly in the store.
  void add_account(std::string name, std::int64_t level, std::uint8_t id_byte) {
    persistence::AccountRegistration request;
    request.username = std::move(name);
    request.level = level;
    request.new_id[0] = 0x42;
    request.new_id[15] = id_byte;
    request.created_by = "test";
    request.last_set_by = "test";
    ASSERT_TRUE(persistence::register_account(*database_, request));
  }

  std::optional<persistence::RegisteredAccount> account(std::string_view name) {
    auto found = persistence::find_registered_user_by_key(*database_, registry::name_key(name));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  std::vector<std::string> reply_lines() {
    std::vector<std::string> lines;
    while (auto line = reply_receiver_.try_receive()) lines.push_back(std::move(*line));
    return lines;
  }

  PrivilegedCommand command_from(const RuntimeTerminal* actor, std::string actor_name, registry::UserLevel level,
                                 std::uint16_t type, std::string_view payload) {
    PrivilegedCommand command;
    command.runtime = runtime();
    command.actor = actor ? CommandActor::local(actor->key) : CommandActor::remote();
    command.actor_name = std::move(actor_name);
    command.actor_level = level;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    return command;
  }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
  std::shared_ptr<FakeLiveChanges> live_ = std::make_shared<FakeLiveChanges>();
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  bool relay_installed_ = false;
  std::pair<runtime::UnboundedSender<std::string>, runtime::QueueReceiver<std::string>> reply_queue_ =
      runtime::make_unbounded_queue<std::string>();
  runtime::UnboundedSender<std::string>& reply_sender_ = reply_queue_.first;
  runtime::QueueReceiver<std::string>& reply_receiver_ = reply_queue_.second;
};

}  // namespace brellix::features::testing
