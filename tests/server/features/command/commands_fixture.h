// A command executor over a real session registry, user egress and a
// migrated main.sqlite behind login authentication; terminals logged in by
// the test, the frames they received read back, and a link relay that
// records its broadcasts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "features/command/live_user_changes.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "links/store/linked_servers.h"
#include "persistence/connection_pool.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "settings/store/settings_control.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/temp_dir.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

struct TestTerminal {
  registry::SessionKey key;
  registry::OpenFlag open;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

struct Frame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
  friend void PrintTo(const Frame& frame, std::ostream* out) { *out << frame.type << " \"" << frame.payload << "\""; }
};
using Frames = std::vector<Frame>;

inline Frames split_frames(const registry::EncodedFrames& frames) {
  Frames out;
  for (const auto& frame : frames) {
    std::string_view cursor = frame.view();
    while (auto split = protocol::split_frame(cursor)) out.push_back({split->message_type, std::string(split->payload)});
  }
  return out;
}

// Every frame queued for the terminal, and whether it was told to close.
struct Received {
  Frames frames;
  bool closed = false;
};
inline Received drain(TestTerminal& terminal) {
  Received out;
  while (auto item = terminal.outbound.try_receive()) {
    out.closed |= std::holds_alternative<registry::FramesThenCloseItem>(*item);
    std::visit(
        [&](auto& value) {
          if constexpr (requires { value.frames; }) {
            for (auto& frame : split_frames(value.frames)) out.frames.push_back(std::move(frame));
          }
        },
        *item);
  }
  return out;
}

struct RecordingRelay : features::LinkedServersPort {
  struct Broadcast {
    std::uint16_t type = 0;
    std::string actor;
    std::string payload;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  std::mutex mutex;
  std::vector<Broadcast> broadcasts;
  // Set by a test: runs while the links are asked for their attached users.
  std::function<void()> during_list;

  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override {
    if (during_list) during_list();
    co_return std::vector<features::LinkAttachedUser>{};
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t type, std::string_view actor,
                                                        protocol::SharedBytes payload, protocol::Encoding, bool) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), payload.to_string()});
    co_return false;
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t type, std::string_view actor, std::string_view payload, bool) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), std::string(payload)});
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_target(
      std::string_view first, std::string_view second, std::uint32_t value, std::uint8_t flag) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back(
        {static_cast<std::uint16_t>(flag != 0 ? 625 : 613), std::string(first), std::string(second) + " " + std::to_string(value)});
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
  std::vector<Broadcast> seen() {
    std::lock_guard lock(mutex);
    return broadcasts;
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  struct Sent {
    session_command::CommandOutcome outcome = session_command::CommandOutcome::Done;
    // Nothing: the command ended without an answer.
    std::optional<Frames> frames;
  };

  void SetUp() override {
    remote_users_ = registry::RemoteUserTable::create();
    make_registry(nullptr);
    settings_ = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    // Every service over this fixture's runtime and database; the
    // linked-server store over the same database (8125, ">server list").
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
    login_auth_ = make_login_auth(std::make_shared<registry::MainLoginStore>(pool), nullptr);
    ASSERT_TRUE(login_auth_);
    services_ = brellix::testing::stand_in_executor_services(runtime(), scheduler_.blocking_pool(), *database_);
    services_.commands.linked_servers =
        std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{*database_, nullptr});
  }

  // Login authentication over `store`; with `database` its plain account
  // operations reach main.sqlite, without it they fail as storage failures.
  std::shared_ptr<registry::LoginAuth> make_login_auth(std::shared_ptr<registry::LoginStore> store,
                                                       std::shared_ptr<const persistence::MainDatabase> database) {
    auto auth = registry::LoginAuth::create({.store = std::move(store),
                                             .pool = &scheduler_.blocking_pool(),
                                             .processors = 2,
                                             .store_gate_permits = 2,
                                             .database = std::move(database)});
    EXPECT_TRUE(auth);
    return auth ? *auth : nullptr;
  }
  // Runtimes built from here on authenticate over the same login store and
  // reach main.sqlite for the account operations as well.
  void use_account_database() { login_auth_ = make_login_auth(login_auth_->store(), database_); }

  // A fresh registry and egress that read share counts through `index`
  // (none: null); a test that wants one calls this before its first login.
  void make_registry(std::shared_ptr<registry::ShareIndex> index) {
    registry_ = registry::SessionRegistry::create({.share_index = std::move(index)});
    egress_ = registry::UserEgress::create(registry_, remote_users_, 8192);
  }

  features::CommandRuntime runtime(settings::ProtocolLocale locale = settings::ProtocolLocale::En) {
    features::CommandRuntimeBuilder b;
    b.server_name("srv").server_alias("alias").settings(settings_).locale(locale);
    b.accounts(login_auth_, database_);
    if (live_changes_) b.live_changes(live_changes_);
    auto built = features::with_listener_delivery(b.build(), egress_);
    built.link_relay = link_relay();
    if (guild_service_) built.guild_service = guild_service_;
    return built;
  }

  std::shared_ptr<session_command::CommandExecutor> network() { return make_network_executor(runtime(), services_); }

  static session_command::SessionCommand command_of(session_command::SessionCommandKind kind,
                                                    const registry::SessionKey& key, std::uint16_t type = 0,
                                                    std::string_view payload = {}) {
    session_command::SessionCommand command;
    command.kind = kind;
    command.session = key;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    return command;
  }

  // Runs the command and reads its answer as frames.
  Sent execute(session_command::CommandExecutor& executor, session_command::SessionCommand command) {
    auto end = run(executor.execute_session_command(std::move(command)));
    Sent sent;
    sent.outcome = end.outcome;
    if (auto frames = session_command::answer_as<session_command::FrameList>(std::move(end))) {
      sent.frames = split_frames(*frames);
    }
    return sent;
  }
  Sent execute(session_command::SessionCommand command) { return execute(*network(), std::move(command)); }

  TestTerminal log_in(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, protocol::Encoding encoding = protocol::Encoding::Cp932,
                      std::optional<std::uint8_t> account = std::nullopt) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.user_mode = mode;
    login.identity.encoding = encoding;
    registry::refresh_mode_copies(login.identity);
    if (account) {
      registry::AccountId id{};
      id[0] = 0x42;
      id[15] = *account;
      login.identity.account_id = id;
    }
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    EXPECT_TRUE(key);
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{registry::make_secret("loginpw1"), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open);
    return TestTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
  }

  // A key whose terminal has been withdrawn: its session is ending.
  registry::SessionKey gone_key() {
    auto gone = log_in("gone", registry::kLevelAdmin);
    EXPECT_TRUE(registry_->withdraw_terminal(gone.key));
    return gone.key;
  }

  void add_account(std::string name, std::int64_t level, std::uint8_t id_byte, std::string password = {}) {
    persistence::AccountRegistration request;
    request.password = std::move(password);
    request.username = std::move(name);
    request.level = level;
    request.new_id[0] = 0x42;
    request.new_id[15] = id_byte;
    request.created_by = "test";
    request.last_set_by = "test";
    ASSERT_TRUE(persistence::register_account(*database_, request));
  }

  bool verifies(std::uint8_t id_byte, std::string_view password) {
    persistence::Blob id(16, 0);
    id[0] = 0x42;
    id[15] = id_byte;
    auto checked = persistence::verify_login_password(*database_, id, password);
    return checked && *checked == persistence::LoginPasswordCheck::Match;
  }

  registry::UserLevel level_of(const TestTerminal& terminal) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return snapshot && *snapshot ? (*snapshot)->identity().level : registry::UserLevel{};
  }

  template <typename T>
  T run(runtime::Awaitable<T> task) {
    auto result = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(result);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runtimes built from here on carry the recording relay.
  void install_relay() { link_relay_ = relay_; }
  std::weak_ptr<features::LinkedServersPort> link_relay() const { return link_relay_; }

  brellix::testing::TempDir dir_;
  std::shared_ptr<RecordingRelay> relay_ = std::make_shared<RecordingRelay>();
  // The link side of runtimes built from here on; none at first.
  std::shared_ptr<features::LinkedServersPort> link_relay_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
  // Set by a test: the commands reach guild peers through it.
  std::shared_ptr<features::GuildService> guild_service_;
  // Set by a test: the live terminals follow the level and registration
  // changes of privileged operations.
  std::shared_ptr<features::LiveUserChanges> live_changes_;
  // Replaced in SetUp by the stand-ins over this fixture's runtime; a test
  // replaces the services it examines.
  ExecutorServices services_ = brellix::testing::stand_in_executor_services(
      features::CommandRuntime{}, scheduler_.blocking_pool(), persistence::MainDatabase{dir_.path() / "main.sqlite"});
};

}  // namespace brellix::features::testing
