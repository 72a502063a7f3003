// Whois: the 604 layouts (channels, extended tail, unencodable texts), the
// status text with cloak, friend and shared size, saturating share totals,
// the client kinds, and the answer for a user of a guild peer.
#include "features/whois/whois.h"

#include <gtest/gtest.h>

#include "features/command/runtime_steps.h"
#include "protocol/fields.h"
#include "registry/terminal_preferences.h"
#include "server/shares/share_test_support.h"
#include "testkit/guild_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::split_runtime_frames;
using testing::RuntimeTerminal;

std::vector<std::string> fields_of(const protocol::SharedBytes& frame) {
  auto frames = split_runtime_frames({frame});
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 604);
  std::vector<std::string> out;
  for (const auto& field : protocol::split_fields(frames[0].payload)) out.emplace_back(field.in(frames[0].payload));
  return out;
}

class WhoisTest : public testing::OperationTest {
 protected:
  WhoisAnswer answer(std::vector<std::string> channels = {}) {
    WhoisAnswer a;
    a.nick_bytes = "Bob";
    a.level = 1;
    a.online_seconds = 42;
    a.channels = std::move(channels);
    a.status = "Active";
    a.shared = 10;
    a.downloads = 1;
    a.uploads = 2;
    a.link_speed = 7;
    a.client = "napchan 1.0";
    return a;
  }
  std::string status(const CommandRuntime& rt, const registry::TerminalIdentity& target,
                     const registry::TerminalIdentity& asker) {
    return run(whois_status_text(rt, target, asker));
  }
  registry::TerminalIdentity identity_of(const RuntimeTerminal& terminal) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return (*snapshot)->identity();
  }
};

TEST_F(WhoisTest, FieldsInWireOrderWithChannelsEndingInASpace) {
  auto rt = runtime();
  auto none = build_whois_frame(rt, answer(), protocol::Encoding::Cp932);
  ASSERT_TRUE(none);
  EXPECT_EQ(fields_of(*none),
            (std::vector<std::string>{"Bob", "User", "42", "", "Active", "10", "1", "2", "7", "napchan 1.0"}));

  auto two = answer({"a", "b"});
  two.level_suffix = "(5pt)";
  two.extended = WhoisTail{3, 4, "192.0.2.1", "6699", "6700", "srv", "srv"};
  auto frame = build_whois_frame(rt, two, protocol::Encoding::Cp932);
  ASSERT_TRUE(frame);
  EXPECT_EQ(fields_of(*frame), (std::vector<std::string>{"Bob", "User(5pt)", "42", "a b ", "Active", "10", "1", "2",
                                                         "7", "napchan 1.0", "3", "4", "192.0.2.1", "6699", "6700",
                                                         "anon@srv", "srv"}));
}

TEST_F(WhoisTest, UnencodableTextSuppressesTheAnswer) {
  auto rt = runtime();
  auto a = answer({"\xF0\x9F\x98\x80"});  // no CP932 form
  EXPECT_FALSE(build_whois_frame(rt, a, protocol::Encoding::Cp932));
  EXPECT_TRUE(build_whois_frame(rt, a, protocol::Encoding::Utf8));  // a raw-text asker gets UTF-8
  auto small = delivered(builder().accounts(login_auth_, database_).max_payload(20));
  EXPECT_FALSE(build_whois_frame(small, answer(), protocol::Encoding::Cp932));
}

TEST(WhoisClientKind, NamedClientsGetTheirLayouts) {
  struct Case {
    std::string_view client;
    std::uint8_t kind;
  };
  for (const auto& c : {Case{"napchan 2.1", 0}, Case{"  NapChan", 0}, Case{"\x01utatane", 1}, Case{"Utatane x", 1},
                        Case{"WinMX", 2}, Case{"", 2}, Case{"xnapchan", 2}}) {
    EXPECT_EQ(classify_client_kind(c.client), c.kind) << c.client;
  }
}

TEST_F(WhoisTest, StatusShowsCloakFriendAndSharedSize) {
  shares::test::TempShareStore shares;
  auto bob = log_in("Bob", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 2);
  auto bob2 = log_in("bob", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 2);
  auto alice = log_in("Alice", 1);
  shares::test::seed(shares.store, {bob.key.session_id.bytes, bob.key.generation}, "bob",
                     {shares::test::add("a.mp3", 1 << 20), shares::test::add("b.mp3", 1 << 19)});
  shares::test::seed(shares.store, {bob2.key.session_id.bytes, bob2.key.generation}, "bob",
                     {shares::test::add("c.mp3", (1 << 19) + (1 << 20))});
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, bob2.key, "alice", "Alice", 0));
  auto rt = delivered(builder().accounts(login_auth_, database_));
  rt = with_shared_handle(std::move(rt), std::make_shared<const shares::ShareStore>(shares.store));
  auto target = identity_of(bob);
  target.cloaked = true;
  auto asker = identity_of(alice);
  asker.client_info = "WinMX";
  EXPECT_EQ(status(rt, target, asker), "Active (cloaked) Friend\r\nShared Size: 3 MB");

  // Layouts by client and Console level; a stranger is no friend.
  auto other = identity_of(alice);
  other.nick = "carol";
  other.client_info = "utatane";
  target.cloaked = false;
  EXPECT_EQ(status(rt, target, other), "Active\r\n共有サイズ\t\t: 3 MB");
  other.client_info = "other";
  other.level = 5;
  EXPECT_EQ(status(rt, target, other), "Active\r\nShared Size\t\t: 3 MB");

  // Without a share store there is no shared-size line.
  EXPECT_EQ(status(runtime(), target, asker), "Active Friend");
}

TEST_F(WhoisTest, ShareTotalsRoundDownAndSaturate) {
  shares::test::TempShareStore shares;
  auto bob = log_in("bob", 1);
  shares::test::seed(shares.store, {bob.key.session_id.bytes, bob.key.generation}, "bob",
                     {shares::test::add("a.mp3", (1 << 20) - 1)});
  auto totals = sum_user_share_totals(shares.store, *registry_, "bob");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->files, 1u);
  EXPECT_EQ(totals->bytes >> 20, 0u);

  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  std::vector<RuntimeTerminal> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(log_in("big", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 1));
    shares::test::seed(shares.store, {big.back().key.session_id.bytes, big.back().key.generation}, "big",
                       {shares::test::add("x" + std::to_string(i), huge)});
  }
  auto sums = sum_user_share_totals(shares.store, *registry_, "big");
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sum_user_share_totals(shares.store, *registry_, "nobody")->files, 0u);
}

TEST_F(WhoisTest, GuildUserAnswer) {
  auto guild = std::make_shared<testing::FakeGuild>();
  auto zed = testing::guild_user("peer.example", "Zed");
  zed.level = 2;
  zed.shared = 33;
  zed.link_speed = 9;
  zed.client = "client x";
  zed.login_time = 0;
  guild->users.push_back(zed);
  auto hidden = testing::guild_user("peer.example", "Ghost");
  hidden.hidden = true;
  guild->users.push_back(hidden);
  guild->peer_entry("peer.example");
  auto rt = with_service_group(delivered(builder().accounts(login_auth_, database_)), GuildServiceGroup{guild, nullptr});

  EXPECT_FALSE(guild_whois_frames(runtime(), "zed", protocol::Encoding::Cp932, "zed", true));  // no guild service
  auto frames = guild_whois_frames(rt, "zed", protocol::Encoding::Cp932, "zed", true);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  auto fields = fields_of(frames->front());
  ASSERT_EQ(fields.size(), 17u);
  EXPECT_EQ(fields[0], "zed");
  EXPECT_EQ(fields[1], "Moderator");
  EXPECT_GT(std::stoull(fields[2]), 0u);
  EXPECT_EQ((std::vector<std::string>(fields.begin() + 3, fields.end())),
            (std::vector<std::string>{"", "Remote (Guild peer.example)", "33", "0", "0", "9", "client x", "0", "0",
                                      "0.0.0.0", "0", "0", "anon@peer.example", "peer.example"}));
  EXPECT_EQ(fields_of(guild_whois_frames(rt, "zed", protocol::Encoding::Cp932, "zed", false)->front()).size(), 10u);

  EXPECT_FALSE(guild_whois_frames(rt, "Ghost", protocol::Encoding::Cp932, "Ghost", false));
  EXPECT_FALSE(guild_whois_frames(rt, "nobody", protocol::Encoding::Cp932, "nobody", false));

  // A linked server's user of the same name is never answered as a guild user.
  registry::RemoteUserRecord remote;
  remote.nick = "Zed";
  remote.link_generation = 5;
  remote.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  EXPECT_FALSE(guild_whois_frames(rt, "zed", protocol::Encoding::Cp932, "zed", false));
}

}  // namespace
}  // namespace brellix::features
