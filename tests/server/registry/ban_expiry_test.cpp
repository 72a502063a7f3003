#include "registry/ban_expiry.h"

#include <gtest/gtest.h>

namespace brellix::registry {
namespace {

struct ExpiringStore : LoginStore {
  bool fail = false;
  std::vector<BanRow> bans;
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
  StoreResult<std::vector<BanRow>> delete_expired_bans(std::uint64_t) override {
    if (fail) return std::unexpected(StoreFailure{"locked"});
    return std::exchange(bans, {});
  }
};

BanRow ban(std::string name, std::string address, std::string admin, std::int64_t banned_at) {
  BanRow row;
  row.user_pattern = std::move(name);
  row.address_pattern = std::move(address);
  row.admin = std::move(admin);
  row.banned_at = banned_at;
  row.reason = "spam";
  return row;
}

TEST(BanExpiry, ServerBansNotifySbanOthersMban) {
  struct Case {
    std::string_view admin;
    std::uint64_t category;
  };
  for (auto c : {Case{"server:hub", kModeSban}, Case{"SERVER:hub", kModeSban}, Case{"server", kModeMban},
                 Case{"alice", kModeMban}, Case{"", kModeMban}}) {
    EXPECT_EQ(ban_notice_category(c.admin), c.category) << c.admin;
  }
}

TEST(BanExpiry, EachRemovedBanIsAnnouncedWithItsElapsedTime) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}});
  auto store = std::make_shared<ExpiringStore>();
  store->bans = {ban("eve", "*", "server:hub", 1000), ban("*", "192.0.2.1", "op", 5000)};
  auto auth = LoginAuth::create({.store = store, .pool = &scheduler.blocking_pool(), .processors = 2,
                                 .store_gate_permits = 0})
                  .value();
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> notices;
  BanExpiryContext context{"hub.example", settings::ProtocolLocale::En,
                           [&notices](std::uint64_t category, std::string text, observability::AdminActionRecord action) {
                             notices.emplace_back(category, std::move(text), action.target);
                           }};
  ASSERT_TRUE(scheduler.block_on(lift_expired_ban(*auth, context, 1060)).has_value());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(std::get<0>(notices[0]), kModeSban);
  EXPECT_EQ(std::get<2>(notices[0]), "eve!*");
  EXPECT_NE(std::get<1>(notices[0]).find("hub.example removed ban on eve!* (spam)"), std::string::npos);
  EXPECT_EQ(std::get<0>(notices[1]), kModeMban);
  EXPECT_NE(std::get<1>(notices[1]).find("expired after 0"), std::string::npos);  // banned after now

  store->fail = true;
  store->bans = {ban("x", "*", "op", 0)};
  notices.clear();
  ASSERT_TRUE(scheduler.block_on(lift_expired_ban(*auth, context, 1060)).has_value());
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace brellix::registry
