// The point, consent and registered-account sync tasks over a link table
// with one link of each kind of dialect: a consent change reaches only the
// extension link, a point change of a user online here the point-carrying
// links, and a point change of a linked server's user an 8017 only when this
// server holds the account under the same credential; an account change
// reaches the extension link as an 8020 while accounts are synchronised.
// The stop ends the tasks.
#include "links/supervision/user_sync_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "links/codec/link_fields.h"
#include "links/link_runtime.h"
#include "links/store/linked_servers.h"
#include "links/supervision/local_link_host.h"
#include "protocol/link_payloads.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/accounts/recovery.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/change_observers.h"
#include "points/point_repository.h"
#include "registry/registry_impl.h"
#include "runtime/scheduler.h"
#include "server/bootstrap/service_fixture.h"
#include "server/links/link_table_fixture.h"
#include "server/registry/registry_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::links {
namespace {

using testing_support::add_synchronized_link;

class UserSyncTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = *database;
    ASSERT_TRUE(testing::register_test_account(database_, "rob", "robpass1", 1));
    registry_ = registry::SessionRegistry::create(registry::RegistryOptions{
        registry::DatabaseContext{(dir_.path() / "main.sqlite").string(), 0, nullptr}, nullptr});
    remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
    runtime_ = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    auto table = runtime_->table->blocking_lock();
    const std::pair<std::string, LinkDialect> links[] = {
        {"ext", LinkDialect::Brellix}, {"old", LinkDialect::SlavaNap24}, {"tol", LinkDialect::Tolvane}};
    std::int32_t route = 10;
    for (const auto& [name, dialect] : links) {
      queues_.emplace(name, add_synchronized_link(*table, name, route, static_cast<std::uint64_t>(route)));
      table->find(name)->dialect = dialect;
      route += 10;
    }
  }

  // A queued frame as "type payload"; one wrapped in 8003 by this server
  // (route 1) as "8003/inner-type inner-payload".
  static std::string shown(const features::LinkOutboundMessage& item) {
    if (item.message_type == 8003) {
      auto envelope = protocol::parse_8003_envelope(protocol::Message{8003, item.frame}, 2048);
      if (envelope && envelope->origin.value == 1)
        return "8003/" + std::to_string(envelope->inner_type) + " " + std::string(envelope->inner_payload.view());
    }
    return std::to_string(item.message_type) + " " + std::string(item.frame.view());
  }

  // The types that reached each link, as "name:type:first-field".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& [name, queue] : queues_) {
      while (auto item = queue.try_receive()) {
        const auto frame = shown(*item);
        const auto space = frame.find(' ');
        auto fields = decode_link_fields(LinkTextMode::Cp932, std::string_view(frame).substr(space + 1));
        out.push_back(name + ":" + frame.substr(0, space) + ":" +
                      (fields && !fields->empty() ? fields->front() : std::string()));
      }
    }
    return out;
  }

  // Feeds one name, then the marker: a user online here (logged in by the
  // test), whose record every sync task sends to the extension link. A task
  // takes its names in order and sends all of one name's frames before it
  // takes the next, so once a frame of the marker is queued, every frame of
  // the name is too. Answers the name's frames, the marker's left out.
  static constexpr std::string_view kMarker = "marker";
  std::vector<std::string> after(UserSyncSender& sender, std::string name) {
    EXPECT_TRUE(sender.send(std::move(name)));
    EXPECT_TRUE(sender.send(std::string(kMarker)));
    std::vector<std::string> out;
    bool marked = false;
    const auto collect = [&] {
      for (auto& frame : sent()) {
        if (frame.ends_with(":" + std::string(kMarker))) {
          marked = true;
        } else {
          out.push_back(std::move(frame));
        }
      }
      return marked;
    };
    EXPECT_TRUE(testing::wait_until(collect)) << "the task never reached the marker";
    return out;
  }

  testing::TempDir dir_;
  persistence::MainDatabase database_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_;
  std::shared_ptr<LinkRuntime> runtime_;
  std::map<std::string, LinkOutboundReceiver> queues_;
  // Consent is not asked on this server.
  ConsentSettingsSource consent_ =
      std::make_shared<const std::function<settings::ConsentDocument()>>([] { return settings::ConsentDocument{}; });
};

TEST_F(UserSyncTasksTest, ChangesReachTheLinksWhoseDialectCarriesThem) {
  auto ann = registry::testing::log_in(*registry_, registry::testing::login_of("ann"));
  ASSERT_TRUE(ann);
  ASSERT_TRUE(registry::testing::log_in(*registry_, registry::testing::login_of(std::string(kMarker))));
  runtime_->local_identity = new_link_identity("Brellix Server 1", "19", 1, new_shared_name("op"), "");
  ASSERT_TRUE(runtime_->local_identity);
  auto [stop_sender, stop] = runtime::make_watch(false);
  runtime::TaskSet tasks(scheduler_.executor());
  auto senders = start_link_user_sync_tasks(
      UserSyncContext{runtime_, registry_, remote_, database_, &scheduler_.blocking_pool(), consent_, stop}, tasks);

  // A local user's record travels in 8003 from this server, so that every
  // server passes it on.
  EXPECT_EQ(after(senders.consent, "ann"), (std::vector<std::string>{"ext:8003/8013:ann"}));
  EXPECT_EQ(after(senders.points, "ANN"), (std::vector<std::string>{"ext:8003/8013:ann", "tol:8003/8013:ann"}));
  // Nobody of that name anywhere: nothing is sent, nothing fails.
  EXPECT_TRUE(after(senders.consent, "nobody").empty());
  EXPECT_TRUE(after(senders.points, "nobody").empty());

  // A linked server's user: the 8017 goes only when the account here has
  // the same credential.
  registry::RemoteUserRecord rob;
  rob.nick = "rob";
  rob.link_generation = 10;
  rob.route_id = 10;
  rob.credential = registry::make_secret(persistence::slavanap_encode_password("wrongpass"));
  ASSERT_TRUE(remote_->register_remote_user(rob)->added);
  EXPECT_TRUE(after(senders.points, "rob").empty());
  ASSERT_EQ(remote_->remove_owned_remote_user("rob", rob.owning_link()), 1);
  rob.credential = registry::make_secret(persistence::slavanap_encode_password("robpass1"));
  ASSERT_TRUE(remote_->register_remote_user(rob)->added);
  EXPECT_EQ(after(senders.points, "rob"), (std::vector<std::string>{"ext:8017:rob", "tol:8017:rob"}));

  // The stop ends both tasks.
  stop_sender.send(true);
  auto joined = scheduler_.block_on(tasks.join());
  EXPECT_TRUE(joined);
  EXPECT_TRUE(tasks.empty());
}

// Logins published together leave every link exactly as they would one by
// one: the same frames, in the same order, and the same outcome per user.
TEST_F(UserSyncTasksTest, UsersPublishedTogetherLeaveAsTheyWouldOneByOne) {
  runtime_->local_identity = new_link_identity("Brellix Server 1", "19", 1, new_shared_name("op"), "");
  ASSERT_TRUE(runtime_->local_identity);
  auto rob = persistence::find_registered_user_by_key(database_, "rob");
  ASSERT_TRUE(rob && *rob);
  auto rob_login = registry::testing::login_of("Rob", registry::kLevelUser);
  registry::AccountId rob_id{};
  std::copy_n((*rob)->id.begin(), rob_id.size(), rob_id.begin());
  rob_login.identity.account_id = rob_id;
  ASSERT_TRUE(registry::testing::log_in(*registry_, rob_login));
  for (const char* nick : {"ann", "Bea", "cy"}) {
    ASSERT_TRUE(registry::testing::log_in(*registry_, registry::testing::login_of(nick)));
  }
  const std::vector<std::string> nicks{"ann", "gone", "Rob", "bea", "cy", "ann"};
  const UserSyncContext context{runtime_, registry_, remote_, database_, &scheduler_.blocking_pool(), consent_, std::nullopt};
  const auto all = [](LinkDialect) { return true; };
  // Every frame each link received, in order.
  auto frames = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [name, queue] : queues_) {
      while (auto item = queue.try_receive()) out[name].push_back(shown(*item));
    }
    return out;
  };

  std::vector<UserPublication> singly;
  for (const auto& nick : nicks) singly.push_back(scheduler_.block_on(publish_online_user(context, nick, all)).value());
  const auto one_by_one = frames();
  auto together = scheduler_.block_on(publish_online_users(context, nicks, all)).value();
  const auto batched = frames();

  EXPECT_EQ(singly, (std::vector<UserPublication>{UserPublication::Sent, UserPublication::NotOnline,
                                                   UserPublication::Sent, UserPublication::Sent,
                                                   UserPublication::Sent, UserPublication::Sent}));
  EXPECT_EQ(together, singly);
  ASSERT_EQ(one_by_one.size(), 3u);
  EXPECT_EQ(batched, one_by_one);
  for (const auto& [name, sent] : batched) {
    std::vector<std::string> firsts;
    for (const auto& frame : sent) {
      const auto space = frame.find(' ');
      auto fields = decode_link_fields(LinkTextMode::Cp932, std::string_view(frame).substr(space + 1));
      firsts.push_back(frame.substr(0, space + 1) + (fields && !fields->empty() ? fields->front() : std::string()));
    }
    EXPECT_EQ(firsts, (std::vector<std::string>{"8003/8013 ann", "8003/8013 Rob", "8003/8013 Bea", "8003/8013 cy",
                                                "8003/8013 ann"}))
        << name;
  }
  EXPECT_NE(batched.at("ext")[1], batched.at("old")[1]);  // each dialect its own form

  // Without a synchronised link nothing is read and nothing fails.
  runtime_->table->blocking_lock()->sessions.clear();
  EXPECT_EQ(scheduler_.block_on(publish_online_users(context, {"ann", "gone"}, all)).value(),
            (std::vector<UserPublication>{UserPublication::NoLink, UserPublication::NoLink}));
}

// A link still on its way to synchronisation keeps the wrapped record for
// its commit; a link that has ended gets nothing.
TEST_F(UserSyncTasksTest, ALinkStillSynchronisingKeepsTheRecordForItsCommit) {
  runtime_->local_identity = new_link_identity("Brellix Server 1", "19", 1, new_shared_name("op"), "");
  ASSERT_TRUE(runtime_->local_identity);
  ASSERT_TRUE(registry::testing::log_in(*registry_, registry::testing::login_of("ann")));
  {
    auto table = runtime_->table->blocking_lock();
    table->find("old")->set_state(LinkSessionState::Synchronizing, false);
    table->find("tol")->set_state(LinkSessionState::Retired, false);
  }
  const UserSyncContext context{runtime_, registry_, remote_, database_, &scheduler_.blocking_pool(), consent_, std::nullopt};
  EXPECT_EQ(scheduler_.block_on(publish_online_user(context, "ann", [](LinkDialect) { return true; })).value(),
            UserPublication::Sent);
  EXPECT_EQ(sent(), (std::vector<std::string>{"ext:8003/8013:ann"}));
  auto table = runtime_->table->blocking_lock();
  const auto& held = table->find("old")->held_messages;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(shown(features::LinkOutboundMessage{held.front().payload, held.front().message_type})
                  .starts_with("8003/8013 ann "));
  EXPECT_TRUE(table->find("tol")->held_messages.empty());
}

TEST_F(UserSyncTasksTest, AccountChangesReachTheExtensionLinkWhileAccountsAreSynchronised) {
  runtime_->local_identity = new_link_identity("Brellix Server 1", "19", 1, new_shared_name("op"), "");
  ASSERT_TRUE(runtime_->local_identity);
  auto settings = default_link_settings();
  settings.sync_registered = true;
  auto publisher = make_link_settings_publisher(settings);
  runtime_->host = make_local_link_host(LocalLinkHostInputs{registry_, remote_, database_, publisher, 0, 2048, 1, {}});
  auto account = persistence::find_registered_user_by_key(database_, "rob");
  ASSERT_TRUE(account && *account);
  const persistence::Blob id((*account)->id.begin(), (*account)->id.end());
  auto last_seen = [&] { return persistence::find_registered_account_by_id(database_, id)->value().last_seen; };
  const UserSyncContext context{runtime_, registry_, remote_, database_, &scheduler_.blocking_pool(), consent_, std::nullopt};
  auto publish = [&](RegisteredSyncRequest request) {
    return scheduler_.block_on(publish_registered_account(context, std::move(request))).value();
  };
  // The 8020's fields on the extension link.
  auto fields = [&] {
    std::vector<std::string> out;
    while (auto item = queues_.at("ext").try_receive()) {
      EXPECT_EQ(item->message_type, 8020);
      out = decode_link_fields(LinkTextMode::Cp932, item->frame.view()).value();
    }
    return out;
  };

  const auto before = last_seen();
  EXPECT_EQ(publish({std::string("ROB"), false}), RegisteredPublication::Sent);
  auto sent_by_name = fields();
  ASSERT_GE(sent_by_name.size(), 9u);
  EXPECT_EQ(sent_by_name.front(), "rob");
  EXPECT_EQ(sent_by_name.back(), "brellix-ext1");  // a change by name carries no e-mail
  EXPECT_GT(last_seen(), before);
  EXPECT_TRUE(sent().empty());  // nothing to the other dialects

  // A removed recovery address goes by id, with "-" for none; a stored one as it is.
  EXPECT_EQ(publish({id, true}), RegisteredPublication::Sent);
  EXPECT_EQ(fields().back(), "-");
  ASSERT_TRUE(persistence::store_recovery_email(database_, id, "rob@example.org", "admin"));
  EXPECT_EQ(publish({id, true}), RegisteredPublication::Sent);
  EXPECT_EQ(fields().back(), "rob@example.org");

  // No such account, or accounts not synchronised: nothing is read or sent.
  EXPECT_EQ(publish({std::string("nobody"), false}), RegisteredPublication::Skipped);
  settings.sync_registered = false;
  publisher->send(settings);
  const auto unchanged = last_seen();
  EXPECT_EQ(publish({std::string("rob"), false}), RegisteredPublication::Skipped);
  EXPECT_EQ(last_seen(), unchanged);
  EXPECT_TRUE(fields().empty());
}

TEST_F(UserSyncTasksTest, AStoredAccountChangeGoesThroughTheObserverToTheLinks) {
  runtime_->local_identity = new_link_identity("Brellix Server 1", "19", 1, new_shared_name("op"), "");
  auto settings = default_link_settings();
  settings.sync_registered = true;
  runtime_->host = make_local_link_host(LocalLinkHostInputs{registry_, remote_, database_,
                                                            make_link_settings_publisher(settings), 0, 2048, 1, {}});
  auto [stop_sender, stop] = runtime::make_watch(false);
  runtime::TaskSet tasks(scheduler_.executor());
  auto senders = start_link_user_sync_tasks(
      UserSyncContext{runtime_, registry_, remote_, database_, &scheduler_.blocking_pool(), consent_, stop}, tasks);
  persistence::change_observers(database_)->observe_accounts(
      [sender = senders.registered](const persistence::AccountChange& change) mutable {
        (void)sender.send(RegisteredSyncRequest{change.account, change.recovery_email});
      });
  auto account = persistence::find_registered_user_by_key(database_, "rob");
  ASSERT_TRUE(account && *account);
  // Another handle of the same file: the observers are the file's.
  const persistence::MainDatabase copy = database_;
  ASSERT_TRUE(persistence::set_registered_user_level(copy, (*account)->id, 1, 2, "op"));
  // The one 8020 the change makes, and no other frame after it.
  std::vector<std::string> got;
  const auto more_than = [&](std::size_t count) {
    return [&, count] {
      for (auto& frame : sent()) got.push_back(std::move(frame));
      return got.size() > count;
    };
  };
  EXPECT_TRUE(testing::wait_until(more_than(0)));
  EXPECT_TRUE(testing::stays_false(more_than(1)));
  EXPECT_EQ(got, (std::vector<std::string>{"ext:8020:rob"}));
  persistence::change_observers(database_)->observe_accounts(nullptr);
  stop_sender.send(true);
  auto joined = scheduler_.block_on(tasks.join());
  EXPECT_TRUE(joined);
}

TEST(DatabaseObservers, PointChangesAreObservedOnEveryHandleOfTheFileButReceivedBalancesAreNot) {
  testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(testing::register_test_account(*database, "pat", "patpass1", 1));
  auto account = persistence::find_registered_user_by_key(*database, "pat");
  ASSERT_TRUE(account && *account);
  std::vector<std::string> heard;
  persistence::change_observers(*database)->observe_points([&heard](std::string_view name) { heard.emplace_back(name); });
  const persistence::MainDatabase copy = *database;
  ASSERT_TRUE(points::apply_point_delta(points::PointRepository{copy, nullptr}, (*account)->id, 5));
  ASSERT_TRUE(points::apply_point_delta(points::PointRepository{copy, nullptr}, (*account)->id, 0));
  ASSERT_TRUE(points::set_point_balance_if_changed(copy, (*account)->id, 99));
  EXPECT_EQ(heard, (std::vector<std::string>{"pat"}));
  persistence::change_observers(*database)->observe_points(nullptr);
}

}  // namespace
}  // namespace brellix::links
