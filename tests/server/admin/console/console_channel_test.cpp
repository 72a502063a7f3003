#include "admin/console/console_channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "admin/access/auth.h"
#include "channels/channel_registry.h"
#include "channels/grouped_delivery.h"
#include "protocol/shared_bytes.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
using session_command::CommandOutcome;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes{static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  return bytes + std::string(payload);
}

registry::EncodedFrames frames(std::initializer_list<std::string> list) {
  registry::EncodedFrames out;
  for (const auto& bytes : list) out.push_back(protocol::SharedBytes::copy_of(bytes));
  return out;
}

// Ends each command with what the test scripted for it and keeps the
// commands it was given.
class ScriptedExecutor final : public session_command::CommandExecutor {
 public:
  std::function<session_command::CommandEnd(SessionCommand&)> answer;
  bool fail = false;

  runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({command.kind, command.message.message_type, command.message.payload.to_string(),
                       command.parsed.has_value()});
    }
    if (fail) co_return CommandOutcome::FailedWithoutReply;
    if (answer) co_return answer(command);
    co_return CommandOutcome::Done;
  }
  struct Seen {
    Kind kind;
    std::uint16_t type;
    std::string payload;
    bool parsed;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

session_command::CommandEnd reply_frames(registry::EncodedFrames list) { return list; }

class ConsoleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start_console(protocol::Encoding::Cp932, "Operator"); }
  void start_console(protocol::Encoding encoding, std::string name) {
    cell_->take().reset();
    cell_->change([&](std::unique_ptr<registry::ConsoleSession>& session) {
      auto started = registry::start_console_session(registry_, name, 3, encoding, cell_->view(),
                                                     scheduler_.executor());
      ASSERT_TRUE(started);
      session = std::move(*started);
    });
    router_ = std::make_shared<http::Router>(console_channel_routes(
        ConsoleChannelState{executor_, cell_, channels::new_channel_context(2048, settings::ProtocolLocale::En),
                            registry_, &clock_}));
  }
  void TearDown() override { cell_->take().reset(); }

  http::Response post(std::string_view path, std::string body, bool principal = true,
                      std::string type = "application/json") {
    http::Request request;
    request.method = "POST";
    request.target = std::string(path);
    if (!type.empty()) request.headers.add("Content-Type", type);
    request.body = std::move(body);
    if (principal) request.extensions.insert(AuthenticatedAdmin{});
    return dispatch(std::move(request));
  }
  http::Response get(std::string target) {
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    request.extensions.insert(AuthenticatedAdmin{});
    return dispatch(std::move(request));
  }
  http::Response dispatch(http::Request request) {
    auto answer = scheduler_.block_on(router_->dispatch(std::move(request)));
    EXPECT_TRUE(answer);
    return answer ? std::move(*answer) : http::Response{};
  }
  // What the console terminal's view published so far, as JSON texts.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    while (auto next = subscriber_.try_take()) {
      if (auto* event = std::get_if<console_channel_view::ConsoleChannelEvent>(&*next)) {
        out.push_back(console_channel_view::console_channel_event_json(*event));
      }
    }
    return out;
  }
  // Waits until the drain task has published `count` events.
  std::vector<std::string> shown_at_least(std::size_t count) {
    std::vector<std::string> all;
    (void)brellix::testing::wait_until(
        [&] {
          for (auto& text : shown()) all.push_back(std::move(text));
          return all.size() >= count;
        },
        5s, 2ms);
    return all;
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  std::shared_ptr<console_channel_view::ConsoleSessionCell> cell_ =
      std::make_shared<console_channel_view::ConsoleSessionCell>(console_channel_view::new_console_channel_view());
  console_channel_view::ConsoleChannelSubscriber subscriber_ = cell_->subscribe();
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<http::Router> router_;
};

TEST_F(ConsoleRoutesTest, JoinAndPartAnswerByTheReplysFramesAndForwardThem) {
  struct Case {
    const char* path;
    std::vector<std::string> reply;
    unsigned status;
    std::string body;
  };
  const std::string topic = frame(410, "#chat hello all");
  const std::string joined = frame(405, "#chat");
  const std::string refused = frame(404, "channel is full");
  const Case cases[] = {
      {"/api/v1/console/channel/join", {joined, topic}, 200, R"({"ok":true})"},
      {"/api/v1/console/channel/join", {refused}, 409, R"({"error":"console_channel_rejected","ok":false})"},
      {"/api/v1/console/channel/join", {topic}, 409, R"({"error":"console_channel_rejected","ok":false})"},
      {"/api/v1/console/channel/part", {}, 200, R"({"ok":true})"},
      {"/api/v1/console/channel/part", {refused}, 409, R"({"error":"console_channel_rejected","ok":false})"},
  };
  for (const auto& c : cases) {
    executor_->answer = [&c](SessionCommand&) -> session_command::CommandEnd {
      session_command::MembershipReply reply;
      for (const auto& bytes : c.reply) reply.frames.push_back(protocol::SharedBytes::copy_of(bytes));
      return reply;
    };
    auto answer = post(c.path, R"({"channel":"#chat","ignored":1})");
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    // The reply's lines reach the console view whatever the answer.
    std::size_t shown_lines = 0;
    for (const auto& bytes : c.reply) shown_lines += bytes != joined ? 1 : 0;
    EXPECT_EQ(shown_at_least(shown_lines).size(), shown_lines) << c.path;
  }
  auto seen = executor_->seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].kind, Kind::ClientMessage);
  EXPECT_EQ(seen[0].type, 400);
  EXPECT_EQ(seen[0].payload, "#chat");
  EXPECT_EQ(seen[3].kind, Kind::ClientMessage);
  EXPECT_EQ(seen[3].type, 401);
}

TEST_F(ConsoleRoutesTest, TheOtherMembersHearOfAJoinWhoseRequestWasAbandoned) {
  // The executor has built its answer and still runs; the request is
  // cancelled before the command ends, and its answer goes with it unread.
  auto [member_egress, member_queue, member_egress_close, member_egress_closed] =
      registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(8));
  auto [close_signal, close_watch] = runtime::make_watch<bool>(false);
  auto [hold, held] = runtime::make_oneshot<std::monostate>();
  auto held_shared = std::make_shared<runtime::OneshotReceiver<std::monostate>>(std::move(held));
  auto answered = std::make_shared<std::promise<void>>();
  class Holding final : public session_command::CommandExecutor {
   public:
    Holding(registry::TerminalEgress egress, registry::CloseSignal close,
            std::shared_ptr<runtime::OneshotReceiver<std::monostate>> held, std::shared_ptr<std::promise<void>> answered)
        : egress_(std::move(egress)), close_(std::move(close)), held_(std::move(held)), answered_(std::move(answered)) {}
    runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand) override {
      session_command::MembershipReply reply;
      reply.frames = frames({frame(405, "#chat")});
      std::vector<registry::TerminalDelivery> batch;
      batch.push_back(registry::TerminalDelivery{{}, egress_, close_, frames({frame(406, "#chat Operator 0 3")})});
      reply.batch = channels::PendingMembershipBatch(std::move(batch));
      answered_->set_value();
      auto waiting = held_->receive();
      (void)co_await std::move(waiting);
      co_return reply;
    }

   private:
    registry::TerminalEgress egress_;
    registry::CloseSignal close_;
    std::shared_ptr<runtime::OneshotReceiver<std::monostate>> held_;
    std::shared_ptr<std::promise<void>> answered_;
  };
  router_ = std::make_shared<http::Router>(console_channel_routes(ConsoleChannelState{
      std::make_shared<Holding>(member_egress, close_signal, held_shared, answered),
      cell_, channels::new_channel_context(2048, settings::ProtocolLocale::En), registry_, &clock_}));
  http::Request request;
  request.method = "POST";
  request.target = "/api/v1/console/channel/join";
  request.headers.add("Content-Type", "application/json");
  request.body = R"({"channel":"#chat"})";
  request.extensions.insert(AuthenticatedAdmin{});
  {
    runtime::TaskSet requests(scheduler_.executor());
    auto router = router_;
    requests.spawn([](std::shared_ptr<http::Router> router, http::Request request) -> runtime::Awaitable<void> {
      auto dispatching = router->dispatch(std::move(request));
      (void)co_await std::move(dispatching);
    }(router, std::move(request)));
    ASSERT_EQ(answered->get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(member_queue.try_receive());  // not yet: the command has not ended
  }  // the set cancels the request
  auto item = member_queue.try_receive();
  (void)brellix::testing::wait_until([&] {
    if (!item) item = member_queue.try_receive();
    return static_cast<bool>(item);
  });
  ASSERT_TRUE(item);
  auto* notice = std::get_if<registry::FramesItem>(&*item);
  ASSERT_NE(notice, nullptr);
  ASSERT_EQ(notice->frames.size(), 1u);
  EXPECT_EQ(notice->frames[0].view().substr(4), "#chat Operator 0 3");
  // The console's own lines were not forwarded.
  EXPECT_TRUE(shown().empty());
}

TEST_F(ConsoleRoutesTest, RequestsThatFailTheirChecksRunNothing) {
  struct Case {
    const char* path;
    std::string body;
    unsigned status;
    std::string type = "application/json";
    bool principal = true;
  };
  const std::string long_text(4097, 'x');
  const Case cases[] = {
      {"/api/v1/console/channel/join", R"({"channel":"two words"})", 400},
      {"/api/v1/console/channel/join", R"({"channel":""})", 400},
      {"/api/v1/console/channel/join", "{\"channel\":\"" + std::string(257, 'c') + "\"}", 400},
      {"/api/v1/console/channel/join", R"({"channel":"caf\u00e9\u2603"})", 400},  // no CP932 for the snowman
      {"/api/v1/console/channel/join", R"({"channel":5})", 422},
      {"/api/v1/console/channel/join", R"({"channel":"#chat"})", 415, "text/plain"},
      {"/api/v1/console/channel/join", R"({"channel":"#chat")", 400},
      {"/api/v1/console/channel/join", R"({"channel":"#chat"})", 401, "application/json", false},
      {"/api/v1/console/channel/speak", R"({"channel":"#chat","text":" \t "})", 400},
      {"/api/v1/console/channel/speak", "{\"channel\":\"#chat\",\"text\":\"" + long_text + "\"}", 400},
      {"/api/v1/console/im", R"({"target":"alice","text":"line\nbreak"})", 400},
      {"/api/v1/console/im", R"({"target":"al ice","text":"hi"})", 400},
      {"/api/v1/console/im", R"({"target":"al\"ice","text":"hi"})", 400},
      {"/api/v1/console/im", R"({"target":"\u3000alice","text":"hi"})", 400},
      {"/api/v1/console/im", R"({"target":"alice"})", 422},
      {"/api/v1/console/whois", R"({"target":""})", 400},
      {"/api/v1/console/browse", "{\"target\":\"" + std::string(257, 'a') + "\"}", 400},
  };
  for (const auto& c : cases) {
    auto answer = post(c.path, c.body, c.principal, c.type);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    if (c.status == 400 && c.body.find("\"#chat\"") == std::string::npos) {
      EXPECT_EQ(answer.body, "") << c.body;
    }
  }
  EXPECT_TRUE(executor_->seen().empty());
}

TEST_F(ConsoleRoutesTest, SpeechAndPrivateMessagesReportRefusalsAndForwardTheReplies) {
  executor_->answer = [](SessionCommand&) { return reply_frames(frames({})); };
  auto spoken = post("/api/v1/console/channel/speak", "{\"channel\":\"#chat\",\"text\":\"two\\nlines\"}");
  EXPECT_EQ(spoken.status, 200u);
  EXPECT_EQ(spoken.body, R"({"message":null,"ok":true})");
  auto text4096 = std::string(4095, 'y');
  EXPECT_EQ(post("/api/v1/console/channel/speak", "{\"channel\":\"#chat\",\"text\":\"" + text4096 + "z\"}").status,
            200u);

  // The first 404 that decodes is the message (a lone CP932 lead byte does not).
  executor_->answer = [](SessionCommand&) {
    return reply_frames(frames({frame(404, "\x82"), frame(404, "you are muzzled"), frame(404, "second")}));
  };
  auto refused = post("/api/v1/console/channel/speak", R"({"channel":"#chat","text":"hello"})");
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body, R"({"message":"you are muzzled","ok":false})");
  auto im_refused = post("/api/v1/console/im", R"({"target":"alice","text":"hi there"})");
  EXPECT_EQ(im_refused.status, 409u);
  EXPECT_EQ(im_refused.body, R"({"error":"console_im_rejected","message":"you are muzzled","ok":false})");
  EXPECT_EQ(shown_at_least(4).size(), 4u);  // two notices per request (the undecodable one is not shown)

  executor_->answer = [](SessionCommand&) { return reply_frames(frames({})); };
  auto sent = post("/api/v1/console/im", R"({"target":"alice","text":"hi there"})");
  EXPECT_EQ(sent.status, 200u);
  EXPECT_EQ(sent.body, R"({"ok":true,"sender":"Operator"})");

  auto seen = executor_->seen();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].kind, Kind::ClientMessage);
  EXPECT_EQ(seen[0].type, 402);
  EXPECT_EQ(seen[0].payload, "#chat two\nlines");
  EXPECT_TRUE(seen[0].parsed);
  EXPECT_EQ(seen.back().kind, Kind::ClientMessage);
  EXPECT_EQ(seen.back().type, 205);
  EXPECT_EQ(seen.back().payload, "alice hi there");
  EXPECT_TRUE(seen.back().parsed);

  // The executor failing, or the command ending without an answer: 503
  // without a body.
  executor_->fail = true;
  auto failed = post("/api/v1/console/im", R"({"target":"alice","text":"hi"})");
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, "");
  executor_->fail = false;
  executor_->answer = [](SessionCommand&) { return session_command::CommandEnd(CommandOutcome::FailedWithoutReply); };
  EXPECT_EQ(post("/api/v1/console/channel/speak", R"({"channel":"#chat","text":"x"})").status, 503u);
}

TEST_F(ConsoleRoutesTest, TextsTravelInTheConsolesEncoding) {
  executor_->answer = [](SessionCommand&) { return reply_frames(frames({})); };
  const std::string body = R"({"target":"alice","text":"snow \u2603"})";
  EXPECT_EQ(post("/api/v1/console/im", body).status, 400u);  // CP932 has no snowman
  EXPECT_EQ(post("/api/v1/console/im", R"({"target":"alice","text":"\u3042"})").status, 200u);
  EXPECT_EQ(executor_->seen().back().payload, "alice \x82\xA0");
  start_console(protocol::Encoding::Utf8, "Operator8");
  EXPECT_EQ(post("/api/v1/console/im", body).status, 200u);
  EXPECT_EQ(executor_->seen().back().payload, "alice snow \xE2\x98\x83");
}

TEST_F(ConsoleRoutesTest, WhoisAnswersTheFirstWhoisReply) {
  executor_->answer = [](SessionCommand&) {
    return reply_frames(frames({frame(404, "ignored"),
                                frame(604, "alice User +12 \" #a #b \" Active 5 0 1 3 \"Nap 1\"")}));
  };
  auto found = post("/api/v1/console/whois", R"({"target":"alice"})");
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body, R"({"online":true,"name":"alice","level":"User","onlineSeconds":12,"channels":"#a #b",)"
                        R"("status":"Active","shared":5,"downloads":0,"uploads":1,"speed":3,"software":"Nap 1"})");
  EXPECT_EQ(executor_->seen().back().kind, Kind::ClientMessage);
  EXPECT_EQ(executor_->seen().back().type, 603);

  executor_->answer = [](SessionCommand&) { return reply_frames(frames({frame(404, "no such user")})); };
  auto missing = post("/api/v1/console/whois", R"({"target":"nobody"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"whois_not_found","message":"no such user"})");
  // Whois replies are not shown on the console.
  EXPECT_TRUE(shown().empty());
}

TEST(ConsoleRepliesTest, WhoisRepliesByFieldCount) {
  struct Case {
    std::string frame;
    std::optional<std::string> document;
  };
  const std::string ten = "bob Elite -5 \"\" Away x 7 8 256 soft";
  const std::string long_form = "bob Elite 60 \"#c\" Active 1 2 3 4 soft 10 11 10.0.0.1 6699 6700 skip srv";
  const Case cases[] = {
      {frame(604, ten), R"({"online":true,"name":"bob","level":"Elite","channels":"","status":"Away","downloads":7,)"
                        R"("uploads":8,"software":"soft"})"},
      {frame(604, ten + " 1 2 3 4 5 6"), R"({"online":true,"name":"bob","level":"Elite","channels":"","status":"Away",)"
                                         R"("downloads":7,"uploads":8,"software":"soft"})"},
      {frame(604, long_form),
       R"({"online":true,"name":"bob","level":"Elite","onlineSeconds":60,"channels":"#c","status":"Active","shared":1,)"
       R"("downloads":2,"uploads":3,"speed":4,"software":"soft","totalDownloads":10,"totalUploads":11,)"
       R"("ip":"10.0.0.1","connectingPort":"6699","dataPort":"6700","server":"srv"})"},
      {frame(605, "carol User 1700000000"), R"({"online":false,"name":"carol","level":"User","lastSeen":1700000000})"},
      {frame(605, "carol User never"), R"({"online":false,"name":"carol","level":"User"})"},
      {frame(605, "carol User"), std::nullopt},
      {frame(604, "bob Elite 1 2 3"), std::nullopt},
      {frame(404, "bob"), std::nullopt},
      {"\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_whois_reply(c.frame, protocol::Encoding::Utf8);
    ASSERT_EQ(parsed.has_value(), c.document.has_value()) << c.frame;
    if (parsed) {
      EXPECT_EQ(write_whois_document(*parsed), *c.document);
    }
  }
  // A field that does not decode in the console's encoding: no document.
  EXPECT_FALSE(parse_whois_reply(frame(605, "caf\xE9 User 1"), protocol::Encoding::Utf8));
  EXPECT_TRUE(parse_whois_reply(frame(605, "caf\x82\xA0 User 1"), protocol::Encoding::Cp932));
  // Terminals are listed after every other member, each in its fixed order.
  WhoisDocument document;
  document.online = true;
  document.name = "dave";
  document.level = "User";
  document.terminals = {{"10.0.0.2", 40000, 6699, "soft", 1700000000}, {std::nullopt, 1, 0, "", 0}};
  EXPECT_EQ(write_whois_document(document),
            R"({"online":true,"name":"dave","level":"User","terminals":[{"ip":"10.0.0.2","connectingPort":40000,)"
            R"("dataPort":6699,"software":"soft","loginAt":1700000000},{"connectingPort":1,"dataPort":0,"software":"",)"
            R"("loginAt":0}]})");
}

TEST(ConsoleRepliesTest, BrowseRowsTargetsAndDocuments) {
  auto row = parse_browse_row(frame(212, "alice \"C:\\music\\a b.mp3\" 0123abcd 4000 +128 44100 200"), protocol::Encoding::Utf8);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->filename, "C:\\music\\a b.mp3");
  EXPECT_EQ(row->size, 4000u);
  EXPECT_EQ(row->bitrate, 128u);
  EXPECT_EQ(row->seconds, 200u);
  EXPECT_FALSE(parse_browse_row(frame(212, "alice f h -1 128 44100 200"), protocol::Encoding::Utf8));
  EXPECT_FALSE(parse_browse_row(frame(212, "alice f h 1 128 44100"), protocol::Encoding::Utf8));
  EXPECT_FALSE(parse_browse_row(frame(213, "alice f h 1 128 44100 200"), protocol::Encoding::Utf8));
  auto cp932 = parse_browse_row(frame(212, "alice \x82\xA0.mp3 h 1 2 3 4"), protocol::Encoding::Cp932);
  ASSERT_TRUE(cp932);
  EXPECT_EQ(cp932->filename, "\xE3\x81\x82.mp3");
  EXPECT_FALSE(parse_browse_row(frame(212, "alice \x82\xA0.mp3 h 1 2 3 4"), protocol::Encoding::Utf8));

  EXPECT_TRUE(is_valid_console_target(std::string(256, 'a')));
  EXPECT_TRUE(is_valid_console_target("\xE3\x81\x82"));
  for (std::string bad : {std::string(257, 'a'), std::string(), std::string("a b"), std::string("a\tb"),
                          std::string("a\xE3\x80\x80"), std::string("a\"b"), std::string("a\x7F"),
                          std::string("a\xC2\x85")}) {
    EXPECT_FALSE(is_valid_console_target(bad)) << bad;
  }

  EXPECT_EQ(write_channel_list_document({}), R"({"channels":[]})");
  EXPECT_EQ(write_channel_members_document("#Chat", {{"alice", 12, 0}}),
            R"({"channel":"#Chat","members":[{"username":"alice","sharedFiles":12,"linkSpeed":0}]})");
}

TEST_F(ConsoleRoutesTest, BrowseCollectsUntilTheEndTheCapOrTheDeadline) {
  // The producers of each browse, kept by the test.
  std::vector<runtime::BoundedSender<protocol::SharedBytes>> producers;
  std::mutex mutex;
  executor_->answer = [&](SessionCommand&) -> session_command::CommandEnd {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(30'000);
    std::lock_guard lock(mutex);
    producers.push_back(std::move(sender));
    return session_command::ShareReply{std::move(receiver)};
  };
  auto producer = [&]() -> runtime::BoundedSender<protocol::SharedBytes>& {
    std::lock_guard lock(mutex);
    return producers.back();
  };

  // 25,000 rows and the end: 20,000 rows, complete; the first decodable error text.
  auto whole = std::async(std::launch::async, [&] { return post("/api/v1/console/browse", R"({"target":"alice"})"); });
  ASSERT_TRUE(brellix::testing::wait_until([&] { return !executor_->seen().empty(); }, 10s, 1ms));
  while (true) {
    std::lock_guard lock(mutex);
    if (!producers.empty()) break;
  }
  (void)producer().try_send(protocol::SharedBytes::copy_of(frame(404, "\x82")));
  (void)producer().try_send(protocol::SharedBytes::copy_of(frame(404, "partial list")));
  for (int i = 0; i < 25'000; ++i) {
    (void)producer().try_send(protocol::SharedBytes::copy_of(frame(212, "alice f" + std::to_string(i) + " h 1 2 3 4")));
  }
  (void)producer().try_send(protocol::SharedBytes::copy_of(frame(213, "alice")));
  auto answer = whole.get();
  ASSERT_EQ(answer.status, 200u);
  auto document = nlohmann::json::parse(answer.body);
  EXPECT_EQ(document["complete"], true);
  EXPECT_EQ(document["files"].size(), 20'000u);
  EXPECT_EQ(document["files"][0], nlohmann::json::parse(R"({"bitrate":2,"filename":"f0","frequency":3,"seconds":4,"size":1})"));
  EXPECT_EQ(document["message"], "partial list");
  EXPECT_EQ(executor_->seen().back().kind, Kind::ClientMessage);
  EXPECT_EQ(executor_->seen().back().type, 211);

  // A producer that never ends: the answer comes at the deadline, incomplete,
  // and the producer then finds the stream closed.
  auto late = std::async(std::launch::async, [&] { return post("/api/v1/console/browse", R"({"target":"bob"})"); });
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->seen().size() >= 2; }, 10s, 1ms));
  while (true) {
    std::lock_guard lock(mutex);
    if (producers.size() == 2) break;
  }
  (void)producer().try_send(protocol::SharedBytes::copy_of(frame(212, "bob g h 1 2 3 4")));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(30s);
  auto timed_out = late.get();
  auto partial = nlohmann::json::parse(timed_out.body);
  EXPECT_EQ(partial["complete"], false);
  EXPECT_EQ(partial["files"].size(), 1u);
  EXPECT_EQ(partial["message"], nullptr);
  EXPECT_FALSE(producer().try_send(protocol::SharedBytes::copy_of(frame(212, "bob g h 1 2 3 4"))));

  // No stream handed back: 503.
  executor_->answer = [](SessionCommand&) { return session_command::CommandEnd(session_command::ShareReply{}); };
  EXPECT_EQ(post("/api/v1/console/browse", R"({"target":"carol"})").status, 503u);
}

TEST_F(ConsoleRoutesTest, TheStreamCarriesViewEventsAndKeepAlives) {
  auto answer = get("/api/v1/console/channel/stream");
  ASSERT_EQ(answer.status, 200u);
  ASSERT_TRUE(answer.stream);
  EXPECT_EQ(answer.headers.get("Content-Type"), "text/event-stream");
  auto pull = [&] { return scheduler_.block_on(answer.stream->next()); };
  cell_->view()->publish({"#chat", "alice", "hi", console_channel_view::ConsoleChannelEventKind::Public});
  auto first = pull();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first,
            "event: channel_message\nretry: 2000\n"
            "data: {\"channel\":\"#chat\",\"kind\":\"public\",\"sender\":\"alice\",\"text\":\"hi\"}\n\n");
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(15s);
  auto beat = pull();
  ASSERT_TRUE(beat && *beat);
  EXPECT_EQ(**beat, ": keep-alive\n\n");
}

}  // namespace
}  // namespace brellix::admin
