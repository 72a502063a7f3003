// Several built servers at once, as child processes on loopback, each with
// its own data root, client port and administration port: what the
// multi-process tests of server links and guild peering prepare, start,
// link, peer, kill and stop. A node's rows (linked servers, guild peers) go
// in over its administration API, as an operator's would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "links/codec/link_container.h"
#include "links/codec/link_login.h"
#include "protocol/link_payloads.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {

// Accounts as (name, password, level).
using NodeAccounts = std::vector<std::tuple<std::string, std::string, int>>;

struct NodeSetup {
  std::string sql;                                // run on the prepared database
  std::optional<settings::ProtocolLocale> locale;  // absent: the default
  bool allow_unregistered = false;                 // unregistered names log in as Users
  std::optional<std::uint64_t> max_sessions = std::nullopt;  // absent: the default
  // A Tolvane folder imported into the fresh data root before its settings
  // are written (an import refuses a root that has them).
  std::optional<std::filesystem::path> tolvane_source = std::nullopt;
  // Changes the stored settings before the first start.
  std::function<void(settings::OpenNapSettings&)> adjust = nullptr;
};

class ServeNode {
 public:
  ServeNode(std::filesystem::path program, std::string name) : program_(std::move(program)), name_(std::move(name)) {}
  ~ServeNode() { kill_hard(); }

  void prepare(const NodeAccounts& accounts, const NodeSetup& setup = {}) {
    root_ = dir_.path() / "root";
    const auto init_log = dir_.path() / "init.log";
    const int init = run({"init", "--data-dir", root_.string()}, init_log);
    ASSERT_EQ(wait_exit(init), 0) << read_file(init_log);
    if (setup.tolvane_source) {
      const auto import_log = dir_.path() / "import.log";
      const int imported = run({"import-tolvane", "--source", setup.tolvane_source->string(), "--data-root",
                                root_.string(), "--apply"},
                               import_log);
      ASSERT_EQ(wait_exit(imported), 0) << read_file(import_log);
    }
    port_ = free_loopback_port();
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    auto record = settings::load_or_bootstrap_settings_snapshot(*database, name_);
    ASSERT_TRUE(record);
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port_}};
    changed.listen_ipv6 = false;
    changed.server_fqdn = name_;
    if (setup.locale) changed.protocol_locale = *setup.locale;
    if (setup.allow_unregistered) {
      changed.allow_unregistered = true;
      changed.unregistered_level = 1;
    }
    if (setup.max_sessions) changed.max_sessions = *setup.max_sessions;
    changed.force_enter.share_settle_secs = 1;
    // Every client, start-up probe and link of these tests comes from
    // 127.0.0.1. A node closes a connection over its per-address cap of
    // connections not yet logged in at once and unanswered (the client's
    // read sees a reset), and a link attempt or an inbound link holds one of
    // those places: with the default of three, a login that came while a
    // peer's redial and the start-up probes still waited on a loaded node
    // was closed so. No test of these nodes is about that cap.
    changed.max_connections_per_ip = 16;
    if (setup.adjust) setup.adjust(changed);
    ASSERT_TRUE(settings::write_settings_snapshot(*database, record->revision, changed, "test"));
    auto channels = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(channels);
    channels::ChannelDefinitionRequest lobby;
    lobby.name = "#lobby";
    lobby.topic = "welcome";
    ASSERT_TRUE(channels::save_channel_definition(*channels, lobby, true));
    for (const auto& [nick, password, level] : accounts)
      ASSERT_TRUE(register_test_account(*database, nick, password, level));
    if (!setup.sql.empty()) {
      auto connection = persistence::open_main_database(*database);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->execute_batch(setup.sql));
    }
  }

  void start() {
    log_ = dir_.path() / ("serve-" + std::to_string(++starts_) + ".log");
    pid_ = run({"serve", "--data-root", root_.string(), "--admin-bind", "127.0.0.1:" + std::to_string(admin_port_),
                "--shutdown-path", "/stop"},
               log_);
    ASSERT_GT(pid_, 0);
    int status = 0;
    bool ended = false;
    (void)wait_until(
        [&] {
          // A server that ended before it listened: say how.
          ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended || (connects(admin_port_) && connects(port_));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (ended) {
      pid_ = -1;
      FAIL() << "the server ended before it listened (status " << status << ")\n" << log();
    }
    ASSERT_TRUE(connects(port_)) << log();
  }

  // Stores the row that links this server to `peer`; "max" compresses
  // what this side writes on the link. The row expects "linkpass" from the
  // peer and answers the peer's challenge with `remote_password`.
  // Without `redial` the row dials once when stored and when told (`dial`).
  void add_link(const ServeNode& peer, std::string_view compression = "auto",
                std::string_view remote_password = "linkpass", bool redial = true) {
    add_link_to(peer.name_, peer.port_, compression, 1, remote_password, redial);
  }
  // Dials the row of `peer` now.
  void dial(const ServeNode& peer) {
    nlohmann::json body;
    body["hostname"] = peer.name_;
    body["port"] = peer.port_;
    auto answer = call("POST", "/api/v1/admin/linked-servers/connect", body.dump());
    ASSERT_EQ(answer.status, 204u) << answer.body << log();
  }
  // Withdraws the row of `peer`.
  void remove_link(const ServeNode& peer) {
    nlohmann::json body;
    body["hostname"] = peer.name_;
    body["port"] = peer.port_;
    auto answer = call("DELETE", "/api/v1/admin/linked-servers", body.dump());
    ASSERT_EQ(answer.status, 200u) << answer.body << log();
  }
  // The same for a server that is no node (a scripted peer); without a
  // redial time the row keeps the default one.
  void add_link_to(std::string_view hostname, std::uint16_t port, std::string_view compression = "auto",
                   std::optional<int> reconnect_seconds = 1, std::string_view remote_password = "linkpass",
                   bool redial = true) {
    nlohmann::json body;
    body["compressionMode"] = compression;
    body["hostname"] = hostname;
    body["port"] = port;
    body["enabled"] = true;
    body["password"] = "linkpass";
    body["remotePassword"] = remote_password;
    body["lanOverrideIp"] = "127.0.0.1";
    if (reconnect_seconds) body["reconnectSeconds"] = *reconnect_seconds;
    body["autoReconnect"] = redial;
    body["authentication"] = "password";
    auto answer = call("POST", "/api/v1/admin/linked-servers", body.dump());
    ASSERT_EQ(answer.status, 201u) << answer.body << log();
    EXPECT_EQ(nlohmann::json::parse(answer.body)["restartRequired"], false) << answer.body;
  }

  // The answer to storing the guild-peer row of `peer` with that key.
  admin::testing::Answer post_peer(const ServeNode& peer, std::string_view key) {
    return post_peer_row(peer.name_, peer.port_, key);
  }
  // The same for a row of any name, dialled on loopback at `port`.
  admin::testing::Answer post_peer_row(std::string_view hostname, std::uint16_t port, std::string_view key,
                                       bool enabled = true) {
    nlohmann::json body;
    body["hostname"] = hostname;
    body["port"] = port;
    body["connectHost"] = "127.0.0.1";
    body["enabled"] = enabled;
    body["key"] = std::string(key);
    body["autoReconnect"] = true;
    return call("POST", "/api/v1/admin/guild-peers", body.dump());
  }
  // Replaces a settings family under the revision its GET shows: the
  // document's `revision` member, or its ETag for the families that carry
  // the revision there. A GET that names neither fails the test, so a
  // replacement is never skipped unseen.
  admin::testing::Answer put_settings(std::string_view path, std::string body) {
    auto current = call("GET", path);
    if (current.status != 200u) {
      ADD_FAILURE() << "GET " << path << " answered " << current.status << ": " << current.body;
      return current;
    }
    auto document = nlohmann::json::parse(current.body, nullptr, false);
    std::string if_match;
    if (document.is_object() && document.contains("revision") && document["revision"].is_number_unsigned()) {
      if_match = "\"" + std::to_string(document["revision"].get<std::uint64_t>()) + "\"";
    } else if (auto etag = current.header("ETag")) {
      if_match = *etag;
    } else {
      ADD_FAILURE() << "GET " << path << " names no revision: " << current.head << current.body;
      return admin::testing::Answer{};
    }
    const std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                                "\r\nContent-Type: application/json\r\nIf-Match: " + if_match + "\r\n";
    return admin::testing::ask(admin_port_, "PUT", path, headers, std::move(body));
  }
  // Stores the guild-peer row of `peer` with that key.
  void add_peer(const ServeNode& peer, std::string_view key) {
    auto answer = post_peer(peer, key);
    ASSERT_TRUE(answer.status == 200u || answer.status == 201u) << answer.body << log();
    EXPECT_EQ(nlohmann::json::parse(answer.body)["restartRequired"], false) << answer.body;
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
  // Every serve log of this node, restarts included.
  std::string all_logs() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) all += read_file(dir_.path() / ("serve-" + std::to_string(i) + ".log"));
    return all;
  }
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }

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

// A link peer that the test scripts frame by frame over one connection
// (link frames: big-endian length and type).
class ScriptedLinkPeer {
 public:
  explicit ScriptedLinkPeer(std::uint16_t port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void write(std::uint16_t type, std::string_view payload) {
    std::string bytes{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff),
                      static_cast<char>(type >> 8), static_cast<char>(type & 0xff)};
    bytes.append(payload);
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  // From here on a read gives up (none) after `limit` without a frame.
  void limit_reads(std::chrono::milliseconds limit) {
    timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // The next frame when one starts within `limit`; none otherwise or once
  // the connection has ended.
  std::optional<ClientFrame> read_within(std::chrono::milliseconds limit) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return read();
  }
  // The next frame; none once the connection has ended.
  std::optional<ClientFrame> read() {
    unsigned char header[4];
    boost::system::error_code error;
    boost::asio::read(socket_, boost::asio::buffer(header), error);
    if (error) return std::nullopt;
    std::string payload((header[0] << 8) | header[1], '\0');
    boost::asio::read(socket_, boost::asio::buffer(payload), error);
    if (error) return std::nullopt;
    return ClientFrame{static_cast<std::uint16_t>((header[2] << 8) | header[3]), payload};
  }

  // Logs in as `host` (route 77, running `version`) with the password
  // "linkpass" the node's row holds (unless told another); true once the
  // node accepted (8001).
  ::testing::AssertionResult log_in(std::string_view host, std::uint16_t port, std::string_view version,
                                    std::string_view password = "linkpass") {
    auto identity = links::new_link_identity(std::string(version), "19", 77, links::new_shared_name("peerop"), "");
    if (!identity) return ::testing::AssertionFailure() << "no link identity";
    auto login = links::encode_link_login(std::string(host), port, *identity, {}, true);
    if (!login) return ::testing::AssertionFailure() << "no link login";
    write(920, "00");
    write(8000, login->payload.view());
    auto challenge = read();
    if (!challenge || challenge->type != 8005) return ::testing::AssertionFailure() << "no challenge";
    write(8006, links::compute_link_challenge_response(challenge->payload, password));
    auto accepted = read();
    // A compressing row sends the accept in a container of its own.
    accepted_in_container_ = accepted && accepted->type == 8016;
    if (accepted_in_container_) {
      auto inner = links::unpack_link_container(accepted->payload, 65535);
      if (!inner || inner->size() != 1) return ::testing::AssertionFailure() << "unreadable container";
      accepted = ClientFrame{inner->front().message_type, std::string(inner->front().payload.view())};
    }
    if (!accepted || accepted->type != 8001) return ::testing::AssertionFailure() << "not accepted";
    return ::testing::AssertionSuccess();
  }
  // Whether the accept came in an 8016 container.
  bool accepted_in_container() const { return accepted_in_container_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  bool accepted_in_container_ = false;
};

// A scripted peer the node let in as `host`. The node's own runner for that
// row holds the link's place while its dial (to a port nobody listens on)
// is under way, and a peer that comes in meanwhile is closed unanswered: the
// peer comes in again, as a real one would, for up to ten seconds.
struct AdmittedLinkPeer {
  std::unique_ptr<ScriptedLinkPeer> peer;
  ::testing::AssertionResult result = ::testing::AssertionFailure();
};
inline AdmittedLinkPeer admitted_link_peer(std::uint16_t node_port, std::string_view host, std::uint16_t host_port,
                                           std::string_view version) {
  AdmittedLinkPeer out;
  (void)wait_until(
      [&] {
        out.peer = std::make_unique<ScriptedLinkPeer>(node_port);
        out.result = out.peer->log_in(host, host_port, version);
        return static_cast<bool>(out.result);
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200));
  return out;
}

// The payload of an 8003 that relays `type` with `payload` for a user of the
// scripted peer, behind the peer's route 77.
inline std::string relayed_8003_payload(std::uint16_t type, std::string_view payload) {
  return std::string(
      protocol::encode_8003_message(77, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 2048)
          ->payload.view());
}

// Reads what a node sends a newly admitted peer up to its burst's totals
// (the wrapped 214), or `bound` frames; fails only when a read fails.
inline ::testing::AssertionResult read_through_burst(ScriptedLinkPeer& peer, int bound = 100) {
  for (int i = 0; i < bound; ++i) {
    auto frame = peer.read();
    if (!frame) return ::testing::AssertionFailure() << "the link closed before its burst's totals";
    if (frame->type == 8003 && frame->payload.starts_with("214 ")) break;
  }
  return ::testing::AssertionSuccess();
}

// A scripted peer linked to `node` as "peer.test" (its row added with
// automatic compression), let in and read through the node's burst; `result`
// fails when either step did.
inline AdmittedLinkPeer linked_peer_through_burst(ServeNode& node, int burst_bound = 100) {
  node.add_link_to("peer.test", 9999, "auto", std::nullopt);
  auto admitted = admitted_link_peer(node.port(), "peer.test", 9999, "Brellix Server 1.1.6");
  if (admitted.result) admitted.result = read_through_burst(*admitted.peer, burst_bound);
  return admitted;
}

inline std::size_t count_lines(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Whether the node's log shows the line more than `seen` times in time.
inline bool wait_for_line(const ServeNode& node, std::string_view text, std::size_t seen = 0,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  return wait_until([&] { return count_lines(node.log(), text) > seen; }, limit);
}

// The servers come from the build tree beside the test program, or from
// BRELLIX_TEST_SERVER_PROGRAM when it names one: scripts/test runs these
// cases against the ThreadSanitizer tree's server without building the whole
// links and guild test programs a second time. Their temporary files go to
// the test's own folder.
class ServeNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* chosen = std::getenv("BRELLIX_TEST_SERVER_PROGRAM"); chosen != nullptr && *chosen != '\0') {
      program_ = chosen;
    } else {
      auto folder = platform::executable_directory();
      ASSERT_TRUE(folder);
      program_ = *folder / ".." / "server" / "brellix-server";
    }
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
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

  std::unique_ptr<ServeNode> node(std::string name, const NodeAccounts& accounts, const NodeSetup& setup = {}) {
    auto made = std::make_unique<ServeNode>(program_, std::move(name));
    made->prepare(accounts, setup);
    return made;
  }

  static ::testing::AssertionResult logged_in(ServeClient& client, const std::string& login) {
    client.send(2, login);
    auto answer = client.read_until(is_login_answer);
    if (answer.empty() || answer.back().type != 3)
      return ::testing::AssertionFailure() << login << " was not accepted:\n" << describe(answer);
    return ::testing::AssertionSuccess();
  }

  // Sends private messages until one arrives live as "<sender> <text>" (a
  // link or peering may still be forming; a message kept meanwhile for an
  // unreachable recipient arrives later in the offline form and is
  // skipped); the arrived payload or empty.
  static std::string message_until_delivered(ServeClient& from, ServeClient& to, const std::string& target,
                                             const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto live = [&text](const ClientFrame& f) {
      return f.type == 205 && f.payload.size() > text.size() + 1 && f.payload.ends_with(" " + text) &&
             f.payload.find(' ') == f.payload.size() - text.size() - 1;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      from.send(205, target + " " + text);
      auto frames = to.read_until(live, std::chrono::milliseconds(500));
      if (!frames.empty() && live(frames.back())) return frames.back().payload;
    }
    return {};
  }

  TempDir temp_;
  std::filesystem::path program_;
  std::optional<std::string> saved_tmpdir_;
  RebootCommandStandIn reboot_command_;
};

}  // namespace brellix::testing
