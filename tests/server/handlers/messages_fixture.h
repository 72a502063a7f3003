// The message handlers' test fixture: a command runtime over a real session
// registry, user egress and migrated main.sqlite, terminals logged in by the
// test and the frames they received read back. The link relay cell starts
// empty; a test installs its own link side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effects/command_runtime.h"
#include "effects/privileged_command.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "registry/login_auth.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "session_command/command_executor.h"
#include "settings/store/settings_control.h"
#include "testkit/temp_dir.h"

namespace brellix::handlers::message_testing {

struct TestTerminal {
  registry::SessionKey key;
  registry::OpenFlag open;
  registry::OutboundReceiver outbound;
  runtime::WatchReceiver<bool> close_requests;
};

struct Frame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
  friend void PrintTo(const Frame& frame, std::ostream* out) { *out << frame.type << " \"" << frame.payload << "\""; }
};

inline std::vector<Frame> split_frames(const registry::EncodedFrames& frames) {
  std::vector<Frame> out;
  for (const auto& frame : frames) {
    std::string_view cursor = frame.view();
    while (auto split = protocol::split_frame(cursor)) out.push_back({split->message_type, std::string(split->payload)});
  }
  return out;
}

inline std::vector<Frame> drain(TestTerminal& terminal) {
  std::vector<Frame> out;
  while (auto item = terminal.outbound.try_receive()) {
    std::visit(
        [&](auto& value) {
          if constexpr (requires { value.frames; }) {
            for (auto& frame : split_frames(value.frames)) out.push_back(std::move(frame));
          }
        },
        *item);
  }
  return out;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = registry::SessionRegistry::create();
    remote_users_ = registry::RemoteUserTable::create();
    egress_ = registry::UserEgress::create(registry_, remote_users_, 8192);
    settings_ = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    auto auth = registry::LoginAuth::create({nullptr, &scheduler_.blocking_pool(), 2, 2});
    ASSERT_TRUE(auth);
    login_auth_ = *auth;
  }

  effects::CommandRuntime runtime() {
    effects::CommandRuntimeBuilder b;
    b.server_name("srv").server_alias("alias").registry(registry_, egress_).settings(settings_).locale(settings::ProtocolLocale::En);
    b.accounts(login_auth_, database_).link_relay(relay_cell_);
    return b.build();
  }

  TestTerminal log_in(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, bool raw_text = false,
                      std::optional<std::uint8_t> account = std::nullopt) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.user_mode = mode;
    login.identity.raw_text = raw_text;
    registry::refresh_mode_copies(login.identity);
    if (account) {
      registry::AccountId id{};
      id[0] = 0x42;
      id[15] = *account;
      login.identity.account_id = id;
    }
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    EXPECT_TRUE(key);
    auto [egress, outbound] = registry::make_terminal_egress(64 * 1024);
    auto [close, close_requests] = runtime::make_watch(false);
    registry::AdmissionOptions options{close, registry::make_secret("loginpw1"), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open) << (open ? "" : registry::describe(open.error()));
    return TestTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
  }

  // Registers an account in the store; its id ends in `id_byte`.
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

  template <typename T>
  T run(runtime::Awaitable<T> task) {
    auto result = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(result);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  brellix::testing::TempDir dir_;
  std::shared_ptr<effects::LinkRelayCell> relay_cell_ = std::make_shared<effects::LinkRelayCell>();
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
};

}  // namespace brellix::handlers::message_testing
