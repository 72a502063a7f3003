#include <gtest/gtest.h>

#include "link_store_fixture.h"
#include "links/link_service.h"
#include "links/store/runtime_config.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

class LinkConnectTest : public testing::LinkStoreTest {
 protected:
  void SetUp() override {
    LinkStoreTest::SetUp();
    add("hub.example", 8888);
    add("far.example", 8888);
    runtime_ = std::make_shared<LinkRuntime>(7, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    runtime_->local_identity = LinkIdentity{};
    runtime_->repository = repo_;
    runtime_->blocking_pool = &scheduler_.blocking_pool();
    runtime_->passwords = make_link_password_source(repo_);
    runtime_->local_endpoint = LocalLinkEndpoint{"me.example", 8888};
    runtime_->reconnect_interval_ms = 1500;
    runtime_->state = state_;
    runtime_->start_outbound_link = [this](OutboundLinkStart start) { started_.push_back(std::move(start)); };
    auto table = runtime_->table->blocking_lock();
    table->topology.neighbours["hub.example"] = {"far.example"};
  }
  ConnectResult connect(std::string text) {
    return scheduler_.block_on(LinkService(runtime_).connect_linked_server(std::move(text))).value();
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<int> state_ = std::make_shared<int>(0);
  std::shared_ptr<LinkRuntime> runtime_;
  std::vector<OutboundLinkStart> started_;
};

TEST_F(LinkConnectTest, ReservesAndStartsTheOutboundTaskOnce) {
  EXPECT_EQ(connect("HUB.example"), (ConnectResult{ConnectOutcome::Connecting, "hub.example"}));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].target.hostname, "hub.example");
  EXPECT_EQ(std::string(started_[0].password.view()), "secret");
  EXPECT_EQ(started_[0].generation, 1u);
  EXPECT_EQ(started_[0].reconnect_seconds, std::chrono::seconds(1));
  EXPECT_EQ(started_[0].reconnect_nanoseconds, std::chrono::milliseconds(500));
  {
    auto table = runtime_->table->blocking_lock();
    ASSERT_TRUE(table->reservations.contains("hub.example"));
    EXPECT_EQ(table->reservations.at("hub.example").generation, 1u);
  }
  // The attempt is under way; a server reached through it is linked already.
  EXPECT_EQ(connect("hub.example:8888").outcome, ConnectOutcome::AlreadyLinked);
  EXPECT_EQ(connect("far.example").outcome, ConnectOutcome::AlreadyLinked);
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(LinkConnectTest, RefusalsStartNothing) {
  EXPECT_EQ(connect("other.example"), (ConnectResult{ConnectOutcome::NotConfigured, "other.example"}));
  EXPECT_EQ(connect("hub.example:70000").outcome, ConnectOutcome::Refused);
  auto configured = runtime_->passwords;
  runtime_->passwords = no_link_passwords();
  EXPECT_EQ(connect("hub.example").outcome, ConnectOutcome::Refused);  // no password for the link
  runtime_->passwords = configured;
  runtime_->stopping->store(true);
  EXPECT_EQ(connect("hub.example").outcome, ConnectOutcome::Refused);
  runtime_->stopping->store(false);
  state_.reset();
  EXPECT_EQ(connect("hub.example").outcome, ConnectOutcome::Refused);
  runtime_->state = state_ = std::make_shared<int>(0);
  runtime_->local_endpoint.reset();
  EXPECT_EQ(connect("hub.example").outcome, ConnectOutcome::Refused);
  EXPECT_TRUE(started_.empty());
  auto table = runtime_->table->blocking_lock();
  EXPECT_TRUE(table->reservations.empty());
}

}  // namespace
}  // namespace brellix::links

namespace brellix::links {
namespace {

TEST(ResolveHostTest, ResolvesLoopbackAndListsNothingOnFailure) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto local = scheduler.block_on(resolve_host("127.0.0.1")).value();
  EXPECT_EQ(local, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(scheduler.block_on(resolve_host("no host.invalid")).value().empty());
}

}  // namespace
}  // namespace brellix::links
