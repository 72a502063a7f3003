#include "observability/operation_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include "observability/text_util.h"
#include "runtime/clock.h"
#include "support/time_text.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix::observability {
namespace {

using namespace std::chrono_literals;

// The body with its stamp's places, as the log writes it before the stamp.
struct StampableOperationBody {
  std::string body;
  OperationStampPlaces places;
};
std::expected<StampableOperationBody, SerializeError> serialize_stampable_operation_body(const OperationEvent& event) {
  StampableOperationBody stampable;
  auto places = serialize_stampable_operation_body_into(event, stampable.body);
  if (!places) return std::unexpected(places.error());
  stampable.places = *places;
  return stampable;
}

// The event's body as the log writes it before its stamp.
std::expected<std::string, SerializeError> serialize_operation_body(const OperationEvent& event) {
  auto stampable = serialize_stampable_operation_body(event);
  if (!stampable) return std::unexpected(stampable.error());
  return std::move(stampable->body);
}

// The event's text as the log writes it: the body, then the stamp placed.
std::expected<std::string, SerializeError> serialize_operation_event(const OperationEvent& event, std::uint64_t epoch,
                                                                      std::uint64_t sequence,
                                                                      std::int64_t timestamp_ms) {
  auto body = serialize_operation_body(event);
  if (!body) return body;
  std::string out;
  write_stamped_operation_body(out, *body, find_operation_stamp_places(*body), epoch, sequence, timestamp_ms);
  return out;
}

using testing::read_file;

std::vector<nlohmann::json> read_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

OperationEvent login_event(std::string user) {
  OperationEvent event{"login.accepted", OperationCategory::Login, user, {}};
  event.with("nickname", std::move(user));
  return event;
}

class OperationLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<OperationLog> start(OperationLogConfig config = {}) {
    config.logs_dir = temp_.path() / "logs";
    config.run_dir = temp_.path() / "run";
    config.clock = WallClock(clock_);
    auto log = OperationLog::start(std::move(config));
    EXPECT_TRUE(log) << (log ? "" : describe(log.error()));
    return log ? *log : nullptr;
  }

  testing::TempDir temp_;
  // 2024-01-01T23:59:59Z.
  brellix::testing::ManualClock clock_{brellix::testing::ManualClock::kDefaultSystemStart + 86'399s};
};

TEST(OperationEventJson, SortedMembersLevelsAndRedaction) {
  OperationEvent event{"audit.recorded", OperationCategory::Audit, "admin", {}};
  event.with("action", std::string("admin.ban.add"))
      .with("outcome", std::string("rejected"))
      .with("password", std::string("hunter2"))
      .with("details", JsonText{R"({"linkSecret":"s","b":1})"});
  auto text = serialize_operation_event(event, 7, 3, 1'704'067'200'123);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"action":"admin.ban.add","actor":"admin","category":"audit","details":{"b":1,"linkSecret":"[REDACTED]"},)"
            R"("id":"7:3","level":"warning","messageKey":"audit.recorded","outcome":"rejected",)"
            R"("password":"[REDACTED]","timestampUtc":"2024-01-01T00:00:00.123Z"})");

  struct LevelCase {
    const char* name;
    const char* outcome;
    OperationLevel level;
  };
  const LevelCase levels[] = {
      {"audit.recorded", "failure", OperationLevel::Error},
      {"audit.recorded", "success", OperationLevel::Info},
      {"guild.failed", nullptr, OperationLevel::Warning},
      {"transfer.hash_proof_failed", nullptr, OperationLevel::Warning},
      {"guild.refused", nullptr, OperationLevel::Warning},
      {"system.share_storage_failed", nullptr, OperationLevel::Error},
      {"system.database_backup", "failed", OperationLevel::Error},
      {"system.database_backup", "created", OperationLevel::Info},
      {"system.database_checkpoint_incomplete", nullptr, OperationLevel::Warning},
      {"local2global.external_address_upnp", nullptr, OperationLevel::Warning},
      {"login.accepted", nullptr, OperationLevel::Info},
  };
  for (const auto& c : levels) {
    OperationEvent e{c.name, OperationCategory::System, std::nullopt, {}};
    if (c.outcome != nullptr) e.with("outcome", std::string(c.outcome));
    EXPECT_EQ(operation_level(e), c.level) << c.name << " " << (c.outcome ? c.outcome : "");
  }

  OperationEvent certificate{"system.admin_certificate", OperationCategory::System, std::nullopt, {}};
  EXPECT_EQ(operation_level(certificate), OperationLevel::Info);
  certificate.with("error", true);
  EXPECT_EQ(operation_level(certificate), OperationLevel::Error);
}

// One thread stamps events one after another, as the log does under its
// lock: each time is its own, within a second, across seconds, days and
// years, going back, and before 1970.
TEST(OperationEventJson, StampsEachEventWithItsOwnTime) {
  const OperationEvent event = login_event("alice");
  const std::int64_t times[] = {
      1'704'067'200'123,  // 2024-01-01T00:00:00.123Z
      1'704'067'200'124,  1'704'067'200'999, 1'704'067'201'000, 1'704'067'201'007,
      1'704'067'202'007,  // the next second, the same milliseconds
      1'704'153'599'999,  1'704'153'600'000,  // across midnight
      1'735'689'599'500,  1'735'689'600'050,  // across a new year
      1'704'067'200'123,  // back to the first
      0,                  -1,                 -999, -1'000, -1'001, -86'400'000,
  };
  for (const std::int64_t ms : times) {
    const auto text = serialize_operation_event(event, 9, 4, ms);
    ASSERT_TRUE(text) << ms;
    const std::string expected =
        "\"timestampUtc\":\"" + support::format_rfc3339_utc_millis(support::from_unix_millis(ms)) + "\"";
    EXPECT_NE(text->find(expected), std::string::npos) << ms << ": " << *text;
  }
  // Each event's id is its own log's epoch and its sequence, whichever log
  // the thread wrote for before.
  const std::pair<std::uint64_t, std::uint64_t> ids[] = {
      {9, 4}, {0, 0}, {0, 7}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {10, 1}, {9, 5}};
  for (const auto& [epoch, sequence] : ids) {
    const auto text = serialize_operation_event(event, epoch, sequence, 1'704'067'200'123);
    ASSERT_TRUE(text);
    const std::string expected = "\"id\":\"" + std::to_string(epoch) + ":" + std::to_string(sequence) + "\"";
    EXPECT_NE(text->find(expected), std::string::npos) << *text;
  }
  EXPECT_NE(serialize_operation_event(event, 9, 4, -1)->find("\"1969-12-31T23:59:59.999Z\""), std::string::npos);
  EXPECT_NE(serialize_operation_event(event, 9, 4, 1'704'067'202'007)->find("\"2024-01-01T00:00:02.007Z\""),
            std::string::npos);
}

TEST(OperationLogPositionText, ReadsEpochColonSequenceOnly) {
  struct Case {
    std::string_view text;
    std::optional<OperationLogPosition> position;
  };
  const Case cases[] = {
      {"1:2", OperationLogPosition{1, 2}},
      {"+7:+0", OperationLogPosition{7, 0}},
      {"18446744073709551615:18446744073709551615",
       OperationLogPosition{18446744073709551615u, 18446744073709551615u}},
      {"18446744073709551616:1", std::nullopt},  // overflow
      {"1:2:3", std::nullopt},
      {":2", std::nullopt},
      {"1:", std::nullopt},
      {"+:1", std::nullopt},
      {"++1:1", std::nullopt},
      {"-1:1", std::nullopt},
      {" 1:1", std::nullopt},
      {"1:1 ", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_operation_log_position(c.text), c.position) << c.text;
}

TEST(OperationEventJson, RefusesWhatCannotBeWritten) {
  OperationEvent clash{"x", OperationCategory::System, std::nullopt, {}};
  clash.with("id", std::string("mine"));
  EXPECT_EQ(serialize_operation_event(clash, 1, 1, 0).error(), SerializeError::DuplicateMember);
  OperationEvent bad_text{"x", OperationCategory::System, std::nullopt, {}};
  bad_text.with("name", std::string("\xff\xfe"));
  EXPECT_EQ(serialize_operation_event(bad_text, 1, 1, 0).error(), SerializeError::InvalidValue);
  OperationEvent nan{"x", OperationCategory::System, std::nullopt, {}};
  nan.with("value", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(serialize_operation_event(nan, 1, 1, 0).error(), SerializeError::InvalidValue);
}

// The JSON library's own compact dump of the event as a sorted object (with
// the sensitive fields redacted), or nothing where it refuses to write it:
// the bytes every stored record has always had.
std::optional<std::string> library_dump(const OperationEvent& event) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = "";
  object["timestampUtc"] = "";
  object["level"] = std::string(level_word(operation_level(event)));
  object["category"] = std::string(category_word(event.category));
  object["messageKey"] = event.name;
  object["actor"] = event.actor ? nlohmann::json(*event.actor) : nlohmann::json(nullptr);
  for (const auto& [key, value] : event.fields) {
    nlohmann::json member = std::visit(
        [](const auto& v) -> nlohmann::json {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, JsonText>) {
            return nlohmann::json::parse(v.text);
          } else {
            return nlohmann::json(v);
          }
        },
        value);
    object[key] = is_sensitive_key(key) ? nlohmann::json("[REDACTED]") : member;
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void expect_library_bytes(const OperationEvent& event, std::string_view label) {
  const auto expected = library_dump(event);
  const auto written = serialize_operation_body(event);
  if (!expected) {
    ASSERT_FALSE(written) << label;
    EXPECT_EQ(written.error(), SerializeError::InvalidValue) << label;
    return;
  }
  ASSERT_TRUE(written) << label;
  EXPECT_EQ(*written, *expected) << label;
  // The stamp's places noted while writing are where the id and the time go.
  const auto stampable = serialize_stampable_operation_body(event);
  ASSERT_TRUE(stampable) << label;
  EXPECT_EQ(stampable->body, *written) << label;
  EXPECT_EQ(stampable->places, find_operation_stamp_places(stampable->body)) << label;
  EXPECT_EQ(stampable->body.substr(stampable->places.id - 6, 7), "\"id\":\"\"") << label;
  EXPECT_EQ(stampable->body.substr(stampable->places.timestamp - 16, 17), "\"timestampUtc\":\"\"") << label;
}

TEST(OperationEventJson, WritesTheSameBytesAsTheJsonLibrary) {
  struct Case {
    std::string_view label;
    std::string text;
  };
  const Case texts[] = {
      {"plain", "alice"},
      {"empty", ""},
      {"quote and backslash", "a\"b\\c/d"},
      {"short escapes", "\b\f\n\r\t"},
      {"other controls", std::string("\x00\x01\x1f\x1b", 4)},
      {"delete", "\x7f"},
      {"two-byte", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac \xef\xbf\xbf"},
      {"four-byte", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"stray continuation", "a\x80"},
      {"overlong", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x9f\xbf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"cut short", "ab\xe2\x82"},
      {"lead then ASCII", "\xc3("},
      {"invalid lead", "\xff"},
      // Texts long enough that the body is written in place, not on the stack.
      {"long", std::string(500, 'x') + "\"\n\xc3\xa9" + std::string(100, 'y')},
      {"long and invalid", std::string(500, 'x') + "\xff"},
  };
  for (const auto& c : texts) {
    OperationEvent as_value{"login.accepted", OperationCategory::Login, c.text, {}};
    as_value.with("nickname", c.text).with("clientAddress", std::string("127.0.0.1"));
    expect_library_bytes(as_value, c.label);
    OperationEvent as_key{c.text, OperationCategory::Local2Global, std::nullopt, {}};
    as_key.with(c.text.empty() ? std::string("k") : c.text, std::int64_t{1});
    expect_library_bytes(as_key, c.label);
  }

  // Every kind of value, sensitive names in any spelling, and names that
  // sort between, before and after the fixed members by byte.
  OperationEvent mixed{"login.unregistered_rejected", OperationCategory::Login, std::nullopt, {}};
  mixed.with("zeta", std::uint64_t{std::numeric_limits<std::uint64_t>::max()})
      .with("Alpha", std::int64_t{std::numeric_limits<std::int64_t>::min()})
      .with("flag", false)
      .with("on", true)
      .with("nothing", nullptr)
      .with("Link_Secret", std::string("s"))
      .with("userPassword", std::int64_t{5})
      .with("_under", std::string("u"))
      .with("\xc3\xa9t\xc3\xa9", std::string("accented name"))
      .with("idle", std::string("between id and level"));
  expect_library_bytes(mixed, "mixed");

  // Longer texts are looked through by words of eight bytes: one byte that
  // needs a look, at every place of a 24-byte text.
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", std::string(1, '\0'), "\x7f", "\x20", "\xc3\xa9", "\x80", "\xff"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.replace(at, 1, special);
      OperationEvent event{"login.accepted", OperationCategory::Login, text, {}};
      event.with("nickname", text);
      expect_library_bytes(event, "special at " + std::to_string(at));
    }
  }

  // Arbitrary bytes, mostly near the escaping and UTF-8 boundaries.
  std::mt19937 random(29);
  const unsigned char interesting[] = {0x00, 0x08, 0x1f, 0x20, '"', '\\', 0x7f, 0x80, 0xbf, 0xc2, 0xdf,
                                       0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xa0, 0x9f, 0x8f, 0x90, 'a'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(interesting[random() % sizeof interesting]));
    }
    OperationEvent event{"search.performed", OperationCategory::Search, text, {}};
    event.with("query", text);
    expect_library_bytes(event, "random round " + std::to_string(round));
  }
}

// A thread writes events of a kind it met before from what it kept of that
// kind: events alike but in one name, one key, the keys' order, the
// category or the value a level is read from each get their own bytes,
// however they come in turn, and more kinds than a thread keeps at once.
TEST(OperationEventJson, EventsOfKindsMetBeforeKeepTheirOwnBytes) {
  const auto event = [](std::string name, OperationCategory category, std::vector<std::string> keys) {
    OperationEvent made{std::move(name), category, std::string("alice"), {}};
    std::int64_t n = 0;
    for (auto& key : keys) made.with(std::move(key), std::string("value of ") + std::to_string(n++));
    return made;
  };
  std::vector<OperationEvent> kinds = {
      event("login.accepted", OperationCategory::Login, {"nick", "address", "client"}),
      event("login.accepted", OperationCategory::Login, {"nick", "address", "clientVersion"}),
      event("login.accepted", OperationCategory::Login, {"name", "address", "client"}),
      event("login.accepted", OperationCategory::Login, {"address", "name", "nick"}),
      event("login.accepted", OperationCategory::Login, {"address", "nick", "name"}),
      event("login.accepted", OperationCategory::Login, {"address", "nick", "client"}),
      event("login.accepted", OperationCategory::Logout, {"nick", "address", "client"}),
      event("login.acceptee", OperationCategory::Login, {"nick", "address", "client"}),
      event("login.accepted", OperationCategory::Login, {"nick", "address"}),
      event("login.accepted", OperationCategory::Login, {"nick", "address", "client", "password"}),
      event("audit.recorded", OperationCategory::Audit, {"outcome"}),
  };
  kinds.back().fields[0].second = std::string("failure");
  kinds.push_back(kinds.back());
  kinds.back().fields[0].second = std::string("rejected");
  kinds.push_back(kinds.back());
  kinds.back().fields[0].second = std::string("success");
  kinds.push_back(event("system.database_backup", OperationCategory::System, {"outcome"}));
  kinds.back().fields[0].second = std::string("failed");
  kinds.back().actor.reset();
  for (int n = 0; n < 6; ++n) kinds.push_back(event("guild.kind" + std::to_string(n), OperationCategory::Guild, {"k"}));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::size_t at = round == 1 ? kinds.size() - 1 - i : i;
      // The values change from round to round; the kinds stay.
      if (!kinds[at].fields.empty() && kinds[at].fields[0].first == "nick") {
        kinds[at].fields[0].second = std::string("nick \"") + std::to_string(round);
      }
      expect_library_bytes(kinds[at], "kind " + std::to_string(at) + " in round " + std::to_string(round));
    }
  }
  // A kind refused once is refused again.
  OperationEvent twice = event("login.accepted", OperationCategory::Login, {"nick", "nick"});
  EXPECT_EQ(serialize_operation_body(twice).error(), SerializeError::DuplicateMember);
  EXPECT_EQ(serialize_operation_body(twice).error(), SerializeError::DuplicateMember);
  OperationEvent bad_key = event("login.accepted", OperationCategory::Login, {"ni\xff"});
  EXPECT_EQ(serialize_operation_body(bad_key).error(), SerializeError::InvalidValue);
  EXPECT_EQ(serialize_operation_body(bad_key).error(), SerializeError::InvalidValue);
}

TEST(OperationEventJson, RefusesRepeatedMembers) {
  OperationEvent twice{"x", OperationCategory::System, std::nullopt, {}};
  twice.with("nickname", std::string("a")).with("nickname", std::int64_t{2});
  EXPECT_EQ(serialize_operation_body(twice).error(), SerializeError::DuplicateMember);
  OperationEvent fixed{"x", OperationCategory::System, std::nullopt, {}};
  fixed.with("messageKey", std::string("mine"));
  EXPECT_EQ(serialize_operation_body(fixed).error(), SerializeError::DuplicateMember);
}

TEST_F(OperationLogTest, RotatesAcrossMidnightAndKeepsEveryLineOnStop) {
  auto log = start();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->record(login_event("before")), OperationQueueResult::Queued);
  clock_.advance(2s);  // 2024-01-02T00:00:01Z
  EXPECT_EQ(log->record(login_event("after")), OperationQueueResult::Queued);
  for (int i = 0; i < 200; ++i) log->record(login_event("bulk"));
  ASSERT_TRUE(log->shutdown(5s));
  EXPECT_EQ(log->record(login_event("late")), OperationQueueResult::Closed);

  const auto rotated = read_lines(temp_.path() / "logs" / "operations-2024-01-01.jsonl");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0]["nickname"], "before");
  const auto current = read_lines(temp_.path() / "logs" / "operations.jsonl");
  ASSERT_EQ(current.size(), 201u);
  EXPECT_EQ(current[0]["nickname"], "after");
  EXPECT_EQ(current[0]["id"], std::to_string(log->epoch()) + ":2");
  EXPECT_EQ(log->health().file_worker_io_failures.load(), 0u);
}

// A writer that finds nothing queued looks again for a while before it
// waits to be woken. Events from several threads at once, one recorded
// while the writers still look, one after they went back to waiting: every
// one reaches the store and the file, in the order of its sequence, and a
// stop while the writers look ends them at once.
TEST_F(OperationLogTest, EventsRecordedWhileTheWritersLookOrWaitAllArriveInOrder) {
  auto log = start();
  ASSERT_TRUE(log);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(log->record(login_event("t" + std::to_string(t))), OperationQueueResult::Queued);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto stored_count = [&] {
    auto all = log->query_snapshot(std::nullopt, kAllOperationCategories, 1000);
    return all ? all->events.size() : 0u;
  };
  EXPECT_EQ(stored_count(), std::size_t{kThreads * kEach});
  // Real time on purpose: the writers linger for a number of real pauses
  // before they wait (they take no clock), and the case is an event for a
  // writer lingering (after 20 ms), then for one waiting (400 ms is well past
  // the lingering).
  std::this_thread::sleep_for(20ms);  // the writers look again meanwhile
  ASSERT_EQ(log->record(login_event("looking")), OperationQueueResult::Queued);
  EXPECT_EQ(stored_count(), std::size_t{kThreads * kEach + 1});
  std::this_thread::sleep_for(400ms);  // they have gone back to waiting
  ASSERT_EQ(log->record(login_event("waiting")), OperationQueueResult::Queued);
  EXPECT_EQ(stored_count(), std::size_t{kThreads * kEach + 2});

  // Real time on purpose, as above: the stop is to find the writers looking
  // again after the last event (20 ms, well inside the lingering).
  std::this_thread::sleep_for(20ms);
  const auto stop_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(log->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);

  const auto lines = read_lines(temp_.path() / "logs" / "operations.jsonl");
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach + 2});
  for (std::size_t at = 0; at < lines.size(); ++at) {
    EXPECT_EQ(lines[at]["id"], std::to_string(log->epoch()) + ":" + std::to_string(at + 1));
  }
  EXPECT_EQ(lines[kThreads * kEach]["nickname"], "looking");
  EXPECT_EQ(lines[kThreads * kEach + 1]["nickname"], "waiting");
}

// A rotation at midnight that cannot move the day's file away must not cost
// the lines that follow it.
TEST_F(OperationLogTest, LinesAfterMidnightSurviveARotationThatCannotHappen) {
  struct Case {
    const char* what;
    bool dated_is_folder;      // something blocks the dated name
    bool dated_file_exists;    // an earlier file of that date is there
    bool current_removed;      // operations.jsonl vanished during the day
    std::size_t current_lines; // lines expected in operations.jsonl
    bool unhealthy;
  };
  const Case cases[] = {
      {"dated name is a folder", true, false, false, 2, true},
      {"current file removed", false, false, true, 1, false},
      {"current file removed, dated file present", false, true, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir temp;
    brellix::testing::ManualClock clock{brellix::testing::ManualClock::kDefaultSystemStart + 86'399s};  // 2024-01-01T23:59:59Z
    const auto logs = temp.path() / "logs";
    std::filesystem::create_directories(logs);
    const auto dated = logs / "operations-2024-01-01.jsonl";
    if (c.dated_is_folder) std::filesystem::create_directories(dated);
    if (c.dated_file_exists) testing::write_file(dated, "{\"old\":1}\n");
    OperationLogConfig config;
    config.logs_dir = logs;
    config.run_dir = temp.path() / "run";
    config.clock = WallClock(clock);
    auto log = OperationLog::start(config);
    ASSERT_TRUE(log);
    if (c.current_removed) {
      std::filesystem::remove(logs / "operations.jsonl");
    } else {
      EXPECT_EQ((*log)->record(login_event("before")), OperationQueueResult::Queued);
    }
    clock.advance(2s);  // 2024-01-02T00:00:01Z
    EXPECT_EQ((*log)->record(login_event("after")), OperationQueueResult::Queued);
    EXPECT_EQ((*log)->record(login_event("later")), OperationQueueResult::Queued);
    ASSERT_TRUE((*log)->shutdown(5s));

    const auto current = read_lines(logs / "operations.jsonl");
    EXPECT_EQ(current.size(), c.current_lines + 1);
    if (current.size() >= 2) {
      EXPECT_EQ(current[current.size() - 2]["nickname"], "after");
      EXPECT_EQ(current.back()["nickname"], "later");
    }
    if (c.dated_file_exists) {
      EXPECT_EQ(read_file(dated), "{\"old\":1}\n");
    }
    EXPECT_EQ((*log)->health().file_unhealthy.load(), c.unhealthy);
  }
}

TEST_F(OperationLogTest, StaleFileIsRotatedAtStartAndAppendedToAnExistingDatedFile) {
  const auto logs = temp_.path() / "logs";
  std::filesystem::create_directories(logs);
  { std::ofstream(logs / "operations-2023-12-31.jsonl") << "{\"old\":1}\n"; }
  { std::ofstream(logs / "operations.jsonl") << "{\"old\":2}\n"; }
  // Last written on 2023-12-31 12:00 UTC.
  const struct utimbuf times{1'704'024'000, 1'704'024'000};
  ASSERT_EQ(::utime((logs / "operations.jsonl").c_str(), &times), 0);

  auto log = start();
  ASSERT_TRUE(log);
  log->record(login_event("today"));
  ASSERT_TRUE(log->shutdown(5s));
  EXPECT_EQ(read_file(logs / "operations-2023-12-31.jsonl"), "{\"old\":1}\n{\"old\":2}\n");
  const auto current = read_lines(logs / "operations.jsonl");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0]["nickname"], "today");
}

// The file and the store take each event in the same bytes and the same
// order, however the writers batch them: several bursts (each writer takes
// them in more than one batch, so the store's statements serve several
// transactions, with a query between two of them) on both sides of
// midnight (the file writer changes its day once).
TEST_F(OperationLogTest, FileAndStoreHoldTheSameBytesInTheSameOrder) {
  auto log = start();
  ASSERT_TRUE(log);
  const std::vector<std::string> names = {"plain", "quote\"back\\slash", "tab\tnew\nline", "\xe6\x97\xa5\xe6\x9c\xac"};
  std::size_t recorded = 0;
  auto burst = [&](int count) {
    for (int i = 0; i < count; ++i) {
      OperationEvent event = login_event(names[recorded % names.size()]);
      event.with("n", static_cast<std::int64_t>(recorded));
      ASSERT_EQ(log->record(event), OperationQueueResult::Queued);
      ++recorded;
    }
  };
  burst(40);
  // Real time on purpose: the writers batch by real pauses. Without the
  // pause the bursts may share one batch, and the case still holds.
  std::this_thread::sleep_for(20ms);
  auto between = log->query_snapshot(std::nullopt, kAllOperationCategories, 1000);
  ASSERT_TRUE(between);
  EXPECT_EQ(between->events.size(), 40u);
  burst(40);
  clock_.advance(2s);  // 2024-01-02T00:00:01Z
  std::this_thread::sleep_for(20ms);
  burst(40);
  std::this_thread::sleep_for(20ms);
  burst(40);

  auto stored = log->query_snapshot(std::nullopt, kAllOperationCategories, 1000);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(log->shutdown(5s));
  std::vector<std::string> written;
  for (const auto* name : {"operations-2024-01-01.jsonl", "operations.jsonl"}) {
    std::istringstream in(read_file(temp_.path() / "logs" / name));
    for (std::string line; std::getline(in, line);) written.push_back(line);
  }
  EXPECT_EQ(read_lines(temp_.path() / "logs" / "operations-2024-01-01.jsonl").size(), 80u);
  ASSERT_EQ(stored->events.size(), recorded);
  EXPECT_EQ(written, stored->events);
  for (std::size_t at = 0; at < written.size(); ++at) {
    const auto line = nlohmann::json::parse(written[at]);
    EXPECT_EQ(line["n"], at);
    EXPECT_EQ(line["nickname"], names[at % names.size()]);
  }
  EXPECT_FALSE(log->health().operation_unhealthy.load());
  EXPECT_EQ(log->health().file_worker_io_failures.load(), 0u);
}

// One recording thread writes its events' bodies into one buffer: each line
// is its own event's text exactly, whatever the thread recorded before it (a
// longer event, one far past the room it keeps, one of the library's form).
TEST_F(OperationLogTest, EachLineIsItsOwnEventAfterLongerOnesOnTheSameThread) {
  auto log = start();
  ASSERT_TRUE(log);
  std::vector<OperationEvent> events;
  OperationEvent longer = login_event("bob");
  longer.with("note", std::string(600, 'x'));
  events.push_back(std::move(longer));
  events.push_back(login_event("al"));
  OperationEvent huge = login_event("carol");
  huge.with("note", std::string(40'000, 'y'));
  events.push_back(std::move(huge));
  OperationEvent library = login_event("dave");
  library.with("ratio", 0.5);
  events.push_back(std::move(library));
  events.push_back(login_event("e"));
  for (const auto& event : events) ASSERT_EQ(log->record(event), OperationQueueResult::Queued);
  ASSERT_TRUE(log->shutdown(5s));

  const std::int64_t now_ms = support::unix_millis(clock_.system_now());
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < events.size(); ++at) {
    auto text = serialize_operation_event(events[at], log->epoch(), at + 1, now_ms);
    ASSERT_TRUE(text);
    expected.push_back(std::move(*text));
  }
  std::vector<std::string> written;
  std::istringstream in(read_file(temp_.path() / "logs" / "operations.jsonl"));
  for (std::string line; std::getline(in, line);) written.push_back(line);
  EXPECT_EQ(written, expected);
}

TEST_F(OperationLogTest, StoreAnswersSnapshotAndHistoryByCategory) {
  auto log = start();
  ASSERT_TRUE(log);
  for (int i = 1; i <= 6; ++i) {
    OperationEvent event{"search.completed", i % 2 ? OperationCategory::Search : OperationCategory::Guild,
                         std::nullopt, {}};
    event.with("n", static_cast<std::int64_t>(i));
    ASSERT_EQ(log->record(event), OperationQueueResult::Queued);
  }
  auto numbers = [](const std::vector<std::string>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(nlohmann::json::parse(e)["n"].get<int>());
    return out;
  };
  const auto search = category_bit(OperationCategory::Search);

  auto all = log->query_snapshot(std::nullopt, kAllOperationCategories, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(numbers(all->events), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(all->position, (OperationLogPosition{log->epoch(), 6}));

  auto newest = log->query_snapshot(std::nullopt, search, 2);
  EXPECT_EQ(numbers(newest->events), (std::vector<int>{3, 5}));
  auto after = log->query_snapshot(OperationLogPosition{log->epoch(), 3}, kAllOperationCategories, 1000);
  EXPECT_EQ(numbers(after->events), (std::vector<int>{4, 5, 6}));
  // Another run's epoch, or a sequence from the future: the newest events.
  auto foreign = log->query_snapshot(OperationLogPosition{log->epoch() + 1, 3}, kAllOperationCategories, 1000);
  EXPECT_EQ(foreign->events.size(), 6u);
  auto future = log->query_snapshot(OperationLogPosition{log->epoch(), 99}, kAllOperationCategories, 1000);
  EXPECT_EQ(future->events.size(), 6u);

  auto page = log->query_history(OperationLogPosition{log->epoch(), 6}, kAllOperationCategories, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(numbers(page->events), (std::vector<int>{4, 5}));
  EXPECT_TRUE(page->has_earlier);
  auto last = log->query_history(OperationLogPosition{log->epoch(), 3}, kAllOperationCategories, 2);
  EXPECT_EQ(numbers(last->events), (std::vector<int>{1, 2}));
  EXPECT_FALSE(last->has_earlier);
  auto other = log->query_history(OperationLogPosition{log->epoch() + 1, 6}, kAllOperationCategories, 2);
  EXPECT_TRUE(other->events.empty());
  EXPECT_FALSE(other->has_earlier);

  log->shutdown(5s);
  EXPECT_EQ(log->query_snapshot(std::nullopt, kAllOperationCategories, 10).error(), OperationStoreError::Closed);
}

TEST_F(OperationLogTest, StoreKeepsItsRowCap) {
  OperationLogConfig config;
  config.store_row_cap = 1500;
  auto log = start(config);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3000; ++i) {
    // The store's queue may be momentarily full; that is a refusal, retried here.
    while (log->record(login_event("u")) == OperationQueueResult::Full) std::this_thread::yield();
  }
  auto snapshot = log->query_snapshot(std::nullopt, kAllOperationCategories, 1000);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->position.sequence, 3000u);
  auto oldest = log->query_history(OperationLogPosition{log->epoch(), 1501}, kAllOperationCategories, 1000);
  // Everything up to sequence 1500 (or beyond) is gone once the cap was passed.
  EXPECT_TRUE(oldest->events.empty());
  EXPECT_FALSE(log->health().operation_unhealthy.load());
}

TEST_F(OperationLogTest, FullQueuesRefuseOrCountAndUnserializableIsRefused) {
  OperationLogConfig config;
  config.store_queue_capacity = 1;
  config.file_queue_capacity = 1;
  auto log = start(config);
  ASSERT_TRUE(log);
  int full = 0;
  for (int i = 0; i < 2000; ++i) {
    if (log->record(login_event("u")) == OperationQueueResult::Full) ++full;
  }
  EXPECT_GT(full, 0);
  OperationEvent bad{"x", OperationCategory::System, std::nullopt, {}};
  bad.with("id", std::string("clash"));
  EXPECT_EQ(log->record(bad), OperationQueueResult::Unserializable);
  ASSERT_TRUE(log->shutdown(5s));
  // Every event that was queued reached the file, or is counted as dropped.
  const auto lines = read_lines(temp_.path() / "logs" / "operations.jsonl");
  EXPECT_EQ(lines.size() + log->health().file_enqueue_dropped_events.load(), 2000u - full);
}

TEST_F(OperationLogTest, FeedDeliversLagsAndCloses) {
  OperationLogConfig config;
  config.feed_capacity = 2;
  auto log = start(config);
  ASSERT_TRUE(log);
  auto subscriber = log->feed().subscribe();
  EXPECT_FALSE(subscriber.try_take());
  for (int i = 0; i < 4; ++i) log->record(login_event("u"));
  auto first = subscriber.try_take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<OperationFeedLagged>(*first));
  EXPECT_EQ(std::get<OperationFeedLagged>(*first).missed, 2u);
  auto item = subscriber.try_take();
  ASSERT_TRUE(item && std::holds_alternative<OperationFeedItem>(*item));
  EXPECT_EQ(std::get<OperationFeedItem>(*item).position.sequence, 3u);
  EXPECT_EQ(std::get<OperationFeedItem>(*item).category, OperationCategory::Login);
  subscriber.try_take();
  log->shutdown(5s);
  auto closed = subscriber.try_take();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<OperationFeedClosed>(*closed));
}

TEST_F(OperationLogTest, UnwritableLogFolderFailsTheStart) {
  std::ofstream(temp_.path() / "file") << "x";
  OperationLogConfig config;
  config.logs_dir = temp_.path() / "file" / "logs";
  config.run_dir = temp_.path() / "run";
  auto log = OperationLog::start(config);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind, ManagedOperationLogErrorKind::DirectoryUnavailable);
  EXPECT_TRUE(describe(log.error()).starts_with("managed operation log directory is unavailable: "));
}

TEST(OperationRecorderTest, NoLogRecordsNothing) {
  EXPECT_EQ(record_operation_event(nullptr, login_event("u")), OperationQueueResult::Closed);
}

}  // namespace
}  // namespace brellix::observability
