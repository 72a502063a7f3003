#include "registry/ghost_reclaim.h"

#include <gtest/gtest.h>

#include "persistence/accounts/credential_encoding.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::admission;
using testing::login_of;

struct FakeServices : GhostServices {
  bool reply_context = false;
  std::vector<std::string> rows;
  std::vector<std::string> texts;
  std::vector<std::string> killed;
  std::optional<protocol::SharedBytes> ghost_list_row(std::string_view user, std::string_view server) override {
    rows.push_back(std::string(user) + "@" + std::string(server));
    return protocol::SharedBytes::copy_of(rows.back());
  }
  bool has_reply_context() const override { return reply_context; }
  std::vector<protocol::SharedBytes> server_text_frames(const protocol::SharedBytes& text, bool) override {
    texts.push_back(text.to_string());
    return {text};
  }
  runtime::Awaitable<void> kill_ghost_target(GhostTarget target, observability::AdminActionRecord action) override {
    killed.push_back(action.target);
    (void)target;
    co_return;
  }
};

struct NoAccounts : LoginStore {
  StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view) override { return {}; }
  StoreResult<bool> is_friend_account(const AccountId&) override { return false; }
  StoreResult<bool> is_account_enabled(const AccountId&) override { return true; }
  StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view, std::string_view, std::uint64_t) override {
    return std::optional<BanRow>();
  }
  StoreResult<ReissueAnswer> complete_password_reissue(const AccountId&, std::string_view, std::int64_t) override {
    return ReissueAnswer::NonePending;
  }
  StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId&, std::string_view) override {
    return LoginPasswordAnswer::Mismatch;
  }
};

struct Fixture {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create();
  std::shared_ptr<RemoteUserTable> remote = RemoteUserTable::create();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<LoginAuth> auth =
      LoginAuth::create({.store = std::make_shared<NoAccounts>(), .pool = &scheduler.blocking_pool(), .processors = 2,
                         .store_gate_permits = 0})
          .value();

  SessionKey join(std::string nick, std::optional<std::uint32_t> value, std::string password,
                  UserLevel level = kLevelUser) {
    auto login = login_of(std::move(nick), level);
    login.identity.login_value = value;
    auto key = registry->reserve_session_name(name_key(login.identity.nick), SessionId::random()).value();
    auto [egress, outbound, close, close_requests] = make_terminal_egress(4096);
    auto options = admission(close);
    options.password = make_secret(password);
    EXPECT_TRUE(registry->commit_session(key, std::move(login), egress, options).has_value());
    return key;
  }

  std::vector<protocol::SharedBytes> run(const SessionKey& requester,
                                         std::optional<std::pair<std::string, std::string>> target) {
    std::optional<GhostClaim> claim;
    if (target) claim = GhostClaim{std::move(target->first), make_secret(target->second)};
    GhostRequest request{registry, remote, auth, services, "hub", settings::ProtocolLocale::En, 2048,
                         registry->snapshot_session(requester)->value(), requester, protocol::Encoding::Cp932, std::move(claim)};
    return scheduler.block_on(reclaim_ghost_session(std::move(request))).value();
  }
};

TEST(GhostReclaim, ListsClonesFromTheSameAddressHereAndOnLinks) {
  Fixture f;
  auto me = f.join("me", 42, "pw");
  f.join("clone", 42, "pw");
  f.join("other", 43, "pw");
  RemoteUserRecord linked;
  linked.nick = "far";
  linked.login_value = 42;
  linked.link_generation = 1;
  linked.route_id = 5;
  ASSERT_TRUE(f.remote->register_remote_user(linked)->added);
  RemoteUserRecord orphan = linked;
  orphan.nick = "orphan";
  orphan.route_id = 6;
  ASSERT_TRUE(f.remote->register_remote_user(orphan)->added);
  ASSERT_TRUE(f.remote->set_link_owner(5, LinkOwner{"peer", "alias", 1, 0}).has_value());

  auto frames = f.run(me, std::nullopt);
  EXPECT_EQ(f.services->rows, (std::vector<std::string>{"clone@hub", "far@alias"}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().view().substr(2, 2), std::string("\xB8\x1F", 2));  // type 8120, empty

  auto lonely = f.join("lonely", std::nullopt, "pw");
  f.services->rows.clear();
  f.services->reply_context = true;
  auto only_total = f.run(lonely, std::nullopt);
  EXPECT_TRUE(f.services->rows.empty());
  ASSERT_EQ(f.services->texts.size(), 1u);
  EXPECT_EQ(f.services->texts[0], "Total: 0 items.");
}

TEST(GhostReclaim, RefusalsAndTheKill) {
  Fixture f;
  auto me = f.join("me", 42, "pw");
  f.join("ghost", 42, "secret");
  f.join("far", 7, "secret");
  f.join("Console", 42, "secret", kLevelConsole);

  f.run(me, std::pair{std::string("me"), std::string("pw")});
  f.run(me, std::pair{std::string("far"), std::string("secret")});
  f.run(me, std::pair{std::string("console"), std::string("secret")});
  f.run(me, std::pair{std::string("ghost"), std::string("wrong")});
  EXPECT_EQ(f.services->texts, std::vector<std::string>(4, "permission denied"));
  EXPECT_TRUE(f.services->killed.empty());

  auto frames = f.run(me, std::pair{std::string("GHOST"), std::string("secret")});
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(f.services->killed, std::vector<std::string>{"ghost"});

  f.services->texts.clear();
  f.run(me, std::pair{std::string("nobody"), std::string("x")});
  ASSERT_EQ(f.services->texts.size(), 1u);
  EXPECT_NE(f.services->texts[0].find("nobody"), std::string::npos);

  RemoteUserRecord linked;
  linked.nick = "remote";
  linked.login_value = 42;
  linked.credential = make_secret(persistence::slavanap_encode_password("linkpw"));
  ASSERT_TRUE(f.remote->register_remote_user(linked)->added);
  f.run(me, std::pair{std::string("remote"), std::string("linkpw")});
  EXPECT_EQ(f.services->killed.back(), "remote");
  // Text that is not CP932 in a CP932 command gets no answer at all.
  EXPECT_TRUE(f.run(me, std::pair{std::string("\x81"), std::string("x")}).empty());
}

}  // namespace
}  // namespace brellix::registry
