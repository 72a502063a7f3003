// Wallops and announcements, the character-boundary cut, the detached link
// relay, and hotlist notices.
#include "features/command/wallops.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "features/command/hotlist_notices.h"
#include "testkit/operation_fixture.h"
#include "registry/terminal_preferences.h"
#include "texts/protocol_text.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

// Standard error sent to a file of its own while it lives, which can be read
// at any time (gtest's capture can be read only once it has ended).
class StderrFile {
 public:
  StderrFile() : file_(std::tmpfile()) {
    EXPECT_NE(file_, nullptr);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    if (file_ == nullptr) return out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

class Wallops : public OperationTest {
 protected:
  ReplyFrames wallop(const testing::RuntimeTerminal& sender, std::string_view text, protocol::Encoding encoding = protocol::Encoding::Cp932,
                     bool announcement = false) {
    auto payload = protocol::SharedBytes::copy_of(text);
    auto runtime = this->runtime();
    auto executor = scheduler_.executor();
    return announcement ? send_client_announcement(runtime, executor, sender.key, payload, encoding)
                        : send_client_wallop(runtime, executor, sender.key, payload, encoding);
  }
  // The detached relay runs on the scheduler; wait for it briefly.
  std::vector<Broadcast> relayed(std::size_t count) {
    (void)brellix::testing::wait_until(
        [&] {
          std::lock_guard lock(relay_->mutex);
          return relay_->broadcasts.size() >= count;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(2));
    std::lock_guard lock(relay_->mutex);
    return relay_->broadcasts;
  }
};

TEST_F(Wallops, SenderLevelAndEmptyText) {
  auto user = log_in("user", 1);
  auto quiet = log_in("quiet", 1, registry::kModeError);
  auto mod = log_in("mod", 2);
  EXPECT_EQ(testing::split_runtime_frames(*wallop(user, "hi")), (std::vector<ReceivedFrame>{{404, "permission denied"}}));
  EXPECT_TRUE(wallop(quiet, "hi")->empty());
  EXPECT_EQ(testing::split_runtime_frames(*wallop(mod, "hi", protocol::Encoding::Cp932, true)),
            (std::vector<ReceivedFrame>{{404, "permission denied"}}));
  EXPECT_TRUE(wallop(mod, "")->empty());
  EXPECT_TRUE(drain_runtime(mod).empty());
}

// The refusal is the one "permission denied" text of every command: an
// installed pack text is sent as written, braces and all, to either encoding.
TEST_F(Wallops, RefusalSendsThePackTextAsWritten) {
  auto user = log_in("user", 1);
  texts::PackEntries pack;
  pack[{"Main", "PERMISSION_DENIED_BODY"}] = "denied {here}";
  texts::build_override_table(pack);
  auto cp932 = wallop(user, "hi");
  auto utf8 = wallop(user, "hi", protocol::Encoding::Utf8, true);
  texts::install_override_table(nullptr);
  EXPECT_EQ(testing::split_runtime_frames(*cp932), (std::vector<ReceivedFrame>{{404, "denied {here}"}}));
  EXPECT_EQ(testing::split_runtime_frames(*utf8), (std::vector<ReceivedFrame>{{404, "denied {here}"}}));
}

TEST_F(Wallops, RecipientsEncodingsAndRelay) {
  install_relay();
  auto sender = log_in("Sender", 2);
  auto excluded = log_in("nowallop", 3, registry::kModeWallop);
  auto utf8 = log_in("utf8", 2, 0, protocol::Encoding::Utf8);
  auto user = log_in("user", 1);
  ::testing::internal::CaptureStderr();
  // U+3042 for both, U+00E9 only for UTF-8 terminals.
  EXPECT_TRUE(wallop(sender, "\xE3\x81\x82 caf\xC3\xA9", protocol::Encoding::Utf8)->empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OPENNAP_CLIENT_WALLOP_DEGRADED error_id=text-encoding\n");
  EXPECT_TRUE(drain_runtime(sender).empty());
  EXPECT_EQ(drain_runtime(utf8), (std::vector<ReceivedFrame>{{627, "Sender \xE3\x81\x82 caf\xC3\xA9"}}));
  EXPECT_TRUE(drain_runtime(excluded).empty());
  EXPECT_TRUE(drain_runtime(user).empty());
  EXPECT_EQ(relayed(1), (std::vector<Broadcast>{{627, "Sender", "\xE3\x81\x82 caf\xC3\xA9", false}}));

  EXPECT_TRUE(wallop(sender, "to all", protocol::Encoding::Cp932, false)->empty());
  EXPECT_EQ(drain_runtime(sender), (std::vector<ReceivedFrame>{{627, "Sender to all"}}));
}

TEST_F(Wallops, AnnouncementsReachEveryLevel) {
  auto admin = log_in("admin", 3);
  auto leech = log_in("leech", 0);
  auto no_announce = log_in("noannounce", 1, registry::kModeAnnounce);
  EXPECT_TRUE(wallop(admin, "news", protocol::Encoding::Cp932, true)->empty());
  EXPECT_EQ(drain_runtime(leech), (std::vector<ReceivedFrame>{{628, "admin news"}}));
  EXPECT_EQ(drain_runtime(admin), (std::vector<ReceivedFrame>{{628, "admin news"}}));
  EXPECT_TRUE(drain_runtime(no_announce).empty());
}

TEST_F(Wallops, TextIsCutAtACharacterBoundary) {
  auto sender = log_in("op", 2);
  auto utf8 = log_in("utf8", 2, 0, protocol::Encoding::Utf8);
  // 6 bytes of "op " and 10 kana of 3 bytes (2 in CP932), limit 20.
  std::string kana;
  for (int i = 0; i < 10; ++i) kana += "\xE3\x81\x82";
  auto runtime = this->runtime();
  runtime.max_payload = 20;
  auto payload = protocol::SharedBytes::copy_of(kana);
  EXPECT_TRUE(send_client_wallop(runtime, scheduler_.executor(), sender.key, payload, protocol::Encoding::Utf8)->empty());
  auto cp932 = drain_runtime(sender);
  ASSERT_EQ(cp932.size(), 1u);
  EXPECT_EQ(cp932[0].payload.size(), 19u);  // "op " and 8 whole double-byte characters
  auto raw = drain_runtime(utf8);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].payload, "op " + kana.substr(0, 15));  // 5 whole characters, 18 bytes

  runtime.max_payload = 3;
  ::testing::internal::CaptureStderr();
  (void)send_client_wallop(runtime, scheduler_.executor(), sender.key, payload, protocol::Encoding::Utf8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OPENNAP_CLIENT_WALLOP_DEGRADED error_id=payload-too-large\n"
            "OPENNAP_CLIENT_WALLOP_DEGRADED error_id=payload-too-large\n");
}

TEST(TruncateToCharBoundary, Table) {
  struct Case {
    std::string_view bytes;
    std::size_t limit;
    protocol::Encoding encoding;
    std::size_t expected;
  };
  const Case cases[] = {
      {"abc", 0, protocol::Encoding::Utf8, 0},
      {"abc", 10, protocol::Encoding::Utf8, 3},
      {"\xE3\x81\x82\xE3\x81\x82", 4, protocol::Encoding::Utf8, 3},
      {"\xE3\x81\x82\xE3\x81\x82", 2, protocol::Encoding::Utf8, 0},
      {"\x82\xA0\x82\xA0", 3, protocol::Encoding::Cp932, 2},
      {"a\x82\xA0", 2, protocol::Encoding::Cp932, 1},
      {"\xFF\xFF\xFF", 2, protocol::Encoding::Utf8, 2},  // not valid as a whole: cut as it is
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_char_boundary(c.bytes, c.limit, c.encoding), c.expected) << c.bytes;
}

TEST_F(Wallops, RelayFailureIsOneLine) {
  install_relay();
  relay_->fail = true;
  ::testing::internal::CaptureStderr();
  run(broadcast_privileged_link_message(runtime(), 8116, "op", "mask", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error=RuntimeUnavailable message_type=8116\n");
  relay_.reset();
  ::testing::internal::CaptureStderr();
  run(broadcast_privileged_link_message(runtime(), 614, "op", "mask", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Wallops, TargetRelayRunsDetached) {
  install_relay();
  relay_privileged_target(runtime(), scheduler_.executor(), "alice", "bob", 3, 0);
  EXPECT_EQ(relayed(1), (std::vector<Broadcast>{{0, "alice", "bob 3", false}}));
  relay_->fail = true;
  StderrFile errors;
  relay_privileged_target(runtime(), scheduler_.executor(), "alice", "bob", 4, 0);
  (void)relayed(2);
  // The line follows the failed send.
  const std::string line = "OPENNAP_PRIVILEGED_TARGET_LINK_BROADCAST_DEGRADED error=PayloadTooLarge\n";
  EXPECT_TRUE(brellix::testing::wait_until([&] { return errors.text().find(line) != std::string::npos; }));
  EXPECT_EQ(errors.text(), line);
}

TEST_F(Wallops, HotlistNotices) {
  auto watched = log_in("Star", 1);
  auto low = log_in("fan", 1);
  auto op = log_in("op", 2);
  auto self = log_in("other", 1);
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, low.key, "star", "STAR", 0));
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, op.key, "star", "Star", 0));
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, watched.key, "star", "star", 0));
  auto runtime = this->runtime();

  notify_hotlist_watchers(runtime, "star", HotlistChange{true, 4, false, false});
  EXPECT_EQ(drain_runtime(low), (std::vector<ReceivedFrame>{{209, "STAR 4"}}));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{209, "Star 4"}}));
  EXPECT_TRUE(drain_runtime(watched).empty());

  // A cloak: only the low-level watchers hear of it.
  notify_hotlist_watchers(runtime, "Star", HotlistChange{false, 0, false, true});
  EXPECT_EQ(drain_runtime(low), (std::vector<ReceivedFrame>{{210, "STAR"}}));
  EXPECT_TRUE(drain_runtime(op).empty());
  // A cloaked user leaves: only the operators.
  notify_hotlist_watchers(runtime, "Star", HotlistChange{false, 0, true, false});
  EXPECT_TRUE(drain_runtime(low).empty());
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{210, "Star"}}));
  (void)self;
}

}  // namespace
}  // namespace brellix::features
