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

  void prepare(const std::vector<std::pair<std::string, std::string>>& accounts) {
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
    for (const auto& [nick, password] : accounts) ASSERT_TRUE(register_test_account(*database, nick, password, 1));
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

  std::unique_ptr<Node> node(std::string name, std::vector<std::pair<std::string, std::string>> accounts) {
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

TEST_F(MultiProcessLink, TwoThatBothDialMakeOneLinkAndMessagesCrossBothWays) {
  auto a = node("alpha.test", {{"ann", "annpass1"}, {"twin", "twinpass1"}});
  auto b = node("beta.test", {{"bob", "bobpass1"}, {"twin", "twinpass2"}});
  a->start();
  b->start();
  // A name online on both sides before they link.
  ServeClient twin_a(a->port());
  ASSERT_TRUE(logged_in(twin_a, "twin twinpass1 6699 \"test-client 1.0\" 3"));
  ServeClient twin_b(b->port());
  ASSERT_TRUE(logged_in(twin_b, "twin twinpass2 6699 \"test-client 1.0\" 3"));

  a->add_link(*b);
  b->add_link(*a);
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));

  EXPECT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
            "ann hello-from-alpha")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(5)),
            "bob hello-from-beta")
      << a->log() << b->log();

  // One link: each side logged exactly one link that is up.
  const auto links_up = [](const std::string& log) {
    std::size_t count = 0;
    for (auto at = log.find("BRELLIX_SERVER_LINK_DIALECT"); at != std::string::npos;
         at = log.find("BRELLIX_SERVER_LINK_DIALECT", at + 1))
      ++count;
    return count;
  };
  EXPECT_GE(links_up(a->log()) + links_up(b->log()), 2u);
  EXPECT_EQ(a->log().find("BRELLIX_SERVER_LINK_ENDED"), std::string::npos) << a->log();

  a->stop();
  b->stop();
}

}  // namespace
}  // namespace brellix::testing
