// The local search and browse task over a real share store and registry:
// holder resolution across multi-login, the caps, the skips, the address
// rule, the browse limit and the single end frame.
#include "features/search/share_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/registry/registry_fixture.h"
#include "server/shares/share_test_support.h"
#include "features/command/reply_batches.h"
#include "observability/activity.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"
#include "shares/share_writer.h"

namespace brellix::features {
namespace {

using registry::PeerAddress;
using registry::testing::log_in;
using registry::testing::login_of;
using registry::testing::TestTerminal;
namespace st = shares::test;

struct Frame {
  std::uint16_t type;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};
void PrintTo(const Frame& frame, std::ostream* out) { *out << frame.type << " [" << frame.payload << "]"; }

protocol::SearchClause contains(std::string text) {
  return {protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, std::move(text)};
}
protocol::SearchClause clause(protocol::SearchClauseKind kind, std::uint64_t value,
                              protocol::SearchComparator comparator = protocol::SearchComparator::Unspecified) {
  return {kind, comparator, value, {}};
}

class ShareQuery : public ::testing::Test {
 protected:
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  st::TempShareStore temp;
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::vector<TestTerminal> terminals;

  // Logs a user in and publishes its files under that terminal.
  registry::SessionKey join(std::string nick, PeerAddress peer, std::uint16_t data_port,
                            std::vector<std::string> files, registry::UserLevel level = registry::kLevelUser,
                            std::uint8_t link_speed = 0) {
    // Registered users, so that a second login of the same name is allowed.
    auto login = login_of(nick, level, static_cast<std::uint8_t>(registry::name_key(nick)[0]));
    login.identity.data_port = data_port;
    login.identity.link_speed = link_speed;
    auto terminal = log_in(*registry, std::move(login), peer);
    if (!terminal) throw std::runtime_error("login of " + nick + " failed");
    std::vector<shares::SpoolEntry> entries;
    for (auto& file : files) entries.push_back(st::add(std::move(file), 1000));
    if (!entries.empty()) {
      st::seed(temp.store, share_identity_of(terminal->key), registry::name_key(nick), std::move(entries));
    }
    auto key = terminal->key;
    terminals.push_back(std::move(*terminal));
    return key;
  }

  LocalShareQuery query(protocol::ShareRequest request, const registry::SessionKey& requester,
                        registry::UserLevel level,
                        ResultQueueSender sender = runtime::make_bounded_queue<protocol::SharedBytes>(1).first) {
    LocalShareQuery q(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(sender));
    q.requester_level = level;
    q.requester_name = *registry->nick_of_session(requester);
    q.requester_key = requester;
    auto snapshot = registry->snapshot_session(requester);
    q.facts.data_port = (*snapshot)->identity().data_port;
    q.facts.address = wire_ipv4((*snapshot)->peer_address);
    q.request = std::move(request);
    q.message = protocol::Message{std::holds_alternative<protocol::Browse>(q.request) ? std::uint16_t{211}
                                                                                       : std::uint16_t{200},
                                  {}};
    q.max_payload = 2048;
    return q;
  }

  // Runs the task to its end with room for every item and answers the
  // frames it queued, in order.
  std::vector<Frame> run(LocalShareQuery q, ShareQueryReport* report = nullptr) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4096);
    q.results = std::move(sender);
    auto done = scheduler.block_on(run_local_share_query(std::move(q)));
    EXPECT_TRUE(done.has_value());
    if (report && done) *report = *done;
    std::vector<Frame> frames;
    while (auto item = receiver.try_receive()) {
      std::string_view cursor = item->view();
      while (auto frame = protocol::split_frame(cursor)) {
        frames.push_back({frame->message_type, std::string(frame->payload)});
      }
      EXPECT_TRUE(cursor.empty());
    }
    return frames;
  }
  std::vector<Frame> search(const registry::SessionKey& requester, std::vector<protocol::SearchClause> clauses,
                            registry::UserLevel level = registry::kLevelUser, settings::SearchLimits limits = {},
                            ShareQueryReport* report = nullptr) {
    auto q = query(protocol::Search{std::move(clauses)}, requester, level);
    q.limits = limits;
    return run(std::move(q), report);
  }
  // Runs the task while a reader on a thread of its own takes its items;
  // after each item the reader calls `seen` with every frame read so far.
  // Answers the task's report and the frames read.
  using ItemSeen = std::function<void(const std::vector<Frame>&)>;
  std::pair<std::optional<ShareQueryReport>, std::vector<Frame>> run_with_reader(
      LocalShareQuery q, runtime::QueueReceiver<protocol::SharedBytes> receiver, ItemSeen seen) {
    auto reader = [](runtime::QueueReceiver<protocol::SharedBytes> r,
                     ItemSeen seen) -> runtime::Awaitable<std::vector<Frame>> {
      std::vector<Frame> got;
      while (auto item = co_await r.receive()) {
        std::string_view cursor = item->view();
        while (auto frame = protocol::split_frame(cursor)) {
          got.push_back({frame->message_type, std::string(frame->payload)});
        }
        seen(got);
      }
      co_return got;
    };
    std::vector<Frame> received;
    std::thread consumer([&, r = std::move(receiver)]() mutable {
      runtime::Scheduler own{runtime::Scheduler::Options{1, {}}};
      received = own.block_on(reader(std::move(r), seen)).value_or(std::vector<Frame>{});
    });
    auto report = scheduler.block_on(run_local_share_query(std::move(q)));
    consumer.join();
    std::optional<ShareQueryReport> answered;
    if (report) answered = *report;
    return {answered, std::move(received)};
  }
  static std::size_t count_type(const std::vector<Frame>& frames, std::uint16_t type) {
    return static_cast<std::size_t>(std::ranges::count(frames, type, &Frame::type));
  }
};

TEST_F(ShareQuery, SearchStreamsHitsThenOneEmptyEnd) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {"song mine.mp3"});
  join("Bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"song one.mp3", "other.mp3"}, registry::kLevelUser, 3);
  auto counters = std::make_shared<observability::ActivityCounters>();
  auto q = query(protocol::Search{{contains("song")}}, alice, registry::kLevelUser);
  q.counters = counters;
  std::vector<std::pair<std::string, std::uint64_t>> events;
  q.record_event = [&](std::string_view name, std::uint64_t count) {
    events.emplace_back(std::string(name), count);
    return true;
  };
  auto frames = run(std::move(q));
  const std::vector<Frame> expected{
      {201, "\"song one.mp3\" 00000000000000000000000000000000 1000 128 44100 200 Bob 0 3"},
      {202, ""},
  };
  EXPECT_EQ(frames, expected) << "the requester's own file is left out; a User sees address 0";
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::uint64_t>>{{"search.completed", 1}}));
  EXPECT_EQ(counters->searches_with_results.load(), 1u);
  EXPECT_EQ(counters->search_results_delivered.load(), 1u);

  // A moderator sees the holder's address as a + 256b + 65536c + 16777216d.
  auto moderated = search(alice, {contains("song")}, 2);
  ASSERT_EQ(moderated.size(), 2u);
  EXPECT_NE(moderated[0].payload.find(" Bob " + std::to_string(10u + 2u * 16777216u) + " 3"), std::string::npos)
      << moderated[0].payload;
}

TEST_F(ShareQuery, CapsLimitTheHits) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"a1.mp3", "a2.mp3", "a3.mp3", "a4.mp3", "a5.mp3"});
  join("carol", PeerAddress::v4(10, 0, 0, 3), 6699, {"a6.mp3", "a7.mp3"});
  struct Case {
    const char* what;
    std::optional<std::uint64_t> max_results;
    std::uint64_t default_results;
    std::optional<std::uint64_t> owner_cap;
    std::size_t hits;
  };
  const Case cases[] = {
      {"no cap reached", std::nullopt, 100, std::nullopt, 7},
      {"MAX_RESULTS lowers the cap", 3, 100, std::nullopt, 3},
      {"MAX_RESULTS cannot raise it", 50, 4, std::nullopt, 4},
      {"per-owner cap, later owners still answer", std::nullopt, 100, 2, 4},
      // The first page (a1 to a3) fills only two; the later pages, under the
      // watermark read with the first, skip a3 to a5 and find a6.
      {"per-owner cap over several pages", std::nullopt, 3, 2, 3},
  };
  for (const auto& c : cases) {
    settings::SearchLimits limits;
    limits.default_results = c.default_results;
    limits.owner_result_cap_present = c.owner_cap.has_value();
    limits.owner_result_cap = c.owner_cap.value_or(0);
    std::vector<protocol::SearchClause> clauses{contains("mp3")};
    if (c.max_results) clauses.push_back(clause(protocol::SearchClauseKind::MaxResults, *c.max_results));
    auto frames = search(alice, clauses, registry::kLevelUser, limits);
    EXPECT_EQ(count_type(frames, 201), c.hits) << c.what;
    EXPECT_EQ(count_type(frames, 202), 1u) << c.what;
    EXPECT_EQ(frames.back().type, 202) << c.what;
  }
}

TEST_F(ShareQuery, FirewallAndLineSpeedSkips) {
  auto walled = join("alice", PeerAddress::v4(10, 0, 0, 1), 0, {});
  auto open = join("dora", PeerAddress::v4(10, 0, 0, 4), 6699, {});
  auto unknown = join("erin", PeerAddress::v6({}), 0, {});
  join("bob", PeerAddress::v4(10, 0, 0, 2), 0, {"tune.mp3"}, registry::kLevelUser, 2);
  EXPECT_EQ(count_type(search(walled, {contains("tune")}), 201), 0u) << "both sides firewalled";
  EXPECT_EQ(count_type(search(open, {contains("tune")}), 201), 1u);
  EXPECT_EQ(count_type(search(unknown, {contains("tune")}), 201), 1u) << "requester address unknown";

  using protocol::SearchComparator;
  struct Case {
    SearchComparator comparator;
    std::uint64_t value;
    std::size_t hits;
  };
  const Case cases[] = {{SearchComparator::AtLeast, 2, 1}, {SearchComparator::AtLeast, 3, 0},
                        {SearchComparator::EqualTo, 2, 1}, {SearchComparator::EqualTo, 1, 0},
                        {SearchComparator::AtBest, 2, 1},  {SearchComparator::AtBest, 1, 0}};
  for (const auto& c : cases) {
    auto frames = search(open, {contains("tune"), clause(protocol::SearchClauseKind::LineSpeed, c.value, c.comparator)});
    EXPECT_EQ(count_type(frames, 201), c.hits) << static_cast<int>(c.comparator) << " " << c.value;
  }
}

TEST_F(ShareQuery, MultiLoginHitsGoToTheTerminalThatSharesTheFile) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  // Bob twice: the first terminal shares only "first.mp3", the second
  // "second.mp3"; both share "both.mp3", the first firewalled.
  join("bob", PeerAddress::v4(10, 0, 0, 2), 0, {"first.mp3", "both.mp3"});
  join("bob", PeerAddress::v4(10, 0, 0, 3), 6699, {"second.mp3", "both.mp3"});
  const std::string first = std::to_string(10u + 2u * 16777216u);
  const std::string second = std::to_string(10u + 3u * 16777216u);
  auto address_of = [&](std::string_view file) {
    auto frames = search(alice, {contains(std::string(file))}, 2);
    std::vector<std::string> found;
    for (const auto& f : frames) {
      if (f.type != 201) continue;
      auto end = f.payload.rfind(' ');
      auto start = f.payload.rfind(' ', end - 1);
      found.push_back(f.payload.substr(start + 1, end - start - 1));
    }
    return found;
  };
  EXPECT_EQ(address_of("first"), (std::vector<std::string>{first}));
  EXPECT_EQ(address_of("second"), (std::vector<std::string>{second}));
  EXPECT_EQ(address_of("both"), (std::vector<std::string>{second}))
      << "the owner's one copy goes to the holder that accepts connections";
}

TEST_F(ShareQuery, EveryHitShowsItsOwnHolderAcrossManyHoldersAndPages) {
  // More holders than a search makes room for at once, each with two hits,
  // and an owner logged in twice between them: every hit must still show
  // the holder that shares it while the request's holder cache grows, and
  // the per-owner cap must count each owner apart over several pages.
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  constexpr int kHolders = 300;
  auto nick_of = [](int i) { return "u" + std::to_string(1000 + i); };
  for (int i = 0; i < kHolders; ++i) {
    if (i == kHolders / 2) {
      join("bob", PeerAddress::v4(10, 0, 0, 2), 0, {"hit-bob-a.mp3", "hit-bob-b.mp3"});
      join("bob", PeerAddress::v4(10, 0, 0, 3), 6699, {"hit-bob-a.mp3", "hit-bob-b.mp3"});
    }
    join(nick_of(i), PeerAddress::v4(10, 1, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200 + 1)),
         6699, {"hit-" + nick_of(i) + "-a.mp3", "hit-" + nick_of(i) + "-b.mp3"});
  }
  settings::SearchLimits limits;
  limits.default_results = 1000;
  limits.owner_result_cap_present = true;
  limits.owner_result_cap = 1;
  // Asked at level 2, which sees the holders' addresses.
  auto frames = search(alice, {contains("hit-")}, 2, limits);

  std::map<std::string, std::string> shown;  // nick -> address, one hit each
  for (const auto& f : frames) {
    if (f.type != 201) continue;
    // "hit-<nick>-a.mp3" checksum size bitrate frequency duration nick address speed
    const auto name_end = f.payload.find('"', 1);
    ASSERT_NE(name_end, std::string::npos) << f.payload;
    const std::string file = f.payload.substr(1, name_end - 1);
    const auto speed_at = f.payload.rfind(' ');
    const auto address_at = f.payload.rfind(' ', speed_at - 1);
    const auto nick_at = f.payload.rfind(' ', address_at - 1);
    const std::string nick = f.payload.substr(nick_at + 1, address_at - nick_at - 1);
    EXPECT_EQ(file.substr(0, 4 + nick.size() + 1), "hit-" + nick + "-") << f.payload;
    EXPECT_TRUE(shown.emplace(nick, f.payload.substr(address_at + 1, speed_at - address_at - 1)).second)
        << "a second hit of " << nick;
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kHolders + 1));
  EXPECT_EQ(shown["bob"], std::to_string(10u + 3u * 16777216u)) << "bob's hit goes to the terminal that accepts";
  EXPECT_EQ(shown[nick_of(kHolders - 1)], std::to_string(10u + 1u * 256u + 1u * 65536u + 100u * 16777216u));
  EXPECT_EQ(frames.back().type, 202);
  EXPECT_EQ(count_type(frames, 202), 1u);
}

TEST_F(ShareQuery, HoldersThatLeftAreSkippedAndLookedUpOnce) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  auto bob = join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"gone1.mp3", "gone2.mp3", "gone3.mp3"});
  join("carol", PeerAddress::v4(10, 0, 0, 3), 6699, {"gone4.mp3"});
  ASSERT_TRUE(registry->withdraw_terminal(bob).value());
  ShareQueryReport report;
  auto frames = search(alice, {contains("gone")}, registry::kLevelUser, {}, &report);
  EXPECT_EQ(count_type(frames, 201), 1u);
  EXPECT_EQ(report.delivered, 1u);
  EXPECT_TRUE(report.end_frame_queued);
}

// A holder's online look is taken once per page, afresh on each: a holder
// that leaves while its first page is being delivered keeps that page's
// hits, and its hits on the later pages are skipped, whether it is its
// owner's only terminal or one among several. Rows in sequence order: two
// of an owner that left before the search (so the first page of five
// delivers only three), then four of the holder, then two of a third user.
TEST_F(ShareQuery, HolderThatLeavesMidSearchIsSkippedFromTheNextPage) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  struct Case {
    const char* what;
    std::string word;
    bool several_terminals;
  };
  const Case cases[] = {
      {"the owner's only terminal", "alpha", false},
      {"one of the owner's terminals", "bravo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = [&](std::string_view who, int n) { return c.word + " " + std::string(who) + std::to_string(n) + ".mp3"; };
    auto gone = join("dave" + c.word, PeerAddress::v4(10, 0, 0, 4), 6699, {file("d", 1), file("d", 2)});
    auto leaving = join("bob" + c.word, PeerAddress::v4(10, 0, 0, 2), 6699,
                        {file("b", 1), file("b", 2), file("b", 3), file("b", 4)});
    if (c.several_terminals) join("bob" + c.word, PeerAddress::v4(10, 0, 0, 3), 6699, {});
    join("carol" + c.word, PeerAddress::v4(10, 0, 0, 5), 6699, {file("c", 1), file("c", 2)});
    ASSERT_TRUE(registry->withdraw_terminal(gone).value());

    // Room for one item, one hit an item: once the first hit has been
    // taken the task can queue the second, but not the third, so the first
    // page is still being delivered when the holder leaves.
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(1);
    auto q = query(protocol::Search{{contains(c.word), clause(protocol::SearchClauseKind::MaxResults, 5)}}, alice,
                   registry::kLevelUser, std::move(sender));
    auto [report, received] = run_with_reader(std::move(q), std::move(receiver), [&](const std::vector<Frame>& got) {
      if (got.size() == 1) {
        EXPECT_TRUE(registry->withdraw_terminal(leaving).value());
      }
    });
    ASSERT_TRUE(report.has_value());
    std::vector<std::string> files;
    for (const auto& f : received) {
      if (f.type == 201) files.push_back(f.payload.substr(1, f.payload.find('"', 1) - 1));
    }
    EXPECT_EQ(files, (std::vector<std::string>{file("b", 1), file("b", 2), file("b", 3), file("c", 1), file("c", 2)}));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().type, 202);
  }
}

TEST_F(ShareQuery, BrowseAcrossTerminalsWithLimitAndAddress) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  join("Bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"b1.mp3", "b2.mp3"});
  join("bob", PeerAddress::v4(10, 0, 0, 3), 6699, {"b3.mp3"});
  const std::string address = std::to_string(10u + 2u * 16777216u);
  struct Case {
    const char* what;
    registry::UserLevel level;
    bool unlimited;
    std::size_t entries;
    std::string end;
  };
  const Case cases[] = {
      {"user, unlimited", registry::kLevelUser, true, 3, "Bob 0"},
      {"user, limit 2", registry::kLevelUser, false, 2, "Bob 0"},
      {"moderator sees the address", 2, false, 2, "Bob " + address},
      {"elite is never limited", 4, false, 3, "Bob " + address},
  };
  for (const auto& c : cases) {
    settings::SearchLimits limits;
    limits.browse_unlimited = c.unlimited;
    limits.browse_max_results = 2;
    auto q = query(protocol::Browse{"BOB"}, alice, c.level);
    q.limits = limits;
    auto frames = run(std::move(q));
    ASSERT_FALSE(frames.empty()) << c.what;
    EXPECT_EQ(count_type(frames, 212), c.entries) << c.what;
    EXPECT_EQ(frames.back(), (Frame{213, c.end})) << c.what;
    EXPECT_EQ(count_type(frames, 213), 1u) << c.what;
  }
  auto entries = run(query(protocol::Browse{"bob"}, alice, registry::kLevelUser));
  EXPECT_EQ(entries.front(), (Frame{212, "Bob \"b1.mp3\" 00000000000000000000000000000000 1000 128 44100 200"}));
}

TEST_F(ShareQuery, BrowseOfAnOfflineNameEchoesItOnce) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  bool recorded = false;
  auto q = query(protocol::Browse{"NoSuch"}, alice, registry::kLevelUser);
  q.record_event = [&](std::string_view, std::uint64_t) { return recorded = true; };
  EXPECT_EQ(run(std::move(q)), (std::vector<Frame>{{213, "NoSuch"}}));
  EXPECT_FALSE(recorded) << "no event for an offline browse";
}

TEST_F(ShareQuery, UnusableSearchGetsItsEndFrame) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"x.mp3"});
  // Only excluded words: no keyword to search for.
  protocol::SearchClause excluded{protocol::SearchClauseKind::FilenameExcludes,
                                  protocol::SearchComparator::Unspecified, 0, "x"};
  EXPECT_EQ(search(alice, {excluded}), (std::vector<Frame>{{202, ""}}));
}

TEST_F(ShareQuery, RequesterGoneGetsNoEndFrame) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"x.mp3"});
  auto q = query(protocol::Search{{contains("x")}}, alice, registry::kLevelUser);
  ASSERT_TRUE(registry->withdraw_terminal(alice).value());
  ShareQueryReport report;
  auto frames = run(std::move(q), &report);
  EXPECT_FALSE(report.end_frame_queued);
  EXPECT_EQ(count_type(frames, 202), 0u);
}

// The task waits for room and never drops a hit; a reader that goes away
// ends it. Both with one result per item and with chunks of results through
// a stream of a few items, read slowly.
TEST_F(ShareQuery, BackPressureAndClosedQueue) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back("f" + std::to_string(i) + ".mp3");
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, files);

  struct Received {
    std::size_t items = 0;
    std::size_t hits = 0;
  };
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "one per item");
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(
        chunked ? std::size_t{8} : kSearchResultQueueCapacity);
    auto q = query(protocol::Search{{contains("mp3")}}, alice, registry::kLevelUser, std::move(sender));
    q.chunked_results = chunked;
    auto reader = [](runtime::QueueReceiver<protocol::SharedBytes> r, bool slow) -> runtime::Awaitable<Received> {
      Received got;
      while (auto item = co_await r.receive()) {
        ++got.items;
        std::string_view cursor = item->view();
        while (auto frame = protocol::split_frame(cursor)) got.hits += frame->message_type == 201 ? 1 : 0;
        // Real time on purpose: a slow reader (1 ms an item) is the case.
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      co_return got;
    };
    Received received;
    std::thread consumer([&, r = std::move(receiver)]() mutable {
      runtime::Scheduler own{runtime::Scheduler::Options{1, {}}};
      received = own.block_on(reader(std::move(r), chunked)).value_or(Received{});
    });
    auto report = scheduler.block_on(run_local_share_query(std::move(q)));
    consumer.join();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->delivered, 200u);
    EXPECT_EQ(received.hits, 200u);
    EXPECT_TRUE(report->end_frame_queued);
    if (!chunked) {
      EXPECT_EQ(received.items, 201u) << "every hit and the end frame";
    }

    auto [closed_sender, closed_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4);
    auto closing = query(protocol::Search{{contains("mp3")}}, alice, registry::kLevelUser, std::move(closed_sender));
    closing.chunked_results = chunked;
    closed_receiver.close();
    auto ended = scheduler.block_on(run_local_share_query(std::move(closing)));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->delivered, 0u);
    EXPECT_FALSE(ended->end_frame_queued);
  }
}

// With a closing frame the stream's last frame is an end frame whatever
// happens: the task's own when it queues one (and then no second), the
// closing one in its place when the requester left before the end, behind
// every hit of a slow reader's small queue; a reader that closed gets
// nothing and the task still ends.
TEST_F(ShareQuery, ClosingFrameIsLastUnderBackPressureAndNeverDoubled) {
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back("f" + std::to_string(i) + ".mp3");
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, files);
  const auto closing = *protocol::encode_typed_frame(202, "closing", 2048);

  struct Case {
    const char* name;
    bool requester_leaves;
    bool reader_closes;
    std::vector<Frame> tail;  // the frames after the hits
    bool closing_queued;
  };
  const Case cases[] = {
      {"requester stays", false, false, {{202, ""}}, false},
      {"requester left", true, false, {{202, "closing"}}, true},
      {"reader closed", false, true, {}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asker = join("asker" + std::to_string(round++), PeerAddress::v4(10, 0, 0, 1), 6699, {});
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(2);
    auto q = query(protocol::Search{{contains("mp3")}}, asker, registry::kLevelUser, std::move(sender));
    q.chunked_results = true;
    q.closing_end = closing;
    if (c.requester_leaves) {
      ASSERT_TRUE(registry->withdraw_terminal(asker).value());
    }
    if (c.reader_closes) receiver.close();

    // Real time on purpose: a slow reader (1 ms an item) is the case.
    auto [report, received] = run_with_reader(std::move(q), std::move(receiver), [](const std::vector<Frame>&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->closing_end_queued, c.closing_queued);
    EXPECT_EQ(report->end_frame_queued, !c.requester_leaves && !c.reader_closes);
    const std::size_t hits = c.reader_closes ? 0 : 60;
    ASSERT_EQ(received.size(), hits + c.tail.size());
    EXPECT_EQ(count_type(received, 201), hits);
    EXPECT_EQ(std::vector<Frame>(received.begin() + static_cast<std::ptrdiff_t>(hits), received.end()), c.tail);
  }
}

// A local requester's results travel several to an item: the same frames
// in the same order as one per item, never more than a chunk's worth in an
// item, the end frame alone after them, and the delivered count in results.
TEST_F(ShareQuery, ChunkedResultsAreTheSameFramesInOrder) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  std::vector<std::string> files;
  for (int i = 0; i < 37; ++i) files.push_back("tune " + std::to_string(i) + ".mp3");
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, files);
  join("Carol", PeerAddress::v4(10, 0, 0, 3), 0, {"tune carol.mp3", "ア tune.mp3"});
  auto gone = join("dave", PeerAddress::v4(10, 0, 0, 4), 6699, {"tune dave.mp3"});
  ASSERT_TRUE(registry->withdraw_terminal(gone).value());

  struct Run {
    std::vector<std::vector<Frame>> items;
    ShareQueryReport report;
  };
  auto run_items = [&](bool chunked) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4096);
    auto q = query(protocol::Search{{contains("tune")}}, alice, registry::kLevelUser, std::move(sender));
    q.chunked_results = chunked;
    Run out;
    out.report = scheduler.block_on(run_local_share_query(std::move(q))).value_or(ShareQueryReport{});
    while (auto item = receiver.try_receive()) {
      std::vector<Frame> frames;
      std::string_view cursor = item->view();
      while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
      EXPECT_TRUE(cursor.empty());
      out.items.push_back(std::move(frames));
    }
    return out;
  };
  auto flat = [](const Run& run) {
    std::vector<Frame> all;
    for (const auto& item : run.items) all.insert(all.end(), item.begin(), item.end());
    return all;
  };
  const Run single = run_items(false);
  const Run chunked = run_items(true);
  ASSERT_EQ(single.report.delivered, 39u) << "bob's 37 and carol's 2; dave left";
  EXPECT_EQ(chunked.report.delivered, single.report.delivered);
  EXPECT_EQ(flat(chunked), flat(single));
  for (const auto& item : single.items) EXPECT_EQ(item.size(), 1u);
  ASSERT_FALSE(chunked.items.empty());
  EXPECT_EQ(chunked.items.back(), (std::vector<Frame>{{202, ""}}));
  std::size_t results = 0;
  for (std::size_t i = 0; i + 1 < chunked.items.size(); ++i) {
    EXPECT_LE(chunked.items[i].size(), features::kSearchResultsPerChunk);
    EXPECT_EQ(count_type(chunked.items[i], 201), chunked.items[i].size());
    results += chunked.items[i].size();
  }
  EXPECT_EQ(results, 39u);
  EXPECT_EQ(chunked.items.size(), (39 + features::kSearchResultsPerChunk - 1) / features::kSearchResultsPerChunk + 1)
      << "one page: its chunks full but the last, then the end frame";
}

// A requester speaking the QEB extension gets the file's root line in the
// same queue item, just before its 201.
TEST_F(ShareQuery, HashLineTravelsWithItsHit) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {});
  auto bob = join("bob", PeerAddress::v4(10, 0, 0, 2), 6699, {"rooted.mp3", "plain rooted.mp3x"});
  shares::ShareRoot root{};
  root.fill(0x0f);
  {
    auto writer = shares::open_share_writer(temp.store);
    ASSERT_TRUE(writer.has_value());
    shares::ShareWriterBody body = shares::AttachRootsRequest{share_identity_of(bob), {{"rooted.mp3", 1000, root}}, nullptr};
    ASSERT_TRUE(shares::apply_writer_request(**writer, body, shares::ApplyInputs{}).has_value());
  }
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
  auto q = query(protocol::Search{{contains("rooted")}}, alice, registry::kLevelUser);
  q.results = std::move(sender);
  q.facts.qeb_hash = true;
  ASSERT_TRUE(scheduler.block_on(run_local_share_query(std::move(q))).has_value());
  std::vector<std::vector<std::uint16_t>> items;
  std::string hash_payload;
  while (auto item = receiver.try_receive()) {
    std::vector<std::uint16_t> types;
    std::string_view cursor = item->view();
    while (auto frame = protocol::split_frame(cursor)) {
      types.push_back(frame->message_type);
      if (frame->message_type == 9275) hash_payload = std::string(frame->payload);
    }
    items.push_back(types);
  }
  EXPECT_EQ(items, (std::vector<std::vector<std::uint16_t>>{{9275, 201}, {201}, {202}}));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0f";
  EXPECT_EQ(hash_payload, "hash " + hex);
}

// A search answered in the requester's frame gives the frames the task
// would queue, in the same order, its completion recorded once; one that
// must wait (a holder among several terminals, a second page, no word to
// search for) is handed on with what was read, and the task then answers
// it as a fresh one does.
TEST_F(ShareQuery, AnsweredInPlaceAsTheTaskAnswers) {
  auto alice = join("alice", PeerAddress::v4(10, 0, 0, 1), 6699, {"tune mine.mp3"});
  join("bob", PeerAddress::v4(10, 0, 0, 2), 6699,
       {"tune b1.mp3", "tune b2.mp3", "tune b3.mp3", "tune b4.mp3", "tune b5.mp3"});
  join("carol", PeerAddress::v4(10, 0, 0, 3), 6699, {"tune c1.mp3", "tune c2.mp3"});
  auto gone = join("dave", PeerAddress::v4(10, 0, 0, 4), 6699, {"tune d1.mp3"});
  ASSERT_TRUE(registry->withdraw_terminal(gone).value());
  join("eve", PeerAddress::v4(10, 0, 0, 5), 6699, {"multi e1.mp3"});
  join("eve", PeerAddress::v4(10, 0, 0, 6), 6699, {});
  const protocol::SearchClause excluded{protocol::SearchClauseKind::FilenameExcludes,
                                        protocol::SearchComparator::Unspecified, 0, "x"};

  struct Case {
    const char* what;
    std::vector<protocol::SearchClause> clauses;
    std::uint64_t default_results;
    std::optional<std::uint64_t> owner_cap;
    bool chunked;
    bool in_place;
    std::size_t hits;
  };
  const Case cases[] = {
      {"one page, every holder alone", {contains("tune")}, 100, std::nullopt, true, true, 7},
      {"one result per item", {contains("tune")}, 100, std::nullopt, false, true, 7},
      {"MAX_RESULTS reached on the page",
       {contains("tune"), clause(protocol::SearchClauseKind::MaxResults, 3)}, 100, std::nullopt, true, true, 3},
      {"per-owner cap within the page", {contains("tune")}, 100, 2, true, true, 4},
      {"per-owner cap that needs a second page", {contains("tune")}, 3, 2, true, false, 3},
      {"a holder among several terminals", {contains("multi")}, 100, std::nullopt, true, false, 1},
      {"no word to search for", {excluded}, 100, std::nullopt, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings::SearchLimits limits;
    limits.default_results = c.default_results;
    limits.owner_result_cap_present = c.owner_cap.has_value();
    limits.owner_result_cap = c.owner_cap.value_or(0);
    std::vector<std::uint64_t> events;
    auto make = [&] {
      auto q = query(protocol::Search{c.clauses}, alice, registry::kLevelUser);
      q.limits = limits;
      q.chunked_results = c.chunked;
      q.record_event = [&events](std::string_view, std::uint64_t count) {
        events.push_back(count);
        return true;
      };
      return q;
    };
    const std::vector<Frame> expected = run(make());
    ASSERT_EQ(count_type(expected, 201), c.hits);
    ASSERT_EQ(expected.back(), (Frame{202, ""}));
    const std::vector<std::uint64_t> recorded = std::move(events);
    events.clear();

    auto q = make();
    auto answered = answer_local_search_now(q);
    // The page is read here within a budget of wall time (1 ms): on a loaded
    // machine a read may overrun it and be handed on, as it should. A case
    // that reads in place is tried again, a few times, until it does.
    for (int again = 0; c.in_place && !answered && again < 20; ++again) {
      (void)run(std::move(q));
      events.clear();
      q = make();
      answered = answer_local_search_now(q);
    }
    EXPECT_EQ(answered.has_value(), c.in_place);
    std::vector<Frame> frames;
    if (answered) {
      EXPECT_EQ(q.first_trip, nullptr);
      for (const auto& item : *answered) {
        std::string_view cursor = item.view();
        while (auto frame = protocol::split_frame(cursor)) {
          frames.push_back({frame->message_type, std::string(frame->payload)});
        }
        EXPECT_TRUE(cursor.empty());
      }
    } else {
      EXPECT_NE(q.first_trip, nullptr) << "what was read goes on with the search";
      EXPECT_TRUE(events.empty()) << "nothing recorded before the task ends it";
      frames = run(std::move(q));
    }
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(events, recorded) << "the completion as the task records it, once";
  }
}

TEST(WireAddress, LowOctetFirst) {
  EXPECT_EQ(wire_ipv4(PeerAddress::v4(1, 2, 3, 4)), 1u + 2u * 256u + 3u * 65536u + 4u * 16777216u);
  EXPECT_EQ(wire_ipv4(PeerAddress::v6({})), std::nullopt);
}

}  // namespace
}  // namespace brellix::features
