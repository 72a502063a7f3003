// The relay and transfer commands: malformed relays, direct browse, queue-limit
// notices, transfer requests and the transfer counters, over the real
// registry and the brokering operations.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "features/channels/force_enter.h"
#include "features/messaging/private_message_services.h"
#include "features/command/brokering_context.h"
#include "features/sharing/share_step.h"
#include "features/transfer/p2p_transfer.h"
#include "server/features/command/commands_fixture.h"
#include "persistence/accounts/account_names.h"
#include "protocol/browse_relay.h"
#include "protocol/transfer.h"
#include "registry/privileged_changes.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class TransferCommandsTest : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto context = std::make_shared<features::BrokeringContext>(features::BrokeringContext{.guild = brellix::testing::plain_guild_port()});
    context->registry = registry_;
    context->egress = egress_;
    context->locale = settings::ProtocolLocale::En;
    services_.commands.brokering = context;
    services_.commands.force_enter = force_enter_;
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
    std::optional<Frames> frames;  // nothing: ended without an answer
  };
  Counted count(session_command::SessionCommand command) {
    auto end = run(network()->execute_session_command(std::move(command)));
    Counted counted;
    counted.outcome = end.outcome;
    if (auto value = session_command::answer_as<session_command::FrameList>(std::move(end))) {
      counted.frames = testing::split_frames(*value);
    }
    return counted;
  }

  registry::TransferCounters counters_of(const testing::TestTerminal& terminal) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return *(*snapshot)->login.transfers;
  }

  std::shared_ptr<features::ForceEnterState> force_enter_ = std::make_shared<features::ForceEnterState>();
};

// The refusals of a transfer request, a queue limit and a browse answer
// "Invalid arguments" to a live sender, nothing to a quiet or a gone one;
// never a dropped reply.
TEST_F(TransferCommandsTest, MalformedRelaysAnswerInvalidArguments) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  const auto gone = gone_key();
  for (std::uint16_t type : {203, 500, 608, 609, 619, 640, 641}) {
    SCOPED_TRACE(type);
    const auto kind = SessionCommandKind::RefusedPayload;
    auto live = execute(command_of(kind, alice.key, type));
    EXPECT_EQ(live.outcome, CommandOutcome::Done);
    EXPECT_EQ(live.frames, (Frames{{404, "Invalid arguments"}}));
    EXPECT_EQ(execute(command_of(kind, quiet.key, type)).frames, Frames{});
    auto absent = execute(command_of(kind, gone, type));
    EXPECT_EQ(absent.outcome, CommandOutcome::Done);
    EXPECT_EQ(absent.frames, Frames{});
  }
}

// Share messages go whole to the share step, which answers the command's
// share reply itself; without one the reply is the empty list.
TEST_F(TransferCommandsTest, ClientMessagesGoToTheShareStep) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bare = execute(command_of(SessionCommandKind::ClientMessage, alice.key, 200, "song"));
  EXPECT_EQ(bare.outcome, CommandOutcome::Done);
  EXPECT_EQ(bare.frames, Frames{});

  // A share step without a share runtime ends a browse with its end frame,
  // which names the browsed user.
  auto share_step = std::make_shared<ShareStepServices>(brellix::testing::stand_in_share_step_services(*database_));
  share_step->entry.pool = &scheduler_.blocking_pool();
  services_.commands.share_step = share_step;
  auto command = command_of(SessionCommandKind::ClientMessage, alice.key, 211, "bob");
  ::testing::internal::CaptureStderr();
  auto end = run(network()->execute_session_command(std::move(command)));
  EXPECT_EQ(end.outcome, CommandOutcome::Done);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=192.0.2.1 runtime-unavailable\n");
  auto reply = session_command::answer_as<session_command::ShareReply>(std::move(end));
  ASSERT_TRUE(reply && reply->stream);
  auto read_all = [](features::ReplyStream stream) -> runtime::Awaitable<registry::EncodedFrames> {
    registry::EncodedFrames frames;
    while (auto frame = co_await stream.receive()) frames.push_back(std::move(*frame));
    co_return frames;
  };
  EXPECT_EQ(testing::split_frames(run(read_all(std::move(*reply->stream)))), (Frames{{213, "bob"}}));
}

TEST_F(TransferCommandsTest, DirectBrowseIsRelayedWithTheBrokeringAnswers) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto leech = log_in("lee", registry::kLevelLeech);
  auto bob = log_in("bob", registry::kLevelUser);
  auto browse = [&](const registry::SessionKey& key, std::string_view payload) {
    return parsed_command(SessionCommandKind::ClientMessage, key, 640, payload, protocol::parse_direct_browse);
  };
  // Both sides without a data port: they cannot reach each other.
  EXPECT_EQ(execute(browse(alice.key, "bob")).frames,
            (Frames{{642, "bob \"Both you and bob are firewalled; you cannot browse or download from them.\""}}));
  EXPECT_EQ(execute(browse(leech.key, "bob")).frames, (Frames{{642, "bob \"permission denied: you are a leech\""}}));
  EXPECT_EQ(execute(browse(alice.key, "ghost")).frames, (Frames{{642, "ghost \"user ghost is not online\""}}));
  EXPECT_TRUE(testing::drain(bob).frames.empty());

  // A gone sender is answered nothing.
  EXPECT_EQ(execute(browse(gone_key(), "bob")).frames, Frames{});
}

TEST_F(TransferCommandsTest, QueueLimitNoticeReachesTheDownloader) {
  auto uploader = log_in("ulla", registry::kLevelUser);
  auto downloader = log_in("dora", registry::kLevelUser);
  auto notice = [&](std::string_view payload) {
    return parsed_command(SessionCommandKind::ClientMessage, uploader.key, 619, payload, protocol::parse_queue_limit);
  };
  EXPECT_EQ(execute(notice("dora \"song.mp3\" 3")).frames, Frames{});
  EXPECT_EQ(testing::drain(downloader).frames, (Frames{{620, "ulla \"song.mp3\" 0 3"}}));
  EXPECT_EQ(execute(notice("ghost \"song.mp3\" 3")).frames, (Frames{{404, "user ghost is not online"}}));
}

TEST_F(TransferCommandsTest, DownloadRequestIsBrokeredToTheUploader) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto request = [&](const registry::SessionKey& key, std::uint16_t type, std::string_view payload) {
    return parsed_command(SessionCommandKind::ClientMessage, key, type, payload, protocol::parse_transfer_request);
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

// The live side of a level change: a terminal in no channel, whose new
// levels are recorded.
struct LevelRecorder final : features::LiveUserChanges {
  std::mutex mutex;
  std::vector<std::pair<registry::SessionKey, registry::UserLevel>> levels;

  std::optional<std::vector<std::string>> list_session_channels(const registry::SessionKey&) override {
    return std::vector<std::string>{};
  }
  std::optional<features::MembershipNotifications> refresh_channels_after_level_change(
      const registry::SessionKey&, const std::vector<std::string>&, registry::UserLevel, registry::UserLevel) override {
    return features::MembershipNotifications{};
  }
  std::optional<features::MembershipNotifications> refresh_remote_channels_after_level_change(
      const registry::RemoteUserRecord&, const std::vector<std::string>&, registry::UserLevel,
      registry::UserLevel) override {
    return features::MembershipNotifications{};
  }
  bool project_member_level(const registry::SessionKey&, registry::UserLevel) override { return true; }
  std::optional<registry::UserLevel> set_terminal_level(const registry::SessionKey& key,
                                                        registry::UserLevel level) override {
    std::lock_guard lock(mutex);
    levels.emplace_back(key, level);
    return registry::kLevelUser;
  }
  bool set_remote_user_level(std::string_view, std::uint64_t) override { return false; }
  bool apply_registration_to_terminals(const registry::SessionKey&, registry::UserLevel) override { return true; }
  bool mark_terminals_unregistered(const registry::SessionKey&, registry::UserLevel) override { return false; }
  bool mark_remote_user_unregistered(std::string_view, registry::UserLevel,
                                     const std::optional<registry::OwningLink>&) override {
    return false;
  }
  bool set_terminal_muzzle_flag(const registry::SessionKey&, bool, bool) override { return false; }
  bool terminal_mute_outlasts(const registry::SessionKey&, std::uint64_t) override { return false; }
  bool clear_user_mutes(const registry::SessionKey&, std::uint64_t) override { return false; }
  bool set_remote_user_muzzle_flag(std::string_view, const registry::OwningLink&, bool, bool) override {
    return false;
  }
  std::optional<features::MembershipNotifications> apply_cloak_to_memberships(const registry::SessionKey&,
                                                                             bool) override {
    return std::nullopt;
  }
  std::optional<features::MembershipNotifications> apply_remote_cloak_to_memberships(const registry::RemoteUserRecord&,
                                                                                    const std::vector<std::string>&,
                                                                                    bool) override {
    return std::nullopt;
  }
};

// A download or a queue request that its limiter answers with "leech"
// demotes the flooder, who has no account yet and is registered at level 0.
// A database another writer holds for a moment delays the account, never
// loses it.
TEST_F(TransferCommandsTest, AFloodDemotionWritesTheFloodersAccountBehindABusyDatabase) {
  auto changes = std::make_shared<LevelRecorder>();
  live_changes_ = changes;
  auto gates = std::make_shared<features::TransferGates>();
  gates->request_rate = [](std::string_view, bool, bool) { return features::RateAnswer{2, 0}; };
  services_.commands.transfer_gates = gates;
  features::PrivateMessageServiceParts parts;
  parts.queue_limiter = [](std::string_view, bool, bool) { return features::QueueRequestVerdict{2, 0}; };
  services_.commands.private_messages = std::make_shared<features::PrivateMessageServices>(runtime(), parts);
  auto bob = log_in("bob", registry::kLevelUser);
  ASSERT_TRUE(registry::set_terminal_data_port(*registry_, bob.key, 6699));

  struct Case {
    std::string_view name;
    std::string flooder;
    SessionCommandKind kind;
    std::uint16_t type;
    std::string_view payload;
  };
  const Case cases[] = {
      {"download", "alice", SessionCommandKind::ClientMessage, 203, "bob \"song.mp3\""},
      {"queue request", "carol", SessionCommandKind::ClientMessage, 205, "bob //WantQueue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flooder = log_in(c.flooder, registry::kLevelUser);
    // Another writer holds the database, well within its busy timeout.
    auto holder = persistence::open_main_database(*database_);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
    auto command = c.type == 203
                       ? parsed_command(c.kind, flooder.key, c.type, c.payload, protocol::parse_transfer_request)
                       : command_of(c.kind, flooder.key, c.type, c.payload);
    auto running = std::async(std::launch::async, [&] { return execute(std::move(command)); });

    // The account write waits for the holder.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto sent = running.get();
    ASSERT_TRUE(sent.frames);
    ASSERT_FALSE(sent.frames->empty());
    EXPECT_EQ(sent.frames->back(), (testing::Frame{404, "Your user level is being set to Leech."}));
    auto account = persistence::find_registered_user_by_key(*database_, persistence::derive_username_key(c.flooder));
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->level, 0);
    {
      std::lock_guard lock(changes->mutex);
      ASSERT_FALSE(changes->levels.empty());
      EXPECT_EQ(changes->levels.back(), std::make_pair(flooder.key, registry::kLevelLeech));
    }
  }
  EXPECT_TRUE(testing::drain(bob).frames.empty()) << "nothing was brokered or delivered";
}

TEST_F(TransferCommandsTest, DownloadWhileSharesRegisterEchoesTheRequest) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  {
    auto deadlines = force_enter_->deadlines->lock();
    ASSERT_TRUE(deadlines);
    (**deadlines)[alice.key] = runtime::SteadyTime{};
  }
  for (std::uint16_t type : {std::uint16_t{203}, std::uint16_t{500}}) {
    auto command = parsed_command(SessionCommandKind::ClientMessage, alice.key, type, "bob \"a b.mp3\"",
                                  protocol::parse_transfer_request);
    EXPECT_EQ(execute(std::move(command)).frames,
              (Frames{{609, "bob \"a b.mp3\""},
                      {404, "Your shared files are still being registered. Search and download are unavailable "
                            "until registration finishes."}}));
  }
  EXPECT_TRUE(testing::drain(bob).frames.empty()) << "no transfer was brokered";
}

TEST_F(TransferCommandsTest, TransferNoticesKeepTheCounters) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto notice = [&](std::uint16_t type, std::string_view payload = {}) {
    return count(command_of(SessionCommandKind::ClientMessage, alice.key, type, payload));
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

TEST_F(TransferCommandsTest, TransferNoticeFaults) {
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto bad = count(command_of(SessionCommandKind::ClientMessage, quiet.key, 8112, "1 2"));
  EXPECT_EQ(bad.frames, Frames{}) << "the quiet rule leaves the error out";

  const auto gone = gone_key();
  auto stale = count(command_of(SessionCommandKind::ClientMessage, gone, 218));
  EXPECT_EQ(stale.frames, Frames{}) << "nothing applied: answered with nothing to write";
  auto gone_bad = count(command_of(SessionCommandKind::ClientMessage, gone, 8112, "1"));
  EXPECT_EQ(gone_bad.frames, (Frames{{404, "wrong number of arguments"}})) << "no summary: the notice is sent";
  auto query = count(command_of(SessionCommandKind::ClientMessage, gone, 8113, "quiet"));
  EXPECT_EQ(query.frames, std::nullopt) << "dropped unsent";
  EXPECT_EQ(query.outcome, CommandOutcome::FailedWithoutReply);
}

}  // namespace
}  // namespace brellix::features
