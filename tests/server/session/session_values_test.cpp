// A session's values: the outbound byte limit, the values taken from the
// settings snapshot, and the login settings source each session keeps.
#include <gtest/gtest.h>

#include "session/context.h"
#include "session/session_values.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::session {
namespace {

TEST(SessionValues, OutboundByteLimit) {
  EXPECT_EQ(outbound_byte_limit(65535, 0, 100), 65539u);
  EXPECT_EQ(outbound_byte_limit(8192, 16ull << 30, 1024), (16ull << 30) / 4 / 1024);
  EXPECT_EQ(outbound_byte_limit(8192, 1 << 20, 1 << 16), 8196u);
  EXPECT_EQ(outbound_byte_limit(100, 4000, 0), 1000u);  // maxSessions 0 counts as 1
}

// Every session keeps its login settings source for as long as it lives:
// the copies the listener hands to each session must share the one function
// and its captures (a copy per session would be a block per session), and
// each must still read the settings as they are now, not as they were when
// it was copied.
TEST(LoginSettingsSource, CopiesShareTheFunctionAndReadTheSettingsOfNow) {
  struct Reader {
    std::shared_ptr<int> copies;
    std::shared_ptr<std::string> identity;
    Reader(std::shared_ptr<int> c, std::shared_ptr<std::string> i) : copies(std::move(c)), identity(std::move(i)) {}
    Reader(const Reader& other) : copies(other.copies), identity(other.identity) { ++*copies; }
    Reader(Reader&&) = default;
    LoginSettings operator()() const {
      LoginSettings settings;
      settings.identity_text = *identity;
      return settings;
    }
  };
  auto copies = std::make_shared<int>(0);
  auto identity = std::make_shared<std::string>("first");

  LoginSettingsSource empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(LoginSettingsSource(nullptr));

  LoginSettingsSource source = Reader(copies, identity);
  const int made = *copies;
  std::vector<LoginSettingsSource> sessions(50, source);
  LoginSettingsSource moved = std::move(sessions.back());
  sessions.pop_back();
  EXPECT_EQ(*copies, made);
  // The captures are held once, by the one function.
  EXPECT_EQ(identity.use_count(), 2);

  *identity = "second";
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved().identity_text, "second");
  for (const auto& copy : sessions) {
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy().identity_text, "second");
  }
  // The function lives while a copy does.
  source = nullptr;
  sessions.clear();
  EXPECT_FALSE(source);
  EXPECT_EQ(moved().identity_text, "second");
  moved = LoginSettingsSource();
  EXPECT_EQ(identity.use_count(), 1);
}

TEST(SessionValues, FromTheSettingsSnapshot) {
  settings::OpenNapSettings snapshot;
  snapshot.max_payload = 4096;
  snapshot.max_sessions = 100;
  snapshot.login_timeout = {12, 500'000'000};
  snapshot.client_payload_limits.default_max_payload = 2048;
  snapshot.client_payload_limits.brellix_client_max_payload = 16384;
  snapshot.qeb_compression.min_bytes = 0;
  snapshot.qeb_hash_proof.interval_secs = 30;
  snapshot.qeb_hash_proof.reply_timeout_secs = 0;
  auto values = session_values_from(snapshot, 400'000'000);
  EXPECT_EQ(values.max_payload, 4096u);
  EXPECT_EQ(values.outbound_byte_limit, 1'000'000u);
  EXPECT_EQ(values.first_frame_timeout, std::chrono::milliseconds(12'500));
  EXPECT_EQ(values.default_client_max_payload, 2048);
  EXPECT_EQ(values.brellix_client_max_payload, 16384);
  EXPECT_EQ(values.compression_threshold, 512u);
  EXPECT_EQ(values.hash_proof_interval, std::chrono::seconds(30));
  EXPECT_EQ(values.hash_proof_reply_timeout, std::chrono::seconds(10));
}


}  // namespace
}  // namespace brellix::session
