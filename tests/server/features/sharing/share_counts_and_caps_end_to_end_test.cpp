// The built program end to end around shared files: once a user's share
// list is stored, the other users see its count in whois, in the channel's
// member lists and in the server statistics; and a cap on the files one user
// may share, set with a server variable, refuses the file over it with a
// notice to its sharer.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::fields_of;
using brellix::testing::wait_exit;
using Client = brellix::testing::ServeClient;

// The shared-file count a member line of `type` ("channel nick files speed")
// gives `nick`; empty when no such line names it.
std::string shared_count_listed(const std::vector<ClientFrame>& frames, std::uint16_t type, std::string_view nick) {
  for (const auto& frame : frames) {
    if (frame.type != type) continue;
    const auto fields = fields_of(frame.payload);
    if (fields.size() >= 3 && fields[1] == nick) return fields[2];
  }
  return {};
}

class ServeShareCountsAndCapsTest : public brellix::testing::ServeFixture {
 protected:
  // English notices; three users (and a fourth connection) from one address.
  void start_server() {
    prepare_data_root([](settings::OpenNapSettings& settings) {
      settings.protocol_locale = settings::ProtocolLocale::En;
      settings.max_connections_per_ip = 8;
    });
    if (HasFatalFailure()) return;
    log_ = logs_.path() / "serve.log";
    server_ = serve(log_);
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log_);
  }
  void log_in(Client& client, std::string_view login) {
    client.send(2, login);
    auto answer = client.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
    ASSERT_FALSE(answer.empty()) << brellix::testing::read_file(log_);
    ASSERT_EQ(answer.back().type, 3) << describe(answer) << brellix::testing::read_file(log_);
  }
  void join_lobby(Client& client) {
    client.send(400, "#lobby");
    auto joined = client.read_until([](const ClientFrame& f) { return f.type == 405; });
    ASSERT_FALSE(joined.empty());
    ASSERT_EQ(joined.back().type, 405) << describe(joined);
  }
  // The shared-file field of the asker's whois of `nick` once it reads
  // `wanted` (the list is stored a settle time after its last line), or the
  // last one read.
  std::string whois_shared(Client& asker, const std::string& nick, const std::string& wanted) {
    std::string shared;
    (void)brellix::testing::wait_until([&] {
      asker.send(603, nick);
      auto answer = asker.read_until([](const ClientFrame& f) { return f.type == 604; });
      if (answer.empty() || answer.back().type != 604) {
        shared = "no 604:\n" + describe(answer);
        return true;
      }
      const auto fields = fields_of(answer.back().payload);
      shared = fields.size() > 5 ? fields[5] : "short 604: " + answer.back().payload;
      return shared == wanted;
    }, brellix::testing::kDefaultWaitBound, brellix::testing::kRequestPollInterval);
    return shared;
  }
  // A failed test shows what the server wrote.
  void TearDown() override {
    if (HasFailure() && !log_.empty()) std::cerr << brellix::testing::read_file(log_);
    ServeFixture::TearDown();
  }
  void stop_server() {
    ::kill(server_, SIGTERM);
    EXPECT_EQ(wait_exit(server_), 0) << brellix::testing::read_file(log_);
  }

  std::filesystem::path log_;
  int server_ = -1;
};

TEST_F(ServeShareCountsAndCapsTest, OthersSeeTheSharedCountInWhoisTheChannelsMemberLinesAndStatistics) {
  start_server();
  if (HasFatalFailure()) return;
  Client boss(port_);
  log_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  if (HasFatalFailure()) return;
  // The Elite hears of each registration once the account is stored.
  ASSERT_TRUE(registered(boss, "wren wrenpass1"));
  ASSERT_TRUE(registered(boss, "finch finchpass1"));

  // Wren is in the channel before sharing: the count its member record
  // shows there must follow the stored list.
  Client wren(port_);
  log_in(wren, "wren wrenpass1 6700 \"third-party 2.1\" 3");
  if (HasFatalFailure()) return;
  join_lobby(wren);
  if (HasFatalFailure()) return;
  wren.send(100, R"("C:\music\dawn one.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  wren.send(100, R"("C:\music\dawn two.mp3" 0123456789abcdef0123456789abcdef 5000000 128 44100 300)");
  wren.send(100, R"("C:\music\dawn three.mp3" 0123456789abcdef0123456789abcdef 6000000 128 44100 320)");

  EXPECT_EQ(whois_shared(boss, "wren", "3"), "3") << brellix::testing::read_file(log_);

  // The member list a member of the channel asks for.
  join_lobby(boss);
  if (HasFatalFailure()) return;
  boss.send(830, "#lobby");
  auto names = boss.read_until([](const ClientFrame& f) { return f.type == 830; });
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(names.back().type, 830) << describe(names);
  EXPECT_EQ(shared_count_listed(names, 825, "wren"), "3") << describe(names);

  // The member lines a newcomer to the channel is sent show the count the
  // stored list gave Wren's record there.
  Client finch(port_);
  log_in(finch, "finch finchpass1 6701 \"e2e-client 1.0\" 3");
  if (HasFatalFailure()) return;
  finch.send(400, "#lobby");
  auto members = finch.read_until([](const ClientFrame& f) { return f.type == 409; });
  ASSERT_FALSE(members.empty());
  ASSERT_EQ(members.back().type, 409) << describe(members);
  EXPECT_EQ(shared_count_listed(members, 408, "wren"), "3") << describe(members);

  // The server statistics: users, files, gigabytes.
  finch.send(214, "");
  auto statistics = finch.read_until([](const ClientFrame& f) { return f.type == 214; });
  ASSERT_FALSE(statistics.empty());
  ASSERT_EQ(statistics.back().type, 214) << describe(statistics);
  const auto figures = fields_of(statistics.back().payload);
  ASSERT_EQ(figures.size(), 3u) << statistics.back().payload;
  EXPECT_GE(std::stoul(figures[0]), 3u) << statistics.back().payload;
  EXPECT_EQ(figures[1], "3") << statistics.back().payload;
  EXPECT_EQ(figures[2], "0") << statistics.back().payload;

  stop_server();
}

TEST_F(ServeShareCountsAndCapsTest, AShareOverThePerUserCapIsRefusedWithANotice) {
  start_server();
  if (HasFatalFailure()) return;
  Client boss(port_);
  log_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  if (HasFatalFailure()) return;
  boss.send(10200, "wren wrenpass1");
  boss.send(810, "max_share 2");
  (void)boss.drain(std::chrono::milliseconds(500));
  boss.send(810, "max_share");
  auto shown = boss.read_until([](const ClientFrame& f) { return f.payload.find("max_share") != std::string::npos; });
  ASSERT_FALSE(shown.empty());
  ASSERT_NE(shown.back().payload.find("max_share = 2"), std::string::npos) << describe(shown);

  Client wren(port_);
  log_in(wren, "wren wrenpass1 6700 \"third-party 2.1\" 3");
  if (HasFatalFailure()) return;
  wren.send(100, R"("C:\music\one.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  wren.send(100, R"("C:\music\two.mp3" 0123456789abcdef0123456789abcdef 5000000 128 44100 300)");
  wren.send(100, R"("C:\music\three.mp3" 0123456789abcdef0123456789abcdef 6000000 128 44100 320)");
  auto told = wren.read_until(
      [](const ClientFrame& f) { return f.type == 404 && f.payload.find("share limit") != std::string::npos; },
      std::chrono::seconds(15));
  ASSERT_FALSE(told.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(told.back().type, 404) << describe(told) << brellix::testing::read_file(log_);
  EXPECT_EQ(told.back().payload, R"(C:\music\three.mp3: share limit reached, not added.)") << describe(told);

  // The two files within the cap are kept.
  EXPECT_EQ(whois_shared(boss, "wren", "2"), "2") << brellix::testing::read_file(log_);

  stop_server();
}

}  // namespace
}  // namespace brellix::features
