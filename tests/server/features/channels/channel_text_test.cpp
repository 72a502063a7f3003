#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "server/features/text_commands/channel_text_fixture.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using testing::Frames;

class ChannelSpeechTest : public testing::ChannelTextTest {
 protected:
  void SetUp() override {
    ChannelTextTest::SetUp();
    // The flood rule stays out of the way of these tests.
    auto guard = settings_->chat_flood.write();
    ASSERT_TRUE(guard);
    (*guard)->enabled = false;
  }
};

// Speech reaches every member of the channel as the client sent it, and
// the speaker is answered with an empty list.
TEST_F(ChannelSpeechTest, SpeechReachesEveryMemberAsSent) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto carol = log_in("carol", registry::kLevelModerator);
  auto outsider = log_in("dave", registry::kLevelUser);
  join(alice, "#Room");
  join(bob, "#Room");
  join(carol, "#Room");

  // Shouting is prevented (the default) but speech keeps its capitals.
  auto said = say(alice, "#room HELLO THERE");
  EXPECT_EQ(said.outcome, CommandOutcome::Done);
  EXPECT_EQ(said.frames, Frames{});
  const Frames heard{{403, "#Room alice HELLO THERE"}};
  EXPECT_EQ(testing::drain(bob).frames, heard);
  EXPECT_EQ(testing::drain(carol).frames, heard);
  EXPECT_EQ(testing::drain(alice).frames, heard);
  EXPECT_TRUE(testing::drain(outsider).frames.empty());
}

// Texts that are not speech reach nobody and get an empty reply.
TEST_F(ChannelSpeechTest, RefusedTextsReachNobody) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto outsider = log_in("dave", registry::kLevelUser);
  join(alice, "#room");
  join(bob, "#room");

  struct Case {
    const testing::TestTerminal* sender;
    std::string_view payload;
  };
  const Case cases[] = {
      {&alice, "#room \x81\x40"},         // blank: an ideographic space
      {&alice, "#room >kw"},            // a known word no test takes
      {&alice, "#room >"},              // a lone ">"
      {&alice, "#room >123"},           // digits only
      {&alice, "#room {\\rtf1 bold}"},  // rich text while channels refuse it
      {&outsider, "#room hello"},       // not a member
      {&alice, "#elsewhere hello"},     // no such channel
      {&alice, "#bad\rname hello"},     // an invalid channel name
  };
  for (const auto& c : cases) {
    auto said = say(*c.sender, c.payload);
    EXPECT_EQ(said.outcome, CommandOutcome::Done) << c.payload;
    EXPECT_EQ(said.frames, Frames{}) << c.payload;
  }
  EXPECT_TRUE(testing::drain(bob).frames.empty());
}

// A moderated channel refuses members without voice or operator rights;
// the quiet rule keeps the refusal to itself.
TEST_F(ChannelSpeechTest, ModeratedChannelAndTheQuietRule) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto bob = log_in("bob", registry::kLevelUser);
  join(alice, "#room");
  join(quiet, "#room");
  join(bob, "#room");
  change_channel("#room", [](channels::ChannelEntry& entry) { entry.modes |= channels::kModeModerated; });

  EXPECT_EQ(say(alice, "#room hi").frames, (Frames{{404, "You are muzzled"}}));
  EXPECT_EQ(say(quiet, "#room hi").frames, Frames{});
  EXPECT_TRUE(testing::drain(bob).frames.empty());

  change_channel("#room", [](channels::ChannelEntry& entry) { entry.voices.push_back("alice"); });
  EXPECT_EQ(say(alice, "#room hi").frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{403, "#room alice hi"}}));
}

// A sender that is gone gets no reply at all.
TEST_F(ChannelSpeechTest, GoneSenderGetsNoReply) {
  auto alice = log_in("alice", registry::kLevelUser);
  join(alice, "#room");
  auto command = public_message(alice, "#room hi");
  command.session = gone_key();
  auto said = execute(std::move(command));
  EXPECT_EQ(said.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(said.frames);
}

// Delivered speech earns the channel credit with points on; "~" texts,
// points off and unregistered speakers earn nothing.
TEST_F(ChannelSpeechTest, ChatCreditFollowsThePointSettings) {
  add_account("alice", 1, 1);
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  auto guest = log_in("guest", registry::kLevelUser);
  join(alice, "#room");
  join(guest, "#room");
  set_balance(1, 10);

  set_points([](settings::PointSettings& s) {
    s.enabled = true;
    s.channel_message_credit = 2;
  });
  EXPECT_EQ(say(alice, "#room hello").frames, Frames{});
  EXPECT_EQ(balance(1), 12);
  EXPECT_EQ(say(alice, "#room ~quiet words").frames, Frames{});
  EXPECT_EQ(balance(1), 12);
  EXPECT_EQ(say(guest, "#room hello").frames, Frames{});
  // Refused speech earns nothing.
  EXPECT_EQ(say(alice, "#room \x81\x40").frames, Frames{});
  EXPECT_EQ(balance(1), 12);

  set_points([](settings::PointSettings& s) { s.enabled = false; });
  EXPECT_EQ(say(alice, "#room hello").frames, Frames{});
  EXPECT_EQ(balance(1), 12);
  // Every delivered text reached the guest.
  EXPECT_EQ(testing::drain(guest).frames.size(), 4u);
}

// The points settings that a delivered text reads come from the store on
// the speaker's own thread while a store permit is free: with the only
// thread of the blocking pool held, the speech is still delivered and
// answered within the turn that runs it, so a speaker's next text never
// waits for a trip to the pool and back.
TEST_F(ChannelSpeechTest, SpeechIsAnsweredWithinItsTurnWhileThePoolIsBusy) {
  runtime::BlockingPool busy(runtime::BlockingPool::Options{1, std::chrono::milliseconds(10'000)});
  std::promise<void> release;
  std::promise<void> started;
  ASSERT_TRUE(busy.submit([held = release.get_future().share(), &started] {
    started.set_value();
    held.wait();
  }));
  started.get_future().wait();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } let_go{release};

  auto connections = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
  auto auth = registry::LoginAuth::create({std::make_shared<registry::MainLoginStore>(connections), &busy, 2, 2});
  ASSERT_TRUE(auth);
  features::CommandRuntimeBuilder builder;
  builder.server_name("srv").server_alias("alias").settings(settings_);
  builder.accounts(*auth, database_);
  auto runtime = features::with_listener_delivery(builder.build(), egress_);
  runtime.link_relay = link_relay();
  auto executor = make_network_executor(std::move(runtime), services_);

  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  join(alice, "#room");
  join(bob, "#room");

  boost::asio::io_context io;
  auto command = public_message(alice, "#room hello");
  std::optional<session_command::CommandEnd> end;
  boost::asio::co_spawn(io, executor->execute_session_command(std::move(command)),
                        [&end](std::exception_ptr failure, session_command::CommandEnd done) {
                          if (!failure) end.emplace(std::move(done));
                        });
  io.poll();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->outcome, CommandOutcome::Done);
  auto reply = session_command::answer_as<session_command::FrameList>(std::move(*end));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{403, "#room alice hello"}}));
}

// The flood rule: the message that crosses it is dropped and mutes the
// speaker; later messages are told "You are muzzled".
TEST_F(ChannelSpeechTest, FloodingMutesTheSpeaker) {
  {
    auto guard = settings_->chat_flood.write();
    ASSERT_TRUE(guard);
    (*guard)->enabled = true;
    (*guard)->same_message_count = 2;
    (*guard)->total_message_count = 60;
    (*guard)->window_seconds = 60;
    (*guard)->mute_minutes = 10;
  }
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  join(alice, "#room");
  join(bob, "#room");

  // Each message until the rule is crossed is delivered; the crossing one
  // is dropped with an empty reply; the next is refused.
  std::vector<bool> delivered;
  Frames last;
  for (int i = 0; i < 6; ++i) {
    auto said = say(alice, "#room spam");
    ASSERT_TRUE(said.frames);
    last = *said.frames;
    if (!last.empty()) break;
    const auto heard = testing::drain(bob).frames;
    delivered.push_back(std::find(heard.begin(), heard.end(), testing::Frame{403, "#room alice spam"}) != heard.end());
  }
  EXPECT_EQ(last, (Frames{{404, "You are muzzled"}}));
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_FALSE(delivered.back());
  delivered.pop_back();
  for (bool heard : delivered) EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace brellix::features
