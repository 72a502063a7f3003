// The transfer gates as serve wires them: the request-rate limiter follows
// the published limits, counts queue requests and download requests as one;
// the Leech refusal names level 0 as the operator named it; an accepted
// transfer adds to the statistics' total and reaches the operation log as a
// transfer event.
#include "bootstrap/transfer_gate_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "observability/activity.h"
#include "observability/operation_log.h"
#include "runtime/clock.h"
#include "settings/store/settings_control.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::bootstrap {
namespace {

using namespace std::chrono_literals;

class TransferGateWiringTest : public ::testing::Test {
 protected:
  TransferGateWiring wire(observability::OperationRecorder log = {}) {
    TransferGateInputs inputs;
    inputs.runtime = features::CommandRuntimeBuilder().settings(control_).operation_log(std::move(log)).build();
    inputs.settings_control = control_;
    inputs.clock = &clock_;
    inputs.activity = activity_;
    return wire_transfer_gates(std::move(inputs));
  }
  void publish(std::uint32_t count, settings::TransferRequestBlockMethod method, bool enabled = true) {
    auto cell = control_->transfer_request_limits.lock();
    ASSERT_TRUE(cell);
    settings::TransferRequestLimits limits;
    limits.enabled = enabled;
    limits.count = count;
    limits.window_minutes = 10;
    limits.block_duration = 1;
    limits.block_unit = settings::TransferRequestBlockUnit::Minutes;
    limits.block_method = method;
    limits.ban_minutes = 30;
    **cell = limits;
  }

  std::shared_ptr<settings::OpenNapSettingsControl> control_ =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  brellix::testing::ManualClock clock_;
  std::shared_ptr<observability::ActivityCounters> activity_ = std::make_shared<observability::ActivityCounters>();
};

TEST_F(TransferGateWiringTest, LimiterFollowsThePublishedLimitsAndCountsQueueRequestsToo) {
  auto wiring = wire();
  ASSERT_TRUE(wiring.gates && wiring.gates->request_rate && wiring.queue_limiter);
  const auto& download = wiring.gates->request_rate;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(download("dan", false, true).verdict, 0u) << "off until published";

  publish(2, settings::TransferRequestBlockMethod::Block);
  EXPECT_EQ(download("dan", false, true).verdict, 0u);
  EXPECT_EQ(wiring.queue_limiter("DAN", false, true).verdict, 0u) << "a queue request uses the same allowance";
  EXPECT_EQ(download("dan", false, true).verdict, 1u) << "the third request starts the block";
  EXPECT_EQ(wiring.queue_limiter("dan", false, false).verdict, 1u) << "blocked for queue requests as well";
  EXPECT_EQ(download("dan", true, true).verdict, 0u) << "exempt";

  // A changed method answers at once for the running block; its end stays.
  publish(2, settings::TransferRequestBlockMethod::Ban);
  const auto ban = download("dan", false, true);
  EXPECT_EQ(ban.verdict, 3u);
  EXPECT_EQ(ban.ban_minutes, 30u);
  clock_.advance(61s);
  EXPECT_EQ(download("dan", false, true).verdict, 0u) << "the one-minute block ended";

  publish(0, settings::TransferRequestBlockMethod::Leech, false);
  EXPECT_EQ(download("dan", false, true).verdict, 0u) << "switched off again";
}

// Requesters of guild peers count on the same published limits, apart per
// peer and apart from the local users.
TEST_F(TransferGateWiringTest, GuildRequestersFollowThePublishedLimits) {
  auto wiring = wire();
  ASSERT_TRUE(wiring.gates && wiring.gates->guild_request_rate);
  const auto& guild = wiring.gates->guild_request_rate;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(guild("north", "gus", true)) << "off until published";

  publish(2, settings::TransferRequestBlockMethod::Ban);
  EXPECT_TRUE(guild("north", "gus", true));
  EXPECT_TRUE(guild("north", "GUS", true));
  EXPECT_FALSE(guild("north", "gus", true)) << "the third request starts the block";
  EXPECT_FALSE(guild("north", "gus", false)) << "every request during the block";
  EXPECT_TRUE(guild("south", "gus", true)) << "another peer's requester";
  EXPECT_EQ(wiring.gates->request_rate("gus", false, true).verdict, 0u) << "a local user of that name";
  clock_.advance(61s);
  EXPECT_TRUE(guild("north", "gus", true)) << "the one-minute block ended";
}

TEST_F(TransferGateWiringTest, LeechRefusalNamesLevelZeroAsCurrentlyNamed) {
  auto wiring = wire();
  ASSERT_TRUE(wiring.gates->leech_display_name);
  {
    auto names = control_->level_names.write();
    ASSERT_TRUE(names);
    (**names)[0] = "Newcomer";
  }
  EXPECT_EQ(wiring.gates->leech_display_name(), "Newcomer");
}

TEST_F(TransferGateWiringTest, AcceptedTransferIsCountedAndLogged) {
  brellix::testing::TempDir temp;
  observability::OperationLogConfig config;
  config.logs_dir = temp.path() / "logs";
  config.run_dir = temp.path() / "run";
  auto log = observability::OperationLog::start(config);
  ASSERT_TRUE(log);
  auto subscriber = (*log)->feed().subscribe();

  auto wiring = wire(*log);
  features::record_transfer_accepted(*wiring.gates, "ulla", "dan", R"(C:\music\dawn.mp3)",
                                      features::TransferRoute::LocalLocal);
  EXPECT_EQ(activity_->transfers_accepted.load(), 1u);

  std::optional<nlohmann::json> record;
  (void)brellix::testing::wait_until(
      [&] {
        auto item = subscriber.try_take();
        if (item && std::holds_alternative<observability::OperationFeedItem>(*item)) {
          record = nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
        }
        return record.has_value();
      },
      2s, 10ms);
  (*log)->shutdown(std::chrono::seconds(5));
  ASSERT_TRUE(record);
  const auto text = record->dump();
  EXPECT_NE(text.find("transfer.accepted"), std::string::npos) << text;
  EXPECT_NE(text.find("\"transfer\""), std::string::npos) << "the transfer category: " << text;
  EXPECT_NE(text.find("dawn.mp3"), std::string::npos) << text;
  EXPECT_EQ(text.find("music"), std::string::npos) << "the base name only: " << text;
  EXPECT_NE(text.find("local_local"), std::string::npos) << text;
}

}  // namespace
}  // namespace brellix::bootstrap
