// What other subsystems take from the command frame: lossy encoding, the
// identity frames and host names.
#include "features/command/server_identity.h"

#include <gtest/gtest.h>

#include "observability/version.h"
#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::ReceivedFrame;

TEST(ServerIdentity, LossyEncoding) {
  EXPECT_EQ(encode_text_lossy("a\xE3\x81\x82" "b", protocol::Encoding::Cp932), "a\x82\xA0" "b");
  EXPECT_EQ(encode_text_lossy("x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80", protocol::Encoding::Cp932), "x?y?");
  EXPECT_EQ(encode_text_lossy("x\xF0\x9F\x98\x80", protocol::Encoding::Utf8), "x\xF0\x9F\x98\x80");
}

TEST(ServerIdentity, ServerIdentityFrames) {
  const std::string version = "version: " + observability::format_server_version_id();
  auto same = build_server_identity_frame("nap.example", "nap.example", protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(same);
  EXPECT_EQ(testing::split_runtime_frames(*same), (std::vector<ReceivedFrame>{
                                              {3, "anon@nap.example"}, {621, version}, {621, "server: nap.example"}}));
  auto cased = build_server_identity_frame("nap.example", "NAP.example", protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(cased);
  EXPECT_EQ(testing::split_runtime_frames(*cased)[2].payload, "server: nap.example [NAP.example]");
  auto lossy = build_server_identity_frame("nap.example", "nap\xF0\x9F\x98\x80", protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(testing::split_runtime_frames(*lossy)[0].payload, "anon@nap?");
  EXPECT_EQ(testing::split_runtime_frames(*lossy)[2].payload, "server: nap.example [nap?]");

  for (auto bad : {std::string_view(""), std::string_view("a\nb"), std::string_view("a\rb"),
                   std::string_view("a\0b", 3)}) {
    auto refused = build_server_identity_frame(bad, "alias", protocol::Encoding::Cp932, 8192);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IdentityFrameErrorKind::InvalidServerName);
    EXPECT_EQ(refused.error().text, "configured server name must be nonempty and must not contain NUL, CR, or LF");
    EXPECT_FALSE(build_server_identity_frame("ok", bad, protocol::Encoding::Cp932, 8192));
  }
  auto too_long = build_server_identity_frame(std::string(100, 'a'), "x", protocol::Encoding::Cp932, 50);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, IdentityFrameErrorKind::Frame);
}

TEST(ServerIdentity, HostAddresses) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  auto resolved = scheduler.block_on(resolve_host_addresses(scheduler.blocking_pool(), "127.0.0.1", 80));
  ASSERT_TRUE(resolved && *resolved);
  ASSERT_FALSE((*resolved)->empty());
  EXPECT_EQ((**resolved)[0], registry::PeerAddress::v4(127, 0, 0, 1));
  auto missing = scheduler.block_on(resolve_host_addresses(scheduler.blocking_pool(), "no-such-host.invalid", 80));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace brellix::features
