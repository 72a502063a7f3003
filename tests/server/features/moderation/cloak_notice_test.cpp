// The notice a cloaked or uncloaked user's terminals get, per encoding.
#include <gtest/gtest.h>

#include "features/command/notice_frames.h"
#include "features/moderation/cloak.h"
#include "protocol/text_payload.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::effects {
namespace {

using testing::EffectsTest;
using testing::ReceivedFrame;

class CloakNotice : public EffectsTest {};

TEST_F(CloakNotice, FramesPerEncoding) {
  auto runtime = delivered(builder());
  EXPECT_EQ(testing::split_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Utf8, true)),
            (std::vector<ReceivedFrame>{{404, "You are now cloaked."}}));
  runtime.locale = settings::ProtocolLocale::JaJp;
  auto utf8 = testing::split_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Utf8, false));
  auto cp932 = testing::split_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Cp932, false));
  ASSERT_EQ(utf8.size(), 1u);
  ASSERT_EQ(cp932.size(), 1u);
  EXPECT_NE(utf8[0].payload, cp932[0].payload);
  EXPECT_EQ(*protocol::decode_text(cp932[0].payload, protocol::Encoding::Cp932), utf8[0].payload);
}

}  // namespace
}  // namespace brellix::effects
