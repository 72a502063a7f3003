// Category notices: who receives them, in which encoding, and the event
// lines of each failing step.
#include "features/command/category_notices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "observability/operation_log.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::EffectsTest;
using testing::ReceivedFrame;

class CategoryNotices : public EffectsTest {};

TEST_F(CategoryNotices, ReachOnlyOperatorsAdmittingTheCategory) {
  auto runtime = delivered(builder());
  auto no_level = log_in("nolevel", 2, registry::kModeLevel);
  auto admin = log_in("admin", 3);
  auto user = log_in("user", 1);

  ::testing::internal::CaptureStderr();
  send_level_wallop(runtime, "level text", std::nullopt);
  send_ghost_notice(runtime, "kill text", std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(drain_runtime(no_level), (std::vector<ReceivedFrame>{{404, "kill text"}}));
  EXPECT_EQ(drain_runtime(admin), (std::vector<ReceivedFrame>{{404, "level text"}, {404, "kill text"}}));
  EXPECT_TRUE(drain_runtime(user).empty());
}

TEST_F(CategoryNotices, PrivilegedTargetNoticeWithAndWithoutCategory) {
  auto runtime = delivered(builder());
  auto excluding = log_in("excluding", 2, 0x40 | registry::kModeKill | registry::kModeLevel);
  auto admitting = log_in("admitting", 4);
  EXPECT_TRUE(send_privileged_target_notice(runtime, std::nullopt, "everyone", std::nullopt));
  EXPECT_TRUE(send_privileged_target_notice(runtime, 0x40, "some", std::nullopt));
  EXPECT_EQ(drain_runtime(excluding), (std::vector<ReceivedFrame>{{404, "everyone"}}));
  EXPECT_EQ(drain_runtime(admitting), (std::vector<ReceivedFrame>{{404, "everyone"}, {404, "some"}}));
}

TEST_F(CategoryNotices, CloakNoticeText) {
  auto runtime = delivered(builder());
  auto op = log_in("op", 2);
  send_cloak_notice(runtime, "alice", true, "op");
  send_cloak_notice(runtime, "alice", false, "op");
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "alice has cloaked"}, {404, "alice has uncloaked"}}));
}

TEST_F(CategoryNotices, EncodingPerRecipientAndFailureLines) {
  auto runtime = delivered(builder().max_payload(64));
  auto cp932 = log_in("sjis", 2);
  auto utf8 = log_in("utf8", 2, 0, protocol::Encoding::Utf8);

  // U+3042 has a CP932 form (0x82 0xA0).
  EXPECT_TRUE(send_privileged_target_notice(runtime, std::nullopt, "\xE3\x81\x82", std::nullopt));
  EXPECT_EQ(drain_runtime(cp932), (std::vector<ReceivedFrame>{{404, "\x82\xA0"}}));
  EXPECT_EQ(drain_runtime(utf8), (std::vector<ReceivedFrame>{{404, "\xE3\x81\x82"}}));

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(send_privileged_target_notice(runtime, std::nullopt, "caf\xC3\xA9", std::nullopt));
  EXPECT_FALSE(send_privileged_target_notice(runtime, std::nullopt, std::string(65, 'x'), std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED wallop-encoding\n"
            "BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED wallop-frame\n"
            "BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED wallop-frame\n");
  EXPECT_TRUE(drain_runtime(cp932).empty());
  EXPECT_EQ(drain_runtime(utf8), (std::vector<ReceivedFrame>{{404, "caf\xC3\xA9"}}));
}

TEST_F(CategoryNotices, RefusedDeliveryAndFailedCollector) {
  auto runtime = delivered(builder());
  auto closed = log_in("closed", 2);
  closed.outbound.close();
  ::testing::internal::CaptureStderr();
  send_muzzle_notice(runtime, "muzzled", std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_USER_MUZZLE_DEGRADED wallop-delivery\n");

  // A context without a registry stands for a collector that failed.
  NoticeContext context = notice_context_from_session(runtime);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(send_user_mode_notice(context, true, kCategoryLevel,
                                     std::unexpected(registry::SessionRegistryError::LockPoisoned), "x", "ID",
                                     std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ID wallop-recipients\n");
  EXPECT_TRUE(send_user_mode_notice(context, true, kCategoryLevel, std::vector<registry::RecipientRecord>{}, "x",
                                    "ID", std::nullopt));
}

TEST_F(CategoryNotices, RecordIsWrittenOnceWithoutRecipientsAndSelfActionsAreTheServers) {
  brellix::testing::TempDir temp;
  observability::OperationLogConfig config;
  config.logs_dir = temp.path() / "logs";
  config.run_dir = temp.path() / "run";
  auto log = observability::OperationLog::start(config);
  ASSERT_TRUE(log);
  auto subscriber = (*log)->feed().subscribe();
  auto runtime = delivered(builder().operation_log(*log));

  ::testing::internal::CaptureStderr();
  auto record = observability::new_admin_action_with_level(observability::NoticeKind::LevelChange,
                                                           observability::NoticeSourceKind::Actor, "Nick1", "NICK1",
                                                           "Admin", 3);
  send_level_wallop(runtime, "Nick1 set NICK1's user level", record);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto item = subscriber.try_take();
  ASSERT_TRUE(item && std::holds_alternative<observability::OperationFeedItem>(*item));
  auto event = nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
  EXPECT_EQ(event["mode"], "LEVEL");
  EXPECT_EQ(event["notice"], "Nick1 set NICK1's user level");
  EXPECT_EQ(event["display"]["sourceKind"], "server");
  EXPECT_EQ(event["display"]["sourceName"], "srv");
  EXPECT_EQ(event["display"]["target"], "NICK1");
  EXPECT_EQ(event["display"]["details"][0]["value"], "Admin (3)");
  EXPECT_FALSE(subscriber.try_take().has_value());
  (*log)->shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace brellix::features
