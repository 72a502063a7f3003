#include "registry/unregistered_notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/registry_impl.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

UnregisteredLoginNotice notice(std::string name, std::optional<std::string> version) {
  return UnregisteredLoginNotice{std::move(name), "nap", "hub.example", std::move(version),
                                 PeerAddress::v4(198, 51, 100, 4)};
}

TEST(UnregisteredNotice, TheTextNamesTheUserAddressClientAndReason) {
  auto with_version = render_unregistered_login_notice(settings::ProtocolLocale::En, 2048, notice("eve", "1.5"));
  ASSERT_TRUE(with_version.has_value());
  EXPECT_EQ(with_version->text,
            "[hub.example] Unregistered login rejected: username=eve / IP=198.51.100.4 / client=nap 1.5 / "
            "reason=Only registered users are allowed to login");
  EXPECT_EQ(with_version->frame.view().substr(4), with_version->text);
  EXPECT_EQ(with_version->frame[2], 404 & 0xFF);
  auto without = render_unregistered_login_notice(settings::ProtocolLocale::En, 2048, notice("eve", {}));
  EXPECT_NE(without->text.find("client=nap / reason"), std::string::npos);
  EXPECT_FALSE(render_unregistered_login_notice(settings::ProtocolLocale::En, 2048, notice("\xF0\x9F\x98\x80", {})));
  EXPECT_FALSE(render_unregistered_login_notice(settings::ProtocolLocale::En, 20, notice("eve", {})));
}

TEST(UnregisteredNotice, OperatorsWhoWantWallopsGetTheSameBytes) {
  auto registry = SessionRegistry::create();
  auto statistics = std::make_shared<observability::WallopDispatchCounters>();
  UnregisteredNoticeService service(statistics, registry, settings::ProtocolLocale::En, 2048);
  service.send_unregistered_login_notice(notice("eve", {}));
  EXPECT_EQ(statistics->wallop_dispatch_attempted.load(), 0u);

  auto mod = log_in(*registry, login_of("mod", kLevelModerator));
  auto raw_login = login_of("raw", kLevelAdmin);
  raw_login.identity.encoding = protocol::Encoding::Utf8;
  auto raw = log_in(*registry, raw_login);
  auto quiet_login = login_of("quiet", kLevelModerator);
  quiet_login.identity.user_mode = kModeWallop;
  auto quiet = log_in(*registry, quiet_login);
  auto user = log_in(*registry, login_of("user"));
  service.send_unregistered_login_notice(notice("eve", {}));
  EXPECT_EQ(statistics->wallop_dispatch_attempted.load(), 2u);
  EXPECT_EQ(statistics->wallop_dispatch_enqueued.load(), 2u);
  auto first = mod->outbound.try_receive();
  auto second = raw->outbound.try_receive();
  ASSERT_TRUE(first && second);
  const auto& first_frames = std::get<AddressedFramesItem>(*first).frames;
  const auto& second_frames = std::get<AddressedFramesItem>(*second).frames;
  ASSERT_FALSE(first_frames.empty() || second_frames.empty());
  EXPECT_EQ(first_frames.front(), second_frames.front());
  EXPECT_EQ(std::get<AddressedFramesItem>(*first).key, mod->key);
  EXPECT_EQ(quiet->outbound.size(), 0u);
  EXPECT_EQ(user->outbound.size(), 0u);

  registry->impl().state.poison();
  service.send_unregistered_login_notice(notice("eve", {}));
  EXPECT_EQ(statistics->wallop_registry_snapshot_failed.load(), 1u);
}

TEST(UnregisteredLoginAudit, TheRecordAndTheEventOfARefusedLogin) {
  LoginObservation observation{"hub.example", "eve",   "nap", std::nullopt, "Only registered users are allowed to login",
                               PeerAddress::v4(198, 51, 100, 4), "req-1",
                               std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))};
  auto audit = build_unregistered_login_audit(observation);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->record.actor, "anonymous");
  EXPECT_EQ(audit->record.occurred_at_ms, 1'700'000'000'123);
  EXPECT_EQ(audit->record.outcome, observability::AuditOutcome::Rejected);
  auto details = nlohmann::json::parse(audit->record.details_json);
  EXPECT_EQ(details["reasonKey"], "unregistered_login_not_allowed");
  EXPECT_EQ(details["sourceIp"], "198.51.100.4");
  EXPECT_TRUE(details["clientVersion"].is_null());
  EXPECT_EQ(audit->event.name, "login.unregistered_rejected");
  EXPECT_EQ(*audit->event.text_field("localizedReason"), "Only registered users are allowed to login");

  observation.observed_at = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_FALSE(build_unregistered_login_audit(observation).has_value());
}

}  // namespace
}  // namespace brellix::registry
