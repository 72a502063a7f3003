#include "features/login/ghost_reclaim.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "persistence/accounts/credential_encoding.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;
using testing::DatabaseTerminal;

// The ghost command over a real runtime: terminals with a login value (the
// address the clones share) and an unregistered password, users of linked
// servers in the remote table.
class GhostReclaimTest : public testing::HandlersTest {
 protected:
  DatabaseTerminal join(std::string nick, std::optional<std::uint32_t> value, std::string password,
                        registry::UserLevel level = registry::kLevelUser) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.login_value = value;
    auto key = registry_->reserve_session_name(registry::name_key(nick), registry::SessionId::random()).value();
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{registry::make_secret(password), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(key, std::move(login), std::move(egress), std::move(options)).value();
    return DatabaseTerminal{key, open, std::move(outbound), std::move(close_requests)};
  }

  // The command of `requester`: a list without a target, else a reclaim;
  // answered as NickServ when `as_service`.
  std::vector<DatabaseFrame> ghost(const DatabaseTerminal& requester,
                                   std::optional<std::pair<std::string, std::string>> target,
                                   bool as_service = false) {
    std::optional<GhostClaim> claim;
    if (target) claim = GhostClaim{std::move(target->first), registry::make_secret(target->second)};
    std::optional<ServerTextSource> source;
    if (as_service) source = ServerTextSource{ServiceNick::NickServ};
    GhostRequest request{registry_,
                         remote_users_,
                         login_auth_,
                         runtime(),
                         std::move(source),
                         GhostLinks{},
                         "hub",
                         settings::ProtocolLocale::En,
                         2048,
                         registry_->snapshot_session(requester.key)->value(),
                         requester.key,
                         protocol::Encoding::Cp932,
                         std::move(claim)};
    return testing::split_database_frames(run(reclaim_ghost_session(std::move(request))));
  }
};

TEST_F(GhostReclaimTest, ListsClonesFromTheSameAddressHereAndOnLinks) {
  auto me = join("me", 42, "pw");
  join("clone", 42, "pw");
  join("other", 43, "pw");
  registry::RemoteUserRecord linked;
  linked.nick = "far";
  linked.login_value = 42;
  linked.link_generation = 1;
  linked.route_id = 5;
  ASSERT_TRUE(remote_users_->register_remote_user(linked)->added);
  // A user whose link has no owner is left out.
  registry::RemoteUserRecord orphan = linked;
  orphan.nick = "orphan";
  orphan.route_id = 6;
  ASSERT_TRUE(remote_users_->register_remote_user(orphan)->added);
  ASSERT_TRUE(remote_users_->set_link_owner(5, registry::LinkOwner{"peer", "alias", 1, 0}).has_value());

  EXPECT_EQ(ghost(me, std::nullopt, true), (std::vector<DatabaseFrame>{{205, "NickServ Username: clone  Server: hub"},
                                                                       {205, "NickServ Username: far  Server: alias"},
                                                                       {205, "NickServ Total: 2 items."}}));
  // Without a reply context the rows end with an empty 8120.
  const auto plain = ghost(me, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain.back(), (DatabaseFrame{8120, ""}));

  auto lonely = join("lonely", std::nullopt, "pw");
  EXPECT_EQ(ghost(lonely, std::nullopt, true), (std::vector<DatabaseFrame>{{205, "NickServ Total: 0 items."}}));
}

TEST_F(GhostReclaimTest, RefusalsAndTheKill) {
  auto me = join("me", 42, "pw");
  auto ghost_terminal = join("ghost", 42, "secret");
  join("far", 7, "secret");
  join("Console", 42, "secret", registry::kLevelConsole);

  // Oneself, another address, the console, a wrong password.
  const std::vector<DatabaseFrame> denied{{205, "NickServ permission denied"}};
  EXPECT_EQ(ghost(me, std::pair{std::string("me"), std::string("pw")}, true), denied);
  EXPECT_EQ(ghost(me, std::pair{std::string("far"), std::string("secret")}, true), denied);
  EXPECT_EQ(ghost(me, std::pair{std::string("console"), std::string("secret")}, true), denied);
  EXPECT_EQ(ghost(me, std::pair{std::string("ghost"), std::string("wrong")}, true), denied);
  EXPECT_TRUE(testing::drain_database(ghost_terminal).empty());  // nobody was killed

  EXPECT_TRUE(ghost(me, std::pair{std::string("GHOST"), std::string("secret")}).empty());
  const auto told = testing::drain_database(ghost_terminal);
  EXPECT_NE(std::ranges::find(told, DatabaseFrame{404, "killed by me: ghosting"}), told.end());

  const auto missing = ghost(me, std::pair{std::string("nobody"), std::string("x")}, true);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].payload.find("nobody"), std::string::npos);

  registry::RemoteUserRecord linked;
  linked.nick = "remote";
  linked.login_value = 42;
  linked.credential = registry::make_secret(persistence::slavanap_encode_password("linkpw"));
  ASSERT_TRUE(remote_users_->register_remote_user(linked)->added);
  EXPECT_TRUE(ghost(me, std::pair{std::string("remote"), std::string("linkpw")}).empty());
  auto gone = remote_users_->lookup_remote_user("remote");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Text that is not CP932 in a CP932 command gets no answer at all.
  EXPECT_TRUE(ghost(me, std::pair{std::string("\x81"), std::string("x")}).empty());
}

}  // namespace
}  // namespace brellix::features
