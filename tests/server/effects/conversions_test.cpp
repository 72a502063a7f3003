// Conversions for other subsystems: lenient decoding, lossy encoding and
// the identity frames, filename conditions, lists, host names and the
// session-set guard.
#include "effects/conversions.h"

#include <gtest/gtest.h>

#include "effects_fixture.h"
#include "observability/version.h"
#include "runtime/scheduler.h"

namespace brellix::effects {
namespace {

using testing::ReceivedFrame;

TEST(Conversions, LossyUtf8ReplacesMaximalSubparts) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xE3\x81", "a\xEF\xBF\xBD"},                             // truncated sequence: one replacement
      {"\xE3\x81\xE3\x81\x82", "\xEF\xBF\xBD\xE3\x81\x82"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // never-valid lead bytes: one each
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
}

TEST(Conversions, PeerTextByEncoding) {
  EXPECT_EQ(decode_peer_text("\x82\xA0", false), "\xE3\x81\x82");             // CP932 "a"
  EXPECT_EQ(decode_peer_text("\x82\xA0", true), "\xEF\xBF\xBD\xEF\xBF\xBD");  // not UTF-8
  EXPECT_EQ(decode_peer_text("\x81", false), "\xEF\xBF\xBD");                 // invalid CP932: lossy UTF-8
  EXPECT_EQ(decode_peer_text("\xE3\x81\x82", true), "\xE3\x81\x82");
}

TEST(Conversions, LossyEncoding) {
  EXPECT_EQ(encode_text_lossy("a\xE3\x81\x82" "b", false), "a\x82\xA0" "b");
  EXPECT_EQ(encode_text_lossy("x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80", false), "x?y?");
  EXPECT_EQ(encode_text_lossy("x\xF0\x9F\x98\x80", true), "x\xF0\x9F\x98\x80");
}

TEST(Conversions, ServerIdentityFrames) {
  const std::string version = "version: " + observability::format_server_version_id();
  auto same = build_server_identity_frame("nap.example", "nap.example", false, 8192);
  ASSERT_TRUE(same);
  EXPECT_EQ(testing::split_frames(*same), (std::vector<ReceivedFrame>{
                                              {3, "anon@nap.example"}, {621, version}, {621, "server: nap.example"}}));
  auto cased = build_server_identity_frame("nap.example", "NAP.example", false, 8192);
  ASSERT_TRUE(cased);
  EXPECT_EQ(testing::split_frames(*cased)[2].payload, "server: nap.example [NAP.example]");
  auto lossy = build_server_identity_frame("nap.example", "nap\xF0\x9F\x98\x80", false, 8192);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(testing::split_frames(*lossy)[0].payload, "anon@nap?");
  EXPECT_EQ(testing::split_frames(*lossy)[2].payload, "server: nap.example [nap?]");

  for (auto bad : {std::string_view(""), std::string_view("a\nb"), std::string_view("a\rb"),
                   std::string_view("a\0b", 3)}) {
    auto refused = build_server_identity_frame(bad, "alias", false, 8192);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IdentityFrameErrorKind::InvalidServerName);
    EXPECT_EQ(refused.error().text, "configured server name must be nonempty and must not contain NUL, CR, or LF");
    EXPECT_FALSE(build_server_identity_frame("ok", bad, false, 8192));
  }
  auto too_long = build_server_identity_frame(std::string(100, 'a'), "x", false, 50);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, IdentityFrameErrorKind::Frame);
}

TEST(Conversions, FilenameLikeTerms) {
  shares::SqlParameters parameters{std::int64_t{7}};
  auto conditions = bind_filename_like_terms({"50%_off\\x", "abc"}, parameters);
  EXPECT_EQ(conditions, (std::vector<std::string>{"s.filename LIKE ?2 ESCAPE '\\'", "s.filename LIKE ?3 ESCAPE '\\'"}));
  ASSERT_EQ(parameters.size(), 3u);
  EXPECT_EQ(std::get<std::string>(parameters[1]), "%50\\%\\_off\\\\x%");
  EXPECT_EQ(std::get<std::string>(parameters[2]), "%abc%");
}

TEST(Conversions, Lists) {
  std::vector<std::string> names{"Bob", "ALICE", "\xC3\x84x"};
  lowercase_name_list(names);
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "alice", "\xC3\x84x"}));

  auto v6 = *registry::PeerAddress::parse("2001:db8::1");
  auto v6b = *registry::PeerAddress::parse("::1");
  auto only_v6 = partition_addresses_by_family({v6, v6b});
  EXPECT_TRUE(only_v6.v4.empty());
  EXPECT_EQ(only_v6.v6, (std::vector<registry::PeerAddress>{v6, v6b}));
  auto v4 = registry::PeerAddress::v4(10, 0, 0, 1);
  auto mixed = partition_addresses_by_family({v4, v6, registry::PeerAddress::v4(10, 0, 0, 2)});
  EXPECT_EQ(mixed.v4.size(), 2u);
  EXPECT_EQ(mixed.v4[0], v4);
  EXPECT_EQ(mixed.v6.size(), 1u);

  auto frames = byte_codes_to_notice_frames(
      {1, 2, 9, 3}, [](std::uint8_t code) -> std::optional<std::string> {
        if (code == 9) return std::nullopt;
        return "code " + std::to_string(code);
      },
      8192);
  EXPECT_EQ(testing::split_frames(frames), (std::vector<ReceivedFrame>{{404, "code 1"}, {404, "code 2"}}));
}

TEST(Conversions, HostNames) {
  auto name = physical_dns_host_name();
  if (name) {
    EXPECT_FALSE(name->empty());
    for (unsigned char c : *name) EXPECT_TRUE(c > 0x20 && c < 0x7F);
  }
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  auto resolved = scheduler.block_on(resolve_host_addresses(scheduler.blocking_pool(), "127.0.0.1", 80));
  ASSERT_TRUE(resolved && *resolved);
  ASSERT_FALSE((*resolved)->empty());
  EXPECT_EQ((**resolved)[0], registry::PeerAddress::v4(127, 0, 0, 1));
  auto missing = scheduler.block_on(resolve_host_addresses(scheduler.blocking_pool(), "no-such-host.invalid", 80));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(Conversions, SessionSetGuardLeavesOnDrop) {
  auto set = std::make_shared<SessionSetGuard::Set>();
  registry::SessionKey a{registry::SessionId::random(), 1};
  registry::SessionKey b{registry::SessionId::random(), 2};
  (*set->lock())->insert(a);
  (*set->lock())->insert(b);
  {
    SessionSetGuard guard(set, a);
    SessionSetGuard moved(std::move(guard));
  }
  auto held = set->lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, std::set<registry::SessionKey>{b});
}

}  // namespace
}  // namespace brellix::effects
