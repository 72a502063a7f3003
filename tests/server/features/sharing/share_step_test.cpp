#include "features/sharing/share_step.h"

#include <gtest/gtest.h>

#include <thread>

#include "channels/channel_attributes.h"
#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_leave.h"
#include "features/command/execution.h"
#include "features/search/linked_share_service.h"
#include "features/search/share_replies.h"
#include "features/sharing/share_sweep.h"
#include "features/points/share_totals.h"
#include "testkit/brokering_fixture.h"
#include "testkit/database_runtime_fixture.h"
#include "observability/activity.h"
#include "points/point_repository.h"
#include "runtime/clock.h"
#include "server/shares/share_test_support.h"
#include "shares/share_store.h"
#include "texts/protocol_text.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/manual_clock.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;
using testing::DatabaseTerminal;
using namespace std::chrono_literals;

protocol::Message message(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

// Answers every accepted query with the frames the test set, then ends.
// With `closes`, it closes the stream itself as a local query task does
// when it queued no end frame: with the closing frame it was given.
struct ScriptedStarter : features::ShareQueryStarter {
  std::vector<DatabaseFrame> frames;
  std::atomic<int> started{0};
  bool closes = false;
  void start_share_query(features::ReplySender sender, features::ShareQueryInputs) override {
    ++started;
    for (const auto& frame : frames) {
      auto encoded = protocol::encode_typed_frame(frame.type, frame.payload, 8192);
      sender.put(std::move(*encoded));
    }
  }
  bool start_closing_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) override {
    if (!closes || !inputs.closing_end) return ShareQueryStarter::start_closing_share_query(std::move(sender), std::move(inputs));
    auto closing = std::move(*inputs.closing_end);
    start_share_query(sender, std::move(inputs));
    sender.put(std::move(closing));
    return true;
  }
  // With `in_place`, a query asked to answer in the caller's frame does so:
  // the frames, then the closing frame.
  bool in_place = false;
  features::ShareQueryNow answer_share_query_now(features::ShareQueryInputs inputs) override {
    if (!in_place) return ShareQueryStarter::answer_share_query_now(std::move(inputs));
    ++started;
    features::ShareQueryNow now;
    auto& answered = now.frames.emplace();
    for (const auto& frame : frames) answered.push_back(*protocol::encode_typed_frame(frame.type, frame.payload, 8192));
    if (inputs.closing_end) answered.push_back(std::move(*inputs.closing_end));
    return now;
  }
};

// A search's plain call, run on a worker of the scheduler as the reader
// runs it, with the test's share step among the stand-in services.
runtime::Awaitable<std::optional<session_command::DirectRun>> run_plain(
    // kept alive by: the test, which owns the four and awaits this call
    const CommandRuntime& runtime, const ShareStepServices* services, runtime::BlockingPool& pool,
    // kept alive by: the test, which owns the command and awaits this call
    session_command::SessionCommand& command) {
  ExecutorServices executor_services = brellix::testing::stand_in_executor_services(runtime, pool, *runtime.database);
  executor_services.commands.share_step = std::shared_ptr<const ShareStepServices>(std::shared_ptr<void>(), services);
  co_return run_search_direct(PlainCall{runtime, executor_services}, command);
}

class ShareStepTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    auto lists = channels::start_channel_context(*database_, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(lists);
    services_ = brellix::testing::stand_in_share_step_services(*database_);
    services_.entry.channels = *lists;
    services_.entry.pool = &scheduler_.blocking_pool();
    share_runtime_ = std::make_shared<shares::ShareRuntime>(shares::ShareRuntime{
        writer_queue_.first, std::make_shared<shares::WriterStateCell>(), std::make_shared<shares::ShareRegistrations>(),
        std::make_shared<std::atomic<bool>>(false), 500, scheduler_.executor(), &clock_});
    services_.share_runtime = share_runtime_;
    services_.gate.starter = starter_;
    services_.gate.blocking_pool = &scheduler_.blocking_pool();
    services_.share_totals = std::make_shared<ShareTotalsReader>(totals_store_.store, registry_);
    services_.gate.clock = std::shared_ptr<runtime::Clock>(std::shared_ptr<void>(), &clock_);
  }

  DatabaseTerminal user(std::string nick, registry::UserLevel level, std::uint64_t mode = 0) {
    auto terminal = log_in(std::move(nick), level, mode);
    EXPECT_TRUE(channels::register_channel_session(services_.entry.channels->channel, terminal.key));
    return terminal;
  }

  std::shared_ptr<StoreShareSession> share_session(const DatabaseTerminal& terminal) {
    auto handle = shares::register_share_session(share_runtime_, share_identity_of_terminal(terminal.key), 10s, "x");
    EXPECT_TRUE(handle);
    auto session = std::make_shared<StoreShareSession>(std::move(*handle));
    sessions_.push_back(session);
    return session;
  }

  static runtime::Awaitable<std::vector<protocol::SharedBytes>> read_all(features::ReplyStream stream) {
    std::vector<protocol::SharedBytes> out;
    for (;;) {
      auto next = co_await stream.receive();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  }

  // Runs one command of the messages (the first as the command's message,
  // the rest as its batch) and reads the whole reply.
  std::vector<DatabaseFrame> event(const registry::SessionKey& key, std::vector<protocol::Message> messages,
                           std::shared_ptr<session_command::ShareSession> session = nullptr) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    command.session = key;
    command.message = messages.front();
    for (std::size_t i = 1; i < messages.size(); ++i) command.share_batch.push_back(messages[i]);
    command.share_session = std::move(session);
    const auto sharing = runtime();
    auto reply = session_command::answer_as<session_command::ShareReply>(
        run(run_share_event(sharing, services_, std::move(command))));
    EXPECT_TRUE(reply && reply->stream);
    if (!reply || !reply->stream) return {};
    auto frames = run(read_all(std::move(*reply->stream)));
    return testing::split_database_frames(registry::EncodedFrames(frames.begin(), frames.end()));
  }

  std::vector<DatabaseFrame> event(const registry::SessionKey& key, protocol::Message one,
                           std::shared_ptr<session_command::ShareSession> session = nullptr) {
    return event(key, std::vector<protocol::Message>{std::move(one)}, std::move(session));
  }

  // One search as the reader's plain call: whether it ran (nothing: left
  // to the command, with the command as it was), whether it was answered
  // by frames rather than a stream, and the frames it came to.
  struct Plain {
    bool ran = false;
    bool in_frames = false;
    std::vector<DatabaseFrame> frames;
    session_command::SessionCommand command;
  };
  Plain plain(const registry::SessionKey& key, protocol::Message search) {
    Plain out;
    out.command.kind = session_command::SessionCommandKind::ClientMessage;
    out.command.session = key;
    out.command.message = std::move(search);
    const CommandRuntime command_runtime = runtime();
    auto direct = run(run_plain(command_runtime, &services_, scheduler_.blocking_pool(), out.command));
    if (!direct) return out;
    out.ran = true;
    registry::EncodedFrames encoded;
    if (auto* answer = std::get_if<session_command::DirectReply>(&*direct)) {
      out.in_frames = true;
      EXPECT_TRUE(answer->has_value());
      if (*answer) encoded = std::move(**answer);
    } else if (auto* reply = std::get_if<session_command::ShareReply>(&*direct)) {
      EXPECT_TRUE(reply->stream.has_value());
      if (reply->stream) {
        auto frames = run(read_all(std::move(*reply->stream)));
        encoded = registry::EncodedFrames(frames.begin(), frames.end());
      }
    } else {
      ADD_FAILURE() << "a search's plain call has no rest to await";
    }
    out.frames = testing::split_database_frames(encoded);
    return out;
  }

  static std::vector<std::string> spooled(const StoreShareSession& session) {
    std::vector<std::string> out;
    auto& spool = *session.handle().core()->spool();
    std::lock_guard lock(spool.mutex);
    for (const auto& entry : spool.entries) {
      if (const auto* add = std::get_if<shares::SpoolAdd>(&entry)) {
        out.push_back((add->counted ? "+" : "~") + add->filename);
      } else if (const auto* remove = std::get_if<shares::SpoolRemove>(&entry)) {
        out.push_back("-" + remove->filename);
      } else {
        out.push_back("-*");
      }
    }
    return out;
  }

  // Points on, with the search block's share-count threshold: the point
  // share block of a search then reads the user's totals.
  void turn_on_search_share_block() {
    auto stored = points::read_points_settings(*database_);
    ASSERT_TRUE(stored);
    auto points_settings = stored->settings;
    points_settings.enabled = true;
    points_settings.search_block.share_count.enabled = true;
    ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, points_settings));
  }

  std::string text(texts::Key key) { return std::string(texts::lookup_protocol_text(key, settings::ProtocolLocale::En)); }

  void TearDown() override {
    for (auto& session : sessions_) (void)session->handle().take_registration();
  }

  brellix::testing::ManualClock clock_;
  std::pair<runtime::UnboundedSender<shares::ShareWriterRequest>, runtime::QueueReceiver<shares::ShareWriterRequest>>
      writer_queue_ = runtime::make_unbounded_queue<shares::ShareWriterRequest>();
  std::shared_ptr<shares::ShareRuntime> share_runtime_;
  std::shared_ptr<ScriptedStarter> starter_ = std::make_shared<ScriptedStarter>();
  std::vector<std::shared_ptr<StoreShareSession>> sessions_;
  shares::test::TempShareStore totals_store_;
  // Replaced in SetUp by the stand-in over this fixture's database.
  ShareStepServices services_ = brellix::testing::stand_in_share_step_services(persistence::MainDatabase{});
};

const std::string kSearch = "FILENAME CONTAINS \"jazz\"";

TEST_F(ShareStepTest, EverySearchEndsWithA202AndEveryBrowseWithA213) {
  auto alice = user("alice", registry::kLevelUser);
  auto bob = user("bob", registry::kLevelUser);
  // Results without the end frame: the runner appends it, or the query
  // closes its stream with the end frame the gate gave it; the same bytes.
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closed by the query" : "closed by the runner");
    starter_->closes = closes;
    starter_->frames = {{201, "bob \"jazz.mp3\" h 1 2 3 4"}};
    EXPECT_EQ(event(alice.key, message(200, kSearch)),
              (std::vector<DatabaseFrame>{{201, "bob \"jazz.mp3\" h 1 2 3 4"}, {202, ""}}));
    starter_->frames = {{212, "bob \"a.mp3\" h 1 2 3 4"}};
    EXPECT_EQ(event(alice.key, message(211, "bob")),
              (std::vector<DatabaseFrame>{{212, "bob \"a.mp3\" h 1 2 3 4"}, {213, "bob"}}));
  }
  starter_->closes = false;
  // A stream that ends properly is not given a second end.
  starter_->frames = {{201, "r"}, {202, ""}};
  EXPECT_EQ(event(alice.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{201, "r"}, {202, ""}}));
  EXPECT_EQ(starter_->started.load(), 5);
  EXPECT_EQ(services_.activity->searches.load(), 3u);
  EXPECT_EQ(services_.activity->browses.load(), 2u);
}

// A search run as the reader's plain call takes the steps the command's
// task takes and comes to the same frames, the end frame last: from the
// stream of a query that goes on in a task (closed by the runner's
// forwarder or by the query itself), from frames answered in place, or as
// the fallback of a failed step. A search whose point share block must read
// the user's totals is left to the command, untouched and uncounted.
TEST_F(ShareStepTest, SearchAsAPlainCallTakesTheCommandsSteps) {
  auto alice = user("alice", registry::kLevelUser);
  user("bob", registry::kLevelUser);
  starter_->frames = {{201, "bob \"jazz.mp3\" h 1 2 3 4"}};
  const std::vector<DatabaseFrame> answered{{201, "bob \"jazz.mp3\" h 1 2 3 4"}, {202, ""}};
  struct Case {
    const char* what;
    bool closes;
    bool in_place;
  };
  const Case cases[] = {
      {"stream closed by the forwarder", false, false},
      {"stream closed by the query", true, false},
      {"answered in place", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    starter_->closes = c.closes;
    starter_->in_place = c.in_place;
    EXPECT_EQ(event(alice.key, message(200, kSearch)), answered);
    const auto searches = services_.activity->searches.load();
    const int started = starter_->started.load();
    auto direct = plain(alice.key, message(200, kSearch));
    EXPECT_TRUE(direct.ran);
    EXPECT_EQ(direct.in_frames, c.in_place);
    EXPECT_EQ(direct.frames, answered);
    EXPECT_EQ(services_.activity->searches.load(), searches + 1);
    EXPECT_EQ(starter_->started.load(), started + 1);
  }
  starter_->in_place = false;

  registry::SessionKey gone = alice.key;
  gone.generation += 7;
  ::testing::internal::CaptureStderr();
  auto failed = plain(gone, message(200, kSearch));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_ITEM_SKIPPED user=- ip=- stage=handler cause=ActorClosed message_type=200\n");
  EXPECT_TRUE(failed.ran);
  EXPECT_EQ(failed.frames, (std::vector<DatabaseFrame>{{202, ""}}));

  ASSERT_NO_FATAL_FAILURE(turn_on_search_share_block());
  const auto searches = services_.activity->searches.load();
  const int started = starter_->started.load();
  auto waits = plain(alice.key, message(200, kSearch));
  EXPECT_FALSE(waits.ran);
  EXPECT_EQ(waits.command.message.payload.view(), kSearch) << "the command as it was, for its task";
  EXPECT_EQ(services_.activity->searches.load(), searches);
  EXPECT_EQ(starter_->started.load(), started);
}

TEST_F(ShareStepTest, FailedOrRefusedStepsAreAnsweredWithTheFallback) {
  auto alice = user("alice", registry::kLevelUser);
  registry::SessionKey gone = alice.key;
  gone.generation += 7;
  ::testing::internal::CaptureStderr();
  // A sender that is missing at the search gate fails the step.
  EXPECT_EQ(event(gone, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "BRELLIX_SHARE_ITEM_SKIPPED user=- ip=- stage=handler cause=ActorClosed message_type=200\n");
  EXPECT_EQ(starter_->started.load(), 0);

  // An undecided minimum-share check fails the step; the client still gets
  // its 202. (The check reads the totals only while a threshold is on.)
  ASSERT_NO_FATAL_FAILURE(turn_on_search_share_block());
  shares::close_share_store(totals_store_.store);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(event(alice.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_ITEM_SKIPPED user=alice ip=192.0.2.1 stage=handler cause=ActorClosed message_type=200\n");
}

// A browse of a linked server's user goes over the link that owns it; its
// answers and end reach the terminal as relayed frames, so the step adds no
// end of its own. A browse of a user online here or of nobody known, and one
// the link does not take, go on to the gate and end there.
TEST_F(ShareStepTest, BrowsesOfLinkedUsersGoOverTheirLinkWithoutAnEndFrame) {
  auto alice = user("alice", registry::kLevelUser);
  auto bob = user("bob", registry::kLevelUser);
  registry::RemoteUserRecord dora;
  dora.nick = "Dora";
  dora.route_id = 7;
  dora.link_generation = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(dora));
  auto links = std::make_shared<testing::FakeLinks>();
  LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.context.registry = registry_;
  serving.context.egress = egress_;
  serving.context.pool = &scheduler_.blocking_pool();
  serving.context.links = links;
  auto queries = std::make_shared<LinkedShareQueryService>(std::move(serving), clock_, scheduler_.executor());
  services_.linked_queries = queries;

  EXPECT_EQ(event(alice.key, message(211, "dora")), std::vector<DatabaseFrame>{});
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].route_id, 7u);
  EXPECT_EQ(links->sent[0].type, 211);
  EXPECT_EQ(links->sent[0].payload, "alice dora");
  EXPECT_EQ(starter_->started.load(), 0);

  // The gate browses a user online here, and tells that nobody else is.
  EXPECT_EQ(event(alice.key, message(211, "bob")), (std::vector<DatabaseFrame>{{213, "bob"}}));
  EXPECT_EQ(starter_->started.load(), 1);
  const DatabaseFrame no_such_user{404, "browse failed: no such user"};
  EXPECT_EQ(event(alice.key, message(211, "nobody")), (std::vector<DatabaseFrame>{no_such_user, {213, "nobody"}}));
  links->accept = false;
  EXPECT_EQ(event(bob.key, message(211, "dora")), (std::vector<DatabaseFrame>{no_such_user, {213, "dora"}}));
  EXPECT_EQ(links->sent.size(), 2u);
  // Searches never go through it.
  EXPECT_EQ(event(bob.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  EXPECT_EQ(links->sent.size(), 2u);
  queries->stop();
}

TEST_F(ShareStepTest, LeechesGetOnlyTheEndFrames) {
  auto leech = user("leech", registry::kLevelLeech);
  EXPECT_EQ(event(leech.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  EXPECT_EQ(event(leech.key, message(211, "bob")), (std::vector<DatabaseFrame>{{213, "bob"}}));
  EXPECT_EQ(starter_->started.load(), 0);
}

TEST_F(ShareStepTest, MembershipGateAndInitialShares) {
  {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->membership_gate_enabled = true;
  }
  auto alice = user("alice", registry::kLevelUser);
  auto mod = user("mod", registry::kLevelModerator);
  EXPECT_EQ(event(alice.key, message(200, kSearch)),
            (std::vector<DatabaseFrame>{{404, text(texts::Key::MEMBERSHIP_GATE_REQUIRED)}, {202, ""}}));
  EXPECT_EQ(event(mod.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  EXPECT_EQ(starter_->started.load(), 1);

  // While the moderator's initial shares register, a search waits; a browse does not.
  features::start_force_enter_deadline(runtime(), services_.entry.force_enter, mod.key, clock_.now());
  EXPECT_EQ(event(mod.key, message(200, kSearch)),
            (std::vector<DatabaseFrame>{{404, text(texts::Key::INITIAL_SHARES_PENDING)}, {202, ""}}));
  EXPECT_EQ(event(mod.key, message(211, "alice")), (std::vector<DatabaseFrame>{{213, "alice"}}));
  EXPECT_EQ(starter_->started.load(), 2);
}

TEST_F(ShareStepTest, UnavailableShareFeature) {
  auto alice = user("alice", registry::kLevelUser);
  services_.share_runtime = std::nullopt;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(event(alice.key, message(200, kSearch)), (std::vector<DatabaseFrame>{{202, ""}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(event(alice.key, message(211, "bob")), (std::vector<DatabaseFrame>{{213, "bob"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=192.0.2.1 runtime-unavailable\n");
}

TEST_F(ShareStepTest, ParseFailuresByType) {
  auto alice = user("alice", registry::kLevelUser);
  auto quiet = user("quiet", registry::kLevelUser, registry::kModeError);
  const std::string invalid = text(texts::Key::SHARE_INVALID_ARGUMENTS);
  struct Case {
    bool quiet;
    std::uint16_t type;
    std::string payload;
    std::vector<DatabaseFrame> expected;
  };
  const std::vector<Case> cases = {
      {false, 100, "a.mp3 h 1 2 3", {{404, invalid}}},
      {true, 100, "a.mp3 h 1 2 3", {}},
      // Every answer to a browse ends with its 213.
      {false, 211, "alice bob", {{404, invalid}, {213, "alice bob"}}},
      {false, 10300, "f.avi 100 h", {{404, invalid}}},
      {false, 10300, "f.avi 100 h MP3", {{404, text(texts::Key::SHARE_10300)}}},
      {true, 10300, "f.avi 100 h MP3", {}},
      {false, 10300, "f.avi 100 h audi0", {}},
      {false, 870, "dir a.mp3 h 1 2 3", {}},
      {false, 102, "a b", {}},
      {false, 200, "FILENAME CONTAINS", {{404, invalid}, {202, ""}}},
      {true, 200, "FILENAME CONTAINS", {{202, ""}}},
      {false, 200, "FILENAME\tCONTAINS x", {{202, ""}}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(event(c.quiet ? quiet.key : alice.key, message(c.type, c.payload)), c.expected)
        << c.type << " " << c.payload;
  }
  const auto lines = ::testing::internal::GetCapturedStderr();
  for (const char* what : {"generic-media-type", "invalid-batch-tuple", "invalid-remove-filename"}) {
    EXPECT_NE(lines.find(std::string("BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=192.0.2.1 ") + what),
              std::string::npos)
        << what;
  }
  EXPECT_EQ(starter_->started.load(), 0);
}

TEST_F(ShareStepTest, ListChangesReachTheSpoolInOrder) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  ::testing::internal::CaptureStderr();
  // A batch of three messages, the second a 870 with one bad number.
  auto frames = event(alice.key,
                      {message(100, "\"C:\\m\\a.mp3\" h 1 2 3 4"),
                       message(870, "d/ b.mp3 h 5 6 7 8 c.mp3 h 5 99999999999 7 8 e.mp3 h 9 10 11 12"),
                       message(102, "\"C:\\m\\a.mp3\"")},
                      session);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=192.0.2.1 share-tuples-skipped encoding=0 numeric=1 token=0\n");
  EXPECT_EQ(spooled(*session), (std::vector<std::string>{"+C:\\m\\a.mp3", "+d/b.mp3", "+d/e.mp3", "-C:\\m\\a.mp3"}));
  EXPECT_EQ(event(alice.key, message(110, ""), session), std::vector<DatabaseFrame>{});
  EXPECT_EQ(spooled(*session).back(), "-*");

  // Without this terminal's share session nothing is spooled.
  auto bob = user("bob", registry::kLevelUser);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(event(bob.key, message(100, "x.mp3 h 1 2 3 4"), session).empty());
  EXPECT_TRUE(event(bob.key, message(100, "x.mp3 h 1 2 3 4")).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=bob ip=192.0.2.1 temporary-store\n"
            "BRELLIX_SHARE_COMMAND_DEGRADED user=bob ip=192.0.2.1 temporary-store\n");
  EXPECT_EQ(spooled(*session), (std::vector<std::string>{"-*"}));
}

TEST_F(ShareStepTest, FilenameRulesAndTheKeepBlockedFlag) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  auto rules = std::make_shared<persistence::FilenameBlockList>(persistence::empty_filename_block_list(*database_));
  {
    auto state = rules->state->lock();
    ASSERT_TRUE(state);
    (*state)->rules.push_back(*persistence::cp932_rule_from_text("secret"));
  }
  services_.filename_rules = rules;
  EXPECT_TRUE(event(alice.key, message(100, "my_secret.mp3 h 1 2 3 4"), session).empty());
  EXPECT_TRUE(spooled(*session).empty());
  services_.keep_blocked_low_levels = true;
  EXPECT_TRUE(event(alice.key, message(870, "d/ ok.mp3 h 1 2 3 4 secret.mp3 h 1 2 3 4"), session).empty());
  EXPECT_EQ(spooled(*session), (std::vector<std::string>{"~d/secret.mp3", "+d/ok.mp3"}));
}

TEST_F(ShareStepTest, MaintenancePauseStopsAdditionsOnly) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  {
    auto limits = settings_->share_limits.lock();
    ASSERT_TRUE(limits);
    (*limits)->search_paused = true;
  }
  auto paused = event(alice.key, message(100, "a.mp3 h 1 2 3 4"), session);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].type, 404);
  EXPECT_TRUE(event(alice.key, message(102, "a.mp3"), session).empty());
  EXPECT_EQ(spooled(*session), (std::vector<std::string>{"-a.mp3"}));
  auto browse = event(alice.key, message(211, "bob"));
  ASSERT_EQ(browse.size(), 2u);
  EXPECT_EQ(browse[0].type, 404);
  EXPECT_EQ(browse[1], (DatabaseFrame{213, "bob"}));
}

TEST_F(ShareStepTest, MaintenancePauseHoldsWhenTheLimitCellIsPoisoned) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  try {
    auto limits = settings_->share_limits.lock();
    ASSERT_TRUE(limits);
    (*limits)->search_paused = true;
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(settings_->share_limits.is_poisoned());
  auto paused = event(alice.key, message(100, "a.mp3 h 1 2 3 4"), session);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].type, 404);
  EXPECT_TRUE(spooled(*session).empty());
  auto browse = event(alice.key, message(211, "bob"));
  ASSERT_EQ(browse.size(), 2u);
  EXPECT_EQ(browse[0].type, 404);
  EXPECT_EQ(browse[1], (DatabaseFrame{213, "bob"}));
}

TEST_F(ShareStepTest, AddsRecordShareActivityAndMoveTheSettleDeadline) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  features::start_force_enter_deadline(runtime(), services_.entry.force_enter, alice.key, clock_.now());
  clock_.advance(5s);
  EXPECT_TRUE(event(alice.key, message(100, "a.mp3 h 1 2 3 4"), session).empty());
  auto deadlines = services_.entry.force_enter.deadlines->lock();
  ASSERT_TRUE(deadlines);
  EXPECT_EQ((*deadlines)->at(alice.key), clock_.now() + 10s);
  auto changes = services_.share_tracking->changes.lock();
  ASSERT_TRUE(changes);
  EXPECT_EQ((*changes)->count(alice.key), 1u);
}

// A session whose list starts to change again gets a fresh age (so the
// minimum-share sweep spares it again); the counts and the time they last
// changed stay as the sweep left them.
TEST(ShareChangeEntries, ATouchMovesOnlyTheStartOfAnExistingEntry) {
  features::ShareTrackingTables tables;
  const registry::SessionKey key{registry::SessionId::random(), 1};
  touch_share_change_entry(tables, key, 100);
  {
    auto changes = tables.changes.lock();
    ASSERT_TRUE(changes);
    const auto& entry = (*changes)->at(key);
    EXPECT_EQ(entry.files, 0u);
    EXPECT_EQ(entry.bytes, 0u);
    EXPECT_EQ(entry.start, 100);
    EXPECT_EQ(entry.stable_since, 100);
    auto& changed = (*changes)->at(key);
    changed.files = 5;
    changed.bytes = 50;
    changed.stable_since = 120;
  }
  touch_share_change_entry(tables, key, 200);
  {
    auto changes = tables.changes.lock();
    ASSERT_TRUE(changes);
    const auto& entry = (*changes)->at(key);
    EXPECT_EQ(entry.files, 5u);
    EXPECT_EQ(entry.bytes, 50u);
    EXPECT_EQ(entry.start, 200);
    EXPECT_EQ(entry.stable_since, 120);
  }
  EXPECT_TRUE(features::share_sweep_exempt(tables, key, 6, 50, 205, 60));
}

TEST_F(ShareStepTest, BatchesOfOneSessionAtOnce) {
  auto alice = user("alice", registry::kLevelUser);
  auto session = share_session(alice);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<protocol::Message> batch;
      for (int i = 0; i < 5; ++i) {
        batch.push_back(message(100, "t" + std::to_string(t) + "_" + std::to_string(i) + ".mp3 h 1 2 3 4"));
      }
      EXPECT_TRUE(event(alice.key, std::move(batch), session).empty());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto entries = spooled(*session);
  EXPECT_EQ(entries.size(), 20u);
  // Each batch keeps its own order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const auto& entry : entries) {
      const std::string prefix = "+t" + std::to_string(t) + "_";
      if (!entry.starts_with(prefix)) continue;
      const int index = entry[prefix.size()] - '0';
      EXPECT_GT(index, last);
      last = index;
    }
  }
}

TEST(AutojoinKeywords, ExtractedFromTheLastComponent) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    std::optional<std::string> keyword;
  };
  const std::vector<Case> cases = {
      {"C:\\music\\#jazz.live.mp3", "#", "jazz"}, {"#jazz", "#", "jazz"},
      {"#.mp3", "#", std::nullopt},               {"music\\x#jazz.mp3", "#", std::nullopt},
      {"join_lobby.txt", "JOIN_", std::nullopt},  {"a/b/JOIN_lobby.txt/", "JOIN_", "lobby"},
      {"#jazz", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_autojoin_keyword(c.name, c.prefix), c.keyword) << c.name;
  EXPECT_EQ(collect_autojoin_keywords({"#a.mp3", "x.mp3", "#a.txt", "#b"}, "#"),
            (std::vector<std::string>{"a", "a", "b"}));
}

class ChannelEntryTest : public ShareStepTest {
 protected:
  // A channel that exists because `owner` created it.
  void create_channel(const DatabaseTerminal& owner, std::string name) {
    auto snapshot = registry_->snapshot_session(owner.key);
    ASSERT_TRUE(snapshot && *snapshot);
    auto& lists = *services_.entry.channels;
    auto state = run(channels::load_channel_state_blocking(scheduler_.blocking_pool(), lists));
    ASSERT_TRUE(state);
    channels::ChannelMember member;
    member.nickname = (*snapshot)->identity().nick;
    member.level = (*snapshot)->identity().level;
    member.session_key = owner.key;
    auto joined = channels::join_or_create_channel_checked(lists.channel, *lists.policy.live, state->snapshot,
                                                           state->policy, name, member, false, "alias", false);
    ASSERT_TRUE(joined) << channels::describe(joined.error());
  }
  bool in_channel(const DatabaseTerminal& terminal, std::string_view channel) {
    auto member = channels::is_session_in_channel(services_.entry.channels->channel, channel, terminal.key);
    return member && *member;
  }
};

TEST_F(ChannelEntryTest, KeywordAutojoinJoinsOrWaits) {
  auto owner = user("owner", registry::kLevelAdmin);
  create_channel(owner, "jazz");
  {
    auto cell = settings_->keyword_autojoin.write();
    ASSERT_TRUE(cell);
    (*cell)->enabled = true;
    (*cell)->prefix = "#";
  }
  auto alice = user("alice", registry::kLevelUser);
  auto bob = user("bob", registry::kLevelUser);
  auto session = share_session(alice);
  // Settling: the keywords wait in the deferred list.
  features::start_force_enter_deadline(runtime(), services_.entry.force_enter, bob.key, clock_.now());
  const auto sharing = runtime();
  run(run_keyword_autojoin(sharing, services_.entry, bob.key, {"#jazz.mp3"}));
  EXPECT_FALSE(in_channel(bob, "jazz"));
  EXPECT_EQ(features::take_force_enter_deferred(services_.entry.force_enter, bob.key),
            (std::vector<std::string>{"jazz"}));

  EXPECT_TRUE(event(alice.key, message(100, "\"C:\\m\\#jazz.live.mp3\" h 1 2 3 4"), session).empty());
  EXPECT_TRUE(in_channel(alice, "jazz"));
  bool joined_frame = false;
  for (const auto& frame : testing::drain_database(alice)) joined_frame = joined_frame || frame == DatabaseFrame{405, "jazz"};
  EXPECT_TRUE(joined_frame);
}

TEST_F(ChannelEntryTest, ConfinementJoinsCoveredLevelsBack) {
  auto owner = user("owner", registry::kLevelAdmin);
  create_channel(owner, "lobby");
  create_channel(owner, "other");
  {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->enabled = true;
    (*cell)->confinement_enabled = true;
    (*cell)->rules = {{"lobby", {settings::ForceEnterLevel::Leech, settings::ForceEnterLevel::User}}};
  }
  auto alice = user("alice", registry::kLevelUser);
  auto mod = user("mod", registry::kLevelModerator);
  auto console = user("console", registry::kLevelConsole);
  for (const auto* who : {&alice, &mod, &console}) {
    run(reenter_confined_channel(runtime(), services_.entry, who->key, "lobby"));
  }
  EXPECT_TRUE(in_channel(alice, "lobby"));
  EXPECT_FALSE(in_channel(mod, "lobby"));
  EXPECT_FALSE(in_channel(console, "lobby"));
  auto bob = user("bob", registry::kLevelUser);
  run(reenter_confined_channel(runtime(), services_.entry, bob.key, "other"));
  EXPECT_FALSE(in_channel(bob, "other"));

  // A full channel refuses the re-entry with one line and the refusal frame.
  ASSERT_TRUE(channels::set_channel_member_limit(services_.entry.channels->channel, "lobby", 2));
  (void)testing::drain_database(bob);
  ::testing::internal::CaptureStderr();
  run(reenter_confined_channel(runtime(), services_.entry, bob.key, "lobby"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_FORCE_ENTER_SKIPPED user=bob ip=192.0.2.1 join-refused origin=Confinement reason=ChannelFull\n");
  auto frames = testing::drain_database(bob);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 404);
  EXPECT_FALSE(in_channel(bob, "lobby"));
}

}  // namespace
}  // namespace brellix::features
