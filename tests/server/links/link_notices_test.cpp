#include "links/link_notices.h"
#include "links/link_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "observability/operation_log.h"
#include "runtime/clock.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/manual_clock.h"
#include "testkit/temp_dir.h"

namespace brellix::links {
namespace {

using features::testing::drain_runtime;
using features::testing::ReceivedFrame;

class LinkNoticesTest : public features::testing::EffectsTest {
 protected:
  LinkNoticesTest() {
    config_.logs_dir = temp_.path() / "logs";
    config_.run_dir = temp_.path() / "run";
    log_ = observability::OperationLog::start(config_).value();
    subscriber_.emplace(log_->feed().subscribe());
    context_.source_name = "srv";
    context_.registry = registry_;
    context_.actor_name = new_shared_name("Console-ab12cd34");
    context_.max_payload = 2048;
    context_.language = settings::ProtocolLocale::En;
    context_.recorder = log_;
  }
  ~LinkNoticesTest() override { log_->shutdown(std::chrono::seconds(5)); }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    while (auto item = subscriber_->try_take()) {
      if (auto* feed = std::get_if<observability::OperationFeedItem>(&*item))
        out.push_back(nlohmann::json::parse(*feed->json));
    }
    return out;
  }

  brellix::testing::TempDir temp_;
  observability::OperationLogConfig config_;
  std::shared_ptr<observability::OperationLog> log_;
  std::optional<decltype(log_->feed().subscribe())> subscriber_;
  LinkNoticeContext context_;
};

TEST_F(LinkNoticesTest, RelayedNoticesFollowTheirCategory) {
  auto everything = log_in("everything", 2);
  auto no_server = log_in("noserver", 3, kServerNoticeBits);
  auto user = log_in("user", 1);
  struct Case {
    std::uint8_t code;
    std::string_view text;
    std::uint64_t taken;
  };
  const Case cases[] = {
      {3, "plain", 2},     // no category: every moderator and administrator
      {8, "server", 1},    // SERVER switched off by one
      {30, "unknown", 2},  // an unknown category counts as WALLOP
      {0, "\x82\xA0", 2},  // CP932 text
      {0, "\xFF\xFF", 0},  // not CP932: dropped without a trace
  };
  for (const auto& c : cases) EXPECT_EQ(deliver_link_error_notice(context_, c.code, c.text), c.taken) << int(c.code);
  EXPECT_EQ(drain_runtime(everything),
            (std::vector<ReceivedFrame>{{404, "plain"}, {404, "server"}, {404, "unknown"}, {404, "\x82\xA0"}}));
  EXPECT_EQ(drain_runtime(no_server), (std::vector<ReceivedFrame>{{404, "plain"}, {404, "unknown"}, {404, "\x82\xA0"}}));
  EXPECT_TRUE(drain_runtime(user).empty());
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[1]["mode"], "SERVER");
  EXPECT_EQ(recorded[2]["mode"], "WALLOP");
  EXPECT_EQ(recorded[3]["notice"], "\xE3\x81\x82");
  EXPECT_EQ(context_.counters->delivered.load(), 7u);
}

TEST_F(LinkNoticesTest, LinkEventsRenderRecordAndReachEachTerminalInItsEncoding) {
  auto cp932 = log_in("sjis", 2);
  auto raw = log_in("utf8", 4, 0, protocol::Encoding::Utf8);
  notify_link_event(context_, LinkEvent{.kind = LinkEventKind::MaxServers,
                                        .hostname = "\xE3\x81\x82.example",
                                        .reason = {},
                                        .ip = "192.0.2.7",
                                        .version = {},
                                        .limit = 3,
                                        .parent_hostname = {},
                                        .parent_handle = 0});
  const std::string text = "Server \xE3\x81\x82.example (192.0.2.7) tried to link: max servers limit reached (3)";
  EXPECT_EQ(drain_runtime(raw), (std::vector<ReceivedFrame>{{404, text}}));
  EXPECT_EQ(drain_runtime(cp932),
            (std::vector<ReceivedFrame>{
                {404, "Server \x82\xA0.example (192.0.2.7) tried to link: max servers limit reached (3)"}}));
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["display"]["kind"], "linkMaxServers");
  EXPECT_EQ(recorded[0]["display"]["details"][0]["field"], "ip");
  EXPECT_EQ(recorded[0]["display"]["details"][1]["field"], "limit");
  EXPECT_EQ(recorded[0]["display"]["details"][1]["value"], "3");
  EXPECT_EQ(link_failure_kind(LinkEventKind::MaxServers), 1);
  EXPECT_EQ(link_failure_kind(LinkEventKind::InvalidPassword), 2);
  EXPECT_EQ(link_failure_kind(LinkEventKind::ConnectFailed), 0);
  EXPECT_EQ(link_failure_kind(LinkEventKind::Through), std::nullopt);
}

TEST_F(LinkNoticesTest, LongNoticesSplitAtCharacterBoundariesOfEachEncoding) {
  context_.max_payload = 5;
  auto cp932 = log_in("sjis", 2);
  auto raw = log_in("utf8", 2, 0, protocol::Encoding::Utf8);
  // Three U+3042: two bytes each in CP932, three in UTF-8.
  EXPECT_EQ(deliver_link_error_notice(context_, 3, "\x82\xA0\x82\xA0\x82\xA0"), 2u);
  EXPECT_EQ(drain_runtime(cp932), (std::vector<ReceivedFrame>{{404, "\x82\xA0\x82\xA0"}, {404, "\x82\xA0"}}));
  EXPECT_EQ(drain_runtime(raw),
            (std::vector<ReceivedFrame>{{404, "\xE3\x81\x82"}, {404, "\xE3\x81\x82"}, {404, "\xE3\x81\x82"}}));
  EXPECT_FALSE(encode_server_message_frames("\xE3\x81\x82", protocol::Encoding::Utf8, 2));  // one character does not fit
  auto empty = encode_server_message_frames("", protocol::Encoding::Cp932, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

// One topology change per departure reason, each losing a direct server
// "Hub.Example" with "leaf.example" behind it: the marks it leaves and what
// the operators hear (the server behind first).
TEST_F(LinkNoticesTest, LostServersAreMarkedAndAnnouncedByTheirDepartureReason) {
  struct Case {
    DepartureReason reason;
    std::optional<std::uint8_t> hub_tag;
    std::optional<std::uint8_t> leaf_tag;
    std::vector<std::string> told;
  };
  const std::string leaf_via = "Disconnected from leaf.example (was linked thru hub.example).";
  const Case cases[] = {
      {{DepartureKind::LinkLost}, 3, 3, {leaf_via, "Disconnected from Hub.Example."}},
      {{DepartureKind::QuietClose}, std::nullopt, 3, {}},
      {{DepartureKind::RemoteDelink, "root"},
       4,
       3,
       {leaf_via, "Disconnected from Hub.Example - disconnect requested by root."}},
      {{DepartureKind::Displaced}, std::nullopt, 3, {}},
      {{DepartureKind::LocalWithdraw, "operator"}, 5, 3, {leaf_via}},
      {{DepartureKind::LocalWithdraw, ""},
       5,
       3,
       {leaf_via, "Disconnected from Hub.Example - disconnect requested by Console-ab12cd34."}},
      {{DepartureKind::RemoteQuit}, 4, 3, {leaf_via, "Disconnected from Hub.Example."}},
      {{DepartureKind::Behind, "", "root.example", true},
       3,
       3,
       {leaf_via, "Disconnected from Hub.Example (was linked thru root.example)."}},
      {{DepartureKind::Behind, "", "root.example", false}, 3, 3, {}},
  };
  auto op = log_in("op", 2);
  auto quiet = log_in("quiet", 3, kServerNoticeBits);  // SERVER notices switched off
  brellix::testing::ManualClock clock;
  const std::vector<RemovedServer> lost{{"Hub.Example", std::nullopt}, {"leaf.example", "hub.example"}};
  for (const auto& c : cases) {
    LinkTable table(clock, 2048);
    table.notices = std::make_shared<const LinkNoticeContext>(context_);
    record_lost_servers(table, lost, c.reason);
    const auto tag_of = [&](std::string_view name) -> std::optional<std::uint8_t> {
      auto found = table.lost_servers.find(name);
      if (found == table.lost_servers.end()) return std::nullopt;
      return found->second;
    };
    const auto kind = static_cast<int>(c.reason.kind);
    EXPECT_EQ(tag_of("hub.example"), c.hub_tag) << kind;
    EXPECT_EQ(tag_of("leaf.example"), c.leaf_tag) << kind;
    std::vector<ReceivedFrame> expected;
    for (const auto& text : c.told) expected.push_back({404, text});
    EXPECT_EQ(drain_runtime(op), expected) << kind;
    EXPECT_TRUE(drain_runtime(quiet).empty()) << kind;
    EXPECT_EQ(events().size(), c.told.size()) << kind;
  }
}

TEST_F(LinkNoticesTest, ANewerMarkReplacesTheOlderAndAnEmptyListDoesNothing) {
  brellix::testing::ManualClock clock;
  LinkTable table(clock, 2048);
  record_lost_servers(table, {}, DepartureReason{DepartureKind::LinkLost});
  EXPECT_TRUE(table.lost_servers.empty());
  // No notice context: marked all the same, told to nobody.
  record_lost_servers(table, {{"PEER.example", std::nullopt}}, DepartureReason{DepartureKind::LinkLost});
  record_lost_servers(table, {{"peer.EXAMPLE", std::nullopt}}, DepartureReason{DepartureKind::LocalWithdraw, "x"});
  EXPECT_EQ(table.lost_servers, (std::map<std::string, std::uint8_t, std::less<>>{{"peer.example", 5}}));
}

TEST_F(LinkNoticesTest, DepartureEventsNameTheirKindActorAndParent) {
  notify_server_removed(context_, "a.example", DepartureReason{DepartureKind::LinkLost});
  notify_server_removed(context_, "c.example", DepartureReason{DepartureKind::RemoteDelink, "root"});
  notify_server_removed(context_, "g.example", DepartureReason{DepartureKind::Behind, "", "hub", true});
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0]["display"]["kind"], "linkLost");
  EXPECT_EQ(recorded[1]["display"]["kind"], "serverDelink");
  EXPECT_EQ(recorded[1]["display"]["sourceName"], "root");
  EXPECT_EQ(recorded[2]["display"]["kind"], "linkLostVia");
  EXPECT_EQ(recorded[2]["display"]["details"][0]["value"], "hub");
}

TEST_F(LinkNoticesTest, NoRecipientsStillRecordsAndAnUnreadableRegistryIsCounted) {
  EXPECT_EQ(deliver_link_error_notice(context_, 8, "quiet"), 0u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(context_.counters->attempted.load(), 0u);
  context_.registry.reset();
  EXPECT_EQ(send_link_user_mode_notice(context_, "x", 0), 0u);
  EXPECT_EQ(context_.counters->registry_unavailable.load(), 1u);
}

}  // namespace
}  // namespace brellix::links
