// The session's catalogue and the executor's handlers name the same client
// messages: every type a session forwards reaches a handler of its own, in
// the executor the service builds.
#include <gtest/gtest.h>

#include <string>

#include "bootstrap/open_nap_service.h"
#include "runtime/scheduler.h"
#include "features/command/message_catalogue.h"
#include "started_service_fixture.h"
#include "session_command/command_executor.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

class MessageHandlersTest : public testing::StartedServiceTest {
 protected:
  void SetUp() override {
    StartedServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

// Each catalogued type, and the refusal of each, from a sender that is not
// logged in: whatever its handler answers, none of them is a type without
// a handler.
TEST_F(MessageHandlersTest, EveryCataloguedTypeHasAHandler) {
  auto executor = service_->services().network_executor;
  ASSERT_TRUE(executor);
  std::size_t catalogued = 0;
  ::testing::internal::CaptureStderr();
  for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
    if (!features::catalogue_row(static_cast<std::uint16_t>(type))) continue;
    ++catalogued;
    for (Kind kind : {Kind::ClientMessage, Kind::RefusedPayload}) {
      SessionCommand command;
      command.kind = kind;
      command.session = registry::SessionKey{};
      command.message = protocol::Message{static_cast<std::uint16_t>(type), {}};
      (void)scheduler_.block_on(executor->execute_session_command(std::move(command)));
    }
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(catalogued, 100u);
  EXPECT_EQ(lines.find("BRELLIX_COMMAND_UNHANDLED"), std::string::npos) << lines;

  // A type no handler takes is refused, and says so.
  ::testing::internal::CaptureStderr();
  SessionCommand unknown;
  unknown.kind = Kind::ClientMessage;
  unknown.message = protocol::Message{9999, {}};
  auto outcome = scheduler_.block_on(executor->execute_session_command(std::move(unknown)));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, session_command::CommandOutcome::FailedWithoutReply);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_COMMAND_UNHANDLED message_type=9999"),
            std::string::npos);
}

}  // namespace
}  // namespace brellix::bootstrap
