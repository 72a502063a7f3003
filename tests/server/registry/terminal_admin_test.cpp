// Held passwords, privileged port and speed changes, and the registry checks.
#include <gtest/gtest.h>

#include "persistence/accounts/credential_encoding.h"
#include "registry/held_passwords.h"
#include "registry/privileged_changes.h"
#include "registry/registry_checks.h"
#include "registry/registry_impl.h"
#include "registry_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::registry {
namespace {

using testing::admission;
using testing::login_of;

// A committed terminal holding `password`.
SessionKey log_in_with_password(SessionRegistry& registry, LoginRecord login, std::string_view password) {
  auto key = registry.reserve_additional_terminal(name_key(login.identity.nick), SessionId::random()).value();
  auto [egress, outbound, close, close_requests] = make_terminal_egress(4096);
  auto options = admission();
  options.password = make_secret(password);
  EXPECT_TRUE(registry.commit_session(key, std::move(login), std::move(egress), std::move(options)).has_value());
  return key;
}

SharedSecret held(SessionRegistry& registry, const SessionKey& key) {
  return find_terminal_by_key(**registry.impl().state.lock(), key)->password.share();
}

TEST(HeldPasswords, UnregisteredChangesAndChecks) {
  auto registry = SessionRegistry::create();
  auto guest = log_in_with_password(*registry, login_of("guest"), "one");
  auto member = log_in_with_password(*registry, login_of("member", kLevelUser, 1), "pw");
  EXPECT_EQ(change_unregistered_password(*registry, guest, make_secret("one")).value(), PasswordChange::Unchanged);
  EXPECT_EQ(change_unregistered_password(*registry, guest, make_secret("two")).value(), PasswordChange::Changed);
  EXPECT_EQ(held(*registry, guest)->view(), "two");
  EXPECT_EQ(change_unregistered_password(*registry, member, make_secret("x")).value(), PasswordChange::Registered);
  EXPECT_EQ(held(*registry, member)->view(), "pw");

  auto encoded = persistence::slavanap_encode_password("two");
  EXPECT_EQ(verify_unregistered_password(*registry, guest, encoded).value(), PasswordCheck::Matches);
  EXPECT_EQ(verify_unregistered_password(*registry, guest, persistence::slavanap_encode_password("three")).value(),
            PasswordCheck::Differs);
  EXPECT_EQ(verify_unregistered_password(*registry, member, persistence::slavanap_encode_password("pw")).value(),
            PasswordCheck::Unknown);

  ASSERT_TRUE(replace_unregistered_password(*registry, guest, make_secret("three")).has_value());
  EXPECT_EQ(replace_unregistered_password(*registry, member, make_secret("x")).error(),
            SessionRegistryError::ReservationNotFound);
  find_terminal_by_key(**registry->impl().state.lock(), guest)->closing = true;
  EXPECT_EQ(replace_unregistered_password(*registry, guest, make_secret("x")).error(),
            SessionRegistryError::ReservationNotFound);
  EXPECT_EQ(verify_unregistered_password(*registry, guest, encoded).value(), PasswordCheck::Unknown);
  EXPECT_EQ(confirm_registration_password(*registry, guest, "e").value(), ConfirmStep::NotFound);
}

TEST(HeldPasswords, AnAccountsTerminalsFollowItsNewPassword) {
  auto registry = SessionRegistry::create();
  AccountId account{};
  account[0] = 1;
  std::vector<SessionKey> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(log_in_with_password(*registry, login_of("ann", kLevelUser, 1), "old"));
  AccountId other{};
  other[0] = 2;
  EXPECT_EQ(replace_account_password_on_terminals(*registry, keys[0], other, make_secret("new")).error(),
            SessionRegistryError::ReservationNotFound);
  ASSERT_TRUE(replace_account_password_on_terminals(*registry, keys[1], account, make_secret("new")).has_value());
  for (const auto& key : keys) EXPECT_EQ(held(*registry, key)->view(), "new");
}

TEST(HeldPasswords, TheRegisterCommandsTwoSteps) {
  auto registry = SessionRegistry::create();
  auto key = log_in_with_password(*registry, login_of("bo"), "pw");
  EXPECT_EQ(confirm_registration_password(*registry, key, "aaa").value(), ConfirmStep::Stored);
  EXPECT_EQ(confirm_registration_password(*registry, key, "aaa").value(), ConfirmStep::Confirmed);
  EXPECT_EQ(confirm_registration_password(*registry, key, "aaa").value(), ConfirmStep::Stored);
  EXPECT_EQ(confirm_registration_password(*registry, key, "bbb").value(), ConfirmStep::Different);
  EXPECT_EQ(confirm_registration_password(*registry, key, "bbb").value(), ConfirmStep::Stored);
}

TEST(PrivilegedChanges, PortWritesAndTheirRankRule) {
  auto registry = SessionRegistry::create();
  auto mod = log_in_with_password(*registry, login_of("mod", kLevelModerator), "x");
  auto admin = log_in_with_password(*registry, login_of("adm", kLevelAdmin), "x");
  auto admin2 = log_in_with_password(*registry, login_of("adm2", kLevelAdmin), "x");
  auto version = (*registry->impl().state.lock())->current_version;
  EXPECT_FALSE(set_terminal_data_port(*registry, mod, 0).value().changed);
  EXPECT_EQ((*registry->impl().state.lock())->current_version, version);
  auto changed = set_terminal_data_port_checked(*registry, admin, mod, 6699).value();
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.nick, "mod");
  EXPECT_EQ(set_terminal_data_port_checked(*registry, mod, admin, 1).error(), SessionRegistryError::ReservationNotFound);
  EXPECT_EQ(set_terminal_data_port_checked(*registry, admin, admin2, 1).error(),
            SessionRegistryError::ReservationNotFound);
}

TEST(PrivilegedChanges, WithoutASinkTheReplyIsReadyAtOnce) {
  auto registry = SessionRegistry::create();
  auto user = log_in_with_password(*registry, login_of("cy"), "x");
  auto reply = request_data_port_change(*registry, std::nullopt, user, 1234, make_secret("note")).value();
  auto answer = reply.try_receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->value().changed);
  auto speed = request_link_speed_change(*registry, std::nullopt, user, 5).value();
  auto speed_answer = speed.try_receive();
  ASSERT_TRUE(speed_answer.has_value());
  EXPECT_TRUE(std::holds_alternative<LinkUserRecord>(speed_answer->value()));
}

TEST(PrivilegedChanges, WithASinkTheChangeTravelsToTheLinkSide) {
  auto [sink, events] = make_session_lifecycle_queue(1);
  auto registry = SessionRegistry::create({.lifecycle_sink = sink});
  auto user = log_in_with_password(*registry, login_of("dy"), "x");
  auto login = events.try_receive();  // read: its slot is free again
  ASSERT_TRUE(login && std::get<SessionPresenceEvent>(*login).online);
  auto reply = request_data_port_change(*registry, std::nullopt, user, 4321, nullptr).value();
  EXPECT_EQ(request_data_port_change(*registry, std::nullopt, user, 1, nullptr).error(),
            SessionRegistryError::LifecycleBackpressure);
  EXPECT_EQ(registry->snapshot_session(user)->value().identity().data_port, 0);  // not applied here
  auto event = events.try_receive();
  ASSERT_TRUE(event.has_value());
  auto& change = std::get<DataPortChangeEvent>(*event);
  EXPECT_EQ(change.port, 4321);
  (void)change.reply->send(set_terminal_data_port(*registry, change.target, change.port));
  EXPECT_TRUE(reply.try_receive()->value().changed);
  EXPECT_EQ(registry->snapshot_session(user)->value().identity().data_port, 4321);
}

TEST(RegistryChecks, RateWindowAddressLimitAndNames) {
  brellix::testing::ManualClock clock;
  auto registry = SessionRegistry::create(RegistryOptions{std::nullopt, &clock});
  (*registry->impl().state.lock())->login_rate_window.count = 3;
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(login_rate_limit_reached(*registry, 3).value());
  clock.advance(std::chrono::seconds(51));
  EXPECT_FALSE(login_rate_limit_reached(*registry, 3).value());
  EXPECT_EQ((*registry->impl().state.lock())->login_rate_window.count, 0u);
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(login_rate_limit_reached(*registry, 0).value());

  auto leech = log_in_with_password(*registry, login_of("le", kLevelLeech), "x");
  log_in_with_password(*registry, login_of("mo", kLevelModerator), "x");
  find_terminal_by_key(**registry->impl().state.lock(), leech)->closing = true;
  EXPECT_TRUE(source_ip_limit_reached(*registry, PeerAddress::v4(192, 0, 2, 1), 1).value());
  EXPECT_FALSE(source_ip_limit_reached(*registry, PeerAddress::v4(192, 0, 2, 1), 2).value());
  EXPECT_TRUE(is_name_online(*registry, "LE").value());
  ASSERT_TRUE(registry->reserve_session_name("wait", SessionId::random()));
  EXPECT_TRUE(is_name_online(*registry, "Wait").value());
  EXPECT_FALSE(snapshot_live_user_terminal(*registry, "le", leech).value().has_value());
  EXPECT_EQ(list_live_terminal_levels(*registry).value().size(), 1u);
}

}  // namespace
}  // namespace brellix::registry

namespace brellix::registry {
namespace {

TEST(RegistryChecks, ConsoleBacklogCountsTheConsoleQueuesTakenSlots) {
  auto registry = SessionRegistry::create();
  log_in_with_password(*registry, login_of("user"), "x");
  EXPECT_EQ(console_outbound_backlog(*registry).value(), 0u);

  auto key = registry->reserve_session_name("console", SessionId::random()).value();
  auto [egress, outbound, close, close_requests] = make_terminal_egress(OutboundLimits::without_byte_limit(8));
  ASSERT_TRUE(registry->commit_session(key, login_of("Console", kLevelConsole), egress, admission()));
  EXPECT_EQ(console_outbound_backlog(*registry).value(), 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(push_outbound(egress, FramesItem{{protocol::SharedBytes::copy_of("x")}}), PushOutcome::Queued);
  }
  auto permit = try_reserve_outbound(egress);
  ASSERT_TRUE(permit);
  EXPECT_EQ(console_outbound_backlog(*registry).value(), 3u);
  ASSERT_TRUE(outbound.try_receive());
  EXPECT_EQ(console_outbound_backlog(*registry).value(), 2u);
}

}  // namespace
}  // namespace brellix::registry
