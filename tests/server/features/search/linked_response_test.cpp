#include "features/search/linked_response.h"

#include <gtest/gtest.h>

#include "registry/return_routes.h"
#include "registry/terminal_changes.h"
#include "registry/terminal_preferences.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

using registry::DeliveryOutcome;
using registry::PeerAddress;

class LinkedResponse : public BrokeringTest {
 protected:
  DeliveryOutcome route(std::string target, std::uint16_t type, std::string_view payload, protocol::Encoding link_encoding,
                        BrokeringContext c) {
    auto run = route_linked_transfer_answer(std::move(c), std::move(target),
                                            protocol::Message{type, protocol::SharedBytes::copy_of(payload)},
                                            registry::OwningLink{7, 3}, link_encoding);
    return *scheduler.block_on(std::move(run));
  }
};

// The answer goes to the terminal that asked, not to every terminal of the
// user.
TEST_F(LinkedResponse, AnswerFollowsTheReturnRouteOfTheAskingTerminal) {
  auto first = join("ann");
  auto second = join("ann", {}, 6699, PeerAddress::v4(10, 0, 0, 3));
  registry::record_return_route(*egress, "ann", key(second), "bob", std::string("song.mp3"));
  EXPECT_EQ(route("ann", 206, "bob \"song.mp3\"", protocol::Encoding::Cp932, linked_context()), DeliveryOutcome::Delivered);
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
  EXPECT_EQ(drain_brokering(terminals[second]), (std::vector<BrokeringFrame>{{206, "bob \"song.mp3\""}}));
}

// Without a route every terminal is tried, each in its own encoding; one that
// cannot carry the text is skipped with a line.
TEST_F(LinkedResponse, EachTerminalInItsOwnEncoding) {
  auto plain = join("ann");
  auto raw = join("ann", {}, 6699, PeerAddress::v4(10, 0, 0, 3), protocol::Encoding::Utf8);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(route("ann", 609, "bob \"\xF0\x9F\x98\x80.mp3\"", protocol::Encoding::Utf8, linked_context()), DeliveryOutcome::Delivered);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_P2P_DELIVERY_DEGRADED error_id=linked-response-encoding-failed type=609 source_handle=3 "
            "source_generation=7\n");
  EXPECT_TRUE(drain_brokering(terminals[plain]).empty());
  EXPECT_EQ(drain_brokering(terminals[raw]), (std::vector<BrokeringFrame>{{609, "bob \"\xF0\x9F\x98\x80.mp3\""}}));

  // Text that CP932 carries is converted for the CP932 terminal.
  EXPECT_EQ(route("ann", 609, "bob \"\xE3\x81\x82.mp3\"", protocol::Encoding::Utf8, linked_context()), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[plain]), (std::vector<BrokeringFrame>{{609, "bob \"\x82\xA0.mp3\""}}));
  EXPECT_EQ(drain_brokering(terminals[raw]), (std::vector<BrokeringFrame>{{609, "bob \"\xE3\x81\x82.mp3\""}}));
}

TEST_F(LinkedResponse, UserNotHereIsReachedAlongItsOwnRoute) {
  add_remote("cid", 9, 4);
  EXPECT_EQ(route("cid", 204, "bob 1 2 \"a.mp3\" 3 4", protocol::Encoding::Cp932, linked_context()), DeliveryOutcome::Delivered);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"cid 9 204 bob 1 2 \"a.mp3\" 3 4"}));
  EXPECT_EQ(route("nobody", 204, "bob 1 2 \"a.mp3\" 3 4", protocol::Encoding::Cp932, linked_context()), DeliveryOutcome::Refused);
  EXPECT_EQ(route("cid", 204, "bob 1 2 \"a.mp3\" 3 4", protocol::Encoding::Cp932, context()), DeliveryOutcome::Refused);
  links->accept = false;
  EXPECT_EQ(route("cid", 204, "bob 1 2 \"a.mp3\" 3 4", protocol::Encoding::Cp932, linked_context()), DeliveryOutcome::Refused);
}

class LinkedFrame : public BrokeringTest {
 protected:
  runtime::TaskSet tasks{scheduler.executor()};
  const registry::OwningLink arriving{2, 5};
  DeliveryOutcome route(std::string target, std::uint16_t type, std::string_view payload) {
    auto run = route_linked_frame(linked_context(), std::move(target),
                                  protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, arriving, protocol::Encoding::Cp932,
                                  tasks);
    return *scheduler.block_on(std::move(run));
  }
};

TEST_F(LinkedFrame, PrivateMessagesAndTheSenderChecks) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  add_remote("eve", 6, 2);  // on another link
  EXPECT_EQ(route("ann", 205, "bob hello there"), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{205, "bob hello there"}}));
  EXPECT_EQ(route("ann", 205, "eve hello"), DeliveryOutcome::Refused);
  EXPECT_EQ(route("ann", 205, "nobody hello"), DeliveryOutcome::Refused);
  EXPECT_EQ(route("ann", 205, "Server notice text"), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{205, "Server notice text"}}));
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(ann), "bob", std::nullopt).has_value());
  EXPECT_EQ(route("ann", 205, "bob hello"), DeliveryOutcome::Delivered);
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty());
  // A pong is not held back by the ignore list.
  EXPECT_EQ(route("ann", 752, "bob 12"), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{752, "bob 12"}}));
}

class LinkedRefusal : public LinkedFrame {
 protected:
  void SetUp() override {
    add_remote("bob", 5, 2);
    registry::RemoteUserRecord mod;
    mod.nick = "mod";
    mod.route_id = 5;
    mod.link_generation = 2;
    mod.level = registry::kLevelModerator;
    ASSERT_TRUE(remote_users->register_remote_user(std::move(mod)).has_value());
  }
};

TEST_F(LinkedRefusal, PrivateMessagesRefusedByEveryTerminalAreDropped) {
  // When every terminal refuses, nothing is delivered, whoever sent it, and
  // the message counts as delivered.
  auto first = join("ann", {}, 6699, PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Cp932, registry::kLevelModerator);
  auto second = join("ann", {}, 6699, PeerAddress::v4(10, 0, 0, 3), protocol::Encoding::Cp932, registry::kLevelModerator);
  ASSERT_TRUE(registry::apply_terminal_user_mode(*registry, key(first), "-MSG").has_value());
  ASSERT_TRUE(registry::apply_terminal_user_mode(*registry, key(second), "-MSG").has_value());
  EXPECT_EQ(route("ann", 205, "bob two"), DeliveryOutcome::Delivered);
  EXPECT_EQ(route("ann", 205, "mod two"), DeliveryOutcome::Delivered);
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
  EXPECT_TRUE(drain_brokering(terminals[second]).empty());
}

// Which terminals of a moderator with two take a user's or a moderator's
// message. The session the target is found by is the first; when it
// refuses private messages (MSG off), a user's message is dropped and a
// moderator's still reaches both. Being cloaked refuses nothing. A refusing
// second terminal is only skipped for users' messages.
TEST_F(LinkedRefusal, AModeratorWhoRefusesTakesPrivateMessagesFromModeratorsOnly) {
  enum class Refusing { None, First, Second };
  struct Case {
    std::string_view name;
    bool cloaked;
    Refusing refusing;
    std::vector<BrokeringFrame> first;
    std::vector<BrokeringFrame> second;
  };
  const std::vector<BrokeringFrame> both{{205, "bob hi"}, {205, "mod hi"}};
  const std::vector<BrokeringFrame> moderator_only{{205, "mod hi"}};
  const Case cases[] = {
      {"cloakedmod", true, Refusing::None, both, both},
      {"refusingmod", false, Refusing::First, moderator_only, moderator_only},
      {"cloakedrefusing", true, Refusing::First, moderator_only, moderator_only},
      {"secondrefuses", false, Refusing::Second, both, moderator_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    auto first = join(name, {}, 6699, PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Cp932, registry::kLevelModerator);
    auto second = join(name, {}, 6699, PeerAddress::v4(10, 0, 0, 3), protocol::Encoding::Cp932, registry::kLevelModerator);
    if (c.cloaked) {
      ASSERT_TRUE(registry::set_terminal_cloak(*registry, key(first), 1).has_value());
    }
    if (c.refusing != Refusing::None) {
      const auto refusing = c.refusing == Refusing::First ? first : second;
      ASSERT_TRUE(registry::apply_terminal_user_mode(*registry, key(refusing), "-MSG").has_value());
    }
    // A drop counts as delivered either way.
    EXPECT_EQ(route(name, 205, "bob hi"), DeliveryOutcome::Delivered);
    EXPECT_EQ(route(name, 205, "mod hi"), DeliveryOutcome::Delivered);
    EXPECT_EQ(drain_brokering(terminals[first]), c.first);
    EXPECT_EQ(drain_brokering(terminals[second]), c.second);
  }
}

TEST_F(LinkedFrame, PrivateMessageTextOverTheByteLimitIsDropped) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  auto c = linked_context();
  c.private_message_limit = [] { return std::uint64_t{5}; };
  auto send = [&](std::string_view payload) {
    auto run = route_linked_frame(c, "ann", protocol::Message{205, protocol::SharedBytes::copy_of(payload)}, arriving,
                                  protocol::Encoding::Cp932, tasks);
    return *scheduler.block_on(std::move(run));
  };
  EXPECT_EQ(send("bob 12345"), DeliveryOutcome::Delivered);
  EXPECT_EQ(send("bob 123456"), DeliveryOutcome::Refused);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{205, "bob 12345"}}));
}

TEST_F(LinkedFrame, TargetsNotHereAreReachedAlongTheirRoute) {
  add_remote("bob", 5, 2);
  add_remote("cid", 9, 4);
  EXPECT_EQ(route("cid", 751, "bob 12"), DeliveryOutcome::Delivered);
  EXPECT_EQ(route("cid", 205, "bob hi"), DeliveryOutcome::Delivered);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"cid 9 751 bob 12", "cid 9 205 bob hi"}));
  EXPECT_EQ(route("cid", 205, "Server hi there"), DeliveryOutcome::Refused);
  EXPECT_EQ(route("nobody", 404, "bob text"), DeliveryOutcome::Refused);
}

// A server pong names the pinged server first, not a user: delivered to the
// user here who pinged, never passed on for a user who is not here.
TEST_F(LinkedFrame, ServerPongReachesThePingingUserHere) {
  auto ann = join("ann");
  EXPECT_EQ(route("ann", 750, "beta.test"), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{750, "beta.test"}}));
  add_remote("cid", 9, 4);
  EXPECT_EQ(route("cid", 750, "beta.test"), DeliveryOutcome::Refused);
  EXPECT_TRUE(links->delivered.empty());
}

// A search result begins with the file name, not a sender: it reaches the
// user here, or goes on along the route of a user who is not here.
TEST_F(LinkedFrame, SearchResultsNameNoSenderFirst) {
  auto ann = join("ann");
  const std::string result = R"("C:\music\tune.mp3" 0123456789abcdef0123456789abcdef 4000 192 44100 240 bob 1 3)";
  EXPECT_EQ(route("ann", 201, result), DeliveryOutcome::Delivered);
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{201, result}}));
  add_remote("cid", 9, 4);
  EXPECT_EQ(route("cid", 201, result), DeliveryOutcome::Delivered);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"cid 9 201 " + result}));
}

TEST(RelayedPrivateMessage, Rebuild) {
  struct Case {
    std::string payload;
    std::optional<std::string> target;
    std::string rebuilt;
  };
  const std::vector<Case> cases = {
      {"bob ann hello there", "ann", "bob hello there"},
      {"bob ann", "ann", "bob "},
      {"bob", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto rebuilt = rebuild_relayed_private_message(c.payload);
    ASSERT_EQ(rebuilt.has_value(), c.target.has_value()) << c.payload;
    if (!rebuilt) continue;
    EXPECT_EQ(c.payload.substr(rebuilt->target.first, rebuilt->target.second), *c.target);
    EXPECT_EQ(rebuilt->payload, c.rebuilt);
  }
}

}  // namespace
}  // namespace brellix::features::testing

namespace brellix::features::testing {
namespace {

TEST_F(LinkedFrame, PassedOnTextIsInTheTargetLinksTextMode) {
  add_remote("bob", 5, 2);
  add_remote("cid", 9, 4);
  // CP932 in, a CP932 link out: the same bytes, not the decoded UTF-8.
  EXPECT_EQ(route("cid", 205, "bob \x82\xA0"), DeliveryOutcome::Delivered);
  links->flag = 1;  // a UTF-8 link out
  EXPECT_EQ(route("cid", 205, "bob \x82\xA0"), DeliveryOutcome::Delivered);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"cid 9 205 bob \x82\xA0", "cid 9 205 bob \xE3\x81\x82"}));
}

}  // namespace
}  // namespace brellix::features::testing
