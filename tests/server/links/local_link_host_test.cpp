// The running server's link host over a real session registry and
// remote-user table: name collisions of a peer's burst, a stale preview,
// ownership checks against forged generations and routes, and the
// departure of a server with everything behind it, and what local channel
// members see of remote users joining and leaving.
#include "links/supervision/local_link_host.h"

#include <gtest/gtest.h>

#include "channels/channel_join.h"
#include "links/link_runtime.h"
#include "links/supervision/link_supervisor.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registered_accounts.h"
#include "points/point_repository.h"
#include "registry/registry_impl.h"
#include "runtime/scheduler.h"
#include "server/links/link_host_records.h"
#include "server/links/link_table_fixture.h"
#include "server/bootstrap/service_fixture.h"
#include "server/channels/channel_fixture.h"
#include "server/registry/registry_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::links {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;

using testing_support::server;
using testing_support::user;

class LocalLinkHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
  std::shared_ptr<LinkHost> host_ = make_local_link_host(LocalLinkHostInputs{
      registry_, remote_, persistence::MainDatabase{"/data/main.sqlite"}, nullptr, 100, 2048, 1, [] { return 0; }});
};

TEST_F(LocalLinkHostTest, ABurstDropsNamesOnlineHereAndEvictsNamesKnownFromAnotherLink) {
  auto twin = log_in(*registry_, login_of("twin"));
  ASSERT_TRUE(twin);
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("dup", 7), 3))->added);

  SyncBatch batch;
  batch.users = {user("Twin", 9), user("dup", 9), user("fresh", 9)};
  batch.peer_route = 9;
  auto preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->entries, (CollisionEntries{{"Twin", 0}, {"dup", 1}}));

  // A preview that no longer holds is stale: nothing changes.
  auto stale = host_->apply_previewed_sync_batch({}, 5, batch, {});
  ASSERT_TRUE(std::holds_alternative<SyncStale>(stale));
  EXPECT_TRUE(twin->open->load());
  EXPECT_FALSE(remote_->lookup_remote_user("fresh").value());

  auto applied = host_->apply_previewed_sync_batch(*preview, 5, batch, {});
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(applied));
  // The removal list: the local terminal taken out, then the remote user
  // displaced.
  EXPECT_EQ(std::get<SyncApplied>(applied).presence, (CollisionEntries{{"twin", 0}, {"dup", 1}}));
  EXPECT_FALSE(twin->open->load());  // the local holder is closed
  EXPECT_FALSE(remote_->lookup_remote_user("twin").value());
  EXPECT_FALSE(remote_->lookup_remote_user("dup").value());  // evicted, the newcomer not stored
  auto fresh = remote_->lookup_remote_user("fresh").value();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->link_generation, 5u);
  EXPECT_EQ(fresh->route_id, 9u);
}

// A live login of a name online here takes both sides out, as a burst
// does: the local terminal closes, the newcomer is not stored, and the
// announcement is not passed on.
TEST_F(LocalLinkHostTest, ALiveLoginOfANameOnlineHereTakesBothSidesOut) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto twin = log_in(*registry_, login_of("twin"));
  ASSERT_TRUE(twin);
  EXPECT_EQ(scheduler.block_on(host_->admit_remote_login(user("Twin", 9), nullptr, 5, 1)).value(), 0);
  EXPECT_FALSE(twin->open->load());
  EXPECT_FALSE(remote_->lookup_remote_user("twin").value());
}

// A preview is stamped with both tables' revisions: any change of either
// since makes it stale, even one that touches none of the batch's names.
TEST_F(LocalLinkHostTest, APreviewGoesStaleWhenEitherTableChanges) {
  SyncBatch batch;
  batch.users = {user("fresh", 9)};
  batch.peer_route = 9;
  const std::unexpected<std::string> stale(std::string("collision-preview-stale"));

  auto preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(host_->confirm_collision_preview(*preview));
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("elsewhere", 7), 3))->added);
  EXPECT_EQ(host_->confirm_collision_preview(*preview), stale);
  EXPECT_TRUE(std::holds_alternative<SyncStale>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));

  preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(log_in(*registry_, login_of("someone")));
  EXPECT_EQ(host_->confirm_collision_preview(*preview), stale);
  EXPECT_TRUE(std::holds_alternative<SyncStale>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));
  EXPECT_FALSE(remote_->lookup_remote_user("fresh").value());

  preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(std::holds_alternative<SyncApplied>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));
  EXPECT_TRUE(remote_->lookup_remote_user("fresh").value());
}

// The batch is staged before anything is visible: a failure after the
// users were staged leaves the local session, the remote users and the
// link's servers as they were.
TEST_F(LocalLinkHostTest, ABatchThatFailsAfterStagingChangesNothing) {
  auto twin = log_in(*registry_, login_of("twin"));
  ASSERT_TRUE(twin);
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("dup", 7), 3))->added);
  struct Case {
    const char* what;
    std::vector<LinkUserRecord> users;
    std::vector<std::pair<std::string, std::vector<std::string>>> members;
    const char* error_id;
  };
  const std::vector<Case> cases = {
      {"a member list naming an impossible channel",
       {user("twin", 9), user("dup", 9), user("ann", 9)},
       {{"#ok", {"ann"}}, {std::string(33, 'x'), {"ann"}}},
       "inbound-channel-membership"},
      // Both records are remote collisions in the preview, but the copy
      // displaces the holder once and stores the second record.
      {"a remote collision the copy does not displace",
       {user("dup", 9), user("dup", 9), user("ann", 9)},
       {},
       "collision-preview-invariant"},
  };
  for (const auto& c : cases) {
    SyncBatch batch;
    batch.users = c.users;
    batch.channel_members = c.members;
    batch.peer_route = 9;
    TopologyEntry behind;
    behind.hostname = "behind.example";
    behind.route_id = 44;
    batch.topology = {behind};
    auto preview = host_->preview_user_collisions(batch.users);
    ASSERT_TRUE(preview) << c.what;
    const auto revision = remote_->remote_table_revision().value();
    auto outcome = host_->apply_previewed_sync_batch(*preview, 5, batch, {});
    ASSERT_TRUE(std::holds_alternative<SyncFailed>(outcome)) << c.what;
    EXPECT_EQ(std::get<SyncFailed>(outcome).error_id, c.error_id) << c.what;
    EXPECT_TRUE(twin->open->load()) << c.what;
    EXPECT_TRUE(remote_->lookup_remote_user("dup").value()) << c.what;
    EXPECT_FALSE(remote_->lookup_remote_user("ann").value()) << c.what;
    EXPECT_FALSE(remote_->lookup_link_owner(44).value()) << c.what;
    EXPECT_EQ(remote_->remote_table_revision().value(), revision) << c.what;
  }
}

// A name already known through another link collides only when it lives
// on another server; the same user reached anew through this link moves
// here with its channels.
TEST_F(LocalLinkHostTest, ABurstMovesAUserOfTheSameHomeServerAndCollidesOnlyWithAnotherOne) {
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("Same", 9), 3))->added);
  ASSERT_TRUE(remote_->set_remote_user_channels("same", {"#lobby"}).value());
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("other", 7), 3))->added);

  SyncBatch batch;
  batch.users = {user("same", 9), user("OTHER", 9)};
  batch.channel_members = {{"#lobby", {"same"}}};  // the new link lists it where it was
  batch.peer_route = 9;
  auto preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->entries, (CollisionEntries{{"OTHER", 1}}));

  ASSERT_TRUE(std::holds_alternative<SyncApplied>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));
  auto moved = remote_->lookup_remote_user("same").value();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->link_generation, 5u);
  EXPECT_EQ(remote_->list_remote_user_channels("same").value(), std::vector<std::string>{"#lobby"});
  EXPECT_FALSE(remote_->lookup_remote_user("other").value());
}

// The bans a peer sent with its burst screen its users without the store
// (this fixture's database does not exist).
TEST_F(LocalLinkHostTest, AGivenBanListIsSearchedInsteadOfTheStore) {
  BanEntryRecord by_name;
  by_name.user_part = "Bad*";
  by_name.admin = "";
  by_name.expires_at = 0;
  BanEntryRecord expired;
  expired.address_part = "10.0.0.9";
  expired.admin = "op";
  expired.reason = "gone";
  expired.expires_at = 50;
  const std::optional<std::vector<BanEntryRecord>> bans{{expired, by_name}};

  auto hit = host_->find_link_ban("Baddie", "10.0.0.9", 100, bans);
  ASSERT_TRUE(hit) << hit.error();
  ASSERT_TRUE(*hit);
  EXPECT_EQ((*hit)->user_part, std::optional<std::string>("bad*"));
  EXPECT_FALSE((*hit)->address_part);
  EXPECT_EQ((*hit)->admin, "?");
  EXPECT_EQ((*hit)->reason, "n/a");
  // The expired address ban still applies before its expiry.
  auto early = host_->find_link_ban("someone", "10.0.0.9", 40, bans);
  ASSERT_TRUE(early && *early);
  EXPECT_EQ((*early)->address_part, std::optional<std::string>("10.0.0.9"));
  EXPECT_EQ((*early)->admin, "op");
  auto none = host_->find_link_ban("someone", "10.0.0.9", 100, bans);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A newcomer's ban lookup that fails (this fixture's store does not exist)
// is said once and lets the user in unchecked; a Moderator is not looked up.
TEST_F(LocalLinkHostTest, AFailedBanLookupIsSaidAndTheLoginGoesOnUnchecked) {
  auto lookup = host_->find_link_ban("ann", "10.0.0.1", 100, std::nullopt);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), "inbound-ban-lookup");
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  runtime->blocking_pool = &scheduler.blocking_pool();
  auto moderator = user("mod", 9);
  moderator.level = 2;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scheduler.block_on(host_->admit_remote_login(user("ann", 9), runtime, 5, 1)).value(), 1);
  EXPECT_EQ(scheduler.block_on(host_->admit_remote_login(moderator, runtime, 5, 1)).value(), 1);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(remote_->lookup_remote_user("ann").value());
  EXPECT_TRUE(remote_->lookup_remote_user("mod").value());
  const std::string line = "BRELLIX_SERVER_LINK_DEGRADED remote-ban-lookup\n";
  EXPECT_NE(written.find(line), std::string::npos) << written;
  EXPECT_EQ(written.find(line), written.rfind(line)) << written;
}

// Member lists come keyed by the lower-cased channel name; each stored
// user's channel takes the definition's spelling, the key where the burst
// defines no such channel, and a dropped user joins nothing.
TEST_F(LocalLinkHostTest, ABurstsMembersJoinTheirChannelsAsTheDefinitionsSpellThem) {
  auto twin = log_in(*registry_, login_of("twin"));
  ASSERT_TRUE(twin);
  SyncBatch batch;
  batch.users = {user("ann", 9), user("bob", 9), user("twin", 9)};
  batch.peer_route = 9;
  LinkChannelDefinition lobby;
  lobby.name = "#Lobby";
  LinkChannelDefinition other;
  other.name = "#Other";
  batch.channels = {other, lobby};
  batch.channel_members = {{"#lobby", {"ann", "bob", "twin"}}, {"#undefined", {"bob"}}};
  auto preview = host_->preview_user_collisions(batch.users);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(host_->apply_previewed_sync_batch(*preview, 5, batch, {})));
  EXPECT_EQ(remote_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#Lobby"});
  EXPECT_EQ(remote_->list_remote_user_channels("bob").value(), (std::vector<std::string>{"#Lobby", "#undefined"}));
  EXPECT_FALSE(remote_->lookup_remote_user("twin").value());
  EXPECT_EQ(remote_->list_remote_channel_members("#Lobby").value().size(), 2u);
}

TEST_F(LocalLinkHostTest, ForgedGenerationsAndRoutesChangeNothing) {
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("ann", 9), 5))->added);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b", "b", 5, 0}));
  // A membership change from another link generation is refused.
  EXPECT_EQ(host_->apply_remote_channel_membership(9, 6, "ann", "#lobby", true),
            std::unexpected(std::string("inbound-channel-owner-mismatch")));
  EXPECT_TRUE(remote_->list_remote_user_channels("ann").value().empty());
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));
  EXPECT_EQ(remote_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#lobby"});
  EXPECT_FALSE(host_->is_remote_user_of_link(6, "ann").value());
  EXPECT_TRUE(host_->is_remote_user_of_link(5, "ann").value());

  DirectoryLinks links;
  links["b"] = DirectoryLink{server("b", 9, 1), {server("c", 30, 9)}, 5, "b"};
  EXPECT_FALSE(host_->set_directory_alias(links, "b", 6, 9, "bee", 1));
  EXPECT_FALSE(host_->set_directory_alias(links, "b", 5, 99, "bee", 1));
  EXPECT_TRUE(host_->set_directory_alias(links, "b", 5, 30, "sea", 1));
  EXPECT_EQ(links["b"].behind[0].alias, "sea");
  EXPECT_FALSE(host_->find_link_server(links, "b", 6, "c").link_known);
  EXPECT_EQ(host_->find_link_server(links, "b", 5, "C").route_id, 30);
  // The peer itself, by the name it announced.
  EXPECT_EQ(host_->find_link_server(links, "b", 5, "B").route_id, 9);
  EXPECT_FALSE(host_->find_link_server(links, "b", 5, "x").route_id);

  // A server that names this server's route, a taken route or a taken name
  // is refused.
  EXPECT_EQ(host_->classify_link_server_conflict(links, "b", server("x", 1, 9)), 1);
  EXPECT_EQ(host_->classify_link_server_conflict(links, "b", server("x", 30, 9)), 1);
  EXPECT_EQ(host_->classify_link_server_conflict(links, "b", server("c", 31, 9)), 2);
  EXPECT_FALSE(host_->add_link_server(links, "b", server("c", 31, 9)));
  EXPECT_TRUE(host_->add_link_server(links, "b", server("d", 40, 30)));
  // A peer listing this server's own route is refused as a whole.
  EXPECT_FALSE(host_->record_link_servers(links, "b", {server("me", 1, 9)}));
}

// A fresh record of a user the same link announced before (a balance or
// consent change) updates it in place with its channels; the same name from
// another server still evicts the holder.
TEST_F(LocalLinkHostTest, AResentRecordUpdatesTheUserItsLinkAnnounced) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("ann", 9), 5))->added);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b", "b", 5, 0}));
  ASSERT_TRUE(host_->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));
  auto again = user("ann", 9);
  again.level = 2;
  EXPECT_EQ(scheduler.block_on(host_->admit_remote_login(again, nullptr, 5, 1)).value(), 1);
  auto updated = remote_->lookup_remote_user("ann").value();
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->level, 2u);
  EXPECT_EQ(remote_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#lobby"});

  // The same user announced by another link moves to it, channels and
  // the modes this server keeps included.
  ASSERT_EQ(remote_->set_remote_user_mode("ann", registry::OwningLink{5, 9}, "NONE"), 1);
  const auto mode = remote_->lookup_remote_user("ann").value()->user_mode;
  ASSERT_NE(mode, 0u);
  EXPECT_EQ(scheduler.block_on(host_->admit_remote_login(user("ann", 9), nullptr, 6, 1)).value(), 1);
  auto moved = remote_->lookup_remote_user("ann").value();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->link_generation, 6u);
  EXPECT_EQ(moved->user_mode, mode);
  EXPECT_EQ(remote_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#lobby"});

  (void)scheduler.block_on(host_->admit_remote_login(user("ann", 30), nullptr, 7, 1));
  EXPECT_FALSE(remote_->lookup_remote_user("ann").value());
}

TEST_F(LocalLinkHostTest, ADepartureTakesTheServerWithEverythingBehindItAndTheirUsers) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] =
        DirectoryLink{server("b", 20, 1), {server("c", 30, 20), server("d", 40, 30), server("e", 50, 20)}, 5, "b"};
    auto table = runtime->table->blocking_lock();
    for (auto route : {20, 30, 40, 50}) table->topology.routes[route] = "b";
  }
  for (auto [nick, route] : {std::pair{"cy", 30}, {"dee", 40}, {"eve", 50}})
    ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user(nick, route), 5))->added);

  RemoteDeparture departure{std::nullopt, 20, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 5, 30};
  // A departure named for another generation of the link changes nothing.
  auto forged = departure;
  forged.generation = 6;
  EXPECT_EQ(scheduler.block_on(host_->handle_remote_departure(forged, runtime)).value(), 0);
  EXPECT_TRUE(remote_->lookup_remote_user("cy").value());

  EXPECT_EQ(scheduler.block_on(host_->handle_remote_departure(departure, runtime)).value(), 0);
  EXPECT_FALSE(remote_->lookup_remote_user("cy").value());
  EXPECT_FALSE(remote_->lookup_remote_user("dee").value());
  EXPECT_TRUE(remote_->lookup_remote_user("eve").value());
  auto directory = runtime->directory->blocking_lock();
  ASSERT_EQ(directory->links["b"].behind.size(), 1u);
  EXPECT_EQ(directory->links["b"].behind[0].hostname, "e");
  auto table = runtime->table->blocking_lock();
  EXPECT_FALSE(table->topology.routes.contains(30));
  EXPECT_FALSE(table->topology.routes.contains(40));
  EXPECT_TRUE(table->topology.routes.contains(50));
}

// A departure behind the peer that cannot be passed on to the other links
// (here: too long to wrap) changes nothing, neither the directory nor the
// routes nor the users, and ends the link.
TEST_F(LocalLinkHostTest, ADepartureThatCannotBePassedOnChangesNothing) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 64));
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{server("b", 20, 1), {server("c", 30, 20)}, 5, "b"};
    auto table = runtime->table->blocking_lock();
    for (auto route : {20, 30}) table->topology.routes[route] = "b";
  }
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("cy", 30), 5))->added);

  const std::string name = "c" + std::string(80, ' ');
  RemoteDeparture departure{std::nullopt, 20, "b", protocol::Message{8004, protocol::SharedBytes::copy_of(name)}, 5, 30};
  EXPECT_NE(scheduler.block_on(host_->handle_remote_departure(departure, runtime)).value(), 0);
  EXPECT_TRUE(remote_->lookup_remote_user("cy").value());
  auto directory = runtime->directory->blocking_lock();
  ASSERT_EQ(directory->links["b"].behind.size(), 1u);
  auto table = runtime->table->blocking_lock();
  EXPECT_TRUE(table->topology.routes.contains(30));
  EXPECT_TRUE(table->lost_servers.empty());
}

// A departure a synchronising link must still hear of is held for it and
// recorded as one of its synchronisation events, under the departed
// server's route; the event its activation then names.
TEST_F(LocalLinkHostTest, ADepartureIsRecordedForALinkStillSynchronising) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  std::optional<LinkOutboundReceiver> queue;
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{server("b", 20, 1), {server("c", 30, 20)}, 5, "b"};
    directory->outbox.targets["s"];
    auto table = runtime->table->blocking_lock();
    for (auto route : {20, 30}) table->topology.routes[route] = "b";
    auto receiver = register_link_session(*table, "s", 8);
    ASSERT_TRUE(receiver);
    queue.emplace(std::move(*receiver));
    table->find("s")->set_state(LinkSessionState::Synchronizing, false);
  }
  RemoteDeparture departure{std::nullopt, 20, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 5, 30};
  EXPECT_EQ(scheduler.block_on(host_->handle_remote_departure(departure, runtime)).value(), 0);

  auto directory = runtime->directory->blocking_lock();
  const auto& events = directory->outbox.targets["s"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.begin()->first, 30);
  EXPECT_EQ(events.begin()->second.frame.message_type, 8004);
  EXPECT_EQ(events.begin()->second.frame.payload.view(), "c");
  auto table = runtime->table->blocking_lock();
  const auto& pending = table->find("s")->pending_topology;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].route_key, 30);
}

// Local members of a channel see users of linked servers join (406) and
// leave (407) however they go: a part, the burst of a new link, a kill, the
// loss of the server behind the link, the loss of the link. Nobody outside
// the channel hears of it.
TEST_F(LocalLinkHostTest, LocalMembersSeeRemoteUsersJoinAndLeave) {
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  auto host = make_local_link_host(LocalLinkHostInputs{registry_, remote_, std::nullopt, nullptr, 100, 2048, 1,
                                                       [] { return 0; }, nullptr, context});
  channels::testing::TestMember member(1, "loc", 1), outsider(2, "out", 1);
  const channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  for (auto* joining : {&member, &outsider}) {
    ASSERT_TRUE(channels::register_channel_session(context, joining->member.session_key));
    auto joined = channels::join_channel(
        context, {}, policy,
        channels::JoinRequest{joining == &member ? "#lobby" : "#other", &joining->member, false, "", true, false});
    ASSERT_TRUE(joined && std::holds_alternative<channels::JoinedChannel>(*joined));
  }
  (void)member.received();
  (void)outsider.received();

  auto ann = user("ann", 9);
  ann.speed = 4;
  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(ann, 5))->added);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b", "b", 5, 0}));
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));
  // A repeated join changes nothing and tells nobody.
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#lobby", true));
  EXPECT_EQ(member.received(), std::vector<std::string>{"406 #lobby ann 0 4"});
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#lobby", false));
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#lobby", false));
  EXPECT_EQ(member.received(), std::vector<std::string>{"407 #lobby ann 0 4"});

  // Members a new link's burst brings in join.
  SyncBatch batch;
  batch.users = {user("ann", 9), user("bob", 9), user("cy", 30)};
  batch.peer_route = 9;
  batch.topology = {server("c", 30, 9)};
  batch.channel_members = {{"#lobby", {"ann", "bob", "cy"}}};
  remote_->forget_link_generation(5);
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(testing_support::apply_with_fresh_preview(*host, 5, batch, {})));
  EXPECT_EQ(member.received(),
            (std::vector<std::string>{"406 #lobby ann 0 0", "406 #lobby bob 0 0", "406 #lobby cy 0 0"}));

  // A kill (or a quit) of one, then the server behind the link with its user,
  // then the link with the rest.
  ASSERT_TRUE(host->kick_remote_user("ann", 9));
  EXPECT_EQ(member.received(), std::vector<std::string>{"407 #lobby ann 0 0"});
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{server("b", 9, 1), {server("c", 30, 9)}, 5, "b"};
  }
  RemoteDeparture departure{std::nullopt, 9, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 5, 30};
  EXPECT_EQ(scheduler.block_on(host->handle_remote_departure(departure, runtime)).value(), 0);
  EXPECT_EQ(member.received(), std::vector<std::string>{"407 #lobby cy 0 0"});
  host->remove_link_users(5);
  EXPECT_EQ(member.received(), std::vector<std::string>{"407 #lobby bob 0 0"});
  EXPECT_TRUE(outsider.received().empty());
}

// The channel registry counts each link's members of every channel: a
// channel only users of linked servers sit in lives while they do, and
// every way they leave (a part, a kill, the loss of their server or their
// link, a move to another link) takes their count with them.
TEST_F(LocalLinkHostTest, RemoteMembersAreCountedPerLinkUntilTheyLeave) {
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  auto host = make_local_link_host(LocalLinkHostInputs{registry_, remote_, std::nullopt, nullptr, 100, 2048, 1,
                                                       [] { return 0; }, nullptr, context});
  using Counts = std::map<std::uint64_t, std::uint64_t>;
  auto counts = [&](std::string_view key) -> std::optional<Counts> {
    auto state = context.registry->lock();
    auto it = (*state)->channels.find(std::string(key));
    if (it == (*state)->channels.end()) return std::nullopt;
    return it->second.remote_member_counts;
  };

  ASSERT_TRUE(remote_->register_remote_user(remote_record_of(user("ann", 9), 5))->added);
  ASSERT_TRUE(remote_->set_link_owner(9, registry::LinkOwner{"b", "b", 5, 0}));
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#Far", true));
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#Far", true));  // already in: counted once
  EXPECT_EQ(counts("#far"), (Counts{{5, 1}}));
  ASSERT_TRUE(host->apply_remote_channel_membership(9, 5, "ann", "#far", false));
  EXPECT_EQ(counts("#far"), std::nullopt);  // nobody left in it

  // A burst's members, then each way of leaving.
  SyncBatch batch;
  batch.users = {user("ann", 9), user("bob", 9), user("cy", 30), user("dee", 9)};
  batch.peer_route = 9;
  batch.topology = {server("c", 30, 9)};
  batch.channel_members = {{"#far", {"ann", "bob", "cy", "dee"}}};
  remote_->forget_link_generation(5);
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(testing_support::apply_with_fresh_preview(*host, 5, batch, {})));
  EXPECT_EQ(counts("#far"), (Counts{{5, 4}}));
  ASSERT_TRUE(host->kick_remote_user("ann", 9));
  EXPECT_EQ(counts("#far"), (Counts{{5, 3}}));

  // The same user of the same home server reached anew through another link.
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  EXPECT_EQ(scheduler.block_on(host->admit_remote_login(user("dee", 9), nullptr, 6, 1)).value(), 1);
  EXPECT_EQ(counts("#far"), (Counts{{5, 2}, {6, 1}}));

  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  {
    auto directory = runtime->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{server("b", 9, 1), {server("c", 30, 9)}, 5, "b"};
  }
  RemoteDeparture departure{std::nullopt, 9, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 5, 30};
  EXPECT_EQ(scheduler.block_on(host->handle_remote_departure(departure, runtime)).value(), 0);
  EXPECT_EQ(counts("#far"), (Counts{{5, 1}, {6, 1}}));
  host->remove_link_users(5);
  EXPECT_EQ(counts("#far"), (Counts{{6, 1}}));
  host->remove_link_users(6);
  EXPECT_EQ(counts("#far"), std::nullopt);
}

// A linked server's channel definitions, from its burst and live, give the
// live channel its topic, limit, level, modes and label; only a definition
// that changed something is passed on, and the channel stands as that
// link's until another link's definition is asked about.
TEST_F(LocalLinkHostTest, ChannelDefinitionsFromALinkReachTheLiveChannels) {
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  auto host = make_local_link_host(LocalLinkHostInputs{registry_, remote_, std::nullopt, nullptr, 100, 2048, 1,
                                                       [] { return 0; }, nullptr, context});
  struct Seen {
    std::string name, topic, label;
    std::uint16_t limit;
    channels::UserLevel level;
    std::uint64_t modes;
    bool anonymous;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&](std::string_view key) -> std::optional<Seen> {
    auto state = context.registry->lock();
    auto it = (*state)->channels.find(std::string(key));
    if (it == (*state)->channels.end()) return std::nullopt;
    const auto& entry = it->second;
    return Seen{entry.name,         entry.topic, entry.anonymous_label, entry.member_limit,
                entry.min_level,    entry.modes, entry.anonymous};
  };
  auto definition = [](std::string name, std::string topic, std::optional<std::uint16_t> limit) {
    LinkChannelDefinition made;
    made.name = std::move(name);
    made.topic = std::move(topic);
    made.member_limit = limit;
    made.minimum_level = 2;
    made.mode_bits = 1;
    return made;
  };

  LinkChannelDefinition far = definition("#Far", "far away", 40);
  far.extension = std::string("ghost");
  EXPECT_EQ(host->install_linked_channel(5, far), true);
  EXPECT_EQ(seen("#far"), (Seen{"#Far", "far away", "ghost", 40, 2, 1, true}));
  EXPECT_EQ(host->install_linked_channel(5, far), false);  // nothing new: not passed on
  LinkChannelDefinition moved = definition("#FAR", "new topic", std::nullopt);
  moved.extension = ChannelExtension::Declined;
  EXPECT_EQ(host->install_linked_channel(5, moved), true);
  EXPECT_EQ(seen("#far"), (Seen{"#Far", "new topic", "", 40, 2, 1, false}));  // no limit given: kept

  EXPECT_EQ(host->is_linked_channel(5, "#fAr"), true);
  EXPECT_EQ(host->is_linked_channel(6, "#far"), false);
  EXPECT_EQ(host->is_linked_channel(5, "#nowhere"), false);
  for (const std::string& bad : {std::string(33, 'c'), std::string(), std::string("#a\nb")}) {
    EXPECT_EQ(host->is_linked_channel(5, bad), std::unexpected(std::string("inbound-channel-definition"))) << bad;
    EXPECT_EQ(host->install_linked_channel(5, definition(bad, "t", 1)),
              std::unexpected(std::string("inbound-channel-definition")))
        << bad;
  }

  // A burst's definitions stand before its members join them.
  SyncBatch batch;
  batch.users = {user("ann", 9)};
  batch.peer_route = 9;
  batch.channels = {definition("#Near", "close by", 7)};
  batch.channel_members = {{"#near", {"ann"}}};
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(testing_support::apply_with_fresh_preview(*host, 8, batch, {})));
  EXPECT_EQ(seen("#near"), (Seen{"#Near", "close by", "", 7, 2, 1, false}));
  EXPECT_EQ(host->is_linked_channel(8, "#near"), true);
  EXPECT_EQ(remote_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#Near"});
}

// A peer's accounts and bans over a real database: merged before anything
// else of the batch; a failed merge leaves the users of the batch unstored.
TEST(LocalLinkHostAccounts, APeersListsAreMergedFirstAndAFailedMergeChangesNothing) {
  testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(testing::register_test_account(*database, "ann", "annpass1", 1));
  ASSERT_TRUE(testing::register_test_account(*database, "amy", "amypass1", 1));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{(dir.path() / "main.sqlite").string(), 0, nullptr}, nullptr});
  auto remote = registry::RemoteUserTable::create(registry->admission_lock());
  auto host = make_local_link_host(LocalLinkHostInputs{registry, remote, *database, nullptr, 100, 2048, 1, {}});

  const auto row = [](std::string nick, std::uint8_t level) {
    RegisteredAccountRecord record;
    record.nick = std::move(nick);
    const std::string credential = persistence::slavanap_encode_password("peerpass");
    record.credential = WipedBytes(std::vector<std::uint8_t>(credential.begin(), credential.end()));
    record.level = level;
    record.last_seen = 100;
    return record;
  };
  BanEntryRecord ban;
  ban.user_part = "pest";
  ban.banned_at = 10;

  const auto batch_of = [&](std::string newcomer) {
    auto prepared = host->prepare_account_rows({row("ann", 2), row("root", 5)},
                                               std::chrono::steady_clock::now() + std::chrono::minutes(1), nullptr);
    EXPECT_TRUE(prepared && *prepared);
    SyncBatch batch;
    batch.registered = prepared.value_or(nullptr);
    batch.bans = std::vector<BanEntryRecord>{ban};
    batch.users = {user(std::move(newcomer), 9)};
    batch.peer_route = 9;
    return batch;
  };
  const auto level_of = [&](std::string key) {
    auto found = persistence::find_registered_user_by_key(*database, key);
    return found && *found ? (*found)->level : -1;
  };

  // A deadline already passed: nothing is merged and nobody stored.
  auto late = testing_support::apply_with_fresh_preview(*host, 5, batch_of("early"), std::chrono::steady_clock::now());
  ASSERT_TRUE(std::holds_alternative<SyncFailed>(late));
  EXPECT_EQ(std::get<SyncFailed>(late).error_id, "inbound-sync-persistence");
  EXPECT_FALSE(remote->lookup_remote_user("early").value());
  EXPECT_EQ(level_of("ann"), 1);

  auto applied = testing_support::apply_with_fresh_preview(*host, 5, batch_of("fresh"),
                                                  std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(applied));
  EXPECT_TRUE(remote->lookup_remote_user("fresh").value());
  EXPECT_EQ(level_of("ann"), 2);
  EXPECT_EQ(level_of("amy"), 1);   // not listed, still registered
  EXPECT_EQ(level_of("root"), -1);  // the console's level is never taken
  auto banned = persistence::find_active_ban(*database, "pest", "10.0.0.1", 1000);
  ASSERT_TRUE(banned);
  EXPECT_TRUE(*banned);
}

// A registered user here whom a peer's burst takes out leaves without the
// session cleanup that stores its transfer counters: they are stored with
// the peer's lists instead.
TEST(LocalLinkHostAccounts, AUserTakenOutByABurstKeepsItsTransferCounters) {
  testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(testing::register_test_account(*database, "bob", "bobpass1", 1));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{(dir.path() / "main.sqlite").string(), 0, nullptr}, nullptr});
  auto remote = registry::RemoteUserTable::create(registry->admission_lock());
  auto host = make_local_link_host(LocalLinkHostInputs{registry, remote, *database, nullptr, 100, 2048, 1, {}});
  auto found = persistence::find_registered_user_by_key(*database, "bob");
  ASSERT_TRUE(found && *found);
  auto login = login_of("bob");
  login.identity.account_id.emplace();
  std::copy((*found)->id.begin(), (*found)->id.end(), login.identity.account_id->begin());
  login.transfers.edit().total_downloads = 7;
  login.transfers.edit().total_uploads = 3;
  ASSERT_TRUE(log_in(*registry, std::move(login)));

  SyncBatch batch;
  batch.users = {user("Bob", 9)};
  batch.peer_route = 9;
  auto applied = testing_support::apply_with_fresh_preview(*host, 5, batch,
                                                           std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(applied));
  EXPECT_TRUE(registry->snapshot_user_terminals("bob").value().empty());
  auto connection = persistence::open_main_database(*database);
  ASSERT_TRUE(connection);
  EXPECT_EQ(persistence::query_optional_text(*connection, "SELECT downloads || '/' || uploads FROM user_link_sync")
                .value()
                .value_or("none"),
            "7/3");
}

// A newcomer of a link whom a ban here covers is not admitted: every link
// hears the kill and then the ban line ("*" for the missing side, the
// admin quoted when spaced). A Moderator of the same name is let in.
TEST(LocalLinkHostAccounts, ABannedNewcomerIsKilledAndItsBanGoesToTheLinks) {
  testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  persistence::NewBan ban;
  ban.id = persistence::Blob(16, 0);
  ban.id[15] = 9;
  ban.username = "pest";
  ban.banned_at_utc = "2026-01-01T00:00:00Z";
  ban.banned_at = 1767225600;
  ban.reason = "spam again";
  ban.admin = "night shift";
  ASSERT_TRUE(persistence::add_ban(*database, ban));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{(dir.path() / "main.sqlite").string(), 0, nullptr}, nullptr});
  auto remote = registry::RemoteUserTable::create(registry->admission_lock());
  auto host = make_local_link_host(LocalLinkHostInputs{registry, remote, *database, nullptr, 100, 2048, 1, {}});
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  runtime->blocking_pool = &scheduler.blocking_pool();
  auto queue = [&] {
    auto table = runtime->table->blocking_lock();
    return testing_support::add_synchronized_link(*table, "b", 9, 5);
  }();

  EXPECT_EQ(scheduler.block_on(host->admit_remote_login(user("Pest", 9), runtime, 5, 1)).value(), 0);
  EXPECT_FALSE(remote->lookup_remote_user("pest").value());
  std::vector<std::string> heard;
  for (const auto& sent : testing_support::drain_queue(queue)) {
    auto inner = protocol::parse_8003_envelope(testing_support::message_of(sent.type, sent.payload), 2048);
    ASSERT_TRUE(inner) << sent.type;
    heard.push_back(std::to_string(inner->inner_type) + " " + std::string(inner->inner_payload.view()));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"8014 Pest", "8021 pest!* \"night shift\" 1767225600 0 spam again"}));

  auto moderator = user("pest", 9);
  moderator.level = 2;
  EXPECT_EQ(scheduler.block_on(host->admit_remote_login(moderator, runtime, 5, 1)).value(), 1);
  EXPECT_TRUE(remote->lookup_remote_user("pest").value());
  EXPECT_TRUE(testing_support::drain_queue(queue).empty());
}

// Balances a linked server announces reach the accounts here: a remote
// user's through the account that shares its link credential, a user
// online here through its own account; a wrong credential or a link that
// does not own the user moves nothing.
TEST(LocalLinkHostAccounts, AnnouncedBalancesAreStoredOnTheAccountsTheyBelongTo) {
  testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(testing::register_test_account(*database, "ann", "annpass1", 1));
  ASSERT_TRUE(testing::register_test_account(*database, "bob", "bobpass1", 1));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{(dir.path() / "main.sqlite").string(), 0, nullptr}, nullptr});
  auto remote = registry::RemoteUserTable::create(registry->admission_lock());
  auto host = make_local_link_host(LocalLinkHostInputs{registry, remote, *database, nullptr, 100, 2048, 1, {}});

  const auto id_of = [&](std::string key) {
    auto found = persistence::find_registered_user_by_key(*database, key);
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->id : persistence::Blob(16, 0);
  };
  const auto balance_of = [&](std::string key) {
    const auto id = id_of(std::move(key));
    auto read = points::read_point_balance(*database, id);
    return read && *read ? (*read)->balance : -1;
  };
  const auto credential_of = [](std::string_view password) {
    const std::string encoded = persistence::slavanap_encode_password(password);
    return WipedBytes(std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
  };
  const std::int64_t ann_before = balance_of("ann");

  // Announced with a user's arrival.
  host->apply_account_point_balance(LinkPointBalance{"Ann", credential_of("wrongpass"), 500, 1});
  EXPECT_EQ(balance_of("ann"), ann_before);
  host->apply_account_point_balance(LinkPointBalance{"Ann", credential_of("annpass1"), 250, 1});
  EXPECT_EQ(balance_of("ann"), 250);

  // A later points message for the same remote user, from its own link
  // only.
  auto ann = user("Ann", 9);
  ann.credential = credential_of("annpass1");
  ASSERT_TRUE(remote->register_remote_user(remote_record_of(ann, 5))->added);
  host->update_user_point_balance(6, 9, "Ann", 900);
  host->update_user_point_balance(5, 8, "Ann", 900);
  EXPECT_EQ(balance_of("ann"), 250);
  host->update_user_point_balance(5, 9, "Ann", 300);
  EXPECT_EQ(balance_of("ann"), 300);

  // A user online here under its account.
  auto bob_id = id_of("bob");
  auto login = registry::testing::login_of("bob");
  login.identity.account_id.emplace();
  std::copy(bob_id.begin(), bob_id.end(), login.identity.account_id->begin());
  ASSERT_TRUE(log_in(*registry, std::move(login)));
  host->update_user_point_balance(5, 9, "Bob", 42);
  EXPECT_EQ(balance_of("bob"), 42);
}

TEST(LinkIdentity, HandlesAndEndpoints) {
  struct Case {
    std::uint16_t random;
    std::int32_t handle;
  };
  for (auto [random, handle] : {Case{0, 1}, Case{16381, 16382}, Case{16382, 1}, Case{65535, 8}})
    EXPECT_EQ(link_handle_of(random), handle) << random;
  EXPECT_TRUE(validate_endpoint("alpha.test", 8888));
  EXPECT_FALSE(validate_endpoint("", 8888));
  EXPECT_FALSE(validate_endpoint("alpha.test", 0));
  EXPECT_FALSE(validate_endpoint("al\"pha", 8888));
  EXPECT_FALSE(validate_endpoint("al\npha", 8888));
}

}  // namespace
}  // namespace brellix::links
