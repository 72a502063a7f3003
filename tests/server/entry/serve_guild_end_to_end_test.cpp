// Two built servers on loopback, each with its own data root, ports and
// accounts, peering as a guild through guild-peer rows stored over each
// one's administration API: searches, browses, private messages, a shared
// channel and a download cross between them; a killed peer is seen as a lost
// connection and peers again after its restart; a third server holding a
// wrong key is refused on both sides and keys never reach a log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "server/admin/admin_http_support.h"
#include "server/entry/serve_fixture.h"

namespace brellix::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kGuildKey = "0123456789abcdef0123456789abcdef0a1b2c3d";
constexpr std::string_view kWrongKey = "fedcba9876543210fedcba9876543210ffee0011";

// One server process with its own data root, client port and admin port.
class GuildNode {
 public:
  GuildNode(std::filesystem::path program, std::string name) : program_(std::move(program)), name_(std::move(name)) {}
  ~GuildNode() { kill_hard(); }

  void prepare(const std::vector<std::tuple<std::string, std::string, int>>& accounts) {
    root_ = dir_.path() / "root";
    const auto init_log = dir_.path() / "init.log";
    const int init = run({"init", "--data-dir", root_.string()}, init_log);
    ASSERT_EQ(wait_exit(init), 0) << read_file(init_log);
    port_ = free_loopback_port();
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    auto record = settings::load_or_bootstrap_settings_snapshot(*database, name_);
    ASSERT_TRUE(record);
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port_}};
    changed.listen_ipv6 = false;
    changed.server_fqdn = name_;
    changed.protocol_locale = settings::ProtocolLocale::En;
    changed.force_enter.share_settle_secs = 1;
    ASSERT_TRUE(settings::write_settings_snapshot(*database, record->revision, changed, "test"));
    auto channels = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(channels);
    channels::ChannelDefinitionRequest lobby;
    lobby.name = "#lobby";
    lobby.topic = "welcome";
    ASSERT_TRUE(channels::save_channel_definition(*channels, lobby, true));
    for (const auto& [nick, password, level] : accounts)
      ASSERT_TRUE(register_test_account(*database, nick, password, level));
  }

  void start() {
    log_ = dir_.path() / ("serve-" + std::to_string(++starts_) + ".log");
    pid_ = run({"serve", "--data-root", root_.string(), "--admin-bind", "127.0.0.1:" + std::to_string(admin_port_),
                "--shutdown-path", "/stop"},
               log_);
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 300 && !(connects(admin_port_) && connects(port_)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connects(port_)) << log();
  }

  // Stores the guild-peer row of `peer` with that key.
  void add_peer(const GuildNode& peer, std::string_view key) {
    Json body;
    body["hostname"] = peer.name_;
    body["port"] = peer.port_;
    body["connectHost"] = "127.0.0.1";
    body["enabled"] = true;
    body["key"] = std::string(key);
    body["autoReconnect"] = true;
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                          "\r\nContent-Type: application/json\r\n";
    auto answer = admin::testing::ask(admin_port_, "POST", "/api/v1/admin/guild-peers", headers, body.dump());
    ASSERT_TRUE(answer.status == 200u || answer.status == 201u) << answer.body << log();
    EXPECT_EQ(Json::parse(answer.body)["restartRequired"], false) << answer.body;
  }

  void stop() {
    ASSERT_TRUE(wait_catching_sigterm(pid_));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(pid_), 0) << log();
    pid_ = -1;
    EXPECT_EQ(log().find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << log();
  }
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait_exit(pid_);
    pid_ = -1;
  }

  std::string log() const { return read_file(log_); }
  // Every serve log of this node, restarts included.
  std::string all_logs() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) all += read_file(dir_.path() / ("serve-" + std::to_string(i) + ".log"));
    return all;
  }
  std::uint16_t port() const { return port_; }

 private:
  int run(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    return pid.value_or(-1);
  }

  TempDir dir_;
  std::filesystem::path program_;
  std::string name_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = free_loopback_port();
  int pid_ = -1;
  int starts_ = 0;
};

std::size_t count_lines(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Whether the node's log shows the line more than `seen` times in time.
bool wait_for_line(const GuildNode& node, std::string_view text, std::size_t seen = 0,
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_lines(node.log(), text) > seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class guild_end_to_end : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = platform::executable_directory();
    ASSERT_TRUE(folder);
    program_ = *folder / ".." / "server" / "brellix-server";
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    std::filesystem::create_directories(temp_.path());
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::unique_ptr<GuildNode> node(std::string name, std::vector<std::tuple<std::string, std::string, int>> accounts) {
    auto made = std::make_unique<GuildNode>(program_, std::move(name));
    made->prepare(accounts);
    return made;
  }

  static ::testing::AssertionResult logged_in(ServeClient& client, const std::string& login) {
    client.send(2, login);
    auto answer = client.read_until(is_login_answer);
    if (answer.empty() || answer.back().type != 3)
      return ::testing::AssertionFailure() << login << " was not accepted:\n" << describe(answer);
    return ::testing::AssertionSuccess();
  }

  // Sends until one arrives as "<sender> <text>"; the payload or empty.
  static std::string message_until_delivered(ServeClient& from, ServeClient& to, const std::string& target,
                                             const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto live = [&text](const ClientFrame& f) { return f.type == 205 && f.payload.ends_with(" " + text); };
    while (std::chrono::steady_clock::now() < deadline) {
      from.send(205, target + " " + text);
      auto frames = to.read_until(live, std::chrono::milliseconds(500));
      if (!frames.empty() && live(frames.back())) return frames.back().payload;
    }
    return {};
  }

  // The 201 payloads of one search, asked again until one comes back.
  static std::vector<std::string> search_until_found(ServeClient& client, const std::string& query) {
    std::vector<std::string> results;
    for (int attempt = 0; attempt < 40 && results.empty(); ++attempt) {
      client.send(200, query);
      for (const auto& frame : client.read_until([](const ClientFrame& f) { return f.type == 202; },
                                                 std::chrono::seconds(10))) {
        if (frame.type == 201) results.push_back(frame.payload);
      }
      if (results.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return results;
  }

  TempDir temp_;
  std::filesystem::path program_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(guild_end_to_end, TwoServersPeerAndTheirUsersMeetAcrossTheGuild) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"cat", "catpass1", 1}});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  bob.send(100, R"("C:\music\dawn chorus.mp3" 0123456789abcdef0123456789abcdef 3000000 128 44100 200)");

  // One key, stored each way: both dial, one session each side stays.
  a->add_peer(*b, kGuildKey);
  b->add_peer(*a, kGuildKey);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=beta.test")) << a->log() << b->log();
  ASSERT_TRUE(wait_for_line(*b, "BRELLIX_GUILD_CONNECTED peer=alpha.test")) << a->log() << b->log();

  // Private messages cross both ways.
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
            "ann hello-from-alpha")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(10)),
            "bob hello-from-beta")
      << a->log() << b->log();

  // A search finds Bob's file on the other server, without his address.
  const auto found = search_until_found(ann, R"(FILENAME CONTAINS "dawn" MAX_RESULTS 10)");
  ASSERT_EQ(found.size(), 1u) << a->log() << b->log();
  EXPECT_TRUE(found[0].starts_with(R"("C:\music\dawn chorus.mp3" )")) << found[0];
  EXPECT_TRUE(found[0].ends_with(" 3000000 128 44100 200 bob 0 3")) << found[0];

  // A browse of Bob lists his file from the other server and ends with
  // address 0, after the entry, in one reply.
  ann.send(211, "bob");
  auto listed = ann.read_until([](const ClientFrame& f) { return f.type == 213; }, std::chrono::seconds(20));
  ASSERT_FALSE(listed.empty()) << a->log() << b->log();
  std::vector<std::string> entries;
  for (const auto& frame : listed) {
    if (frame.type == 212) entries.push_back(frame.payload);
    EXPECT_NE(frame.type, 404) << frame.payload;
  }
  EXPECT_EQ(listed.back().payload, "bob 0");
  ASSERT_EQ(entries.size(), 1u) << describe(listed);
  EXPECT_TRUE(entries[0].starts_with(R"(bob "C:\music\dawn chorus.mp3" )")) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(" 3000000 128 44100 200")) << entries[0];

  // A download request crosses and its accept comes back as a 204.
  ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
  auto asked = bob.read_until([](const ClientFrame& f) { return f.type == 607; }, std::chrono::seconds(10));
  ASSERT_FALSE(asked.empty()) << a->log() << b->log();
  EXPECT_TRUE(asked.back().payload.starts_with(R"(ann "C:\music\dawn chorus.mp3")")) << asked.back().payload;
  bob.send(608, R"(ann "C:\music\dawn chorus.mp3")");
  auto accepted = ann.read_until([](const ClientFrame& f) { return f.type == 204; }, std::chrono::seconds(10));
  ASSERT_FALSE(accepted.empty()) << a->log() << b->log();
  EXPECT_TRUE(accepted.back().payload.starts_with("bob ")) << accepted.back().payload;

  // Joins and text cross in the channel both share.
  ann.send(400, "#lobby");
  ASSERT_TRUE(ann.read_type(405));
  bob.send(400, "#lobby");
  ASSERT_TRUE(bob.read_type(405));
  auto joined = ann.read_until(
      [](const ClientFrame& f) { return f.type == 406 && f.payload.starts_with("#lobby bob "); },
      std::chrono::seconds(10));
  ASSERT_FALSE(joined.empty()) << a->log() << b->log();
  bob.send(402, "#lobby good morning");
  auto heard = ann.read_until(
      [](const ClientFrame& f) { return f.type == 403 && f.payload == "#lobby bob good morning"; },
      std::chrono::seconds(10));
  EXPECT_FALSE(heard.empty()) << a->log() << b->log();

  // A user logging in after the peering is seen.
  ServeClient cat(b->port());
  ASSERT_TRUE(logged_in(cat, "cat catpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, cat, "cat", "hello-cat", std::chrono::seconds(10)), "ann hello-cat")
      << a->log() << b->log();

  // Beta killed: alpha loses the connection and bob with it; restarted,
  // it peers again.
  b->kill_hard();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_DISCONNECTED peer=beta.test")) << a->log();
  (void)ann.drain(std::chrono::milliseconds(200));
  ann.send(205, "bob are-you-there");
  auto offline = ann.read_until([](const ClientFrame& f) { return f.type == 404; }, std::chrono::seconds(5));
  EXPECT_FALSE(offline.empty()) << a->log();
  b->start();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=beta.test", 1, std::chrono::seconds(60))) << a->log();
  ServeClient bob_again(b->port());
  ASSERT_TRUE(logged_in(bob_again, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, bob_again, "bob", "welcome-back", std::chrono::seconds(20)),
            "ann welcome-back")
      << a->log() << b->log();

  // A third server whose row holds a wrong key is refused on both sides as
  // a bad proof, and does not dial again at once.
  auto c = node("gamma.test", {});
  c->start();
  c->add_peer(*a, kWrongKey);
  a->add_peer(*c, kGuildKey);
  // Gamma dialled first and was refused as unknown; alpha's dial then fails
  // gamma's check of the proof, and each side logs the bad proof.
  EXPECT_TRUE(wait_for_line(*c, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=5 by=local"))
      << c->log() << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=outbound peer=gamma.test reason=5"))
      << c->log() << a->log();
  const std::size_t refused = count_lines(a->log(), "peer=gamma.test reason=5");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_lines(a->log(), "peer=gamma.test reason=5"), refused) << a->log();

  c->stop();
  b->stop();
  a->stop();
  for (const auto* n : {a.get(), b.get(), c.get()}) {
    const std::string logs = n->all_logs();
    EXPECT_EQ(logs.find(kGuildKey), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kWrongKey), std::string::npos) << logs;
  }
}

}  // namespace
}  // namespace brellix::testing
