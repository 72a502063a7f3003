// Transfer brokering: the decision order with each failure's frames, the
// local, link and guild legs, return routes across multi-login, the quiet
// rule, the flood verdict and the accepted-transfer record.
#include "features/transfer/p2p_transfer.h"

#include "features/search/share_query.h"
#include "registry/terminal_preferences.h"
#include "session_command/extension_frames.h"
#include "testkit/brokering_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::features {
namespace {

using registry::PeerAddress;
using testing::BrokeringTest;
using testing::drain_brokering;
using testing::BrokeringFrame;

constexpr std::uint32_t address_of(std::uint8_t d) { return 10u + d * 16777216u; }

// A gate's answer, ready at once.
template <typename T>
runtime::Awaitable<T> ready(T value) {
  co_return value;
}

class Transfer : public BrokeringTest {
 protected:
  TransferGates gates;

  TransferOrigin origin_of(std::size_t index) {
    auto found = registry->snapshot_session(key(index));
    if (!found || !*found) throw std::runtime_error("no such terminal");
    const registry::SessionSnapshot& snapshot = **found;
    TransferOrigin origin;
    origin.return_route = key(index);
    origin.level = snapshot.identity().level;
    origin.nick = snapshot.identity().nick;
    origin.address = wire_ipv4(snapshot.peer_address).value_or(0);
    origin.data_port = snapshot.identity().data_port;
    origin.link_speed = snapshot.identity().link_speed;
    origin.encoding = snapshot.identity().encoding;
    origin.extension = snapshot.authorization_cookie();
    return origin;
  }
  TransferReply broker(const BrokeringContext& c, TransferOrigin origin, std::uint16_t type, std::string payload) {
    auto parsed = protocol::parse_transfer_request({type, protocol::SharedBytes::copy_of(payload)});
    EXPECT_TRUE(parsed) << payload;
    auto reply = scheduler.block_on(broker_p2p_delivery(c, gates, std::move(origin), std::move(parsed).value()));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(TransferReply{});
  }
  static std::vector<BrokeringFrame> frames_of(const TransferReply& reply) {
    std::vector<BrokeringFrame> frames;
    for (const auto& bytes : reply.frames) {
      std::string_view cursor = bytes.view();
      while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
    }
    return frames;
  }
};

TEST_F(Transfer, DownloadNegotiationBothWays) {
  auto downloader = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto uploader = join("ulla", {"song.mp3"}, 7777, PeerAddress::v4(10, 0, 0, 2));
  EXPECT_TRUE(frames_of(broker(context(), origin_of(downloader), 203, "ulla \"song.mp3\"")).empty());
  EXPECT_EQ(drain_brokering(terminals[uploader]), (std::vector<BrokeringFrame>{{607, "dan \"song.mp3\" 0"}}));

  auto activity = std::make_shared<observability::ActivityCounters>();
  gates.activity = activity;
  EXPECT_TRUE(frames_of(broker(context(), origin_of(uploader), 608, "dan \"song.mp3\"")).empty());
  EXPECT_EQ(drain_brokering(terminals[downloader]),
            (std::vector<BrokeringFrame>{
                {204, "ulla " + std::to_string(address_of(2)) + " 7777 \"song.mp3\" 00000000000000000000000000000000 0"}}));
  // Both users are here: a local transfer.
  EXPECT_EQ(activity->transfers_accepted.load(), 1u);
  EXPECT_EQ(activity->transfers_remote.load(), 0u);

  // A firewalled download: 501 with the downloader's address.
  broker(context(), origin_of(downloader), 500, "ulla \"song.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[uploader]),
            (std::vector<BrokeringFrame>{
                {501, "dan " + std::to_string(address_of(1)) + " 6699 \"song.mp3\" 00000000000000000000000000000000 0"}}));
  broker(context(), origin_of(uploader), 609, "dan \"song.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[downloader]), (std::vector<BrokeringFrame>{{609, "ulla \"song.mp3\""}}));
}

// Both clients agreed the extension with 9400: a transfer message carries
// the 9204 list and, once the sender declared its fingerprint, the 9206;
// a refusal (609) carries none, and a recipient without the extension gets
// the bare message.
TEST_F(Transfer, ExtensionFramesFollowTheMessageWhenBothSidesAgreedThem) {
  const std::vector<std::uint16_t> agreed{9204, 9205, 9400};
  auto fingerprint = std::make_shared<session_command::FingerprintCell>();
  auto downloader = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 1), protocol::Encoding::Cp932, registry::kLevelUser,
                         session_command::authorization_cookie_of(agreed, fingerprint));
  auto uploader = join("ulla", {"song.mp3"}, 7777, PeerAddress::v4(10, 0, 0, 2), protocol::Encoding::Cp932, registry::kLevelUser,
                       session_command::authorization_cookie_of(agreed, nullptr));
  auto plain = join("pat", {"song.mp3"}, 7777, PeerAddress::v4(10, 0, 0, 3));

  broker(context(), origin_of(downloader), 203, "ulla \"song.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[uploader]), (std::vector<BrokeringFrame>{{607, "dan \"song.mp3\" 0"}, {9204, "dan 9400"}}));

  {
    std::lock_guard lock(fingerprint->mutex);
    fingerprint->valid = true;
    fingerprint->fingerprint.fill(0x01);
  }
  broker(context(), origin_of(downloader), 203, "ulla \"song.mp3\"");
  auto frames = drain_brokering(terminals[uploader]);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].type, 9206);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(frames[2].payload, "dan " + hex);

  broker(context(), origin_of(uploader), 609, "dan \"song.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[downloader]), (std::vector<BrokeringFrame>{{609, "ulla \"song.mp3\""}}));
  broker(context(), origin_of(downloader), 203, "pat \"song.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[plain]), (std::vector<BrokeringFrame>{{607, "dan \"song.mp3\" 0"}}));
}

TEST_F(Transfer, AnswerGoesToTheAskingTerminalOnce) {
  auto first = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto second = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 3));
  auto uploader = join("ulla", {"a.mp3"}, 6699, PeerAddress::v4(10, 0, 0, 2));
  broker(context(), origin_of(second), 203, "ulla \"a.mp3\"");
  drain_brokering(terminals[uploader]);
  broker(context(), origin_of(uploader), 608, "dan \"a.mp3\"");
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
  EXPECT_EQ(drain_brokering(terminals[second]).size(), 1u);
  broker(context(), origin_of(uploader), 608, "dan \"a.mp3\"");
  EXPECT_EQ(drain_brokering(terminals[first]).size(), 1u) << "the route was taken out: every terminal";
  EXPECT_EQ(drain_brokering(terminals[second]).size(), 1u);
}

TEST_F(Transfer, FailureFrames) {
  auto user = join("dan", {}, 0, PeerAddress::v4(10, 0, 0, 1));
  auto leech = join("lee", {}, 6699, PeerAddress::v4(10, 0, 0, 5), protocol::Encoding::Cp932, 0);
  auto walled = join("walt", {"w.mp3"}, 0, PeerAddress::v4(10, 0, 0, 3));
  auto ignorer = join("ivy", {"i.mp3"}, 6699, PeerAddress::v4(10, 0, 0, 4));
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(ignorer), "dan", std::nullopt).has_value());
  const BrokeringFrame not_online{404, "user ghost is not online"};
  struct Case {
    const char* what;
    std::size_t sender;
    std::uint16_t type;
    std::string payload;
    std::vector<BrokeringFrame> expected;
  };
  const std::vector<Case> cases = {
      {"unknown target", user, 203, "ghost \"x.mp3\"", {{206, "ghost \"x.mp3\""}, not_online}},
      {"unknown target, answer kind", user, 608, "ghost \"x.mp3\"", {not_online}},
      {"ignored", user, 203, "ivy \"i.mp3\"", {{609, "ivy \"i.mp3\""}, {404, "user ivy is not online"}}},
      {"both firewalled", user, 203, "walt \"w.mp3\"",
       {{609, "walt \"w.mp3\""}, {404, "Both users are behind a firewall"}}},
      {"leech download", leech, 203, "walt \"w.mp3\"",
       {{609, "walt \"w.mp3\""},
        {404, "You are a Leech. This server does not allow Leech users to request downloads"}}},
  };
  for (const auto& c : cases) {
    auto c_context = context();
    EXPECT_EQ(frames_of(broker(c_context, origin_of(c.sender), c.type, c.payload)), c.expected) << c.what;
  }
  EXPECT_TRUE(drain_brokering(terminals[walled]).empty());
  EXPECT_TRUE(drain_brokering(terminals[ignorer]).empty());
  // A leech's firewalled download goes on.
  EXPECT_TRUE(frames_of(broker(context(), origin_of(leech), 500, "walt \"w.mp3\"")).empty());
  EXPECT_EQ(drain_brokering(terminals[walled]).size(), 1u);
  // A moderator is not held by ignore lists.
  auto moderator = origin_of(user);
  moderator.level = 2;
  moderator.data_port = 6699;
  EXPECT_TRUE(frames_of(broker(context(), moderator, 203, "ivy \"i.mp3\"")).empty());
  EXPECT_EQ(drain_brokering(terminals[ignorer]).size(), 1u);
}

TEST_F(Transfer, GatesInOrder) {
  auto sender = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  auto target = join("ulla", {"a.mp3"}, 6699, PeerAddress::v4(10, 0, 0, 2));
  gates.membership = [](const TransferOrigin&) { return std::optional<bool>(false); };
  EXPECT_EQ(frames_of(broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"")),
            (std::vector<BrokeringFrame>{{609, "ulla \"a.mp3\""}, {404, "Join a channel before searching or downloading."}}));
  gates.membership = [](const TransferOrigin&) { return std::optional<bool>(); };
  EXPECT_TRUE(frames_of(broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"")).empty());
  EXPECT_TRUE(drain_brokering(terminals[target]).empty()) << "channels not listable: silent end";
  gates.membership = nullptr;

  gates.user_blocked_by_consent = [](const std::string& nick) { return ready(std::string_view(nick) == "ulla"); };
  EXPECT_EQ(frames_of(broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"")),
            (std::vector<BrokeringFrame>{{609, "ulla \"a.mp3\""}}))
      << "consent has no text";
  gates.user_blocked_by_consent = nullptr;

  gates.points = [](std::string) { return ready(std::pair<bool, std::int64_t>{true, 5}); };
  auto points = frames_of(broker(context(), origin_of(sender), 203, "ulla \"a.mp3\""));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_NE(points[1].payload.find('5'), std::string::npos) << points[1].payload;
  gates.points = nullptr;

  std::vector<bool> counted;
  gates.request_rate = [&](std::string_view, bool, bool count) {
    counted.push_back(count);
    return RateAnswer{3, 10};
  };
  auto flooded = broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"");
  EXPECT_TRUE(flooded.frames.empty());
  ASSERT_TRUE(flooded.flood.has_value());
  EXPECT_EQ(flooded.flood->nick, "dan");
  EXPECT_EQ(flooded.flood->verdict, 3u);
  EXPECT_EQ(flooded.flood->ban_minutes, 10u);
  broker(context(), origin_of(sender), 500, "ulla \"a.mp3\"");
  EXPECT_EQ(counted, (std::vector<bool>{true})) << "a 500 is never checked";
  EXPECT_EQ(drain_brokering(terminals[target]).size(), 1u) << "only the 500 went through";

  // With the real limiter and the method `block`: the download past the
  // allowance ends without a reply and without a verdict for the executor.
  brellix::testing::ManualClock clock;
  auto limiter = std::make_shared<TransferRequestLimiter>(clock);
  TransferRequestLimit limit;
  limit.enabled = true;
  limit.request_count = 1;
  limiter->configure(limit);
  gates.request_rate = [limiter](std::string_view nick, bool exempt, bool count) {
    const auto verdict = limiter->check_transfer_request_rate(nick, exempt, count);
    return RateAnswer{verdict.verdict, verdict.ban_minutes};
  };
  EXPECT_FALSE(broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"").flood.has_value());
  auto blocked = broker(context(), origin_of(sender), 203, "ulla \"a.mp3\"");
  EXPECT_FALSE(blocked.flood.has_value()) << "method block: the request ends silently";
  EXPECT_EQ(drain_brokering(terminals[target]).size(), 1u);
}

TEST_F(Transfer, OwnSharesAndQuietSenders) {
  auto first = join("dan", {"mine.mp3"}, 6699, PeerAddress::v4(10, 0, 0, 1));
  EXPECT_TRUE(frames_of(broker(context(), origin_of(first), 203, "dan \"mine.mp3\"")).empty())
      << "logged in once: delivered to his own terminal";
  EXPECT_EQ(drain_brokering(terminals[first]).size(), 1u);
  join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 3));
  EXPECT_EQ(frames_of(broker(context(), origin_of(first), 203, "dan \"mine.mp3\"")),
            (std::vector<BrokeringFrame>{{609, "dan \"mine.mp3\""}, {404, "You cannot download your own shares."}}));

  auto login = registry::testing::login_of("quinn", registry::kLevelUser, 'q');
  login.identity.mode_error = true;
  auto quiet = registry::testing::log_in(*registry, std::move(login));
  ASSERT_TRUE(quiet.has_value());
  terminals.push_back(std::move(*quiet));
  EXPECT_EQ(frames_of(broker(context(), origin_of(terminals.size() - 1), 203, "ghost \"x.mp3\"")),
            (std::vector<BrokeringFrame>{{206, "ghost \"x.mp3\""}}));
}

TEST_F(Transfer, LinkAndGuildLegs) {
  auto sender = join("dan", {}, 6699, PeerAddress::v4(10, 0, 0, 1));
  add_remote("rita", 77, 5);
  auto c = linked_context();
  EXPECT_TRUE(frames_of(broker(c, origin_of(sender), 203, "rita \"r.mp3\"")).empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 203);
  EXPECT_EQ(links->sent[0].payload, "dan rita \"r.mp3\"");
  links->flag = 2;
  EXPECT_EQ(frames_of(broker(c, origin_of(sender), 203, "rita \"r.mp3\"")).front().type, 206)
      << "no ready link: not online";
  links->flag = 0;

  guild->transfer_answer = true;
  EXPECT_TRUE(frames_of(broker(c, origin_of(sender), 608, "gina \"g.mp3\"")).empty());
  EXPECT_EQ(guild->transfers, (std::vector<std::string>{"9061 dan gina g.mp3 " + std::to_string(address_of(1)) +
                                                        ":6699 0"}));
  guild->transfer_answer = false;
  EXPECT_EQ(frames_of(broker(c, origin_of(sender), 203, "gina \"g.mp3\"")).front().type, 206)
      << "the peer's queue refused it";

  // A linked sender: never passed on over another link; its failure goes
  // back along its route, the first frame only.
  TransferOrigin linked;
  linked.kind = TransferOrigin::Kind::Linked;
  linked.nick = "remo";
  linked.route_id = 9;
  EXPECT_TRUE(frames_of(broker(c, linked, 203, "rita \"r.mp3\"")).empty());
  EXPECT_EQ(links->sent.size(), 1u);
  guild->transfer_answer.reset();
  EXPECT_TRUE(frames_of(broker(c, linked, 203, "ghost \"x.mp3\"")).empty());
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"remo 9 206 ghost \"x.mp3\""}));
}

TEST(TransferBaseName, CutsPathAndLength) {
  EXPECT_EQ(transfer_base_name("music\\a/b.mp3"), "b.mp3");
  EXPECT_EQ(transfer_base_name("plain.mp3"), "plain.mp3");
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xE3\x81\x82";  // 300 bytes of three-byte characters
  const auto cut = transfer_base_name(long_name);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, long_name.substr(0, 255));
}

}  // namespace
}  // namespace brellix::features
