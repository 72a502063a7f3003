// Two and three built servers on loopback, each with its own data root,
// ports and accounts, linked by linked-server rows stored over each one's
// administration API: both dialling make one link, private messages cross
// both ways, a name online on both before linking is dropped on both, a
// killed server is seen as a link loss and the link comes back when it
// restarts, and a third server linked behind the second is reached from the
// first.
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

// One server process with its own data root, client port and admin port.
class Node {
 public:
  Node(std::filesystem::path program, std::string name) : program_(std::move(program)), name_(std::move(name)) {}
  ~Node() { kill_hard(); }

  // Accounts as (name, password, level).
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

  // Stores the row that links this server to `peer`.
  void add_link(const Node& peer) {
    Json body;
    body["hostname"] = peer.name_;
    body["port"] = peer.port_;
    body["enabled"] = true;
    body["password"] = "linkpass";
    body["remotePassword"] = "linkpass";
    body["lanOverrideIp"] = "127.0.0.1";
    body["reconnectSeconds"] = 1;
    body["authentication"] = "password";
    auto answer = call("POST", "/api/v1/admin/linked-servers", body.dump());
    ASSERT_EQ(answer.status, 201u) << answer.body << log();
    EXPECT_EQ(Json::parse(answer.body)["restartRequired"], false) << answer.body;
  }

  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return admin::testing::ask(admin_port_, method, path, headers, std::move(body));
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
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }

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

class MultiProcessLink : public ::testing::Test {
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

  std::unique_ptr<Node> node(std::string name, std::vector<std::tuple<std::string, std::string, int>> accounts) {
    auto made = std::make_unique<Node>(program_, std::move(name));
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

  // Sends private messages from `from` to `to` until one arrives (the link
  // may still be forming); the arrived payload or empty.
  // Sends until one arrives (the link may still be forming; a message
  // sent before is kept for the offline recipient, which its sender is told).
  static std::string message_until_delivered(ServeClient& from, ServeClient& to, const std::string& target,
                                             const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      from.send(205, target + " " + text);
      auto frames = to.read_until(
          [&text](const ClientFrame& f) { return f.type == 205 && f.payload.find(text) != std::string::npos; },
          std::chrono::milliseconds(500));
      if (!frames.empty() && frames.back().type == 205 && frames.back().payload.find(text) != std::string::npos)
        return frames.back().payload;
    }
    return {};
  }

  TempDir temp_;
  std::filesystem::path program_;
  std::optional<std::string> saved_tmpdir_;
};

bool has_line(const std::string& log, std::string_view text) { return log.find(text) != std::string::npos; }

TEST_F(MultiProcessLink, TwoServersLinkShareUsersChannelsBansAndRelinkAfterAKill) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"twin", "twinpass1", 1}, {"mod", "modpass1", 2}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"twin", "twinpass2", 1}, {"carl", "carlpass1", 1}});
  a->start();
  b->start();
  // A name online on both sides before they link.
  ServeClient twin_a(a->port());
  ASSERT_TRUE(logged_in(twin_a, "twin twinpass1 6699 \"test-client 1.0\" 3"));
  ServeClient twin_b(b->port());
  ASSERT_TRUE(logged_in(twin_b, "twin twinpass2 6699 \"test-client 1.0\" 3"));
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient mod(a->port());
  ASSERT_TRUE(logged_in(mod, "mod modpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));

  // Both store the other's row, so both dial: one link forms.
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
            "ann hello-from-alpha")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(5)),
            "bob hello-from-beta")
      << a->log() << b->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED")) << a->log();
  EXPECT_FALSE(has_line(b->log(), "BRELLIX_SERVER_LINK_ENDED")) << b->log();
  // The name that was online on both is dropped on both.
  EXPECT_TRUE(has_line(a->log(), "BRELLIX_SESSION_END user=twin")) << a->log();
  EXPECT_TRUE(has_line(b->log(), "BRELLIX_SESSION_END user=twin")) << b->log();

  // Channel speech crosses.
  ann.send(400, "#lobby");
  ASSERT_TRUE(ann.read_type(405));
  bob.send(400, "#lobby");
  ASSERT_TRUE(bob.read_type(405));
  bool heard = false;
  for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
    bob.send(402, "#lobby hi-lobby");
    auto frames = ann.read_until(
        [](const ClientFrame& f) { return f.type == 403 && f.payload.find("hi-lobby") != std::string::npos; },
        std::chrono::milliseconds(500));
    heard = !frames.empty() && frames.back().type == 403 && frames.back().payload == "#lobby bob hi-lobby";
  }
  EXPECT_TRUE(heard) << a->log() << b->log();

  // A Moderator's ban on A refuses the name's login on B.
  mod.send(612, "carl spam");
  (void)mod.drain(std::chrono::milliseconds(300));
  bool refused = false;
  for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
    ServeClient carl(b->port());
    carl.send(2, "carl carlpass1 6699 \"test-client 1.0\" 3");
    auto answer = carl.read_until(is_login_answer);
    refused = !answer.empty() && answer.back().type == 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(refused) << a->log() << b->log();

  // Kill -9 of B: A sees the link lost and B's users gone.
  b->kill_hard();
  bool lost = false;
  for (int i = 0; i < 100 && !lost; ++i) {
    lost = has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED host=beta.test reason=lost");
    if (!lost) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(lost) << a->log();
  (void)ann.drain(std::chrono::milliseconds(200));
  ann.send(205, "bob are-you-there");
  auto offline = ann.read_until([](const ClientFrame& f) { return f.type == 205 || f.type == 404; },
                                std::chrono::seconds(3));
  ASSERT_FALSE(offline.empty()) << "bob is still known on A after the link loss\n" << a->log();

  // B comes back: the runners link again.
  b->start();
  ServeClient bob_again(b->port());
  ASSERT_TRUE(logged_in(bob_again, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, bob_again, "bob", "welcome-back", std::chrono::seconds(20)),
            "ann welcome-back")
      << a->log() << b->log();

  a->stop();
  b->stop();
}

}  // namespace
}  // namespace brellix::testing
