// The link side as the rules of linked servers' messages reach it: what each
// call of the port puts on the link sessions' queues, byte for byte, and how
// each call ends when no link runtime runs.
#include "links/link_side.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "links/link_runtime.h"
#include "links/link_table.h"
#include "links/linked_user_notices.h"
#include "protocol/link_payloads.h"
#include "runtime/scheduler.h"
#include "server/links/link_table_fixture.h"

namespace brellix::links {
namespace {

using links::testing_support::drain_queue;
using links::testing_support::Sent;

constexpr std::int32_t kOwnRoute = 1;

struct RecordingNotices final : LinkedUserNotices {
  std::vector<std::string> changes;  // "<before nick> <after link speed>"
  void user_arrived(const registry::RemoteUserRecord&) override {}
  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    changes.push_back(before.nick + " " + std::to_string(after.link_speed));
  }
  void user_gone(std::string_view) override {}
  void membership_changed(bool, std::string_view, std::string_view) override {}
};

class LinkSideRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    links_->local_identity = LinkIdentity{};
    auto table = links_->table->blocking_lock();
    peer_.emplace(testing_support::add_synchronized_link(*table, "peer", 7, 11));
    other_.emplace(testing_support::add_synchronized_link(*table, "other", 12, 13));
    table->find("other")->dialect = LinkDialect::Tolvane;
    auto pending = register_link_session(*table, "pending", 21);  // still handshaking
    ASSERT_TRUE(pending);
    pending_.emplace(std::move(*pending));
  }

  template <typename T>
  T run(runtime::Awaitable<T> task) {
    auto result = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(result);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
  static protocol::Message message(std::uint16_t type, std::string_view payload) {
    return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
  }
  // The inner message of an 8003 from this server, as "<type> <payload>".
  static std::string unwrapped(const Sent& sent) {
    EXPECT_EQ(sent.type, 8003);
    auto envelope = protocol::parse_8003_envelope(message(8003, sent.payload), 2048);
    EXPECT_TRUE(envelope) << sent.payload;
    if (!envelope) return {};
    EXPECT_EQ(envelope->origin.value, kOwnRoute);
    return std::to_string(envelope->inner_type) + " " + std::string(envelope->inner_payload.view());
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<LinkRuntime> links_ =
      std::make_shared<LinkRuntime>(kOwnRoute, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
  std::shared_ptr<RecordingNotices> notices_ = std::make_shared<RecordingNotices>();
  std::shared_ptr<features::LinkedServersPort> port_ =
      std::make_shared<LinkSide>(LinkSideParts{.runtime = links_, .user_notices = notices_});
  std::optional<LinkOutboundReceiver> peer_;
  std::optional<LinkOutboundReceiver> other_;
  std::optional<LinkOutboundReceiver> pending_;
};

TEST_F(LinkSideRoutesTest, RouteAndDialectsAreTheRuntimes) {
  EXPECT_EQ(port_->own_route(true), kOwnRoute);
  EXPECT_EQ(run(port_->session_dialect(11)), std::uint8_t{0});
  EXPECT_EQ(run(port_->session_dialect(13)), std::uint8_t{3});
  EXPECT_EQ(run(port_->session_dialect(99)), std::nullopt);
  links_->local_identity.reset();
  EXPECT_EQ(port_->own_route(true), std::nullopt);
  EXPECT_EQ(port_->own_route(false), kOwnRoute);
}

TEST_F(LinkSideRoutesTest, ARouteSendGoesUnchangedToThatLinkOnly) {
  EXPECT_TRUE(run(port_->send_route_message(7, 11, message(10120, "7 12345"))));
  EXPECT_EQ(drain_queue(*peer_), (std::vector<Sent>{{10120, "7 12345", 11}}));
  // A stale generation sends nothing.
  EXPECT_FALSE(run(port_->send_route_message(7, 10, message(10120, "7 12345"))));
  EXPECT_TRUE(drain_queue(*peer_).empty());
  EXPECT_TRUE(drain_queue(*other_).empty());
}

TEST_F(LinkSideRoutesTest, AWrappedBroadcastReachesEverySynchronisedLink) {
  run(port_->broadcast_wrapped(message(8010, "#c name 1 1 0")));
  for (auto* queue : {&*peer_, &*other_}) {
    auto sent = drain_queue(*queue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(unwrapped(sent[0]), "8010 #c name 1 1 0");
  }
  EXPECT_TRUE(drain_queue(*pending_).empty());
}

TEST_F(LinkSideRoutesTest, AWrappedAnswerGoesToTheOneSynchronisedSession) {
  EXPECT_TRUE(run(port_->send_wrapped_to_session(11, message(8009, "#Quiet speaker 1 1 1"))));
  auto sent = drain_queue(*peer_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(unwrapped(sent[0]), "8009 #Quiet speaker 1 1 1");
  EXPECT_TRUE(drain_queue(*other_).empty());
  // A session still handshaking, or none of that generation, takes nothing.
  EXPECT_FALSE(run(port_->send_wrapped_to_session(21, message(8009, "x"))));
  EXPECT_FALSE(run(port_->send_wrapped_to_session(99, message(8009, "x"))));
  // Nor does an answer that does not fit an envelope.
  EXPECT_FALSE(run(port_->send_wrapped_to_session(11, message(8009, std::string(4096, 'x')))));
  EXPECT_TRUE(drain_queue(*pending_).empty());
  EXPECT_TRUE(drain_queue(*peer_).empty());
}

TEST_F(LinkSideRoutesTest, AccountAndNoticeBroadcastsReachEveryLinkInTheirWireForm) {
  RegisteredAccountRecord record;
  record.nick = "alice";
  record.credential = WipedBytes(std::vector<std::uint8_t>{'c', 'r', 'e', 'd'});
  record.level = 2;
  record.last_seen = 100;
  EXPECT_EQ(run(port_->broadcast_registered_account(record)), features::LinkedSend::Sent);
  EXPECT_EQ(run(port_->relay_error_notice(7, "7 set alice to level 1 (User)")), features::LinkedSend::Sent);
  for (auto* queue : {&*peer_, &*other_}) {
    auto sent = drain_queue(*queue);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(unwrapped(sent[0]).starts_with("8020 alice cred 2 ")) << sent[0].payload;
    EXPECT_EQ(unwrapped(sent[1]), "8015 404 7 7 set alice to level 1 (User)");
  }

  // Without a link identity the links take nothing, and say so.
  links_->local_identity.reset();
  EXPECT_EQ(run(port_->broadcast_registered_account(record)), features::LinkedSend::Failed);
  EXPECT_EQ(run(port_->relay_error_notice(7, "x")), features::LinkedSend::Failed);
  EXPECT_TRUE(drain_queue(*peer_).empty());
}

TEST_F(LinkSideRoutesTest, WithoutARuntimeNothingIsSentAndTheGuildIsStillTold) {
  registry::RemoteUserRecord before;
  before.nick = "far_user";
  auto after = before;
  after.link_speed = 9;
  port_->user_changed(before, after);
  EXPECT_EQ(notices_->changes, std::vector<std::string>{"far_user 9"});

  links_.reset();
  EXPECT_EQ(port_->own_route(false), std::nullopt);
  EXPECT_EQ(run(port_->session_dialect(11)), std::nullopt);
  EXPECT_FALSE(run(port_->send_route_message(7, 11, message(10120, "7 1"))));
  run(port_->broadcast_wrapped(message(8010, "x")));
  EXPECT_FALSE(run(port_->send_wrapped_to_session(11, message(8009, "x"))));
  RegisteredAccountRecord record;
  record.nick = "alice";
  EXPECT_EQ(run(port_->broadcast_registered_account(record)), features::LinkedSend::Unavailable);
  EXPECT_EQ(run(port_->relay_error_notice(7, "x")), features::LinkedSend::Unavailable);
  EXPECT_TRUE(drain_queue(*peer_).empty());
  port_->user_changed(before, after);
  EXPECT_EQ(notices_->changes.size(), 2u);
}

}  // namespace
}  // namespace brellix::links
