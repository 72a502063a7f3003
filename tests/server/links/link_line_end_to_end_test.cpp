// A line of three built servers on loopback (A-B-C), linked by rows
// stored over each one's administration API: users, channels, searches,
// kills and quits reach two hops away, and the line heals once its middle
// server comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "links/codec/link_login.h"
#include "persistence/accounts/credential_encoding.h"
#include "protocol/link_payloads.h"
#include "server/links/multi_process_link.h"
#include "testkit/serve_nodes.h"
#include "testkit/temp_dir.h"
#include "testkit/tolvane_folder.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using Json = nlohmann::json;

// The longest each step of the line may take.
constexpr auto kRowShowsFailure = std::chrono::seconds(15);
// A wrong proof holds back the next challenge from the same address
// before a right one links.
constexpr auto kLinksForm = std::chrono::seconds(40);
constexpr auto kNoticeArrives = std::chrono::seconds(10);
// Links are not asked for searches in their quiet time (two seconds here),
// with room for a loaded machine.
constexpr auto kSearchReachesTheLinks = std::chrono::seconds(20);
// The line's rows redial after this long. The restarted server dials its
// rows at once, while the other ends' rows have backed off past it, so the
// line heals within this time only if the first links after the restart
// carry every user: a heal that needed a second attempt would take longer.
constexpr int kRedialSeconds = 10;
constexpr auto kHeals = std::chrono::seconds(kRedialSeconds);

// The row of `host` in the linked-server list of `node` (the whole list when
// there is none).
Json row_of(ServeNode& node, const std::string& host) {
  auto answer = node.call("GET", "/api/v1/admin/linked-servers");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  auto listed = Json::parse(answer.body);
  for (const auto& entry : listed["rows"])
    if (entry["hostname"] == host) return entry;
  return listed;
}

// Whether the row of `host` comes to show it disconnected with a last error
// that `done` accepts.
::testing::AssertionResult row_shows(ServeNode& node, const std::string& host,
                                     const std::function<bool(const Json&)>& done) {
  Json seen;
  const bool shows = brellix::testing::wait_until(
      [&] {
        seen = row_of(node, host);
        return seen["state"] == "disconnected" && done(seen["lastError"]);
      },
      kRowShowsFailure, std::chrono::milliseconds(100));
  if (shows) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << node.name() << " row of " << host << ": " << seen.dump();
}

bool auth_failed(const Json& error) { return error == "auth_failed"; }

void link(ServeNode& from, const ServeNode& to, std::string_view compression) {
  from.add_link_to(to.name(), to.port(), compression, kRedialSeconds);
}

std::vector<ClientFrame> whois(ServeClient& client, const std::string& name) {
  (void)client.drain(std::chrono::milliseconds(50));
  client.send(603, name);
  return client.read_until([](const ClientFrame& f) { return f.type == 604 || f.type == 404 || f.type == 605; },
                           std::chrono::seconds(3));
}

bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return brellix::testing::wait_until(done, limit, std::chrono::milliseconds(200));
}

bool online(ServeClient& client, const std::string& name) {
  auto answer = whois(client, name);
  return !answer.empty() && answer.back().type == 604;
}

// Whether the client gets the member lines (406 joined, 407 left) about
// each of `names`, in any order, in time.
bool member_lines(ServeClient& client, std::uint16_t type, std::set<std::string> names) {
  const auto about = [&](const ClientFrame& f) {
    if (f.type != type) return false;
    for (const auto& name : names)
      if (f.payload.starts_with("#lobby " + name + " ")) return names.erase(name) == 1 && names.empty();
    return false;
  };
  (void)client.read_until(about, kNoticeArrives);
  return names.empty();
}

bool member_line(ServeClient& client, std::uint16_t type, const std::string& name) {
  return member_lines(client, type, {name});
}

::testing::AssertionResult joined(ServeClient& client) {
  client.send(400, "#lobby");
  auto answer = client.read_until([](const ClientFrame& f) { return f.type == 405; }, std::chrono::seconds(3));
  if (!answer.empty() && answer.back().type == 405) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not joined: " << describe(answer);
}

// What is left of the heal time from `restarted`, at least a second.
std::chrono::seconds heal_time_left(std::chrono::steady_clock::time_point restarted) {
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(restarted + kHeals - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::seconds(1));
}

}  // namespace

// The steps of the line of three, members of the shared fixture.

bool MultiProcessLink::unknown(ServeClient& client, const std::string& name) {
  auto answer = whois(client, name);
  last_answer_ = describe(answer);
  return std::any_of(answer.begin(), answer.end(), [&](const ClientFrame& f) {
    return f.type == 404 && f.payload == "User " + name + " is not a known user.";
  });
}

// Wrong passwords both ways, each row dialling only when told: each side
// turns the other's proof away, and its row shows it.
void MultiProcessLink::refuse_wrong_passwords_both_ways(ServeNode& b, ServeNode& c) {
  // B's one dial finds no row on C.
  b.add_link(c, "max", "wrongpass", false);
  ASSERT_TRUE(row_shows(b, "gamma.test", [](const Json& error) { return !error.is_null(); })) << b.log();
  c.add_link(b, "max", "wrongpass", false);
  EXPECT_TRUE(row_shows(b, "gamma.test", auth_failed)) << b.log() << c.log();
  b.dial(c);
  EXPECT_TRUE(row_shows(c, "beta.test", auth_failed)) << b.log() << c.log();
  b.remove_link(c);
  c.remove_link(b);
}

// Both links carry what was online before them.
void MultiProcessLink::link_the_line(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann, ServeClient& cid) {
  link(a, b, "auto");
  link(b, a, "auto");
  link(c, b, "max");
  link(b, c, "max");
  ASSERT_EQ(message_until_delivered(ann, cid, "cid", "a-to-c", kLinksForm), "ann a-to-c")
      << a.log() << b.log() << c.log();
}

// Late users on both ends are seen two hops away.
void MultiProcessLink::late_users_are_known_two_hops_away(ServeNode& a, ServeNode& b, ServeNode& c,
                                                          ServeClient& ann, ServeClient& mod, ServeClient& cid,
                                                          ServeClient& dee, ServeClient& amy) {
  EXPECT_TRUE(until([&] { return online(ann, "dee"); }, kNoticeArrives)) << a.log() << b.log() << c.log();
  EXPECT_TRUE(until([&] { return online(cid, "amy"); }, kNoticeArrives)) << a.log() << b.log() << c.log();
  EXPECT_EQ(message_until_delivered(ann, dee, "dee", "a-to-dee", kNoticeArrives), "ann a-to-dee");
  EXPECT_EQ(message_until_delivered(cid, amy, "amy", "c-to-amy", kNoticeArrives), "cid c-to-amy");
  // Her new data port reaches A too: a Moderator's whois there shows it
  // (the field before the contact).
  dee.send(703, "6700");
  EXPECT_TRUE(until(
      [&] {
        auto answer = whois(mod, "dee");
        last_answer_ = describe(answer);
        return !answer.empty() && answer.back().type == 604 &&
               answer.back().payload.find(" 6700 anon@") != std::string::npos;
      },
      kNoticeArrives))
      << last_answer_ << a.log() << b.log() << c.log();
}

// Channels: joins and parts on either end reach the members of the other,
// and a joiner is listed the members two hops away.
void MultiProcessLink::channel_joins_and_parts_cross(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                                     ServeClient& cid, ServeClient& dee, ServeClient& amy) {
  ASSERT_TRUE(joined(ann));
  ASSERT_TRUE(joined(cid));
  EXPECT_TRUE(member_line(ann, 406, "cid")) << a.log() << b.log() << c.log();
  ASSERT_TRUE(joined(dee));
  EXPECT_TRUE(member_line(ann, 406, "dee")) << a.log() << b.log() << c.log();
  ASSERT_TRUE(joined(amy));
  {
    auto listed = amy.read_until([](const ClientFrame& f) { return f.type == 409; }, std::chrono::seconds(3));
    for (const char* name : {"cid", "dee"})
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const ClientFrame& f) {
        return f.type == 408 && f.payload.starts_with(std::string("#lobby ") + name + " ");
      })) << name << "\n" << describe(listed);
  }
  EXPECT_TRUE(member_line(cid, 406, "amy")) << a.log() << b.log() << c.log();
  dee.send(401, "#lobby");
  EXPECT_TRUE(member_line(ann, 407, "dee")) << a.log() << b.log() << c.log();
  amy.send(401, "#lobby");
  EXPECT_TRUE(member_line(cid, 407, "amy")) << a.log() << b.log() << c.log();
}

// She quits from the channel: she leaves it and is gone on B and A too.
void MultiProcessLink::a_quitter_is_gone_everywhere(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                                    ServeClient& bob, std::unique_ptr<ServeClient>& dee) {
  ASSERT_TRUE(joined(*dee));
  ASSERT_TRUE(member_line(ann, 406, "dee"));
  ASSERT_TRUE(online(bob, "dee")) << b.log();
  dee.reset();
  EXPECT_TRUE(member_line(ann, 407, "dee")) << a.log() << b.log() << c.log();
  for (auto* client : {&bob, &ann})
    EXPECT_TRUE(until([&] { return unknown(*client, "dee"); }, kNoticeArrives))
        << last_answer_ << a.log() << b.log() << c.log();
}

// She comes back and a moderator on A kills her: gone on C, B and A.
void MultiProcessLink::a_killed_user_is_gone_everywhere(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                                        ServeClient& bob, ServeClient& cid, ServeClient& mod,
                                                        std::unique_ptr<ServeClient>& dee) {
  dee = std::make_unique<ServeClient>(c.port());
  ASSERT_TRUE(logged_in(*dee, "dee deepass1 6699 \"test-client 1.0\" 3"));
  ASSERT_TRUE(until([&] { return online(ann, "dee") && online(bob, "dee"); }, kNoticeArrives))
      << a.log() << b.log() << c.log();
  mod.send(610, "dee enough");
  EXPECT_TRUE(until([&] { return !online(cid, "dee"); }, kNoticeArrives)) << c.log();
  for (auto* client : {&bob, &ann})
    EXPECT_TRUE(until([&] { return unknown(*client, "dee"); }, kNoticeArrives))
        << last_answer_ << a.log() << b.log() << c.log();
}

// Another late user, in the channel now: A's search finds her file once
// A's link has passed its quiet time.
void MultiProcessLink::a_late_share_is_found(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                             ServeClient& eve, std::chrono::steady_clock::time_point linked_at) {
  ASSERT_TRUE(joined(eve));
  EXPECT_TRUE(member_line(ann, 406, "eve")) << a.log() << b.log() << c.log();
  bool found = false;
  std::string seen;
  (void)brellix::testing::wait_until(
      [&] {
        ann.send(200, R"(FILENAME CONTAINS "late gamma" MAX_RESULTS 10)");
        auto answer = ann.read_until([](const ClientFrame& f) { return f.type == 202; });
        for (const auto& frame : answer) {
          if (frame.type == 201 && frame.payload.find("late gamma tune") != std::string::npos &&
              frame.payload.find(" eve ") != std::string::npos)
            found = true;
        }
        seen = describe(answer);
        return found;
      },
      linked_at + kSearchReachesTheLinks - std::chrono::steady_clock::now(), std::chrono::milliseconds(1000));
  EXPECT_TRUE(found) << seen << a.log() << b.log() << c.log();
}

// Two hops away, the time online counts from the login on C: for a user
// of C's burst and for a late one. Whois gives it in seconds (third
// field of 604) and who-was the login time itself (fourth field of 10121).
void MultiProcessLink::time_online_counts_from_the_far_login(ServeClient& ann,
                                                             std::chrono::steady_clock::time_point cid_since,
                                                             std::chrono::steady_clock::time_point eve_since) {
  for (const auto& [name, since] :
       {std::pair{std::string("cid"), cid_since}, std::pair{std::string("eve"), eve_since}}) {
    SCOPED_TRACE(name);
    std::this_thread::sleep_until(since + std::chrono::seconds(2));
    const auto now_unix = static_cast<std::int64_t>(std::time(nullptr));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    auto answer = whois(ann, name);
    ASSERT_TRUE(!answer.empty() && answer.back().type == 604) << describe(answer);
    // nick "level" seconds ...
    const auto& payload = answer.back().payload;
    const auto level_end = payload.find('"', payload.find('"') + 1);
    ASSERT_NE(level_end, std::string::npos) << payload;
    const auto seconds = std::stoll(payload.substr(level_end + 2));
    EXPECT_GE(seconds, 1) << payload;
    EXPECT_LE(seconds, elapsed.count() + 2) << payload;
    (void)ann.drain(std::chrono::milliseconds(50));
    ann.send(10121, name);
    auto was = ann.read_until([](const ClientFrame& f) { return f.type == 10121 || f.type == 404; },
                              std::chrono::seconds(3));
    ASSERT_TRUE(!was.empty() && was.back().type == 10121) << describe(was);
    std::istringstream fields(was.back().payload);
    std::string nick, address, server;
    std::int64_t login_time = 0;
    fields >> nick >> address >> server >> login_time;
    EXPECT_LE(login_time, now_unix - 1) << was.back().payload;
    EXPECT_GE(login_time, now_unix - elapsed.count() - 2) << was.back().payload;
  }
}

// Kill -9 of B: C's users leave A's channel, and A's leave C's.
void MultiProcessLink::killing_the_middle_parts_the_channels(ServeNode& a, ServeNode& b, ServeNode& c,
                                                             ServeClient& ann, ServeClient& cid) {
  const std::size_t lost = count_lines(a.log(), "BRELLIX_SERVER_LINK_ENDED host=beta.test reason=lost");
  b.kill_hard();
  ASSERT_TRUE(wait_for_line(a, "BRELLIX_SERVER_LINK_ENDED host=beta.test reason=lost", lost)) << a.log();
  EXPECT_TRUE(member_lines(ann, 407, {"cid", "eve"})) << a.log();
  EXPECT_TRUE(member_line(cid, 407, "ann")) << c.log();
  EXPECT_TRUE(unknown(ann, "eve")) << last_answer_ << a.log();
}

// B restarts on its data root and ports: within one redial time both ends
// reach each other again, by whois and by private messages both ways.
void MultiProcessLink::the_line_heals_after_a_restart(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                                      ServeClient& cid, ServeClient& eve) {
  b.start();
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(until([&] { return online(ann, "eve") && online(cid, "amy"); }, kHeals))
      << a.log() << b.log() << c.log();
  EXPECT_EQ(message_until_delivered(ann, eve, "eve", "healed-a-to-c", heal_time_left(restarted)),
            "ann healed-a-to-c")
      << a.log() << b.log() << c.log();
  EXPECT_EQ(message_until_delivered(eve, ann, "ann", "healed-c-to-a", heal_time_left(restarted)),
            "eve healed-c-to-a")
      << a.log() << b.log() << c.log();
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, kHeals) << a.log() << b.log() << c.log();
}

namespace {

// A-B-C in a line, B-C compressed (after a first try with wrong passwords
// both ways, which the rows show as auth_failed): users who log in after the
// links formed are known two hops away (whois, private messages, search),
// their channel joins and parts reach local members as 406 and 407, and they
// are gone there once they quit or are killed from the far end. Kill -9 of
// the middle server parts its users and those behind it from local channels;
// once it restarts on the same data root and ports the network heals within
// the rows' redial, with private messages crossing both ways.
TEST_F(MultiProcessLink, ThreeServersInALineCarryLateUsersAndChannelsAndHealAfterTheMiddleOneIsKilled) {
  const ShortLinkQuietTime quiet;
  // A answers in English, so that its whois texts can be read.
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"amy", "amypass1", 1}, {"mod", "modpass1", 2}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  // B as well, so that it can be asked who is gone.
  auto b = ServeNodesTest::node("beta.test", {{"bob", "bobpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  auto c = node("gamma.test", {{"cid", "cidpass1", 1}, {"dee", "deepass1", 1}, {"eve", "evepass1", 1}});
  a->start();
  b->start();
  c->start();
  ASSERT_NO_FATAL_FAILURE(refuse_wrong_passwords_both_ways(*b, *c));

  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient mod(a->port());
  ASSERT_TRUE(logged_in(mod, "mod modpass1 6699 \"test-client 1.0\" 3"));
  ServeClient cid(c->port());
  ASSERT_TRUE(logged_in(cid, "cid cidpass1 6699 \"test-client 1.0\" 3"));
  const auto cid_since = std::chrono::steady_clock::now();
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ASSERT_NO_FATAL_FAILURE(link_the_line(*a, *b, *c, ann, cid));
  const auto linked_at = std::chrono::steady_clock::now();

  // From C to A, and from A to C.
  auto dee = std::make_unique<ServeClient>(c->port());
  ASSERT_TRUE(logged_in(*dee, "dee deepass1 6699 \"test-client 1.0\" 3"));
  ServeClient amy(a->port());
  ASSERT_TRUE(logged_in(amy, "amy amypass1 6699 \"test-client 1.0\" 3"));
  ASSERT_NO_FATAL_FAILURE(late_users_are_known_two_hops_away(*a, *b, *c, ann, mod, cid, *dee, amy));
  ASSERT_NO_FATAL_FAILURE(channel_joins_and_parts_cross(*a, *b, *c, ann, cid, *dee, amy));
  ASSERT_NO_FATAL_FAILURE(a_quitter_is_gone_everywhere(*a, *b, *c, ann, bob, dee));

  // Another late user, who shares a file (logged in before the kill, which
  // holds back the next logins from the killed user's address).
  ServeClient eve(c->port());
  ASSERT_TRUE(logged_in(eve, "eve evepass1 6699 \"test-client 1.0\" 3"));
  const auto eve_since = std::chrono::steady_clock::now();
  eve.send(100, R"("C:\music\late gamma tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");

  ASSERT_NO_FATAL_FAILURE(a_killed_user_is_gone_everywhere(*a, *b, *c, ann, bob, cid, mod, dee));
  ASSERT_NO_FATAL_FAILURE(a_late_share_is_found(*a, *b, *c, ann, eve, linked_at));
  ASSERT_NO_FATAL_FAILURE(time_online_counts_from_the_far_login(ann, cid_since, eve_since));
  ASSERT_NO_FATAL_FAILURE(killing_the_middle_parts_the_channels(*a, *b, *c, ann, cid));
  the_line_heals_after_a_restart(*a, *b, *c, ann, cid, eve);
  a->stop();
  b->stop();
  c->stop();
}

// A row that compresses: the accepting side's accept already comes in an
// 8016 container (the challenge before it does not), and so does the burst.
// Every way an account is made or changed here leaves it with what the
// burst sends a linked server for an online registered user: an offline
// name and an online one registered over OpenNap, an account made over the
// administration API, a level changed while online. Each is online when the
// link forms, and the peer knows all four.
TEST_F(MultiProcessLink, AnAccountMadeOrChangedByEveryPathCrossesTheBurst) {
  // The link's login and burst, with room for a loaded machine.
  constexpr auto kLinkForms = std::chrono::seconds(20);
  auto a = ServeNodesTest::node("alpha.test", {{"boss", "bosspass1", 3}, {"lev", "levpass1", 1}},
                                NodeSetup{{}, std::nullopt, true});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();

  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  // A name registered while offline, then logged in.
  ASSERT_TRUE(registered(boss, "kite kitepass12 nomail 1")) << a->log();
  ServeClient kite(a->port());
  ASSERT_TRUE(logged_in(kite, "kite kitepass12 6699 \"test-client 1.0\" 3")) << a->log();
  // A name online unregistered, registered while she stays.
  ServeClient wren(a->port());
  ASSERT_TRUE(logged_in(wren, "wren wrenpass12 6699 \"test-client 1.0\" 3"));
  ASSERT_TRUE(registered(boss, "wren")) << a->log();
  // An account of the administration API.
  auto made = a->call("POST", "/api/v1/admin/users/registered",
                      R"({"username":"yuki","password":"yukipass12","level":1})");
  ASSERT_EQ(made.status, 201u) << made.body;
  ServeClient yuki(a->port());
  ASSERT_TRUE(logged_in(yuki, "yuki yukipass12 6699 \"test-client 1.0\" 3")) << a->log();
  // A level raised while its user is online.
  ServeClient lev(a->port());
  ASSERT_TRUE(logged_in(lev, "lev levpass1 6699 \"test-client 1.0\" 3"));
  boss.send(606, "lev moderator");
  ASSERT_TRUE(lev.read_until([](const ClientFrame& f) { return f.type == 404; }).size() > 0) << a->log();

  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(bob, kite, "kite", "over-the-link", kLinkForms), "bob over-the-link")
      << a->log() << b->log();
  for (const std::string name : {"kite", "wren", "yuki", "lev"})
    EXPECT_TRUE(whois_online(bob, name)) << name << " is not known on B\n" << a->log() << b->log();
  EXPECT_FALSE(has_line(a->log(), "online-account-unsynchronizable")) << a->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED")) << a->log();

  a->stop();
  b->stop();
}

// An account brought in by a Tolvane import, online when the link forms,
// crosses the burst like any other: the peer knows her and reaches her.
TEST_F(MultiProcessLink, AnImportedAccountCrossesTheBurst) {
  constexpr auto kLinkForms = std::chrono::seconds(20);
  TempDir source;
  // Her credential as that server keeps it: the encoded form of her password.
  const TolvaneUserFixture tina_row{.name = "tina", .password = persistence::slavanap_encode_password("tinapass1")};
  TolvaneFolderBuilder()
      .file("users", tolvane_users_file({tina_row}))
      .lines("config", {"[Server]", "ReportHost=alpha.test"})
      .write(source.path() / "tolvane");
  NodeSetup setup;
  setup.tolvane_source = source.path() / "tolvane";
  auto a = ServeNodesTest::node("alpha.test", {}, setup);
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();

  ServeClient tina(a->port());
  ASSERT_TRUE(logged_in(tina, "tina tinapass1 6699 \"test-client 1.0\" 3")) << a->log();
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(bob, tina, "tina", "over-the-link", kLinkForms), "bob over-the-link")
      << a->log() << b->log();
  EXPECT_TRUE(whois_online(bob, "tina")) << a->log() << b->log();
  EXPECT_FALSE(has_line(a->log(), "online-account-unsynchronizable")) << a->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED")) << a->log();
  a->stop();
  b->stop();
}

TEST_F(MultiProcessLink, OnACompressedLinkTheAcceptComesInAContainer) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  a->add_link_to("peer.test", 9999, "max", std::nullopt);
  auto admitted = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
  ASSERT_TRUE(admitted.result) << a->log();
  EXPECT_TRUE(admitted.peer->accepted_in_container());
  auto next = admitted.peer->read();
  ASSERT_TRUE(next) << a->log();
  EXPECT_EQ(next->type, 8016);
  a->stop();
}

// The administration's row of a linked server says how its last link
// ended: unreachable after a dial nobody answered, auth_failed after a
// wrong password, lost once a running link went.
TEST_F(MultiProcessLink, TheLinkedServerRowNamesHowItsLastLinkEnded) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  // The row's runner dials a port nobody listens on, then waits its minute.
  a->add_link_to("peer.test", 9999, "auto", std::nullopt);
  const auto row = [&a] {
    auto answer = a->call("GET", "/api/v1/admin/linked-servers");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto listed = Json::parse(answer.body);
    for (const auto& entry : listed["rows"])
      if (entry["hostname"] == "peer.test") return entry;
    return listed;
  };
  const auto ended = [&](std::string_view word) {
    Json seen;
    const bool shows = brellix::testing::wait_until(
        [&] {
          seen = row();
          return seen["state"] == "disconnected" && seen["lastError"] == word;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(100));
    if (shows) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not " << word << ": " << seen.dump();
  };
  EXPECT_TRUE(ended("unreachable")) << a->log();
  {
    ScriptedLinkPeer guesser(a->port());
    EXPECT_FALSE(guesser.log_in("peer.test", 9999, "Brellix Server 1.1.6", "wrongpass"));
  }
  EXPECT_TRUE(ended("auth_failed")) << a->log();
  auto admitted = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
  ASSERT_TRUE(admitted.result) << a->log();
  ASSERT_TRUE(read_through_burst(*admitted.peer)) << a->log();
  admitted.peer.reset();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=peer.test reason=lost")) << a->log();
  EXPECT_TRUE(ended("lost")) << a->log();
  a->stop();
}

// An unreadable link-settings row: the server says so, serves, and refuses
// registered logins until it restarts with a readable row.
TEST_F(MultiProcessLink, AnUnreadableLinkSettingsRowClosesTheRegisteredLoginGate) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}},
                "UPDATE server_link_settings SET max_direct_links = 4294967296 WHERE id = 1;");
  a->start();
  EXPECT_TRUE(has_line(a->log(), "BRELLIX_SERVER_LINKS_DEGRADED error_id=link-runtime-settings-unavailable"))
      << a->log();
  EXPECT_EQ(a->call("GET", "/api/v1/ready").status, 200u);
  ServeClient ann(a->port());
  ann.send(2, "ann annpass1 6699 \"test-client 1.0\" 3");
  // Refused: the connection ends without an acceptance.
  bool accepted = false;
  try {
    auto answer = ann.read_until(is_login_answer);
    accepted = !answer.empty() && answer.back().type == 3;
  } catch (const boost::system::system_error&) {
  }
  EXPECT_FALSE(accepted) << a->log();
  a->stop();
}

// A peer that logs in by hand, then sends an empty account list, a row at
// the console's level and a user of a server it never announced: the link
// ends, nothing else does, and the local accounts stay registered.
TEST_F(MultiProcessLink, AScriptedPeerThatBreaksTheRulesLosesOnlyItsOwnLink) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"amy", "amypass1", 1}});
  a->start();
  auto ann = std::make_unique<ServeClient>(a->port());
  ASSERT_TRUE(logged_in(*ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient amy(a->port());
  ASSERT_TRUE(logged_in(amy, "amy amypass1 6699 \"test-client 1.0\" 3"));
  ann->send(400, "#lobby");
  ASSERT_FALSE(ann->read_until([](const ClientFrame& f) { return f.type == 405; }, std::chrono::seconds(3)).empty());
  // The row's runner dials a port nobody listens on; the peer comes in.
  a->add_link_to("peer.test", 9999, "auto", std::nullopt);
  auto admitted = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  // The accepting side's burst: the registered accounts with their link
  // credentials, the online users, the channel with its member, the totals.
  std::vector<std::string> burst;
  for (int i = 0; i < 100; ++i) {
    auto frame = peer.read();
    ASSERT_TRUE(frame) << a->log();
    burst.push_back(std::to_string(frame->type) + ":" + frame->payload);
    if (frame->type == 8003 && frame->payload.starts_with("214 ")) break;
  }
  const auto sent = [&burst](std::string_view prefix) {
    return std::count_if(burst.begin(), burst.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  };
  std::string listing;
  for (const auto& frame : burst) listing += frame.substr(0, 40) + "\n";
  EXPECT_EQ(sent("8003:8025 "), 1) << listing;
  EXPECT_EQ(sent("8003:8026 "), 2) << listing;
  EXPECT_EQ(sent("8012:ann "), 1) << listing;
  EXPECT_EQ(sent("8012:amy "), 1) << listing;
  EXPECT_EQ(sent("8008:#lobby 1 welcome "), 1) << listing;
  EXPECT_EQ(sent("8003:400 "), 1) << listing;
  EXPECT_TRUE(std::any_of(burst.begin(), burst.end(), [](const std::string& f) {
    return f.starts_with("8003:400 ") && f.ends_with(" ann #lobby");
  })) << listing;

  peer.write(8003, relayed_8003_payload(8025, ""));
  peer.write(8003, relayed_8003_payload(8026, "ann 0123456789abcdef 5 0 0 0 0 0 0 0 0"));
  peer.write(8012, "intruder pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 4242 0 0");
  // The link ends: the server closes the connection.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) closed = !peer.read();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=peer.test")) << a->log();
  // Nothing else ended: the client session stays, and the account still
  // logs in as registered.
  ann->send(205, "amy still-here");
  auto heard = amy.read_until([](const ClientFrame& f) { return f.type == 205; }, std::chrono::seconds(3));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().payload, "ann still-here");
  ann.reset();
  ASSERT_TRUE(wait_until([&] { return !whois_online(amy, "ann"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  ServeClient again(a->port());
  EXPECT_TRUE(logged_in(again, "ann annpass1 6699 \"test-client 1.0\" 3"));
  a->stop();
}

// What an operator hears of a scripted peer that logs in as a row this
// server dials itself: no "linked." for a link whose burst fails after the
// accept, "linked." once a link is synchronising, and no "link disabled."
// for a second login of that row while its link runs (a lost race, not a
// disabled link).
TEST_F(MultiProcessLink, OperatorsHearOfALinkOnlyOnceItIsSynchronising) {
  auto a = ServeNodesTest::node("alpha.test", {{"boss", "bosspass1", 3}, {"odd", "oddpass1", 1}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  auto odd = std::make_unique<ServeClient>(a->port());
  ASSERT_TRUE(logged_in(*odd, "odd oddpass1 6699 \"test-client 1.0\" 3"));
  // The row's runner dials a port nobody listens on: the key is one this
  // server wants.
  a->add_link_to("peer.test", 9999, "auto", std::nullopt);
  const std::string linked = "Server peer.test linked.";
  const std::string disabled = "Server peer.test (127.0.0.1) tried to link: link disabled.";
  // Every notice queued before the whois answer arrives before it.
  const auto heard = [&boss](const std::string& text) {
    boss.send(603, "boss");
    auto frames = boss.read_until([](const ClientFrame& f) { return f.type == 604; }, std::chrono::seconds(5));
    return std::any_of(frames.begin(), frames.end(),
                       [&](const ClientFrame& f) { return f.type == 404 && f.payload == text; });
  };
  ASSERT_FALSE(heard(linked));

  // An online registered user whose account lost what a linked server is
  // told of her: the burst fails once the peer was accepted.
  {
    auto database = persistence::MainDatabase{a->root() / "main.sqlite"};
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "DELETE FROM user_link_sync WHERE user_id = (SELECT id FROM users WHERE username = 'odd')"));
  }
  {
    auto failing = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
    ASSERT_TRUE(failing.result) << a->log();
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) closed = !failing.peer->read();
    EXPECT_TRUE(closed);
  }
  // The line may follow the close by a moment.
  EXPECT_TRUE(wait_until([&] { return has_line(a->log(), "online-account-unsynchronizable"); }, kDefaultWaitBound,
                         kRequestPollInterval))
      << a->log();
  EXPECT_FALSE(heard(linked)) << a->log();

  // Without her the burst goes through.
  odd.reset();
  ASSERT_TRUE(wait_until([&] { return !whois_online(boss, "odd"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  auto running = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
  ASSERT_TRUE(running.result) << a->log();
  EXPECT_TRUE(wait_until([&] { return heard(linked); }, kDefaultWaitBound, kRequestPollInterval)) << a->log();

  // A second login of the row while its link runs is turned away unsaid.
  {
    ScriptedLinkPeer again(a->port());
    EXPECT_FALSE(again.log_in("peer.test", 9999, "Brellix Server 1.1.6"));
  }
  EXPECT_FALSE(heard(disabled)) << a->log();
  a->stop();
}

// A burst whose snapshot cannot be read says only that the snapshot was
// unavailable, not which of its reads failed, and the link ends.
TEST_F(MultiProcessLink, ABurstWithoutItsSnapshotSaysTheSnapshotIsUnavailable) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  a->add_link_to("peer.test", 9999, "auto", std::nullopt);
  // The bans a linked server is told of can no longer be read.
  {
    auto database = persistence::MainDatabase{a->root() / "main.sqlite"};
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("DROP TABLE ban_link_sync"));
  }
  auto failing = admitted_link_peer(a->port(), "peer.test", 9999, "Brellix Server 1.1.6");
  ASSERT_TRUE(failing.result) << a->log();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) closed = !failing.peer->read();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return has_line(a->log(), "BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id="); },
                         kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  EXPECT_TRUE(has_line(a->log(), "BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-unavailable\n")) << a->log();
  EXPECT_EQ(count_lines(a->log(), "BRELLIX_SERVER_LINK_SYNC_DEGRADED"), 1u) << a->log();
  a->stop();
}

// A peer whose row is stored but disabled is refused as a disabled link;
// a peer with no row at all as one not in the list.
TEST_F(MultiProcessLink, ADisabledRowIsToldApartFromNoRow) {
  auto a = ServeNodesTest::node("alpha.test", {{"boss", "bosspass1", 3}}, NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  nlohmann::json row;
  row["hostname"] = "peer.test";
  row["port"] = 9999;
  row["enabled"] = false;
  row["password"] = "linkpass";
  row["remotePassword"] = "linkpass";
  row["authentication"] = "password";
  auto stored = a->call("POST", "/api/v1/admin/linked-servers", row.dump());
  ASSERT_EQ(stored.status, 201u) << stored.body;
  // Every notice queued before the whois answer arrives before it.
  const auto heard = [&boss](const std::string& text) {
    boss.send(603, "boss");
    auto frames = boss.read_until([](const ClientFrame& f) { return f.type == 604; }, std::chrono::seconds(5));
    return std::any_of(frames.begin(), frames.end(),
                       [&](const ClientFrame& f) { return f.type == 404 && f.payload == text; });
  };
  struct Refusal {
    std::string host;
    std::string notice;
  };
  const Refusal refusals[] = {
      {"peer.test", "Server peer.test (127.0.0.1) tried to link: link disabled."},
      {"stranger.test", "Server stranger.test (127.0.0.1) tried to link: not in list."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.host);
    {
      ScriptedLinkPeer peer(a->port());
      EXPECT_FALSE(peer.log_in(refusal.host, 9999, "Brellix Server 1.1.6"));
    }
    EXPECT_TRUE(wait_until([&] { return heard(refusal.notice); }, kDefaultWaitBound, kRequestPollInterval))
        << a->log();
  }
  a->stop();
}

// Frames a linked server addresses to one user (8100) arrive whatever
// their first field is: a user of that server for a private message, the
// file name for a search result.
TEST_F(MultiProcessLink, FramesAddressedToAUserArriveWhateverTheirFirstField) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  // The peer's burst: one user of its own, then its totals.
  peer.write(8012, "sam pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  peer.write(8003, std::string(protocol::encode_8003_message(
                                   77, protocol::Message{214, protocol::SharedBytes::copy_of("1 0 0 100")}, 2048)
                                   ->payload.view()));
  std::string row;
  const auto linked = [&] {
    auto answer = a->call("GET", "/api/v1/admin/linked-servers");
    row = answer.body;
    const auto listed = Json::parse(answer.body);
    for (const auto& entry : listed["rows"]) {
      if (entry["hostname"] != "peer.test") continue;
      return entry["state"] == "linked";
    }
    return false;
  };
  ASSERT_TRUE(wait_until(linked, kDefaultWaitBound, kRequestPollInterval)) << row << a->log();

  struct Case {
    std::string_view name;
    std::uint16_t type;
    std::string payload;
    std::string delivered;
  };
  const std::string result =
      R"("C:\music\peer tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240 sam 16777343 3)";
  const Case cases[] = {
      {"private message", 205, "sam hello ann", "sam hello ann"},
      {"search result", 201, result, result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.write(8100, "ann " + std::to_string(c.type) + " " + c.payload);
    auto frames = ann.read_until([&](const ClientFrame& f) { return f.type == c.type; }, std::chrono::seconds(5));
    ASSERT_FALSE(frames.empty()) << a->log();
    EXPECT_EQ(frames.back().type, c.type) << a->log();
    EXPECT_EQ(frames.back().payload, c.delivered);
  }
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED host=peer.test")) << a->log();
  a->stop();
}

// A peer that announces its own quit (an 8004 naming itself by the server
// name it logged in with) ends its link:
// the server closes the connection and the peer's users are gone.
TEST_F(MultiProcessLink, APeerThatAnnouncesItsOwnQuitLosesItsLink) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8012, "sam pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  peer.write(8003, relayed_8003_payload(214, "1 0 0 100"));
  ASSERT_TRUE(wait_until([&] { return whois_online(ann, "sam"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();

  // The peer logged in under the server name "peerop"; the name is matched
  // without regard to the case of its letters.
  peer.write(8003, relayed_8003_payload(8004, "PeerOp"));
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=peer.test")) << a->log();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) closed = !peer.read();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return unknown(ann, "sam"); }, kDefaultWaitBound, kRequestPollInterval))
      << last_answer_ << a->log();
  a->stop();
}

// A live login from a link of a name online here takes both sides out: the
// local user is logged out and nobody of that name is left here.
TEST_F(MultiProcessLink, ALiveLoginOfANameOnlineHereTakesBothSidesOut) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"boss", "bosspass1", 3}});
  a->start();
  auto ann = std::make_unique<ServeClient>(a->port());
  ASSERT_TRUE(logged_in(*ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, std::string(protocol::encode_8003_message(
                                   77, protocol::Message{214, protocol::SharedBytes::copy_of("0 0 0 100")}, 2048)
                                   ->payload.view()));
  const auto linked = [&] {
    const auto listed = Json::parse(a->call("GET", "/api/v1/admin/linked-servers").body);
    for (const auto& entry : listed["rows"])
      if (entry["hostname"] == "peer.test") return entry["state"] == "linked";
    return false;
  };
  ASSERT_TRUE(wait_until(linked, kDefaultWaitBound, kRequestPollInterval)) << a->log();
  ASSERT_TRUE(whois_online(boss, "ann"));

  peer.write(8013, "ann pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  EXPECT_TRUE(wait_until([&] { return !whois_online(boss, "ann"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED host=peer.test")) << a->log();
  a->stop();
}

// The statistics a linked server reports of itself show in its row of the
// administration's linked-server list, and a later report replaces them.
TEST_F(MultiProcessLink, ALinkedServersReportedStatisticsShowInItsRow) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  const auto row_shows = [&](std::int64_t users, std::int64_t files) {
    return wait_until(
        [&] {
          const auto listed = Json::parse(a->call("GET", "/api/v1/admin/linked-servers").body);
          for (const auto& entry : listed["rows"]) {
            if (entry["hostname"] == "peer.test") return entry["userCount"] == users && entry["fileCount"] == files;
          }
          return false;
        },
        kDefaultWaitBound, kRequestPollInterval);
  };
  peer.write(8003, relayed_8003_payload(214, "7 42 3 100"));
  EXPECT_TRUE(row_shows(7, 42)) << a->call("GET", "/api/v1/admin/linked-servers").body << a->log();
  peer.write(8003, relayed_8003_payload(214, "9 50 4 100"));
  EXPECT_TRUE(row_shows(9, 50)) << a->call("GET", "/api/v1/admin/linked-servers").body << a->log();
  a->stop();
}

// A local user's new data port and new link speed reach a linked server
// each as its own small message, wrapped: 703 with the port, 8017 with the
// user's statistics and the speed; neither sends the whole user record again.
TEST_F(MultiProcessLink, ADataPortOrLinkSpeedChangeReachesTheLinksAsItsOwnMessage) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));
  const auto linked = [&] {
    const auto listed = Json::parse(a->call("GET", "/api/v1/admin/linked-servers").body);
    for (const auto& entry : listed["rows"])
      if (entry["hostname"] == "peer.test") return entry["state"] == "linked";
    return false;
  };
  ASSERT_TRUE(wait_until(linked, kDefaultWaitBound, kRequestPollInterval)) << a->log();
  peer.limit_reads(std::chrono::seconds(5));

  struct Case {
    std::string_view name;
    std::uint16_t type;
    std::string payload;
    std::string inner_prefix;  // "<type> " of the wrapped message
    std::string inner_name_and_tail;
  };
  const Case cases[] = {
      {"data port", 703, "6700", "703 ", "ann 6700"},
      // Nine fields: the name, six figures of a fresh login, the speed and
      // the shared-file count.
      {"link speed", 700, "8", "8017 ", "ann 0 0 0 0 -1 -1 8 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ann.send(c.type, c.payload);
    std::vector<std::string> seen;
    std::optional<std::string> found;
    for (int i = 0; i < 50 && !found; ++i) {
      auto frame = peer.read();
      if (!frame) break;
      seen.push_back(std::to_string(frame->type) + ":" + frame->payload);
      if (frame->type == 8003 && frame->payload.starts_with(c.inner_prefix)) found = frame->payload;
    }
    std::string listing;
    for (const auto& f : seen) listing += f.substr(0, 60) + "\n";
    ASSERT_TRUE(found) << listing << a->log();
    // "<type> <origin route> <payload>"
    const auto payload = found->substr(found->find(' ', c.inner_prefix.size()) + 1);
    EXPECT_EQ(payload, c.inner_name_and_tail) << listing;
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                             [](const std::string& f) { return f.starts_with("8013:") || f.starts_with("8003:8013 "); }))
        << listing;
  }
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_USER_LIFECYCLE_DEGRADED")) << a->log();
  a->stop();
}

// A Moderator's or a Leech's login is told to the linked servers as a
// remote wallop (8015, wrapped: "404", the category, the text the local
// operators get): category 7 for the level, 22 for the leech.
TEST_F(MultiProcessLink, ALoginOfAModeratorOrALeechReachesTheLinksAsARemoteWallop) {
  auto a = ServeNodesTest::node("alpha.test", {{"mod", "modpass1", 2}, {"lee", "leepass1", 0}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));
  while (peer.read_within(std::chrono::milliseconds(500))) {
  }

  struct Case {
    std::string_view name;
    std::string login;
    std::string wallop;  // the wrapped 8015 after its "8015 <route> "
  };
  const Case cases[] = {
      {"moderator", "mod modpass1 6699 \"test-client 1.0\" 3", "404 7 alpha.test set mod to level 2 (Moderator)"},
      {"leech", "lee leepass1 6699 \"test-client 1.0\" 3", "404 22 alpha.test set lee to level 0 (Leech)"},
  };
  std::vector<std::unique_ptr<ServeClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(std::make_unique<ServeClient>(a->port()));
    ASSERT_TRUE(logged_in(*clients.back(), c.login));
    std::vector<std::string> seen;
    bool found = false;
    while (!found) {
      auto frame = peer.read_within(std::chrono::seconds(5));
      if (!frame) break;
      seen.push_back(std::to_string(frame->type) + " " + frame->payload);
      found = frame->type == 8003 && frame->payload.starts_with("8015 ") && frame->payload.ends_with(" " + c.wallop);
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(seen) << a->log();
  }
  a->stop();
}

}  // namespace
}  // namespace brellix::testing
