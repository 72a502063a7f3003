// Session helpers: the runtime's server name, the own-terminal notice, the
// current-session test and the terminals under a name.
#include "effects/session_helpers.h"

#include <gtest/gtest.h>

#include "effects_fixture.h"

namespace brellix::effects {
namespace {

using testing::drain;
using testing::ReceivedFrame;

class SessionHelpers : public testing::EffectsTest {};

TEST_F(SessionHelpers, ServerNameIsReplacedOnlyByAUsableName) {
  auto runtime = builder().build();
  EXPECT_EQ(set_runtime_server_name(runtime, "nap.example", 1), 2);
  EXPECT_EQ(runtime.server_name, "nap.example");
  EXPECT_EQ(runtime.server_name_flag, 1);
  EXPECT_EQ(set_runtime_server_name(runtime, std::string_view("bad\0name", 8), 0), 0);
  EXPECT_EQ(set_runtime_server_name(runtime, "", 0), 0);
  EXPECT_EQ(runtime.server_name, "nap.example");
  EXPECT_EQ(runtime.server_name_flag, 1);
}

TEST_F(SessionHelpers, OwnNoticeReachesTheSessionsTerminal) {
  auto alice = log_in("alice", 1);
  auto runtime = builder().build();
  push_own_notice(runtime, alice.key, {});
  EXPECT_TRUE(drain(alice).empty());
  auto frame = protocol::encode_typed_frame(404, "hello", 8192);
  ASSERT_TRUE(frame);
  push_own_notice(runtime, alice.key, {*frame});
  EXPECT_EQ(drain(alice), (std::vector<ReceivedFrame>{{404, "hello"}}));
  registry::SessionKey gone;
  gone.session_id = registry::SessionId::random();
  push_own_notice(runtime, gone, {*frame});  // released unsent
}

TEST_F(SessionHelpers, CurrentSessionAndEntriesByName) {
  auto first = log_in("Bob", 1, 0, false, 64 * 1024, 4);
  auto second = log_in("bob", 1, 0, false, 64 * 1024, 4);
  auto runtime = builder().build();
  EXPECT_TRUE(session_still_current(runtime, first.key, first.key));
  EXPECT_FALSE(session_still_current(runtime, first.key, second.key));
  registry::SessionKey gone;
  gone.session_id = registry::SessionId::random();
  EXPECT_FALSE(session_still_current(runtime, gone, gone));

  EXPECT_EQ(user_entries_by_name(runtime, "BOB").size(), 2u);
  EXPECT_TRUE(user_entries_by_name(runtime, "nobody").empty());
}

}  // namespace
}  // namespace brellix::effects
