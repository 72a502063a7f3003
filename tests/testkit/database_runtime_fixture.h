// A command runtime over a real session registry, user egress and migrated
// main.sqlite behind login authentication; terminals logged in by the test
// and the frames they received read back; a recording executor for nested
// commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/offline_write_window.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "session_command/command_executor.h"
#include "settings/store/settings_control.h"
#include "temp_dir.h"

namespace brellix::features::testing {

struct DatabaseTerminal {
  registry::SessionKey key;
  registry::OpenFlag open;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

struct DatabaseFrame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const DatabaseFrame&, const DatabaseFrame&) = default;
  friend void PrintTo(const DatabaseFrame& frame, std::ostream* out) { *out << frame.type << " \"" << frame.payload << "\""; }
};

inline std::vector<DatabaseFrame> split_database_frames(const registry::EncodedFrames& frames) {
  std::vector<DatabaseFrame> out;
  for (const auto& frame : frames) {
    std::string_view cursor = frame.view();
    while (auto split = protocol::split_frame(cursor)) out.push_back({split->message_type, std::string(split->payload)});
  }
  return out;
}

inline std::vector<DatabaseFrame> drain_database(DatabaseTerminal& terminal) {
  std::vector<DatabaseFrame> out;
  while (auto item = terminal.outbound.try_receive()) {
    std::visit(
        [&](auto& value) {
          if constexpr (requires { value.frames; }) {
            for (auto& frame : split_database_frames(value.frames)) out.push_back(std::move(frame));
          }
        },
        *item);
  }
  return out;
}

// Records every nested command and ends it with the outcome and, unless
// that is a failure without an answer, the frames the test set.
class RecordingExecutor : public session_command::CommandExecutor {
 public:
  struct Seen {
    session_command::SessionCommandKind kind;
    std::uint16_t type = 0;
    std::string payload;
    bool parsed = false;
    std::optional<session_command::ServiceName> service;
    std::uint64_t request_time = 0;
  };

  runtime::Awaitable<session_command::CommandEnd> execute_session_command(
      session_command::SessionCommand command) override {
    Seen seen{command.kind, command.message.message_type, command.message.payload.to_string(),
              command.parsed.has_value(), std::nullopt, command.request_time};
    if (command.reply_route) {
      if (auto* service = std::get_if<session_command::ServiceName>(&command.reply_route->target)) {
        seen.service = *service;
      }
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    session_command::CommandEnd end(outcome);
    if (outcome != session_command::CommandOutcome::FailedWithoutReply) end.answer = answer;
    co_return end;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  registry::EncodedFrames answer;
  session_command::CommandOutcome outcome = session_command::CommandOutcome::Done;

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A link relay that records what it was asked to broadcast.
struct DatabaseRecordingRelay : features::LinkedServersPort {
  struct Broadcast {
    std::uint16_t type = 0;
    std::string actor;
    std::string payload;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  std::mutex mutex;
  std::vector<Broadcast> broadcasts;
  std::optional<features::LinkBroadcastError> fail;

  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override {
    co_return std::vector<features::LinkAttachedUser>{};
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t type, std::string_view actor,
                                                        protocol::SharedBytes payload, protocol::Encoding, bool) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), payload.to_string()});
    co_return fail.has_value();
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t type, std::string_view actor, std::string_view payload, bool) override {
    std::lock_guard lock(mutex);
    broadcasts.push_back({type, std::string(actor), std::string(payload)});
    if (fail) co_return std::unexpected(*fail);
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
};

class HandlersTest : public ::testing::Test {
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

  features::CommandRuntime runtime() {
    features::CommandRuntimeBuilder b;
    b.server_name("srv").server_alias("alias").settings(settings_).locale(settings::ProtocolLocale::En);
    b.accounts(login_auth_, database_);
    auto built = features::with_listener_delivery(b.build(), egress_);
    built.link_relay = link_relay_;
    built.offline_writes = offline_writes_;
    return built;
  }

  DatabaseTerminal log_in(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, protocol::Encoding encoding = protocol::Encoding::Cp932,
                      std::optional<std::uint8_t> account = std::nullopt) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.user_mode = mode;
    login.identity.encoding = encoding;
    login.identity.cloaked = next_login_cloaked_;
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
                                       std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open) << (open ? "" : registry::describe(open.error()));
    return DatabaseTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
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

  // Runtimes built from here on carry the recording relay.
  void install_relay() { link_relay_ = relay_; }

  bool next_login_cloaked_ = false;
  brellix::testing::TempDir dir_;
  std::shared_ptr<DatabaseRecordingRelay> relay_ = std::make_shared<DatabaseRecordingRelay>();
  // The link side of runtimes built from here on; none at first.
  std::shared_ptr<features::LinkedServersPort> link_relay_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_;
  // One run's window of offline writes, shared by every runtime built here.
  std::shared_ptr<features::OfflineWriteWindow> offline_writes_ = std::make_shared<features::OfflineWriteWindow>();
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
};

}  // namespace brellix::features::testing
