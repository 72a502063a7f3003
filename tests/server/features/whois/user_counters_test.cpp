// The user counters query: local users, users of linked servers, and the
// not-online answer.
#include "features/whois/user_counters.h"

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

class UserCounters : public testing::EffectsTest {
 protected:
  std::vector<ReceivedFrame> ask(std::string_view name, bool error_excluded = false) {
    auto answer = answer_user_counters_query(runtime_, remote_users_.get(), name, protocol::Encoding::Cp932, error_excluded);
    EXPECT_TRUE(answer);
    return answer ? testing::split_runtime_frames(*answer) : std::vector<ReceivedFrame>{};
  }
  CommandRuntime runtime_ = delivered(builder());
};

TEST_F(UserCounters, LocalRemoteAndUnknown) {
  auto bob = log_in("Bob", 1);
  // The answer names the user as registered, not as typed.
  EXPECT_EQ(ask("bob"), (std::vector<ReceivedFrame>{{8113, "Bob 0 0 -1 -1"}}));

  registry::RemoteUserRecord far;
  far.nick = "far";
  far.uploads = 3;
  far.downloads = 4;
  far.reported_value_a = 5;
  far.reported_value_b = -1;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  EXPECT_EQ(ask("FAR"), (std::vector<ReceivedFrame>{{8113, "far 4 3 5 -1"}}));

  // A local user shadows a linked one of the same name.
  registry::RemoteUserRecord shadow;
  shadow.nick = "Bob";
  shadow.uploads = 9;
  (void)remote_users_->register_remote_user(shadow);
  EXPECT_EQ(ask("BOB"), (std::vector<ReceivedFrame>{{8113, "Bob 0 0 -1 -1"}}));

  EXPECT_EQ(ask("nobody"), (std::vector<ReceivedFrame>{{404, "user nobody is not online"}}));
  EXPECT_TRUE(ask("nobody", true).empty());
}

}  // namespace
}  // namespace brellix::features
