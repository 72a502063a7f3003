// The built program against clients that try to make the server hold or
// write more than it should: offline-message writes to made-up recipients
// and logins with huge names and client versions.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "testkit/serve_fixture.h"

namespace brellix::session {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeHostileWriteBoundsTest : public brellix::testing::ServeFixture {
 protected:
  // Strangers may log in, and frames may be as large as the protocol lets
  // them, so that only the server's own bounds stop what follows.
  void start() {
    prepare_data_root([](settings::OpenNapSettings& s) {
      s.protocol_locale = settings::ProtocolLocale::En;
      s.allow_unregistered = true;
      s.max_payload = 65'535;
    });
    if (HasFatalFailure()) return;
    log_ = logs_.path() / "serve.log";
    ASSERT_GT(serve(log_), 0);
    ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log_);
  }
  // Logs in; the answer ends with the login's last frame (3 accepted, 0
  // refused), or is empty when the server closed the connection instead.
  std::vector<ClientFrame> log_in(Client& client, std::string_view payload) {
    client.send(2, payload);
    try {
      return client.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
    } catch (const std::exception&) {
      return {};
    }
  }
  std::size_t longest_log_line() {
    std::istringstream lines(brellix::testing::read_file(log_));
    std::size_t longest = 0;
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    return longest;
  }

  std::filesystem::path log_;
};

TEST_F(ServeHostileWriteBoundsTest, OfflineWritesOfOneUserAreBounded) {
  start();
  if (HasFatalFailure()) return;
  Client writer(port_);
  auto accepted = log_in(writer, "drifter drifterpass 6699 \"e2e-client 1.0\" 3");
  ASSERT_FALSE(accepted.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(accepted.back().type, 3) << describe(accepted);
  (void)writer.drain(std::chrono::milliseconds(300));  // the login's notices

  // MsgServ answers every write: "Message stored.", or, for one it did not
  // keep, "This server operation is currently unavailable.".
  auto is_stored = [](const ClientFrame& f) { return f.type == 205 && f.payload == "MsgServ Message stored."; };
  auto is_not_kept = [](const ClientFrame& f) {
    return f.type == 205 && f.payload == "MsgServ This server operation is currently unavailable.";
  };
  auto count = [](const std::vector<ClientFrame>& frames, const auto& which) {
    return std::count_if(frames.begin(), frames.end(), which);
  };
  // A body over the private-message byte limit (8192 bytes) is not held.
  writer.send(10502, "ghost0 " + std::string(8193, 'x'));
  writer.send(10502, "ghost0 " + std::string(8192, 'x'));
  auto first = writer.read_until(is_stored);
  EXPECT_EQ(count(first, is_stored), 1) << describe(first);
  EXPECT_EQ(count(first, is_not_kept), 1) << describe(first);

  // Twenty writes a minute: the rest are answered as not kept.
  for (int i = 1; i <= 30; ++i) writer.send(10502, "ghost" + std::to_string(i) + " buy my files");
  auto rest = writer.drain(std::chrono::seconds(2));
  EXPECT_EQ(count(rest, is_stored), 19) << describe(rest);
  EXPECT_EQ(count(rest, is_not_kept), 11) << describe(rest);
  EXPECT_EQ(brellix::testing::read_file(log_).find("BRELLIX_MSGSERV_DEGRADED"), std::string::npos)
      << brellix::testing::read_file(log_);
}

TEST_F(ServeHostileWriteBoundsTest, HugeLoginTextsGiveBoundedEventLines) {
  start();
  if (HasFatalFailure()) return;
  const std::string huge_version(60'000, 'v');
  Client version(port_);
  (void)log_in(version, "vroom vroompass 6699 \"" + huge_version + "\" 3");

  const std::string huge_name(60'000, 'n');
  Client name(port_);
  (void)log_in(name, huge_name + " pass 6699 \"e2e-client 1.0\" 3");

  // The version is in the login's line, cut with the marker; the name is
  // refused before any line names it. No line grows with either.
  const std::string log = brellix::testing::read_file(log_);
  EXPECT_NE(log.find(std::string(200, 'v') + "...(cut)"), std::string::npos) << log.substr(0, 4096);
  EXPECT_LT(longest_log_line(), 2048u);
}

}  // namespace
}  // namespace brellix::session
