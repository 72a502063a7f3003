// Who follows the users of linked servers (the guild) is told of every
// arrival, change, departure and channel move the link host makes, once it
// is made, and never of what a forged or stale link could not change: a
// burst's arrivals, displaced holders and joins; a login announced again by
// its link; a name taken from another link; kicks; a departure behind a
// link; the end of a link.
#include "links/linked_user_notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "links/link_runtime.h"
#include "links/supervision/link_teardown.h"
#include "links/supervision/local_link_host.h"
#include "runtime/scheduler.h"
#include "server/links/link_host_records.h"
#include "server/registry/registry_fixture.h"

namespace brellix::links {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;
using Told = std::vector<std::string>;

class RecordingNotices final : public LinkedUserNotices {
 public:
  void user_arrived(const registry::RemoteUserRecord& user) override {
    record("arrived " + user.nick + " " + std::to_string(user.link_generation));
  }
  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    record("changed " + after.nick + " level " + std::to_string(before.level) + "->" + std::to_string(after.level));
  }
  void user_gone(std::string_view nick) override { record("gone " + std::string(nick)); }
  void membership_changed(bool joined, std::string_view nick, std::string_view channel) override {
    record(std::string(joined ? "join " : "part ") + std::string(nick) + " " + std::string(channel));
  }
  Told take() {
    std::lock_guard lock(mutex_);
    return std::exchange(told_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    told_.push_back(std::move(line));
  }
  std::mutex mutex_;
  Told told_;
};

using testing_support::server;
using testing_support::user;

class LinkedUserNoticesTest : public ::testing::Test {
 protected:
  std::uint8_t admit(LinkUserRecord record, std::uint64_t generation) {
    return scheduler_.block_on(host_->admit_remote_login(std::move(record), nullptr, generation, 1)).value();
  }
  void store(std::string nick, std::int32_t route, std::uint64_t generation) {
    ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user(std::move(nick), route), generation))->added);
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
  std::shared_ptr<RecordingNotices> notices_ = std::make_shared<RecordingNotices>();
  std::shared_ptr<LinkHost> host_ = make_local_link_host(
      LocalLinkHostInputs{registry_, remote_, persistence::MainDatabase{"/data/main.sqlite"}, nullptr, 100, 2048, 1,
                          [] { return 0; }, notices_});
};

TEST_F(LinkedUserNoticesTest, ABurstTellsItsDisplacedHoldersThenItsArrivalsThenTheirJoins) {
  ASSERT_TRUE(log_in(*registry_, login_of("twin")));
  store("dup", 7, 3);
  SyncBatch batch;
  batch.users = {user("Twin", 9), user("dup", 9), user("ann", 9), user("bob", 9)};
  batch.peer_route = 9;
  LinkChannelDefinition lobby;
  lobby.name = "#Lobby";
  batch.channels = {lobby};
  batch.channel_members = {{"#lobby", {"ann", "twin", "dup"}}};
  auto preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));
  // The local holder of "twin" is the login code's to announce.
  EXPECT_EQ(notices_->take(), (Told{"gone dup", "arrived ann 5", "arrived bob 5", "join ann #Lobby"}));

  // A stale preview changes nothing and tells nothing.
  batch.users = {user("carl", 9)};
  ASSERT_TRUE(std::holds_alternative<SyncStale>(host_->apply_previewed_sync_batch(CollisionPreview{{{"x", 1}}, 0, 0}, 5, batch, {})));
  EXPECT_TRUE(notices_->take().empty());
}

TEST_F(LinkedUserNoticesTest, LoginsChangesAndKicksAreToldAsTheTableChanges) {
  EXPECT_EQ(admit(user("cy", 9), 5), 1);
  auto again = user("cy", 9);
  again.level = 2;
  EXPECT_EQ(admit(again, 5), 1);
  EXPECT_EQ(notices_->take(), (Told{"arrived cy 5", "changed cy level 1->2"}));

  // Another link announcing the name: the holder goes and the newcomer is
  // not stored, so nothing arrives.
  (void)admit(user("cy", 30), 6);
  EXPECT_EQ(notices_->take(), (Told{"gone cy"}));

  store("dee", 9, 5);
  ASSERT_TRUE(host_->kick_remote_user("DEE", 9));
  ASSERT_TRUE(host_->kick_remote_user("nobody", 9));
  EXPECT_EQ(notices_->take(), (Told{"gone dee"}));
}

TEST_F(LinkedUserNoticesTest, OnlyMembershipChangesOfTheOwningLinkAreTold) {
  store("ann", 9, 5);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b", "b", 5, 0}));
  EXPECT_FALSE(host_->apply_remote_channel_membership(9, 6, "ann", "#lobby", true));  // another generation
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "nobody", "#lobby", true));
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", false));  // not a member
  EXPECT_TRUE(notices_->take().empty());
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));  // already so
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#Lobby", false));
  EXPECT_EQ(notices_->take(), (Told{"join ann #lobby", "part ann #Lobby"}));
}

TEST_F(LinkedUserNoticesTest, UsersBehindADepartedServerAndOfAnEndedLinkAreGone) {
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
  runtime->host = host_;
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{server("b", 20, 1), {server("c", 30, 20), server("e", 50, 20)}, 5, "b"};
    auto table = runtime->table->blocking_lock();
    for (auto route : {20, 30, 50}) table->topology.routes[route] = "b";
  }
  store("bea", 20, 5);
  store("cy", 30, 5);
  store("eve", 50, 5);
  store("other", 70, 8);

  RemoteDeparture departure{std::nullopt, 20, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 5, 30};
  auto forged = departure;
  forged.generation = 6;
  EXPECT_EQ(scheduler_.block_on(host_->handle_remote_departure(forged, runtime)).value(), 0);
  EXPECT_TRUE(notices_->take().empty());
  EXPECT_EQ(scheduler_.block_on(host_->handle_remote_departure(departure, runtime)).value(), 0);
  EXPECT_EQ(notices_->take(), (Told{"gone cy"}));

  // The link's end takes the rest of its users, through the host.
  EXPECT_TRUE(scheduler_
                  .block_on(tear_down_link_topology(runtime, remote_,
                                                    LinkDeparture{"b", 5, DepartureReason{DepartureKind::LinkLost}, {}}))
                  .value());
  auto gone = notices_->take();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Told{"gone bea", "gone eve"}));
  EXPECT_FALSE(remote_->lookup_remote_user("eve").value());
  EXPECT_TRUE(remote_->lookup_remote_user("other").value());
}

TEST(ForgetLinkUsers, TellsEachRemovedUserAndWorksWithoutAListener) {
  auto table = registry::RemoteUserTable::create();
  for (auto [nick, generation] : {std::pair{"ann", 5}, {"bob", 5}, {"cat", 6}})
    ASSERT_TRUE(table->register_remote_user(remote_record_of(user(nick, 9), generation))->added);
  RecordingNotices notices;
  forget_link_users(*table, 5, &notices);
  auto gone = notices.take();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Told{"gone ann", "gone bob"}));
  forget_link_users(*table, 6, nullptr);
  EXPECT_FALSE(table->lookup_remote_user("cat").value());
}

}  // namespace
}  // namespace brellix::links
