// Helpers for the registry tests: login records, and terminals reserved and
// committed with their own egress and close signal kept by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "registry/session_registry.h"
#include "runtime/watch.h"

namespace brellix::registry::testing {

inline LoginRecord login_of(std::string nick, UserLevel level = kLevelUser, std::optional<std::uint8_t> account = {}) {
  LoginRecord login;
  login.identity.nick = std::move(nick);
  login.identity.level = level;
  login.identity.client_info = "client 1.0";
  if (account) {
    AccountId id{};
    id[0] = *account;
    login.identity.account_id = id;
  }
  return login;
}

// The session side of one committed terminal.
struct TestTerminal {
  SessionKey key;
  OpenFlag open;
  OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

inline AdmissionOptions admission(PeerAddress peer = PeerAddress::v4(192, 0, 2, 1)) {
  AdmissionOptions options{nullptr, peer, std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
  return options;
}

// Reserves (additional terminal when the user is online) and commits.
inline std::optional<TestTerminal> log_in(SessionRegistry& registry, LoginRecord login,
                                          PeerAddress peer = PeerAddress::v4(192, 0, 2, 1),
                                          std::uint64_t byte_limit = 64 * 1024,
                                          std::optional<AuthorizationCookie> cookie = std::nullopt) {
  auto key = registry.reserve_additional_terminal(name_key(login.identity.nick), SessionId::random());
  if (!key) {
    ADD_FAILURE() << describe(key.error());
    return std::nullopt;
  }
  auto [egress, outbound, close, close_requests] = make_terminal_egress(byte_limit);
  auto options = admission(peer);
  options.authorization_cookie = std::move(cookie);
  auto open = registry.commit_session(*key, std::move(login), std::move(egress), std::move(options));
  if (!open) {
    ADD_FAILURE() << describe(open.error());
    return std::nullopt;
  }
  return TestTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
}

}  // namespace brellix::registry::testing
