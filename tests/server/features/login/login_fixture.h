// Registered logins run through the network executor on a real session
// registry, a real live channel registry and a migrated main.sqlite: the
// login record the session engine would send, the verdict read back from its
// reply channel, the operation events of the run, and a scripted stand-in
// for the login services (gate, reclaim, share sessions).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_registry.h"
#include "features/login/login_messages.h"
#include "features/login/login_services.h"
#include "features/login/login_unregistered_records.h"
#include "server/features/command/commands_fixture.h"
#include "observability/activity.h"
#include "observability/operation_feed.h"
#include "observability/operation_log.h"
#include "registry/registry_checks.h"
#include "protocol/login.h"
#include "runtime/timer.h"
#include "session_command/login.h"
#include "settings/store/open_nap_settings.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/peer_addresses.h"
#include "testkit/wait.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

class FakeShareSession final : public session_command::ShareSession {
 public:
  explicit FakeShareSession(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~FakeShareSession() override { --*live_; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

// The gate and the share sessions as the test sets them; the scheduler's
// clock for the probe of stale terminals.
class ScriptedLoginServices final : public LoginServices {
 public:
  ScriptedLoginServices(runtime::Clock& clock, LoginReach reach) : LoginServices(std::move(reach)), clock_(clock) {}

  bool login_gate_closed() const override { return gate_closed.load(); }

  bool redirect_on_reconnect_cooldown() const override { return redirect.load(); }

  bool hub_mode() const override { return hub.load(); }

  runtime::Clock* clock() override { return &clock_; }

  std::shared_ptr<observability::ActivityCounters> login_statistics() const override { return statistics; }

  std::expected<LoginShareSide, ShareOpenFailure> open_share_session(const registry::SessionKey&,
                                                                     std::string_view lowered_name,
                                                                     const registry::PeerAddress&,
                                                                     const registry::OpenFlag&) override {
    {
      std::lock_guard lock(mutex_);
      opened_names.emplace_back(lowered_name);
    }
    if (share_failure) return std::unexpected(*share_failure);
    return LoginShareSide{std::make_shared<FakeShareSession>(live_shares)};
  }

  std::expected<void, std::string> release_share_session(std::shared_ptr<session_command::ShareSession>) override {
    ++releases;
    return {};
  }

  std::atomic<bool> gate_closed{false};
  std::atomic<bool> redirect{false};
  std::atomic<bool> hub{false};
  std::atomic<int> releases{0};
  std::shared_ptr<observability::ActivityCounters> statistics;
  std::optional<ShareOpenFailure> share_failure;
  std::shared_ptr<std::atomic<int>> live_shares = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex_;
  std::vector<std::string> opened_names;

 private:
  runtime::Clock& clock_;
};

class LoginTest : public CommandsTest {
 protected:
  struct Attempt {
    session_command::CommandOutcome outcome = session_command::CommandOutcome::Done;
    std::optional<session_command::LoginReply> reply;
    std::optional<registry::OutboundReceiver> outbound;
    std::optional<runtime::SoleWatchReceiver<bool>> close_requests;
  };

  // What the session engine would hand over for one login.
  struct Pending {
    session_command::SessionCommand command;
    runtime::OneshotReceiver<session_command::LoginReply> reply;
    registry::OutboundReceiver outbound;
    runtime::SoleWatchReceiver<bool> close_requests;
  };

  void SetUp() override {
    CommandsTest::SetUp();
    use_account_database();
    snapshot_.allow_unregistered = true;
    snapshot_.reconnect_cooldown_enabled = false;
    snapshot_.max_sessions = 100;
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    operation_log_ = *log;
    subscriber_.emplace(operation_log_->feed().subscribe());
    services_.channels = channels_;
    install_login_services(login_reach());
  }

  // What the login side hands on: a refused unregistered login is recorded
  // and told to the operators as the running server does; no linked server
  // takes a redirect and each settling ends as it is handed over.
  LoginReach login_reach() {
    auto reach = brellix::testing::stand_in_login_reach();
    reach.unregistered_records = std::make_shared<UnregisteredLoginRecords>(
        std::make_shared<registry::UnregisteredNoticeService>(wallop_counters_, registry_,
                                                              settings::ProtocolLocale::En, 8192),
        features::LoginObservationHub{operation_log_, nullptr, nullptr});
    return reach;
  }

  // A scripted login side on `login_clock_` that hands on to `reach`, for
  // the logins the test runs from now on.
  void install_login_services(LoginReach reach) {
    login_services_ = std::make_shared<ScriptedLoginServices>(*login_clock_, std::move(reach));
    services_.login = login_services_;
  }

  void TearDown() override { operation_log_->shutdown(std::chrono::seconds(5)); }

  std::shared_ptr<session_command::CommandExecutor> login_executor(std::string alias = "alias") {
    features::CommandRuntimeBuilder b;
    b.server_name("srv").server_alias(std::move(alias)).settings(settings_);
    b.locale(settings::ProtocolLocale::En).accounts(login_auth_, database_);
    b.operation_log(operation_log_);
    auto runtime = features::with_listener_delivery(b.build(), egress_);
    runtime.link_relay = link_relay();
    runtime.access_rules = access_rules_;
    runtime.guild = guild_;
    return make_network_executor(std::move(runtime), services_);
  }

  Pending pending(std::string_view payload, std::string_view peer = "192.0.2.50", std::uint16_t local_port = 8888,
                  protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    auto [sender, receiver] = runtime::make_oneshot<session_command::LoginReply>();
    auto request = std::make_unique<session_command::LoginRequest>(std::move(egress), std::move(close),
                                                                   std::move(sender));
    auto parsed = protocol::parse_login(protocol::Message{2, protocol::SharedBytes::copy_of(payload)});
    EXPECT_TRUE(parsed.is_parsed()) << payload;
    if (parsed.is_parsed()) request->login = parsed.value();
    auto address = brellix::testing::session_address(peer, 40000);
    EXPECT_TRUE(address);
    auto identity = features::build_login_record(registry::SessionId::random(), runtime::SystemTime{},
                                                        *address, "client", std::nullopt, "identity");
    EXPECT_TRUE(identity);
    request->identity = std::move(*identity);
    request->identity.local = *address;
    request->identity.local.port = local_port;
    request->settings = std::make_shared<const settings::OpenNapSettings>(snapshot_);
    request->encoding = encoding;
    request->deadline = scheduler_.clock().now() + std::chrono::seconds(60);
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::RegisteredLogin;
    command.login = std::move(request);
    return Pending{std::move(command), std::move(receiver), std::move(outbound), std::move(close_requests)};
  }

  Attempt log_in_with(std::string_view payload, std::string_view peer = "192.0.2.50", std::uint16_t local_port = 8888,
                      protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto p = pending(payload, peer, local_port, encoding);
    Attempt attempt;
    attempt.outcome = run(login_executor()->execute_session_command(std::move(p.command))).outcome;
    if (auto reply = p.reply.try_receive()) attempt.reply = std::move(*reply);
    attempt.outbound.emplace(std::move(p.outbound));
    attempt.close_requests.emplace(std::move(p.close_requests));
    return attempt;
  }

  // The reasons of the login.rejected events recorded since the last call,
  // once `expected` of them arrived (the log writes on its own thread), or
  // what arrived within a short wait. With none expected, the wait is the
  // whole 200 ms: a quiet period in which none is to come.
  std::vector<std::string> rejected_reasons(std::size_t expected) {
    std::vector<std::string> reasons;
    auto take_arrived = [&] {
      while (expected == 0 || reasons.size() < expected) {
        auto item = subscriber_->try_take();
        if (!item) return false;
        auto* feed = std::get_if<observability::OperationFeedItem>(&*item);
        if (!feed) continue;
        auto event = nlohmann::json::parse(*feed->json);
        if (event["messageKey"] == "login.rejected") reasons.push_back(event["reason"]);
      }
      return true;
    };
    (void)brellix::testing::wait_until(take_arrived, std::chrono::milliseconds(expected == 0 ? 200 : 5000),
                                       std::chrono::milliseconds(2));
    return reasons;
  }

  bool name_held(std::string_view name) {
    auto online = registry::is_name_online(*registry_, name);
    EXPECT_TRUE(online);
    return online && *online;
  }

  std::uint64_t terminals() {
    auto count = registry_->count_terminals();
    EXPECT_TRUE(count);
    return count ? *count : 0;
  }

  std::size_t channel_sessions() {
    auto locked = channels_.registry->lock();
    EXPECT_TRUE(locked);
    return locked ? (*locked)->session_channels.size() : 0;
  }

  settings::OpenNapSettings snapshot_;
  channels::ChannelContext channels_ = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  // The access rules the logins are checked against; absent: none.
  std::shared_ptr<const persistence::MainDatabase> access_rules_;
  // The guild the logins ask about names; absent: no guild.
  std::shared_ptr<features::GuildPort> guild_;
  // The clock of the login side's probe of stale terminals.
  runtime::Clock* login_clock_ = &scheduler_.clock();
  std::shared_ptr<ScriptedLoginServices> login_services_;
  observability::OperationRecorder operation_log_;
  std::optional<observability::OperationFeed::Subscriber> subscriber_;
  std::shared_ptr<observability::WallopDispatchCounters> wallop_counters_ =
      std::make_shared<observability::WallopDispatchCounters>();
};

}  // namespace brellix::features::testing
