// The console user's activation: at start its session key joins the channel
// registry, and after a rename the activation registers the new key, so the
// renamed console can still join channels and speak.
#include <gtest/gtest.h>

#include "bootstrap/open_nap_service.h"
#include "console_channel_view/console_session_cell.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "started_service_fixture.h"
#include "features/command/message_catalogue.h"
#include "session_command/command_executor.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

bool has_type(const registry::EncodedFrames& frames, std::uint16_t type) {
  for (const auto& frame : frames) {
    if (frame.size() >= 4 && (frame[2] | (frame[3] << 8)) == type) return true;
  }
  return false;
}

class ConsoleActivationTest : public testing::StartedServiceTest {
 protected:
  void SetUp() override {
    StartedServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  SessionCommand command(Kind kind, std::uint16_t type, std::string payload) {
    auto console = service_->services().console->snapshot();
    EXPECT_TRUE(console);
    SessionCommand made;
    made.kind = kind;
    made.session = console->key;
    made.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    made.parsed = features::parse_catalogued_message(made.message, protocol::Encoding::Cp932);
    return made;
  }
  // The console joins `channel`; answers the frames it was sent.
  registry::EncodedFrames join(std::string channel) {
    auto made = command(Kind::ClientMessage, 400, std::move(channel));
    auto executor = service_->services().console_executor;
    auto end = scheduler_.block_on(executor->execute_session_command(std::move(made)));
    if (!end) return {};
    auto reply = session_command::answer_as<session_command::MembershipReply>(std::move(*end));
    return reply ? std::move(reply->frames) : registry::EncodedFrames{};
  }
  registry::EncodedFrames speak(std::string payload) {
    auto made = command(Kind::ClientMessage, 402, std::move(payload));
    auto executor = service_->services().console_executor;
    auto end = scheduler_.block_on(executor->execute_session_command(std::move(made)));
    EXPECT_TRUE(end);
    if (!end) return {};
    auto reply = session_command::answer_as<session_command::FrameList>(std::move(*end));
    EXPECT_TRUE(reply);
    return reply ? std::move(*reply) : registry::EncodedFrames{};
  }

};

TEST_F(ConsoleActivationTest, TheConsoleJoinsAtStartAndAgainAfterARenameOnceActivated) {
  auto cell = service_->services().console;
  ASSERT_TRUE(cell->snapshot());
  EXPECT_TRUE(cell->active()->load());
  EXPECT_TRUE(has_type(join("#first"), 405));

  auto renamed = cell->change([](std::unique_ptr<registry::ConsoleSession>& session) {
    return registry::rename_console_session(session, "Renamed", 0, protocol::Encoding::Cp932);
  });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(cell->snapshot()->name, "Renamed");
  // The new key is unknown to the channels until the activation.
  EXPECT_FALSE(has_type(join("#second"), 405));
  activate_console_session(*service_);
  EXPECT_TRUE(has_type(join("#second"), 405));
  EXPECT_FALSE(has_type(speak("#second hello"), 404));
}

}  // namespace
}  // namespace brellix::bootstrap
