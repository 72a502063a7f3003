// The built program against clients that do not play fair, and the
// requests a fair client makes that must not cost it its connection: the
// channel lists and member list after a real login, an owner logging in
// while other connections try the owner's name with wrong passwords, a
// fresh login after a burst of logins whose connections left at once, and
// login frames that break the login rules.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/registration.h"
#include "persistence/main_database.h"
#include "persistence/sqlite.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;
using Clock = std::chrono::steady_clock;

class ServeHostileLoginTest : public brellix::testing::ServeFixture {
 protected:
  // The server on a data root with `adjust` applied and the accounts
  // `accounts` adds, accepting.
  void start(const std::function<void(settings::OpenNapSettings&)>& adjust = {},
             const std::function<void(const persistence::MainDatabase&)>& accounts = {}) {
    prepare_data_root(adjust);
    if (HasFatalFailure()) return;
    if (accounts) {
      auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
      ASSERT_TRUE(database);
      accounts(*database);
      if (HasFatalFailure()) return;
    }
    log_ = logs_.path() / "serve.log";
    ASSERT_GT(serve(log_), 0);
    ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log_);
  }

  // The login's answer: 3 (accepted) or 0 (refused) as the last frame.
  static std::vector<ClientFrame> log_in(Client& client, const std::string& payload,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    client.send(2, payload);
    return client.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; }, limit);
  }

  static std::vector<ClientFrame> of_types(const std::vector<ClientFrame>& frames, std::vector<std::uint16_t> types) {
    std::vector<ClientFrame> out;
    for (const auto& frame : frames) {
      if (std::find(types.begin(), types.end(), frame.type) != types.end()) out.push_back(frame);
    }
    return out;
  }

  std::filesystem::path log_;
};

// Every channel-list request of a logged-in client is answered on an open
// connection: the list (618 entries, 617 end), the full list (828 entries,
// 827 end; a User without the full-list setting gets the plain list) and a
// channel's members (825 entries, 830 end).
TEST_F(ServeHostileLoginTest, ChannelListRequestsAreAnsweredAfterARealLogin) {
  start([](settings::OpenNapSettings& s) { s.reconnect_cooldown_enabled = false; },
        [](const persistence::MainDatabase& database) {
          ASSERT_TRUE(brellix::testing::register_test_account(database, "wren", "wrenpass1", 1));
        });
  if (HasFatalFailure()) return;

  Client boss(port_);
  auto accepted = log_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  ASSERT_FALSE(accepted.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(accepted.back().type, 3) << describe(accepted);
  boss.send(400, "#lobby");
  auto joined = boss.read_until([](const ClientFrame& f) { return f.type == 405; });
  ASSERT_FALSE(joined.empty());
  ASSERT_EQ(joined.back().type, 405) << describe(joined);
  (void)boss.drain(std::chrono::milliseconds(300));

  boss.send(617, "");
  auto listed = boss.read_until([](const ClientFrame& f) { return f.type == 617; });
  ASSERT_FALSE(listed.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(listed.back().type, 617) << describe(listed) << brellix::testing::read_file(log_);
  EXPECT_EQ(listed.back().payload, "");
  auto entries = of_types(listed, {618});
  ASSERT_EQ(entries.size(), 1u) << describe(listed);
  EXPECT_EQ(entries[0].payload, "#lobby 1 welcome");

  // The Elite gets the full list whatever the setting.
  boss.send(827, "");
  auto full = boss.read_until([](const ClientFrame& f) { return f.type == 827; });
  ASSERT_FALSE(full.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(full.back().type, 827) << describe(full) << brellix::testing::read_file(log_);
  EXPECT_EQ(full.back().payload, "");
  auto full_entries = of_types(full, {828});
  ASSERT_EQ(full_entries.size(), 1u) << describe(full);
  EXPECT_TRUE(full_entries[0].payload.starts_with("#lobby 1 ")) << full_entries[0].payload;
  EXPECT_TRUE(full_entries[0].payload.ends_with(" welcome")) << full_entries[0].payload;

  boss.send(830, "#lobby");
  auto members = boss.read_until([](const ClientFrame& f) { return f.type == 830; });
  ASSERT_FALSE(members.empty()) << brellix::testing::read_file(log_);
  ASSERT_EQ(members.back().type, 830) << describe(members) << brellix::testing::read_file(log_);
  EXPECT_EQ(members.back().payload, "");
  auto names = of_types(members, {825});
  ASSERT_EQ(names.size(), 1u) << describe(members);
  EXPECT_EQ(names[0].payload, "#lobby boss 0 7");

  // A User asking for the full list gets the plain one; the connection
  // stays open for the next request.
  Client wren(port_);
  auto second = log_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().type, 3) << describe(second);
  (void)wren.drain(std::chrono::milliseconds(300));
  wren.send(827, "");
  auto plain = wren.read_until([](const ClientFrame& f) { return f.type == 617 || f.type == 827; });
  ASSERT_FALSE(plain.empty()) << brellix::testing::read_file(log_);
  EXPECT_EQ(plain.back().type, 617) << describe(plain);
  auto plain_entries = of_types(plain, {618, 828});
  ASSERT_EQ(plain_entries.size(), 1u) << describe(plain);
  EXPECT_EQ(plain_entries[0].type, 618);
  EXPECT_EQ(plain_entries[0].payload, "#lobby 1 welcome");
  wren.send(830, "#nowhere");
  auto unknown = wren.read_until([](const ClientFrame& f) { return f.type == 404 || f.type == 830; });
  ASSERT_FALSE(unknown.empty()) << brellix::testing::read_file(log_);
  EXPECT_EQ(unknown.back().type, 404) << describe(unknown);
}

// Connections that try the owner's name with wrong passwords, back to back,
// never keep the owner (the Elite) out: every owner login is accepted.
TEST_F(ServeHostileLoginTest, WrongPasswordsForANameNeverKeepItsOwnerOut) {
  start([](settings::OpenNapSettings& s) {
    s.reconnect_cooldown_enabled = false;
    s.max_new_logins_per_minute = 0;
    // The guessers reconnect as soon as they are refused, and the server
    // gives a refused guess's pre-login place back only when it has ended
    // that session: with the default of three such places per address, the
    // owner could find them all taken, which is not what this test is about.
    s.max_connections_per_ip = 16;
  });
  if (HasFatalFailure()) return;

  std::atomic<bool> stop{false};
  std::atomic<int> tries{0};
  std::atomic<int> refused{0};
  auto guess = [&] {
    while (!stop.load()) {
      try {
        Client attacker(port_);
        auto answer = log_in(attacker, "boss wrongpass 0 \"e2e-client 1.0\" 0", std::chrono::seconds(5));
        ++tries;
        if (!answer.empty() && answer.back().type == 0) ++refused;
      } catch (const std::exception&) {
        // A connection the server closed under the client: try again.
      }
    }
  };
  std::vector<std::thread> attackers;
  // Stops and joins the attackers however the test leaves (an owner's
  // connection that throws would otherwise end the process).
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{stop, attackers};
  for (int i = 0; i < 2; ++i) attackers.emplace_back(guess);
  // The guessing is under way before the owner comes.
  (void)brellix::testing::wait_until([&] { return tries.load() >= 4; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(10));

  std::vector<std::string> failures;
  constexpr int kOwnerLogins = 8;
  for (int i = 0; i < kOwnerLogins; ++i) {
    // Real time on purpose: the server is to have seen the owner's last
    // connection close, which nothing a client can ask shows, and the logins
    // are to be spread over the guessing; 300 ms apart.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    try {
      Client owner(port_);
      auto answer = log_in(owner, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
      if (answer.empty() || answer.back().type != 3) failures.push_back(std::to_string(i) + ": " + describe(answer));
    } catch (const std::exception& e) {
      failures.push_back(std::to_string(i) + ": " + e.what());
    }
    // The owner leaves (the client closes at the end of the scope); the
    // next login comes once the server has seen it go.
  }
  stop = true;
  for (auto& thread : attackers) thread.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kOwnerLogins << " owner logins failed\n"
                                << [&] {
                                     std::string all;
                                     for (const auto& f : failures) all += f + "\n";
                                     return all;
                                   }()
                                << brellix::testing::read_file(log_);
  // The guesses were really made and refused meanwhile.
  EXPECT_GE(tries.load(), 4);
  EXPECT_GT(refused.load(), 0);
}

// Logins whose connections left at once are not worked through after their
// time is up: once the login timeout has passed for a burst of them, each
// with a password to check, a fresh login is answered promptly.
TEST_F(ServeHostileLoginTest, AFreshLoginIsAnsweredPromptlyAfterABurstOfAbandonedLogins) {
  constexpr std::uint64_t kLoginTimeoutSeconds = 3;
  constexpr int kBurst = 300;
  start(
      [](settings::OpenNapSettings& s) {
        s.reconnect_cooldown_enabled = false;
        s.max_new_logins_per_minute = 0;
        s.login_timeout = settings::LoginTimeout{kLoginTimeoutSeconds, 0};
      },
      [&](const persistence::MainDatabase& database) {
        // One account per login of the burst, all with the same stored
        // password hash: the first is registered through the store (one
        // password hash), the others are its rows copied under their own
        // name, key and id in one transaction, so that every login of the
        // burst still has a real hash to check.
        const auto id_of = [](int i) {
          std::array<std::uint8_t, 16> id{};
          id[0] = 0x51;
          id[14] = static_cast<std::uint8_t>(i >> 8);
          id[15] = static_cast<std::uint8_t>(i & 0xFF);
          return id;
        };
        const auto hex = [](const std::array<std::uint8_t, 16>& id) {
          static constexpr char kDigits[] = "0123456789abcdef";
          std::string text = "x'";
          for (const auto byte : id) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0x0F];
          }
          return text + "'";
        };
        persistence::AccountRegistration account;
        account.username = "user0";
        account.password = "rightpw1";
        account.level = 1;
        account.created_by = "test";
        account.last_set_by = "test";
        account.new_id = id_of(0);
        ASSERT_TRUE(persistence::register_account(database, account));
        // The tables a registration writes, each with its account column.
        constexpr std::pair<std::string_view, std::string_view> kAccountTables[] = {
            {"users", "id"},
            {"user_state", "user_id"},
            {"user_link_sync", "user_id"},
            {"registration_presence", "user_id"},
            {"point_accounts", "user_id"}};
        const std::string first = hex(id_of(0));
        std::string copies = "BEGIN IMMEDIATE;";
        for (const auto& [table, column] : kAccountTables) {
          const std::string copy = "burst_" + std::string(table);
          copies += "CREATE TEMP TABLE " + copy + " AS SELECT * FROM " + std::string(table) + " WHERE " +
                    std::string(column) + " = " + first + ";";
          for (int i = 1; i < kBurst; ++i) {
            const std::string name = "user" + std::to_string(i);
            copies += "UPDATE " + copy + " SET " + std::string(column) + " = " + hex(id_of(i));
            if (table == "users") {
              copies += ", username = '" + name + "', username_key = '" + persistence::derive_username_key(name) + "'";
            }
            copies += "; INSERT INTO " + std::string(table) + " SELECT * FROM " + copy + ";";
          }
          copies += "DROP TABLE " + copy + ";";
        }
        copies += "COMMIT;";
        auto connection = persistence::open_main_database(database);
        ASSERT_TRUE(connection);
        auto copied = connection->execute_batch(copies);
        ASSERT_TRUE(copied) << copied.error().description();
        auto count = persistence::query_int64(*connection, "SELECT COUNT(*) FROM users WHERE username LIKE 'user%'");
        ASSERT_TRUE(count);
        ASSERT_EQ(*count, kBurst);
      });
  if (HasFatalFailure()) return;

  // Each of the burst asks for a password check and leaves.
  const auto burst_start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    try {
      Client quitter(port_);
      quitter.send(2, "user" + std::to_string(i) + " wrongpass 0 \"e2e-client 1.0\" 0");
    } catch (const std::exception&) {
      // A refused connection counts as gone too.
    }
  }
  const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - burst_start);
  // Every login of the burst is past its time.
  std::this_thread::sleep_until(burst_start + std::chrono::seconds(kLoginTimeoutSeconds) +
                                std::chrono::milliseconds(500) + sent);

  Client fresh(port_);
  const auto asked = Clock::now();
  auto answer = log_in(fresh, "boss bosspass1 6699 \"e2e-client 1.0\" 7", std::chrono::seconds(kLoginTimeoutSeconds));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_FALSE(answer.empty()) << "no answer within " << waited.count() << " ms (burst sent in " << sent.count()
                               << " ms)\n"
                               << brellix::testing::read_file(log_);
  EXPECT_EQ(answer.back().type, 3) << describe(answer);
  EXPECT_LT(waited, std::chrono::milliseconds(2000)) << "burst sent in " << sent.count() << " ms";

  // The copied accounts are whole ones: the stored password lets one in.
  Client copied(port_);
  auto copied_answer = log_in(copied, "user" + std::to_string(kBurst - 1) + " rightpw1 0 \"e2e-client 1.0\" 0");
  ASSERT_FALSE(copied_answer.empty()) << brellix::testing::read_file(log_);
  EXPECT_EQ(copied_answer.back().type, 3) << describe(copied_answer);
}

// Logins with an online user's name from twenty addresses, three from each:
// the user is told of them at most four times, however many addresses try,
// and a fresh user still logs in at once.
TEST_F(ServeHostileLoginTest, LoginsWithAUsersNameFromManyAddressesAreToldAFewTimes) {
  start([](settings::OpenNapSettings& s) {
    s.allow_unregistered = true;
    s.reconnect_cooldown_enabled = false;
    s.max_new_logins_per_minute = 0;
  });
  if (HasFatalFailure()) return;
  Client ann(port_);
  auto accepted = log_in(ann, "ann annpass 6699 \"e2e-client 1.0\" 3");
  ASSERT_FALSE(accepted.empty());
  ASSERT_EQ(accepted.back().type, 3) << describe(accepted);
  (void)ann.drain(std::chrono::milliseconds(300));

  int refused = 0;
  for (int address = 1; address <= 20; ++address) {
    const std::string source = "127.64.0." + std::to_string(address);
    for (int i = 0; i < 3; ++i) {
      boost::asio::io_context context;
      boost::asio::ip::tcp::socket socket(context);
      socket.open(boost::asio::ip::tcp::v4());
      socket.bind({boost::asio::ip::make_address(source), 0});
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
      brellix::testing::write_frame(socket, 2, "ann guess 6699 \"e2e-client 1.0\" 3");
      if (brellix::testing::read_frame(socket).type == 0) ++refused;
    }
  }
  EXPECT_EQ(refused, 60);
  const auto notices = of_types(ann.drain(std::chrono::milliseconds(1000)), {748});
  EXPECT_GE(notices.size(), 1u);
  EXPECT_LE(notices.size(), 4u) << notices.size() << " notices";

  Client fresh(port_);
  const auto started = Clock::now();
  auto answer = log_in(fresh, "bea beapass 6699 \"e2e-client 1.0\" 3");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().type, 3) << describe(answer);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// One login from a chosen loopback address; the last frame of its answer.
ClientFrame answer_from(const std::string& source, std::uint16_t port, const std::string& login) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address(source), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  brellix::testing::write_frame(socket, 2, login);
  for (;;) {
    auto frame = brellix::testing::read_frame(socket);
    if (frame.type == 0 || frame.type == 3) return frame;
  }
}

// Wrong passwords for one account from ever new addresses: past three, the
// account's passwords are checked one a second, and guesses whose turn is
// too far away are answered as new logins are while they come too fast; the owner, whose address
// has logged in since the guessing began, logs in at once all the same.
TEST_F(ServeHostileLoginTest, WrongPasswordsForOneAccountFromManyAddressesAreCheckedOneASecond) {
  start([](settings::OpenNapSettings& s) {
    s.reconnect_cooldown_enabled = false;
    s.max_new_logins_per_minute = 0;
  }, [](const persistence::MainDatabase& database) {
    ASSERT_TRUE(brellix::testing::register_test_account(database, "carl", "carlpass1", 1));
  });
  if (HasFatalFailure()) return;
  const std::string wrong = "carl wrongpass 6699 \"e2e-client 1.0\" 3";
  // The answer to a password checked and found wrong.
  const std::string checked_wrong = answer_from("127.65.0.1", port_, wrong).payload;
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(answer_from("127.65.0." + std::to_string(i), port_, wrong).payload, checked_wrong);
  }
  {
    // The owner waits its turn, at most a second, and is let in.
    const auto started = Clock::now();
    const auto owner = answer_from("127.0.0.1", port_, "carl carlpass1 6699 \"e2e-client 1.0\" 3");
    EXPECT_EQ(owner.type, 3) << owner.payload;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  }
  for (int i = 4; i <= 6; ++i) {
    EXPECT_EQ(answer_from("127.65.0." + std::to_string(i), port_, wrong).type, 0);
  }

  // Twelve guesses at once, each from an address of its own.
  std::vector<std::thread> guessers;
  std::vector<std::pair<ClientFrame, Clock::duration>> answers(12);
  const auto started = Clock::now();
  for (int i = 0; i < 12; ++i) {
    guessers.emplace_back([&, i] {
      try {
        answers[i].first = answer_from("127.65.1." + std::to_string(i + 1), port_, wrong);
      } catch (const std::exception&) {
      }
      answers[i].second = Clock::now() - started;
    });
  }
  // Meanwhile the owner logs in again from its address, without a wait. Its
  // good password clears the account's count, so it comes once the guesses
  // have taken their turns: before them, the guesses would start a fresh count.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto owner_started = Clock::now();
  const auto owner = answer_from("127.0.0.1", port_, "carl carlpass1 6699 \"e2e-client 1.0\" 3");
  const auto owner_took = Clock::now() - owner_started;
  for (auto& guesser : guessers) guesser.join();
  EXPECT_EQ(owner.type, 3) << owner.payload;
  EXPECT_LT(owner_took, std::chrono::seconds(1));
  int checked_early = 0;
  int too_many = 0;
  for (const auto& [frame, took] : answers) {
    EXPECT_EQ(frame.type, 0);
    const bool checked = frame.payload == checked_wrong;
    if (!checked) ++too_many;
    if (checked && took < std::chrono::milliseconds(1500)) ++checked_early;
  }
  // Turns at 0, 1, 2 ... 5 seconds: two checked in the first one and a half,
  // the six past five seconds answered at once, as logins that come too fast.
  EXPECT_LE(checked_early, 2);
  EXPECT_GE(too_many, 6);
}


// A login frame that breaks the login rules (a link speed above 10, a data
// port above 65535, a field missing) is not answered: the connection is
// closed, unread, once the refused connection's linger of five seconds has
// passed, as for a first frame of another type. Link speed 10, the highest,
// logs in.
TEST_F(ServeHostileLoginTest, MalformedLoginsAreClosedUnansweredAfterTheLinger) {
  start();
  if (HasFatalFailure()) return;
  struct Case {
    std::string_view name;
    std::uint16_t type;
    std::string payload;
  };
  const Case cases[] = {
      {"link speed 11", 2, "boss bosspass1 6699 \"e2e-client 1.0\" 11"},
      {"link speed 11 in a new-user login", 6, "newbie newpass1 6699 \"e2e-client 1.0\" 11"},
      {"data port 70000", 2, "boss bosspass1 70000 \"e2e-client 1.0\" 3"},
      {"no link speed", 2, "boss bosspass1 6699 \"e2e-client 1.0\""},
  };
  // All at once, so that the lingers overlap.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets;
  boost::asio::io_context context;
  const auto sent_at = Clock::now();
  for (const auto& c : cases) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(context);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    brellix::testing::write_frame(*socket, c.type, c.payload);
    sockets.push_back(std::move(socket));
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    pollfd ready{sockets[i]->native_handle(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at + std::chrono::seconds(15) - Clock::now());
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))), 1) << "never closed";
    char byte = 0;
    // An end of stream, or a reset where the server closed with bytes unread.
    const auto got = ::recv(sockets[i]->native_handle(), &byte, 1, 0);
    const int error = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << "answered instead of closed: " << got;
    const auto closed_after = Clock::now() - sent_at;
    EXPECT_GE(closed_after, std::chrono::seconds(4));
    EXPECT_LT(closed_after, std::chrono::seconds(12));
  }
  Client client(port_);
  auto answer = log_in(client, "boss bosspass1 6699 \"e2e-client 1.0\" 10");
  ASSERT_FALSE(answer.empty()) << server_log();
  EXPECT_EQ(answer.back().type, 3) << describe(answer);
}

}  // namespace
}  // namespace brellix::features
