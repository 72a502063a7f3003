// The relay and transfer arms: malformed relays, direct browse, queue-limit
// notices, transfer requests and the transfer counters, over the real
// registry and the brokering operations.
#include <gtest/gtest.h>

#include "brokering/brokering_context.h"
#include "brokering/p2p_transfer.h"
#include "commands_fixture.h"
#include "effects/force_enter.h"
#include "protocol/browse_relay.h"
#include "protocol/transfer.h"
#include "registry/privileged_changes.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class TransferArmsTest : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto context = std::make_shared<brokering::BrokeringContext>();
    context->registry = registry_;
    context->egress = egress_;
    context->locale = settings::ProtocolLocale::En;
    services_.arms.brokering = context;
    services_.arms.force_enter = force_enter_;
  }

  template <typename Parse>
  session_command::SessionCommand parsed_command(SessionCommandKind kind, const registry::SessionKey& key,
                                                 std::uint16_t type, std::string_view payload, Parse parse) {
    auto command = command_of(kind, key, type, payload);
    auto outcome = parse(command.message);
    EXPECT_TRUE(outcome);
    if (outcome) command.parsed = std::move(*outcome);
    return command;
  }

  struct Counted {
    CommandOutcome outcome = CommandOutcome::Done;
    bool answered = false;               // false: dropped unsent
    std::optional<Frames> frames;        // nothing: the absent list
  };
  Counted count(session_command::SessionCommand command) {
    auto [sender, receiver] = runtime::make_oneshot<std::optional<session_command::FrameList>>();
    command.reply = std::move(sender);
    Counted counted;
    counted.outcome = run(network()->execute_session_command(std::move(command)));
    if (auto value = receiver.try_receive()) {
      counted.answered = true;
      if (*value) counted.frames = testing::split_frames(**value);
    }
    return counted;
  }

  registry::TransferCounters counters_of(const testing::TestTerminal& terminal) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return *(*snapshot)->login.transfers;
  }

  std::shared_ptr<effects::ForceEnterState> force_enter_ = std::make_shared<effects::ForceEnterState>();
};

// 79, 81 and 83 answer "Invalid arguments" to a live sender, nothing to a
// quiet or a gone one; never a dropped reply.
TEST_F(TransferArmsTest, MalformedRelaysAnswerInvalidArguments) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  const auto gone = gone_key();
  for (auto kind : {SessionCommandKind::TransferArgumentsInvalid, SessionCommandKind::QueueLimitArgumentsInvalid,
                    SessionCommandKind::DirectBrowseArgumentsInvalid}) {
    SCOPED_TRACE(session_command::kind_name(kind));
    auto live = execute(command_of(kind, alice.key));
    EXPECT_EQ(live.outcome, CommandOutcome::Done);
    EXPECT_EQ(live.frames, (Frames{{404, "Invalid arguments"}}));
    EXPECT_EQ(execute(command_of(kind, quiet.key)).frames, Frames{});
    auto absent = execute(command_of(kind, gone));
    EXPECT_EQ(absent.outcome, CommandOutcome::Done);
    EXPECT_EQ(absent.frames, Frames{});
  }
}

// Tag 78 goes whole to the client-message handler, which answers itself;
// without one it goes to the pending-arms seam.
TEST_F(TransferArmsTest, ClientMessagesGoToTheirHandler) {
  struct Handler : ClientMessageHandler {
    runtime::Awaitable<CommandOutcome> run_client_message(effects::CommandRuntime,
                                                          session_command::SessionCommand command) override {
      seen.push_back(command.message.payload.to_string());
      co_return CommandOutcome::FailedWithoutReply;
    }
    std::vector<std::string> seen;
  };
  auto alice = log_in("alice", registry::kLevelUser);
  auto pending = std::make_shared<testing::RecordingExecutor>();
  EXPECT_EQ(run(network(pending)->execute_session_command(
                command_of(SessionCommandKind::ShareMessage, alice.key, 200, "song"))),
            CommandOutcome::Done);
  EXPECT_EQ(pending->seen().size(), 1u);

  auto handler = std::make_shared<Handler>();
  services_.arms.client_messages = handler;
  EXPECT_EQ(run(network(pending)->execute_session_command(
                command_of(SessionCommandKind::ShareMessage, alice.key, 200, "tune"))),
            CommandOutcome::FailedWithoutReply)
      << "the handler's outcome is the command's";
  EXPECT_EQ(handler->seen, std::vector<std::string>{"tune"});
  EXPECT_EQ(pending->seen().size(), 1u);
}

TEST_F(TransferArmsTest, DirectBrowseIsRelayedWithTheBrokeringAnswers) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto leech = log_in("lee", registry::kLevelLeech);
  auto bob = log_in("bob", registry::kLevelUser);
  auto browse = [&](const registry::SessionKey& key, std::string_view payload) {
    return parsed_command(SessionCommandKind::DirectBrowseRequest, key, 640, payload, protocol::parse_direct_browse);
  };
  // Both sides without a data port: they cannot reach each other.
  EXPECT_EQ(execute(browse(alice.key, "bob")).frames,
            (Frames{{642, "bob \"Both you and bob are firewalled; you cannot browse or download from them.\""}}));
  EXPECT_EQ(execute(browse(leech.key, "bob")).frames, (Frames{{642, "bob \"permission denied: you are a leech\""}}));
  EXPECT_EQ(execute(browse(alice.key, "ghost")).frames, (Frames{{642, "ghost \"user ghost is not online\""}}));
  EXPECT_TRUE(testing::drain(bob).frames.empty());

  // A gone sender and a server without brokering answer nothing.
  EXPECT_EQ(execute(browse(gone_key(), "bob")).frames, Frames{});
  services_.arms.brokering.reset();
  EXPECT_EQ(execute(browse(alice.key, "ghost")).frames, Frames{});
}

TEST_F(TransferArmsTest, QueueLimitNoticeReachesTheDownloader) {
  auto uploader = log_in("ulla", registry::kLevelUser);
  auto downloader = log_in("dora", registry::kLevelUser);
  auto notice = [&](std::string_view payload) {
    return parsed_command(SessionCommandKind::QueueLimitReport, uploader.key, 619, payload, protocol::parse_queue_limit);
  };
  EXPECT_EQ(execute(notice("dora \"song.mp3\" 3")).frames, Frames{});
  EXPECT_EQ(testing::drain(downloader).frames, (Frames{{620, "ulla \"song.mp3\" 0 3"}}));
  EXPECT_EQ(execute(notice("ghost \"song.mp3\" 3")).frames, (Frames{{404, "user ghost is not online"}}));
}

TEST_F(TransferArmsTest, DownloadRequestIsBrokeredToTheUploader) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto request = [&](const registry::SessionKey& key, std::uint16_t type, std::string_view payload) {
    return parsed_command(SessionCommandKind::TransferRequest, key, type, payload, protocol::parse_transfer_request);
  };
  // Neither side has a data port yet: the brokering's refusal is the reply.
  auto walled = execute(request(alice.key, 203, "bob \"song.mp3\""));
  EXPECT_EQ(walled.outcome, CommandOutcome::Done);
  EXPECT_EQ(walled.frames, (Frames{{609, "bob \"song.mp3\""}, {404, "Both users are behind a firewall"}}));
  EXPECT_TRUE(testing::drain(bob).frames.empty());

  ASSERT_TRUE(registry::set_terminal_data_port(*registry_, bob.key, 6699));
  auto sent = execute(request(alice.key, 203, "bob \"song.mp3\""));
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{607, "alice \"song.mp3\" 0"}}));

  // What the brokering could build is sent.
  auto missing = execute(request(alice.key, 203, "ghost \"song.mp3\""));
  ASSERT_TRUE(missing.frames);
  ASSERT_FALSE(missing.frames->empty());
  EXPECT_EQ(missing.frames->front(), (testing::Frame{206, "ghost \"song.mp3\""}));

  // A download from a sender that is gone fails without a reply; an upload
  // acceptance from one is answered with nothing.
  const auto gone = gone_key();
  EXPECT_EQ(execute(request(gone, 203, "bob \"song.mp3\"")).outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(execute(request(gone, 608, "bob \"song.mp3\"")).frames, Frames{});
}

TEST_F(TransferArmsTest, DownloadWhileSharesRegisterEchoesTheRequest) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  {
    auto deadlines = force_enter_->deadlines->lock();
    ASSERT_TRUE(deadlines);
    (**deadlines)[alice.key] = runtime::SteadyTime{};
  }
  for (std::uint16_t type : {std::uint16_t{203}, std::uint16_t{500}}) {
    auto command = parsed_command(SessionCommandKind::TransferRequest, alice.key, type, "bob \"a b.mp3\"",
                                  protocol::parse_transfer_request);
    EXPECT_EQ(execute(std::move(command)).frames,
              (Frames{{609, "bob \"a b.mp3\""},
                      {404, "Your shared files are still being registered. Search and download are unavailable "
                            "until registration finishes."}}));
  }
  EXPECT_TRUE(testing::drain(bob).frames.empty()) << "no transfer was brokered";
}

TEST_F(TransferArmsTest, TransferNoticesKeepTheCounters) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto notice = [&](std::uint16_t type, std::string_view payload = {}) {
    return count(command_of(SessionCommandKind::TransferCountUpdate, alice.key, type, payload));
  };
  EXPECT_EQ(notice(218).frames, Frames{});
  EXPECT_EQ(notice(218).frames, Frames{});
  EXPECT_EQ(notice(220).frames, Frames{});
  EXPECT_EQ(counters_of(alice).downloads, 2u);
  EXPECT_EQ(counters_of(alice).uploads, 1u);
  notice(219);
  notice(219);
  notice(219);
  EXPECT_EQ(counters_of(alice).downloads, 0u) << "never below 0";

  EXPECT_EQ(notice(8112, "5 -3 7 x").frames, Frames{});
  const auto report = counters_of(alice);
  EXPECT_EQ(report.downloads, 5u);
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(report.reported_value_a, std::optional<std::uint16_t>(7));
  EXPECT_EQ(report.reported_value_b, std::nullopt);

  EXPECT_EQ(notice(8112, "1 2 3").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(notice(8113, "alice").frames, (Frames{{8113, "alice 5 0 7 -1"}}));
}

TEST_F(TransferArmsTest, TransferNoticeFaults) {
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto bad = count(command_of(SessionCommandKind::TransferCountUpdate, quiet.key, 8112, "1 2"));
  EXPECT_EQ(bad.frames, Frames{}) << "the quiet rule leaves the error out";

  const auto gone = gone_key();
  auto stale = count(command_of(SessionCommandKind::TransferCountUpdate, gone, 218));
  EXPECT_TRUE(stale.answered);
  EXPECT_EQ(stale.frames, std::nullopt) << "nothing applied: the absent list";
  auto gone_bad = count(command_of(SessionCommandKind::TransferCountUpdate, gone, 8112, "1"));
  EXPECT_EQ(gone_bad.frames, (Frames{{404, "wrong number of arguments"}})) << "no summary: the notice is sent";
  auto query = count(command_of(SessionCommandKind::TransferCountUpdate, gone, 8113, "quiet"));
  EXPECT_FALSE(query.answered);
  EXPECT_EQ(query.outcome, CommandOutcome::FailedWithoutReply);
}

}  // namespace
}  // namespace brellix::commands
