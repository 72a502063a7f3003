// The share query gate: its order (words, pause, presence and ignore list,
// rate, points), the remote entry points, end frames and the rate table
// under concurrent checks.
#include "features/search/query_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/command_runtime_fixture.h"
#include "persistence/accounts/registration.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "persistence/row_readers.h"
#include "points/point_repository.h"
#include "registry/terminal_preferences.h"
#include "runtime/scheduler.h"
#include "testkit/manual_clock.h"
#include "testkit/temp_dir.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::SharedBytes;
using testing::ReceivedFrame;

struct RecordingStarter : ShareQueryStarter {
  std::vector<ShareQueryInputs> started;
  void start_share_query(ReplySender sender, ShareQueryInputs inputs) override {
    sender.put(*protocol::encode_typed_frame(201, "result", 8192));
    started.push_back(std::move(inputs));
  }
};

std::vector<ReceivedFrame> drain_stream(std::optional<ReplyStream>& stream) {
  std::vector<ReceivedFrame> out;
  if (!stream) return out;
  while (auto frame = stream->try_receive()) {
    for (auto& f : testing::split_runtime_frames({*frame})) out.push_back(std::move(f));
  }
  return out;
}

Message message_of(std::uint16_t type, std::string_view payload) { return {type, SharedBytes::copy_of(payload)}; }

protocol::ShareRequest request_of(const Message& message) {
  auto parsed = protocol::parse_share_request_checked(message);
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : protocol::ShareRequest{};
}

std::array<std::uint8_t, 16> account_bytes(std::uint8_t last) {
  std::array<std::uint8_t, 16> id{};
  id[0] = 0x42;
  id[15] = last;
  return id;
}

class QueryGateTest : public testing::EffectsTest {
 protected:
  QueryGateTest() : scheduler_(runtime::Scheduler::Options{2, {}}) {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    EXPECT_TRUE(database);
    database_ = std::move(*database);
    starter_ = std::make_shared<RecordingStarter>();
    clock_ = std::make_shared<brellix::testing::ManualClock>();
    gate_.starter = starter_;
    gate_.points = std::make_shared<const points::PointRepository>(points::PointRepository{database_, nullptr});
    gate_.blocking_pool = &scheduler_.blocking_pool();
    gate_.clock = clock_;
    runtime_ = delivered(builder());
  }

  // A registered user with a point balance, logged in.
  testing::RuntimeTerminal log_in_registered(std::string nick, registry::UserLevel level, std::uint8_t id,
                                          std::int64_t balance) {
    persistence::AccountRegistration r;
    r.level = static_cast<std::int64_t>(level);
    r.username = nick;
    r.password = "pw";
    r.created_by = "test";
    r.last_set_by = "test";
    r.new_id = account_bytes(id);
    EXPECT_TRUE(persistence::register_account(database_, r));
    exec("UPDATE point_accounts SET balance = " + std::to_string(balance) + " WHERE user_id = (SELECT id FROM users "
         "WHERE username = '" + nick + "')");
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.account_id = account_bytes(id);
    auto key = registry_->reserve_session_name(registry::name_key(nick), registry::SessionId::random());
    EXPECT_TRUE(key);
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{nullptr, registry::PeerAddress::v4(192, 0, 2, 1), std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open);
    return testing::RuntimeTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
  }

  void exec(const std::string& sql) {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(sql));
  }

  std::int64_t balance_of(std::uint8_t id) {
    auto bytes = account_bytes(id);
    auto stored = points::read_point_balance(database_, bytes);
    return stored && *stored ? (*stored)->balance : -999;
  }

  GateOutcome search(const testing::RuntimeTerminal& who, std::string_view nick, registry::UserLevel level,
                     std::string_view query, std::uint16_t type = 200) {
    auto message = message_of(type, query);
    auto request = request_of(message);
    auto outcome = scheduler_.block_on(begin_search_request(runtime_, gate_, who.key, {level, std::string(nick), who.key},
                                                            message, std::move(request), protocol::Encoding::Cp932));
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : GateOutcome{};
  }

  void set_paused(bool paused) { settings_->share_limits.lock_ignoring_poison()->search_paused = paused; }
  void set_limits(auto change) {
    auto limits = settings_->search_limits.write();
    ASSERT_TRUE(limits);
    change(**limits);
  }

  brellix::testing::TempDir dir_;
  persistence::MainDatabase database_;
  runtime::Scheduler scheduler_;
  std::shared_ptr<RecordingStarter> starter_;
  std::shared_ptr<brellix::testing::ManualClock> clock_;
  ShareQueryGate gate_;
  CommandRuntime runtime_;
};

const std::vector<ReceivedFrame> kEmpty202 = {{202, ""}};
const std::vector<ReceivedFrame> kStarted = {{201, "result"}};

// The parser refuses a search without a CONTAINS term, so "no usable word"
// means terms that split into no keyword at all.
TEST_F(QueryGateTest, SearchWithoutAWordAnswersAnEmpty202BeforeEverythingElse) {
  set_paused(true);
  auto alice = log_in("alice", 1);
  auto outcome = search(alice, "alice", 1, "FILENAME CONTAINS \"-\" FILENAME EXCLUDES \"xyz\"");
  EXPECT_EQ(outcome.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(outcome.stream), kEmpty202);
  EXPECT_TRUE(starter_->started.empty());
}

TEST_F(QueryGateTest, PausedSharesStopLocalAndRemoteQueries) {
  auto alice = log_in("alice", 1);
  auto bob = log_in("bob", 1);
  set_paused(true);
  auto outcome = search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"");
  EXPECT_EQ(outcome.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(outcome.stream),
            (std::vector<ReceivedFrame>{
                {404, "Sharing and searching are paused for maintenance. Please try again later."}, {202, ""}}));

  // A local browse is not stopped here (the handler answers it itself).
  auto browse = search(alice, "alice", 1, "bob", 211);
  EXPECT_EQ(browse.code, GateCode::Started);

  for (auto [type, payload] : {std::pair{200, "FILENAME CONTAINS \"abc\""}, std::pair{211, "bob"}}) {
    auto message = message_of(static_cast<std::uint16_t>(type), payload);
    auto remote = begin_linked_share_query(runtime_, gate_, "far", "", message, request_of(message));
    ASSERT_TRUE(remote);
    EXPECT_TRUE(drain_stream(remote).empty());
  }
  EXPECT_EQ(starter_->started.size(), 1u);
}

TEST_F(QueryGateTest, RateLimitCountsEveryQueryInAFixedWindow) {
  set_limits([](auto& limits) { limits.combined_query_rate_limit = 6; });
  auto alice = log_in("alice", 1);
  auto bob = log_in("bob", 1);
  for (int i = 0; i < 6; ++i) {
    auto outcome = search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"");
    EXPECT_EQ(outcome.code, GateCode::Started) << i;
    clock_->advance(9s);
  }
  // The seventh within 60 s of the first: only the end frame, no notice.
  auto seventh = search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"");
  EXPECT_EQ(seventh.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(seventh.stream), kEmpty202);
  // Another session has its own window.
  EXPECT_EQ(search(bob, "bob", 1, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);
  clock_->advance(5s);  // 59 s after the first
  EXPECT_EQ(search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"").code, GateCode::Complete);
  clock_->advance(1s);  // 60 s: a new window
  EXPECT_EQ(search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);
  EXPECT_EQ(starter_->started.size(), 8u);

  set_limits([](auto& limits) { limits.combined_query_rate_limit = 0; });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(query_rate_exceeded(runtime_, gate_, alice.key), RateCheck::Within);
}

TEST_F(QueryGateTest, SearchPoints) {
  set_limits([](auto& limits) { limits.combined_query_rate_limit = 0; });
  auto user = log_in_registered("user0", 1, 1, 0);
  auto moderator = log_in_registered("mod0", 2, 2, 0);
  auto rich = log_in_registered("mod5", 2, 3, 5);
  auto guest = log_in("guest", 1);

  auto refused = search(user, "user0", 1, "FILENAME CONTAINS \"abc\"");
  EXPECT_EQ(refused.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(refused.stream),
            (std::vector<ReceivedFrame>{
                {404, "Not enough points to search. Talk in a channel: each message adds 7 points"}, {202, ""}}));
  EXPECT_EQ(balance_of(1), 0);

  EXPECT_EQ(search(moderator, "mod0", 2, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);
  EXPECT_EQ(balance_of(2), 0);  // the store's floor
  EXPECT_EQ(search(rich, "mod5", 2, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);
  EXPECT_EQ(balance_of(3), 4);
  EXPECT_EQ(search(guest, "guest", 1, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);

  // Known without a wait only where no account is to be charged: the
  // guest's charge (nothing, the credit for a notice), never an account's,
  // which then goes to the store as above.
  auto guest_charge = search_points_charge_now(runtime_, gate_, guest.key);
  ASSERT_TRUE(guest_charge.has_value());
  EXPECT_FALSE(guest_charge->refused);
  EXPECT_EQ(guest_charge->credit, 7);
  EXPECT_FALSE(search_points_charge_now(runtime_, gate_, user.key).has_value());
  EXPECT_FALSE(search_points_charge_now(runtime_, gate_, rich.key).has_value());
  EXPECT_EQ(balance_of(3), 4);

  // Points off: nobody is refused or charged.
  gate_.points = nullptr;
  EXPECT_TRUE(search_points_charge_now(runtime_, gate_, user.key).has_value());
  EXPECT_EQ(search(user, "user0", 1, "FILENAME CONTAINS \"abc\"").code, GateCode::Started);
  EXPECT_EQ(balance_of(1), 0);
}

TEST_F(QueryGateTest, BrowsePresenceAndIgnoreList) {
  auto alice = log_in("alice", 1);
  auto bob = log_in("bob", 1);
  auto mod = log_in("mod", 2);

  auto missing = search(alice, "alice", 1, "nobody", 211);
  EXPECT_EQ(missing.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(missing.stream),
            (std::vector<ReceivedFrame>{{404, "browse failed: no such user"}, {213, "nobody"}}));
  auto message = message_of(211, "nobody");
  auto remote = begin_linked_share_query(runtime_, gate_, "far", "", message, request_of(message));
  EXPECT_EQ(drain_stream(remote), kStarted);  // the share store decides

  ASSERT_TRUE(registry::add_ignored_name(*registry_, bob.key, "alice", std::nullopt));
  auto ignored = search(alice, "alice", 1, "bob", 211);
  EXPECT_EQ(ignored.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(ignored.stream), (std::vector<ReceivedFrame>{{213, "bob"}}));
  // A moderator skips the test.
  ASSERT_TRUE(registry::add_ignored_name(*registry_, bob.key, "mod", std::nullopt));
  EXPECT_EQ(search(mod, "mod", 2, "bob", 211).code, GateCode::Started);
}

TEST_F(QueryGateTest, RelayedBrowseTakesTheSmallerLimitAndNoStoreAnswersEndFrames) {
  set_limits([](auto& limits) {
    limits.browse_max_results = 10000;
    limits.remote_browse_cap_present = true;
    limits.remote_browse_cap = 1000;
  });
  auto message = message_of(211, "bob");
  auto stream = begin_linked_share_query(runtime_, gate_, "far", "x", message, request_of(message));
  ASSERT_TRUE(stream);
  ASSERT_EQ(starter_->started.size(), 1u);
  const auto& inputs = starter_->started[0];
  EXPECT_EQ(inputs.limits.browse_max_results, 1000u);
  const auto& requester = std::get<RemoteRequester>(inputs.requester);
  EXPECT_EQ(requester.name, "far");
  EXPECT_EQ(requester.second_text, "x");
  EXPECT_FALSE(requester.extra);
  EXPECT_EQ(requester.encoding, protocol::Encoding::Utf8);  // a linked server's bytes pass unconverted

  gate_.starter = nullptr;
  auto alice = log_in("alice", 1);
  auto outcome = search(alice, "alice", 1, "FILENAME CONTAINS \"abc\"");
  EXPECT_EQ(outcome.code, GateCode::Complete);
  EXPECT_EQ(drain_stream(outcome.stream), kEmpty202);
}

TEST(QueryGateTexts, SummaryWordStateAndPausedMessage) {
  using protocol::SearchClause;
  using protocol::SearchClauseKind;
  std::vector<SearchClause> clauses{{SearchClauseKind::FilenameContains, {}, 0, "abc"},
                                    {SearchClauseKind::FilenameExcludes, {}, 0, "xyz"}};
  EXPECT_EQ(search_summary_text(clauses), "+abc -xyz");
  EXPECT_EQ(search_word_state(protocol::Search{clauses}), WordState::HasWord);
  EXPECT_EQ(search_word_state(protocol::Search{{clauses[1]}}), WordState::NoWord);
  EXPECT_EQ(search_word_state(protocol::Browse{"bob"}), WordState::HasWord);
  EXPECT_EQ(search_word_state(protocol::Search{{{SearchClauseKind::FilenameContains, {}, 0, "\xF0\x9F\x98\x80"}}}),
            WordState::Unconvertible);
  std::vector<SearchClause> long_clauses{{SearchClauseKind::FilenameContains, {}, 0, std::string(300, 'a')}};
  EXPECT_EQ(search_summary_text(long_clauses).size(), 256u);

  auto browse_end = end_frame_for_request(message_of(211, "nobody"), protocol::Browse{"nobody"}, protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(browse_end);
  EXPECT_EQ(testing::split_runtime_frames({*browse_end}), (std::vector<ReceivedFrame>{{213, "nobody"}}));
  auto search_end = end_frame_for_request(message_of(200, "x"), protocol::Search{clauses}, protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(search_end);
  EXPECT_EQ(testing::split_runtime_frames({*search_end}), kEmpty202);
  EXPECT_FALSE(end_frame_for_request(message_of(205, "x"), protocol::Search{clauses}, protocol::Encoding::Cp932, 8192));

  auto notice = share_paused_notice_message(settings::ProtocolLocale::En, protocol::Encoding::Utf8);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message_type, 404);
  EXPECT_EQ(notice->payload.view(), "Sharing and searching are paused for maintenance. Please try again later.");
}

TEST_F(QueryGateTest, RateTableUnderConcurrentChecks) {
  set_limits([](auto& limits) { limits.combined_query_rate_limit = 50; });
  std::vector<registry::SessionKey> keys(16);
  for (auto& key : keys) key.session_id = registry::SessionId::random();
  std::atomic<int> within{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (query_rate_exceeded(runtime_, gate_, keys[(t + i) % keys.size()]) == RateCheck::Within) ++within;
      }
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 20; ++i) clock_->advance(100ms);
  });
  for (auto& thread : threads) thread.join();
  ticker.join();
  EXPECT_GE(within.load(), 16 * 50);
  EXPECT_LE(within.load(), 1600);
}

}  // namespace
}  // namespace brellix::features
