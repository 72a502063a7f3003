#include "registry/user_egress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "registry/terminal_preferences.h"
#include "registry_fixture.h"
#include "remote_user_table_testing.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

struct Fixture {
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create();
  std::shared_ptr<RemoteUserTable> remote = RemoteUserTable::create();
  std::shared_ptr<UserEgress> egress = UserEgress::create(registry, remote, 2048);

  void add_remote(std::string nick, bool with_owner, std::uint64_t user_mode = 0) {
    RemoteUserRecord record;
    record.nick = std::move(nick);
    record.link_generation = 4;
    record.route_id = 9;
    record.level = 2;
    record.user_mode = user_mode;
    record.link_speed = 6;
    ASSERT_TRUE(remote->register_remote_user(record)->added);
    if (with_owner) {
      ASSERT_TRUE(remote->set_link_owner(9, LinkOwner{"hub", "", 4, 1}).has_value());
    }
  }
};

// A CP932 terminal and a UTF-8 one of the same user, in that order.
std::pair<std::optional<testing::TestTerminal>, std::optional<testing::TestTerminal>> log_in_both_encodings(
    SessionRegistry& registry, std::string nick, std::uint8_t account) {
  auto cp932 = log_in(registry, login_of(nick, kLevelUser, account));
  auto raw_login = login_of(nick, kLevelUser, account);
  raw_login.identity.encoding = protocol::Encoding::Utf8;
  return {std::move(cp932), log_in(registry, raw_login)};
}

std::vector<protocol::Message> one_message(std::string payload) {
  return {{404, protocol::SharedBytes::copy_of(payload)}};
}

// A private message's payload before its encoding: "<sender> <text>".
protocol::Message private_message(std::string_view sender, std::string_view text) {
  return {205, protocol::SharedBytes::copy_of(std::string(sender) + " " + std::string(text))};
}

// The first frame's payload of the next queued item, or "<none>".
std::string payload_of(OutboundReceiver& receiver) {
  auto item = receiver.try_receive();
  if (!item) return "<none>";
  const auto& frames = std::get<FramesItem>(*item).frames;
  if (frames.empty()) return "<no frames>";
  return std::string(frames.front().view().substr(4));
}

TEST(Routes, ALocalUserWinsOverARemoteOneOfTheSameName) {
  Fixture f;
  f.add_remote("Ann", true);
  auto ann = log_in(*f.registry, login_of("ann"));
  ASSERT_TRUE(ann);
  auto route = f.egress->resolve_user_route("ANN").value();
  ASSERT_TRUE(std::holds_alternative<LocalUserRoute>(route));
  EXPECT_EQ(std::get<LocalUserRoute>(route).target.key, ann->key);
}

TEST(Routes, ARemoteUserWithoutAnOwnerEntryIsFoundOnlyByTheResolversThatDoNotNeedIt) {
  Fixture f;
  f.add_remote("Rob", false, kModeSameNick);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.egress->resolve_user_route("rob").value()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.egress->resolve_private_message_target("rob").value()));
  auto named = f.egress->resolve_named_target("rob").value();
  ASSERT_TRUE(std::holds_alternative<RemoteNamedTarget>(named));
  EXPECT_EQ(std::get<RemoteNamedTarget>(named).link_speed, 6);
  auto command = f.egress->resolve_command_target("rob").value();
  ASSERT_TRUE(std::holds_alternative<RemoteCommandTarget>(command));
  EXPECT_EQ(std::get<RemoteCommandTarget>(command).owner_flag, 2);
  EXPECT_TRUE(std::get<RemoteCommandTarget>(command).same_nick_off);

  ASSERT_TRUE(f.remote->set_link_owner(9, LinkOwner{"hub", "", 4, 1}).has_value());
  auto route = f.egress->resolve_user_route("rob").value();
  ASSERT_TRUE(std::holds_alternative<RemoteUserRoute>(route));
  EXPECT_EQ(std::get<RemoteUserRoute>(route).owner, (OwningLink{4, 9}));
  EXPECT_EQ(std::get<RemoteUserRoute>(route).owner_flag, 1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.egress->resolve_user_route("nobody").value()));

  RemoteUserTableTesting::poison(*f.remote);
  EXPECT_FALSE(f.egress->resolve_user_route("rob").has_value());
}

TEST(Routes, APrivateMessageTargetCarriesTheLoginSpellingAndWhetherEveryTerminalRefusesMessages) {
  Fixture f;
  auto quiet = login_of("Kim", kLevelModerator, 1);
  quiet.identity.user_mode = kModeMsg;
  auto first = log_in(*f.registry, quiet);
  ASSERT_TRUE(first);
  auto found = f.egress->resolve_private_message_target("KIM").value();
  ASSERT_TRUE(std::holds_alternative<LocalMessageTarget>(found));
  const auto& only = std::get<LocalMessageTarget>(found);
  EXPECT_EQ(only.nick, "Kim");
  EXPECT_EQ(only.level, kLevelModerator);
  EXPECT_EQ(only.target.name_key, "kim");
  EXPECT_EQ(only.target.key, first->key);
  EXPECT_TRUE(only.messages_off);

  // A second terminal that takes messages: the user is reachable again.
  auto second = log_in(*f.registry, login_of("Kim", kLevelModerator, 1));
  ASSERT_TRUE(second);
  EXPECT_FALSE(std::get<LocalMessageTarget>(f.egress->resolve_private_message_target("kim").value()).messages_off);

  // Whether a terminal ignores the sender is read only for a named sender,
  // whichever of the name's terminals holds the entry.
  ASSERT_TRUE(add_ignored_name(*f.registry, second->key, name_key("Pat"), std::nullopt));
  auto resolved_for = [&](std::string_view sender) {
    return std::get<LocalMessageTarget>(f.egress->resolve_private_message_target("kim", sender).value()).ignores_sender;
  };
  EXPECT_TRUE(resolved_for("PAT"));
  EXPECT_FALSE(resolved_for("lee"));
  EXPECT_FALSE(resolved_for(""));
}

// The one-pass route of a private message answers what the sender's brief
// and the target resolver answer on their own, and whether the sender has
// another terminal; a target read that fails alone leaves the sender.
TEST(Routes, APrivateMessageRouteReadsTheSenderAndTheTargetInOnePass) {
  Fixture f;
  f.add_remote("Rob", true, kModeMsg);
  auto pat = log_in(*f.registry, login_of("Pat", kLevelUser, 1));
  auto kim = log_in(*f.registry, login_of("Kim", kLevelModerator, 2));
  ASSERT_TRUE(pat && kim);
  ASSERT_TRUE(add_ignored_name(*f.registry, kim->key, name_key("pat"), std::nullopt));

  struct Case {
    std::string_view target;
    int alternative;  // 0 nobody, 1 local, 2 remote
  };
  constexpr Case kCases[] = {{"KIM", 1}, {"rob", 2}, {"nobody", 0}, {"pat", 1}};
  for (const auto& c : kCases) {
    auto route = f.egress->resolve_private_message(pat->key, c.target);
    ASSERT_TRUE(route && route->sender && route->target) << c.target;
    EXPECT_EQ(route->sender->nick, "Pat");
    EXPECT_EQ(route->sender->key, pat->key);
    EXPECT_FALSE(route->sender->may_have_siblings) << c.target;
    EXPECT_EQ(static_cast<int>(route->target->index()), c.alternative) << c.target;
    auto alone = f.egress->resolve_private_message_target(c.target, "Pat").value();
    if (const auto* local = std::get_if<LocalMessageTarget>(&*route->target)) {
      const auto& expected = std::get<LocalMessageTarget>(alone);
      EXPECT_EQ(local->target.key, expected.target.key);
      EXPECT_EQ(local->nick, expected.nick);
      EXPECT_EQ(local->level, expected.level);
      EXPECT_EQ(local->ignores_sender, expected.ignores_sender) << c.target;
      EXPECT_EQ(local->messages_off, expected.messages_off);
    }
    if (const auto* remote = std::get_if<RemoteMessageTarget>(&*route->target)) {
      EXPECT_EQ(remote->nick, "Rob");
      EXPECT_TRUE(remote->messages_off);
    }
  }
  EXPECT_TRUE(std::get<LocalMessageTarget>(*f.egress->resolve_private_message(pat->key, "kim")->target).ignores_sender);

  // A second terminal of the sender is seen, from either terminal.
  auto pat_again = log_in(*f.registry, login_of("Pat", kLevelUser, 1));
  ASSERT_TRUE(pat_again);
  EXPECT_TRUE(f.egress->resolve_private_message(pat->key, "kim")->sender->may_have_siblings);
  EXPECT_TRUE(f.registry->summarize_session(pat_again->key).value()->may_have_siblings);
  ASSERT_TRUE(recover_session_cleanup(*f.registry, pat_again->key, false).value());
  EXPECT_FALSE(f.registry->summarize_session(pat->key).value()->may_have_siblings);

  // A sender that has gone has no route to anything.
  ASSERT_TRUE(recover_session_cleanup(*f.registry, pat->key, false).value());
  auto gone = f.egress->resolve_private_message(pat->key, "kim");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->sender);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(gone->target.value()));

  // An unreadable remote-user table fails the target only; an unreadable
  // registry fails the whole route.
  RemoteUserTableTesting::poison(*f.remote);
  auto half = f.egress->resolve_private_message(kim->key, "rob");
  ASSERT_TRUE(half && half->sender);
  EXPECT_FALSE(half->target.has_value());
  EXPECT_TRUE(std::holds_alternative<LocalMessageTarget>(f.egress->resolve_private_message(kim->key, "kim")->target.value()));
  f.registry->impl().state.poison();
  EXPECT_FALSE(f.egress->resolve_private_message(kim->key, "kim").has_value());
}

// A route to a local user carries that user's committed terminals as its
// pass read them, and a delivery from them reaches each terminal in its own
// encoding without reading the registry again; the sender's own terminals,
// and the targets that are not local, carry none.
TEST(Routes, APrivateMessageRouteCarriesTheTargetsTerminalsForItsDelivery) {
  Fixture f;
  f.add_remote("Rob", true);
  auto pat = log_in(*f.registry, login_of("Pat", kLevelUser, 1));
  auto [cp932, raw] = log_in_both_encodings(*f.registry, "Ida", 2);
  ASSERT_TRUE(pat && cp932 && raw);

  struct Case {
    std::string_view target;
    std::size_t terminals;
  };
  constexpr Case kCases[] = {{"IDA", 2}, {"pat", 1}, {"rob", 0}, {"nobody", 0}};
  for (const auto& c : kCases) {
    auto route = f.egress->resolve_private_message(pat->key, c.target);
    ASSERT_TRUE(route && route->sender) << c.target;
    EXPECT_EQ(route->recipients.terminals.size(), c.terminals) << c.target;
  }

  auto route = f.egress->resolve_private_message(pat->key, "ida");
  ASSERT_TRUE(route);
  // The registry is unreadable from here on: only what the route read is used.
  f.registry->impl().state.poison();
  const std::string text = "\xE3\x81\x82";  // HIRAGANA LETTER A
  EXPECT_EQ(f.egress->deliver(route->recipients, DeliveryPayload::user_text(private_message("Pat", text), true)),
            DeliveryOutcome::Delivered);
  EXPECT_EQ(payload_of(cp932->outbound), "Pat \x82\xA0");
  EXPECT_EQ(payload_of(raw->outbound), "Pat " + text);
  EXPECT_EQ(payload_of(pat->outbound), "<none>");
  EXPECT_EQ(f.egress->deliver(Recipients{}, DeliveryPayload::user_text(private_message("Pat", text), true)),
            DeliveryOutcome::NoLiveTerminal);
}

TEST(Routes, TheServersOwnNameAnswersItsSpellingAndSpeed) {
  Fixture f;
  ASSERT_TRUE(log_in(*f.registry, login_of("hub.example")));
  auto [name, name_receiver] = runtime::make_watch(std::string("Hub.Example"));
  auto [speed, speed_receiver] = runtime::make_watch(std::uint64_t{0x107});
  auto egress =
      UserEgress::create(f.registry, f.remote, 2048, {.server_name = name_receiver, .server_speed = speed_receiver});
  auto answer = egress->resolve_nick_and_speed("HUB.EXAMPLE").value();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->nick, "Hub.Example");
  EXPECT_EQ(answer->link_speed, 7);
}

TEST(Delivery, ToOneTerminal) {
  Fixture f;
  auto bea = log_in(*f.registry, login_of("bea"));
  ASSERT_TRUE(bea);
  auto target = f.egress->revalidate_terminal("Bea", bea->key);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(*target), one_message("hello")), DeliveryOutcome::Delivered);
  auto item = bea->outbound.try_receive();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(std::get<FramesItem>(*item).frames.empty());
  EXPECT_EQ(std::get<FramesItem>(*item).frames.front().view().substr(4), "hello");

  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(*target), one_message(std::string(2049, 'x'))),
            DeliveryOutcome::EncodingFailed);
  EXPECT_EQ(bea->outbound.size(), 0u);
  TerminalTarget remote{std::nullopt, "bea", bea->key, true, "bea"};
  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(remote), one_message("x")), DeliveryOutcome::Refused);

  ASSERT_TRUE(recover_session_cleanup(*f.registry, bea->key, false).value());
  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(*target), one_message("late")), DeliveryOutcome::NoLiveTerminal);
}

TEST(Delivery, ARefusedPushAsksTheTerminalToClose) {
  Fixture f;
  auto cid = log_in(*f.registry, login_of("cid"), PeerAddress::v4(192, 0, 2, 1), 64);  // one slot
  ASSERT_TRUE(cid);
  auto target = f.egress->revalidate_terminal("cid", cid->key);
  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(*target), one_message("1")), DeliveryOutcome::Delivered);
  EXPECT_EQ(f.egress->deliver(f.egress->recipient_terminal(*target), one_message("2")), DeliveryOutcome::Refused);
  EXPECT_TRUE(cid->close_requests.borrow());
}

TEST(Delivery, PrivateMessagesFoldPerTerminalOutcomes) {
  Fixture f;
  // First terminal full (refuses), second accepts: delivered.
  auto first = log_in(*f.registry, login_of("dee", kLevelUser, 1), PeerAddress::v4(192, 0, 2, 1), 64);
  auto second = log_in(*f.registry, login_of("dee", kLevelUser, 1));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(push_outbound(f.registry->snapshot_session(first->key)->value().egress, FramesItem{}), PushOutcome::Queued);
  auto text_to = [&](std::string_view name_key, std::string_view text, bool honour_msg_off) {
    return f.egress->deliver(f.egress->recipients_of_user(name_key),
                             DeliveryPayload::user_text(private_message("sender", text), honour_msg_off));
  };
  EXPECT_EQ(text_to("dee", "hi", false), DeliveryOutcome::Delivered);
  auto item = second->outbound.try_receive();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(std::get<FramesItem>(*item).frames.empty());
  auto frame = std::get<FramesItem>(*item).frames.front();
  EXPECT_EQ(frame[2], 205);
  EXPECT_EQ(frame.view().substr(4), "sender hi");

  // Text outside CP932 for CP932 terminals only: nothing queued.
  EXPECT_EQ(text_to("dee", "\xF0\x9F\x98\x80", false), DeliveryOutcome::EncodingFailed);
  EXPECT_EQ(second->outbound.size(), 0u);

  // A user whose only terminal switched MSG off: answered as delivered, nothing queued.
  auto login = login_of("eve");
  login.identity.user_mode = kModeMsg;
  auto eve = log_in(*f.registry, login);
  EXPECT_EQ(text_to("eve", "t", true), DeliveryOutcome::Delivered);
  EXPECT_EQ(eve->outbound.size(), 0u);
  EXPECT_EQ(text_to("eve", "t", false), DeliveryOutcome::Delivered);
  EXPECT_EQ(payload_of(eve->outbound), "sender t");
  EXPECT_EQ(text_to("nobody", "t", true), DeliveryOutcome::NoLiveTerminal);
  // An unreadable registry refuses.
  f.registry->impl().state.poison();
  EXPECT_EQ(text_to("eve", "t", true), DeliveryOutcome::Refused);
}

// Each terminal gets a text in its own encoding, and a text that one
// encoding cannot carry still reaches the terminals of the other; two
// terminals of one encoding each get the whole frame.
TEST(Delivery, TextsReachEachTerminalInItsEncoding) {
  Fixture f;
  auto [cp932, raw] = log_in_both_encodings(*f.registry, "ida", 1);
  auto second_raw = log_in_both_encodings(*f.registry, "ida", 1).second;
  ASSERT_TRUE(cp932 && raw && second_raw);
  auto text_to_ida = [&](std::string_view text) {
    return f.egress->deliver(f.egress->recipients_of_user("ida"),
                             DeliveryPayload::user_text(private_message("s", text), false));
  };
  const std::string text = "\xE3\x81\x82";  // HIRAGANA LETTER A
  EXPECT_EQ(text_to_ida(text), DeliveryOutcome::Delivered);
  EXPECT_EQ(payload_of(cp932->outbound), "s \x82\xA0");
  EXPECT_EQ(payload_of(raw->outbound), "s " + text);
  EXPECT_EQ(payload_of(second_raw->outbound), "s " + text);
  // Text outside CP932: only the UTF-8 terminals get it.
  EXPECT_EQ(text_to_ida("\xF0\x9F\x98\x80"), DeliveryOutcome::Delivered);
  EXPECT_EQ(cp932->outbound.size(), 0u);
  EXPECT_EQ(payload_of(raw->outbound), "s \xF0\x9F\x98\x80");
  EXPECT_EQ(payload_of(second_raw->outbound), "s \xF0\x9F\x98\x80");
  // Without the text flag the payload goes to everyone as it is.
  EXPECT_EQ(f.egress->deliver(f.egress->recipients_of_user("ida"), private_message("s", text)),
            DeliveryOutcome::Delivered);
  EXPECT_EQ(payload_of(cp932->outbound), "s " + text);
  EXPECT_EQ(payload_of(raw->outbound), "s " + text);
  EXPECT_EQ(payload_of(second_raw->outbound), "s " + text);
}

// Senders on several threads to one user at once: every terminal that reads
// gets each sender's messages complete and in the order sent, while a
// terminal that reads nothing fills up, is asked to close and holds up none
// of them.
TEST(Delivery, ConcurrentPrivateMessagesKeepEachSendersOrderAndAFullTerminalHoldsUpNobody) {
  Fixture f;
  auto reader = log_in(*f.registry, login_of("joy", kLevelUser, 1), PeerAddress::v4(192, 0, 2, 1), 1 << 20);
  auto stuck = log_in(*f.registry, login_of("joy", kLevelUser, 1), PeerAddress::v4(192, 0, 2, 2), 64);
  ASSERT_TRUE(reader && stuck);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::atomic<int> not_delivered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      const std::string name = "s" + std::to_string(s);
      for (int i = 0; i < kEach; ++i) {
        const auto message = private_message(name, std::to_string(i));
        if (f.egress->deliver(f.egress->recipients_of_user("joy"), DeliveryPayload::user_text(message, false)) !=
            DeliveryOutcome::Delivered) {
          ++not_delivered;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // The reader's budget holds every message, so it is read only now.
  std::vector<int> next(kSenders, 0);
  bool in_order = true;
  while (auto item = reader->outbound.try_receive()) {
    ASSERT_FALSE(std::get<FramesItem>(*item).frames.empty());
    const std::string payload(std::get<FramesItem>(*item).frames.front().view().substr(4));
    const int sender = payload[1] - '0';
    if (payload.substr(3) != std::to_string(next[sender])) in_order = false;
    ++next[sender];
  }
  EXPECT_EQ(not_delivered.load(), 0);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
  EXPECT_EQ(stuck->outbound.size(), 1u);
  EXPECT_TRUE(stuck->close_requests.borrow());
}

// One frame for every terminal of a user, each item with its own list; a
// list of messages reaches each terminal as one item, in order.
TEST(Delivery, OneFrameToEveryTerminal) {
  Fixture f;
  auto [a, b] = log_in_both_encodings(*f.registry, "gus", 3);
  ASSERT_TRUE(a && b);
  auto to_gus = [&] { return f.egress->recipients_of_user("gus"); };
  EXPECT_EQ(f.egress->deliver(to_gus(), protocol::Message{404, protocol::SharedBytes::copy_of("x")}),
            DeliveryOutcome::Delivered);
  EXPECT_EQ(payload_of(a->outbound), "x");
  EXPECT_EQ(payload_of(b->outbound), "x");
  EXPECT_EQ(f.egress->deliver(to_gus(), protocol::Message{404, protocol::SharedBytes::copy_of(std::string(3000, 'y'))}),
            DeliveryOutcome::EncodingFailed);
  EXPECT_EQ(a->outbound.size() + b->outbound.size(), 0u);
  EXPECT_EQ(f.egress->deliver(f.egress->recipients_of_user("nobody"), protocol::Message{404, {}}),
            DeliveryOutcome::NoLiveTerminal);

  const std::vector<protocol::Message> two{{404, protocol::SharedBytes::copy_of("first")},
                                           {404, protocol::SharedBytes::copy_of("second")}};
  EXPECT_EQ(f.egress->deliver(to_gus(), two), DeliveryOutcome::Delivered);
  for (auto* terminal : {&*a, &*b}) {
    auto item = terminal->outbound.try_receive();
    ASSERT_TRUE(item.has_value());
    const auto& frames = std::get<FramesItem>(*item).frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].view().substr(4), "first");
    EXPECT_EQ(frames[1].view().substr(4), "second");
  }

  ASSERT_TRUE(recover_session_cleanup(*f.registry, a->key, false).value());
  ASSERT_TRUE(recover_session_cleanup(*f.registry, b->key, false).value());
  EXPECT_EQ(f.egress->deliver(to_gus(), protocol::Message{404, protocol::SharedBytes::copy_of("x")}),
            DeliveryOutcome::NoLiveTerminal);
}

TEST(Delivery, ExpandingATargetListsEveryTerminalOfTheUser) {
  Fixture f;
  auto a = log_in(*f.registry, login_of("hal", kLevelUser, 1));
  auto b = log_in(*f.registry, login_of("hal", kLevelUser, 1));
  auto target = f.egress->revalidate_terminal("hal", b->key);
  auto all = f.egress->expand_user_terminals(*target);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, a->key);
  EXPECT_EQ(all[1].key, b->key);
  f.registry->impl().state.poison();
  EXPECT_EQ(f.egress->expand_user_terminals(*target).size(), 1u);
}

}  // namespace
}  // namespace brellix::registry
