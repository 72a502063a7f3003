// The parts of a new link's burst that are planned before anything is sent:
// the channel frame count with its name rule, and the registered accounts
// the accepting side hands over as a whole or not at all.
#include "links/supervision/link_burst.h"

#include <gtest/gtest.h>

#include <future>

#include <sqlite3.h>

#include "links/codec/link_fields.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/filename_blocklist.h"
#include "registry/link_users.h"
#include "registry/registry_impl.h"
#include "registry/share_index.h"
#include "runtime/scheduler.h"
#include "server/registry/registry_fixture.h"
#include "protocol/link_payloads.h"
#include "server/bootstrap/service_fixture.h"
#include "server/registry/registry_fixture.h"
#include "server/shares/share_test_support.h"
#include "shares/share_writer.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"
#include "testkit/peer_addresses.h"

namespace brellix::links {
namespace {

channels::LinkChannelMember member(std::string name, std::uint32_t kind, bool op = false, bool voice = false) {
  return channels::LinkChannelMember{kind, name, name, op, voice};
}

channels::LinkChannelEntry channel(std::string name, std::vector<channels::LinkChannelMember> members = {},
                                   std::vector<std::string> operators = {}, std::vector<std::string> voices = {},
                                   std::uint64_t modes = 0) {
  channels::LinkChannelEntry entry;
  entry.name = std::move(name);
  entry.members = std::move(members);
  entry.operators = std::move(operators);
  entry.voices = std::move(voices);
  entry.modes = modes;
  return entry;
}

TEST(ChannelSyncCount, NamesBreakingTheLinkRuleFailTheWholeCount) {
  struct Case {
    std::string name;
    bool counts;
  };
  const Case cases[] = {{"", false},
                        {std::string(33, 'c'), false},
                        {"#a\nb", false},
                        {std::string("#a\0b", 4), false},
                        {"#a\rb", false},
                        {std::string(32, 'c'), true},
                        {"#with space\x01", true}};
  for (const auto& c : cases) {
    auto counted = count_channel_sync_frames({channel("#fine"), channel(c.name)}, {});
    EXPECT_EQ(counted.has_value(), c.counts) << c.name.size();
    if (c.counts) {
      EXPECT_EQ(*counted, 2u);
    }
  }
}

TEST(ChannelSyncCount, CountsDefinitionMembersAndGrantsOfLocalAndRemoteMembers) {
  ChannelMemberMap remote;
  // "ANN" is already a member (letter case aside): not added again.
  remote["#room"] = {{1, "ANN"}, {1, "opper"}, {0, "both"}, {1, "voiced"}, {3, "elite"}, {1, "plain"}};
  remote["#quiet"] = {{1, "voiced"}};
  const std::vector<channels::LinkChannelEntry> list{
      channel("#Room",
              {member("ann", 1, true), member("bob", 0, false, true), member("mod", 2, true), member("cy", 1)},
              {"OPPER", "both", "elite"}, {"both", "voiced"}, 4),
      channel("#empty"),
      // Without mode 4 a voiced remote user gets its 400 only.
      channel("#quiet", {}, {}, {"voiced"}, 0)};
  auto counted = count_channel_sync_frames(list, remote);
  ASSERT_TRUE(counted);
  // #Room: 8008 + 4 members + 5 added (opper, both, voiced, elite, plain)
  //        + ann's 8010 + bob's 8009 (mod is kind 2: none)
  //        + opper's 8010 + both's 8010 (once, as operator) + voiced's 8009.
  // #empty: 8008. #quiet: 8008 + one 400.
  EXPECT_EQ(*counted, (1u + 4 + 5 + 2 + 3) + 1 + 2);
}

class RegisteredSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = *database;
    ASSERT_TRUE(testing::register_test_account(database_, "ann", "annpass1", 1));
    ASSERT_TRUE(testing::register_test_account(database_, "Bob", "bobpass1", 3));
    auto cipher = persistence::get_application_cipher(database_);
    ASSERT_TRUE(cipher);
    cipher_.emplace(std::move(*cipher));
    auto accounts = persistence::list_registered_accounts_for_sync(database_, 100);
    ASSERT_TRUE(accounts);
    accounts_ = std::move(*accounts);
    ASSERT_EQ(accounts_.size(), 2u);
  }

  // The fields of the 8026 inside an 8003.
  static std::vector<std::string> fields_of(const protocol::Message& wrapped) {
    EXPECT_EQ(wrapped.message_type, 8003);
    auto fields = decode_link_fields(LinkTextMode::Cp932, wrapped.payload.view());
    EXPECT_TRUE(fields);
    return fields ? *fields : std::vector<std::string>{};
  }

  testing::TempDir dir_;
  persistence::MainDatabase database_;
  std::optional<persistence::ApplicationCipher> cipher_;
  std::vector<persistence::LinkedAccountRow> accounts_;
};

TEST_F(RegisteredSyncTest, EveryDialectGetsItsTailAndTheSlavanapCredential) {
  std::map<std::array<std::uint8_t, 16>, std::int64_t> balances;
  std::array<std::uint8_t, 16> ann_id{};
  std::copy(accounts_[0].id.begin(), accounts_[0].id.end(), ann_id.begin());
  balances[ann_id] = 77;
  struct Case {
    LinkDialect dialect;
    std::size_t fields;  // after the 8003's type and route
    std::string ann_balance;
  };
  const Case cases[] = {{LinkDialect::SlavaNap24, 11, ""},
                        {LinkDialect::Brellix, 12, "77"},
                        {LinkDialect::SlavaNap23, 8, ""},
                        {LinkDialect::Tolvane, 12, "77"}};
  for (const auto& c : cases) {
    auto sync = prepare_registered_sync(1 << 20, accounts_, *cipher_, 42, 2048, c.dialect, balances);
    ASSERT_TRUE(sync) << static_cast<int>(c.dialect);
    EXPECT_EQ(sync->marker.message_type, 8003);
    EXPECT_EQ(std::string(sync->marker.payload.view()), "8025 42 ");
    ASSERT_EQ(sync->records.size(), 2u);
    std::uint64_t bytes = sync->marker.payload.size() + 4;
    for (const auto& record : sync->records) bytes += record.payload.size() + 4;
    EXPECT_EQ(sync->bytes, bytes);
    auto ann = fields_of(sync->records[0]);
    ASSERT_EQ(ann.size(), 2 + c.fields) << static_cast<int>(c.dialect);
    EXPECT_EQ(ann[0], "8026");
    EXPECT_EQ(ann[1], "42");
    EXPECT_EQ(ann[2], "ann");
    EXPECT_EQ(ann[3], persistence::slavanap_encode_password("annpass1"));
    EXPECT_EQ(ann[4], "1");
    if (!c.ann_balance.empty()) {
      const std::size_t at = c.dialect == LinkDialect::Brellix ? ann.size() - 1 : 10;
      EXPECT_EQ(ann[at], c.ann_balance);
      // Bob has no balance in the map: 0.
      auto bob = fields_of(sync->records[1]);
      EXPECT_EQ(bob[at], "0");
    }
    if (c.dialect == LinkDialect::Tolvane) {
      EXPECT_EQ(std::vector<std::string>(ann.end() - 3, ann.end()), (std::vector<std::string>{"0", "0", "0"}));
    }
  }
}

TEST_F(RegisteredSyncTest, AccountsGoAsAWholeOrNotAtAll) {
  // An empty list is the marker alone.
  auto none = prepare_registered_sync(1 << 20, {}, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->bytes, none->marker.payload.size() + 4);

  // A budget one byte short of the whole fails it.
  auto whole = prepare_registered_sync(1 << 20, accounts_, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(prepare_registered_sync(whole->bytes, accounts_, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {}));
  EXPECT_FALSE(prepare_registered_sync(whole->bytes - 1, accounts_, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {}));

  // One account without a stored credential, or one that does not open,
  // fails the preflight rather than leaving that account out.
  auto missing = accounts_;
  missing[1].password_ciphertext.reset();
  EXPECT_FALSE(prepare_registered_sync(1 << 20, missing, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {}));
  auto broken = accounts_;
  broken[0].password_ciphertext->back() ^= 1;
  EXPECT_FALSE(prepare_registered_sync(1 << 20, broken, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {}));

  // A stored credential that is already slavanap-encoded goes as it is.
  auto encoded = accounts_;
  encoded[0].credential_encoding = "slavanap_encoded";
  auto sync = prepare_registered_sync(1 << 20, encoded, *cipher_, 42, 2048, LinkDialect::SlavaNap24, {});
  ASSERT_TRUE(sync);
  EXPECT_EQ(fields_of(sync->records[0])[3], "annpass1");
}


// Whole bursts over an empty registry: the filename block rules the
// accepting side hands to build-"19" peers, the name-key rule, and the byte
// budget that counts every frame before compression.
class InitialBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = *database;
    auto rules = persistence::load_filename_block_rules(database_);
    ASSERT_TRUE(rules);
    ASSERT_TRUE(persistence::add_filename_block_rule(*rules, "secret.mp3"));
    ASSERT_TRUE(persistence::add_filename_block_rule(*rules, "leak"));
    make_registry(nullptr);
  }

  // A fresh registry and remote-user table over the fixture's database,
  // reading share counts through `index` (none: null).
  void make_registry(std::shared_ptr<registry::ShareIndex> index) {
    registry_ = registry::SessionRegistry::create(registry::RegistryOptions{
        registry::DatabaseContext{(dir_.path() / "main.sqlite").string(), 0, nullptr}, nullptr, std::move(index)});
    remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
  }

  BurstInputs inputs(bool accepting, bool sync_blocks, LinkDialect dialect) {
    BurstInputs in;
    in.own_route = 7;
    in.dialect = dialect;
    in.accepting_side = accepting;
    in.limits.sync_blocks = sync_blocks;
    in.database = database_;
    return in;
  }

  // The burst's types, a wrapped one as "8003/<inner type>".
  std::vector<std::string> types(const BurstInputs& in) {
    auto burst = build_initial_burst(in, *registry_, *remote_);
    EXPECT_TRUE(burst) << (burst ? "" : burst.error().error_id);
    std::vector<std::string> out;
    if (!burst) return out;
    for (const auto& message : *burst) {
      std::string type = std::to_string(message.message_type);
      if (message.message_type == 8003) {
        auto view = message.payload.view();
        type += "/" + std::string(view.substr(0, view.find(' ')));
      }
      out.push_back(type);
    }
    return out;
  }

  testing::TempDir dir_;
  persistence::MainDatabase database_;
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_;
};

TEST_F(InitialBurstTest, FilenameBlocksGoFromTheAcceptingSideToBuild19PeersWhenSynchronised) {
  const std::vector<std::string> with_blocks{"8003/8029", "8003/8031", "8003/8032", "8003/8032", "8003/214"};
  const std::vector<std::string> without{"8003/8029", "8003/214"};
  struct Case {
    bool accepting;
    bool sync_blocks;
    LinkDialect dialect;
    const std::vector<std::string>* expected;
  };
  for (const auto& c : {Case{true, true, LinkDialect::SlavaNap24, &with_blocks},
                        Case{true, true, LinkDialect::Brellix, &with_blocks},
                        Case{true, true, LinkDialect::SlavaNap23, &without},
                        Case{true, true, LinkDialect::Tolvane, &without},
                        Case{true, false, LinkDialect::Brellix, &without},
                        Case{false, true, LinkDialect::Brellix, &without}}) {
    EXPECT_EQ(types(inputs(c.accepting, c.sync_blocks, c.dialect)), *c.expected)
        << c.accepting << c.sync_blocks << static_cast<int>(c.dialect);
  }
  // The rules travel as their texts.
  auto burst = build_initial_burst(inputs(true, true, LinkDialect::Brellix), *registry_, *remote_);
  ASSERT_TRUE(burst);
  std::set<std::string> rules;
  for (std::size_t i = 2; i <= 3; ++i) {
    auto rule = protocol::parse_8003_envelope((*burst)[i], 2048);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->inner_type, 8032);
    rules.insert(std::string(rule->inner_payload.view()));
  }
  EXPECT_EQ(rules, (std::set<std::string>{"secret.mp3", "leak"}));
}

TEST_F(InitialBurstTest, TheByteBudgetCountsEveryFrameAndAllowsAnExactFit) {
  auto in = inputs(true, true, LinkDialect::Brellix);
  auto burst = build_initial_burst(in, *registry_, *remote_);
  ASSERT_TRUE(burst);
  std::uint64_t bytes = 0;
  for (const auto& message : *burst) bytes += message.payload.size() + 4;
  in.limits.bytes = bytes;
  EXPECT_TRUE(build_initial_burst(in, *registry_, *remote_));
  in.limits.bytes = bytes - 1;
  auto refused = build_initial_burst(in, *registry_, *remote_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_id, "initial-sync-byte-limit");
}

TEST_F(InitialBurstTest, ThisServersAliasFollowsTheTopologyAndTheFiguresCarryItsShares) {
  shares::test::TempShareStore shared;
  shares::test::seed(shared.store, shares::test::identity(1), "alice",
                     {shares::test::add("a.mp3", 100), shares::test::add("b.mp3", 20)});
  auto in = inputs(false, false, LinkDialect::SlavaNap24);
  in.server_name = "north";
  in.announced_name = "North Hub";
  in.max_sessions = 5'000'000'000;  // beyond the figure's range: the largest it holds
  TopologyEntry behind;
  behind.hostname = "east.example";
  behind.port = 8888;
  behind.route_id = 300;
  behind.parent_route_id = 7;
  in.servers = {behind};
  in.shares = std::make_shared<const shares::ShareStore>(shared.store);
  auto burst = build_initial_burst(in, *registry_, *remote_);
  ASSERT_TRUE(burst) << burst.error().error_id;
  std::vector<std::pair<std::uint16_t, std::string>> inner;
  for (const auto& message : *burst) {
    auto unwrapped = protocol::parse_8003_envelope(message, 2048);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->origin.value, 7);
    inner.emplace_back(unwrapped->inner_type, std::string(unwrapped->inner_payload.view()));
  }
  ASSERT_EQ(inner.size(), 4u);
  EXPECT_EQ(inner[0].first, 8011);
  EXPECT_EQ(inner[1], (std::pair<std::uint16_t, std::string>{8029, "east.example east.example 0"}));
  EXPECT_EQ(inner[2], (std::pair<std::uint16_t, std::string>{8029, "north \"North Hub\" 0"}));
  EXPECT_EQ(inner[3], (std::pair<std::uint16_t, std::string>{214, "0 2 120 2147483647"}));
  // The plan counts the own alias: a budget one short refuses the burst.
  in.limits.messages = burst->size();
  EXPECT_TRUE(build_initial_burst(in, *registry_, *remote_));
  in.limits.messages = burst->size() - 1;
  auto refused = build_initial_burst(in, *registry_, *remote_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_id, "initial-sync-frame-limit");
}

TEST_F(InitialBurstTest, GuildUsersArePresentedOnlyToPeersOfThisProduct) {
  auto channels = channels::new_channel_context(2048, channels::ProtocolLocale::En);
  {
    auto state = channels.registry->lock();
    (*state)->channels["#room"].name = "#Room";
  }
  auto in = inputs(false, false, LinkDialect::SlavaNap24);
  in.channels = channels;
  in.guild.users = {PresentedGuildUser{"alice(North)", "Client", 3, false, 2, 1}};
  in.guild.memberships = {{"alice(North)", "#ROOM"}, {"alice(North)", std::string(33, 'x')}};
  const auto without = types(in);
  in.dialect = LinkDialect::Brellix;
  const auto with = types(in);
  EXPECT_EQ(with.size(), without.size() + 2) << ::testing::PrintToString(with);
  auto burst = build_initial_burst(in, *registry_, *remote_);
  ASSERT_TRUE(burst);
  std::vector<std::string> inner;
  for (const auto& message : *burst) {
    auto unwrapped = protocol::parse_8003_envelope(message, 2048);
    if (!unwrapped) continue;
    if (unwrapped->inner_type == 8012) {
      auto record = decode_user_sync(protocol::Message{8013, unwrapped->inner_payload}, LinkTextMode::Cp932,
                                     LinkDialect::Brellix);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->nick, "alice(North)");
      EXPECT_EQ(record->route_id, 7);
      EXPECT_EQ(record->extra_count, 3);
    }
    if (unwrapped->inner_type == 400) inner.push_back(std::string(unwrapped->inner_payload.view()));
  }
  EXPECT_EQ(inner, std::vector<std::string>{"alice(North) #Room"});
  // The frame budget counts them.
  in.limits.messages = with.size() - 1;
  auto refused = build_initial_burst(in, *registry_, *remote_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_id, "initial-sync-frame-limit");
}

// A peer of this product learns the address of each user who came in over
// IPv6 alone, from the online-name list; other peers and other users get
// none.
TEST_F(InitialBurstTest, PeersOfThisProductLearnTheAddressesOfIPv6Users) {
  ASSERT_TRUE(registry::testing::log_in(*registry_, registry::testing::login_of("Six"),
                                        *brellix::testing::registry_address("2001:db8::6")));
  ASSERT_TRUE(registry::testing::log_in(*registry_, registry::testing::login_of("four")));
  for (auto dialect : {LinkDialect::Brellix, LinkDialect::SlavaNap24}) {
    auto in = inputs(false, false, dialect);
    in.max_sessions = 10;
    auto burst = build_initial_burst(in, *registry_, *remote_);
    ASSERT_TRUE(burst) << burst.error().error_id;
    std::map<std::string, std::optional<std::array<std::uint8_t, 16>>> addresses;
    for (const auto& message : *burst) {
      if (message.message_type != 8012) continue;
      auto record = decode_user_sync(protocol::Message{8013, message.payload}, LinkTextMode::Cp932, dialect);
      ASSERT_TRUE(record);
      addresses[record->nick] = record->ipv6;
    }
    ASSERT_EQ(addresses.size(), 2u);
    if (dialect == LinkDialect::Brellix) {
      ASSERT_TRUE(addresses["Six"]);
      EXPECT_EQ(*addresses["Six"],
                (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
    } else {
      EXPECT_FALSE(addresses["Six"]);
    }
    EXPECT_FALSE(addresses["four"]);
  }
}

// The wait for the burst ends at the first of the burst, the stop signal
// and the deadline; each end but the burst writes its event line. A failed
// build says its own id when the plan refused it, that the snapshot was
// unavailable when a read of it failed, and nothing when a frame could not
// be built.
TEST(InitialBurstWait, TheStopSignalOrTheDeadlineEndTheWaitForASlowBuild) {
  enum class End : std::uint8_t { Built, Stopped, TimedOut, Failed, StoppedBefore };
  struct Case {
    End end;
    const char* line;
    BurstFailure failure = {"initial-sync-frame-limit"};
  };
  const Case cases[] = {
      {End::Built, nullptr},
      {End::Stopped, "error_id=initial-sync-shutdown"},
      {End::TimedOut, "error_id=initial-sync-unavailable"},
      {End::Failed, "error_id=initial-sync-frame-limit"},
      {End::Failed, "error_id=initial-sync-unavailable", {"ban-snapshot", BurstFailureLine::Unavailable}},
      {End::Failed, nullptr, {"initial-sync-encoding", BurstFailureLine::None}},
      {End::StoppedBefore, "error_id=initial-sync-shutdown"}};
  for (const auto& c : cases) {
    brellix::testing::ManualClock clock;
    runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
    auto [stop_sender, stop] = runtime::make_watch(false);
    if (c.end == End::StoppedBefore) stop_sender.send(true);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto build = [&started, released, end = c.end, failure = c.failure]() -> BuiltBurst {
      if (end == End::StoppedBefore) return std::vector<protocol::Message>{};
      started.set_value();
      released.wait();
      if (end == End::Failed) return std::unexpected(failure);
      return std::vector<protocol::Message>{protocol::Message{214, protocol::SharedBytes::copy_of("1 2 3 4")}};
    };
    ::testing::internal::CaptureStderr();
    auto waiting = std::async(std::launch::async, [&] {
      return scheduler
          .block_on(await_initial_burst(clock, scheduler.blocking_pool(),
                                        clock.now() + std::chrono::seconds(30), stop, build))
          .value();
    });
    if (c.end != End::StoppedBefore) {
      started.get_future().wait();
      if (c.end == End::Stopped) stop_sender.send(true);
      if (c.end == End::TimedOut) clock.advance(std::chrono::seconds(30));
      if (c.end == End::Built || c.end == End::Failed) release.set_value();
    }
    // A wait that outlives its stop or deadline is the fault; the build is
    // let go so that the case ends.
    if (c.end == End::Stopped || c.end == End::TimedOut) {
      EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << static_cast<int>(c.end);
      release.set_value();
    }
    auto burst = waiting.get();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(burst.has_value(), c.end == End::Built) << static_cast<int>(c.end);
    if (c.line == nullptr) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(lines, std::string("BRELLIX_SERVER_LINK_SYNC_DEGRADED ") + c.line + "\n");
    }
  }
}

TEST_F(InitialBurstTest, RemoteUsersGoInTheTablesListingOrderWithoutThePeersOwn) {
  auto channels = channels::new_channel_context(2048, channels::ProtocolLocale::En);
  {
    auto state = channels.registry->lock();
    (*state)->channels["#room"].name = "#Room";
  }
  auto in = inputs(false, false, LinkDialect::SlavaNap24);
  in.channels = channels;
  in.peer_generation = 5;
  TopologyEntry east;
  east.hostname = "east.example";
  east.route_id = 300;
  east.parent_route_id = 7;
  TopologyEntry west = east;
  west.hostname = "west.example";
  west.route_id = 301;
  in.servers = {east, west};
  // Added out of generation order; generation 5 is the peer's own link.
  struct Arrival {
    std::string nick;
    registry::LinkGeneration generation;
    std::uint32_t route;
  };
  for (const auto& a : {Arrival{"kim", 9, 301}, Arrival{"bea", 2, 300}, Arrival{"own", 5, 300},
                        Arrival{"zoe", 2, 300}, Arrival{"Al", 4, 301}, Arrival{"cy", 9, 300},
                        Arrival{"ann", 2, 301}, Arrival{"far", 4, 999}}) {
    registry::RemoteUserRecord record;
    record.nick = a.nick;
    record.link_generation = a.generation;
    record.route_id = a.route;
    ASSERT_TRUE(remote_->register_remote_user(std::move(record))->added);
  }
  ASSERT_TRUE(remote_->set_remote_user_channels("cy", {"#ROOM"}).value());
  ASSERT_TRUE(remote_->set_remote_user_channels("own", {"#room"}).value());

  auto burst = build_initial_burst(in, *registry_, *remote_);
  ASSERT_TRUE(burst) << burst.error().error_id;
  std::vector<std::string> users;
  std::vector<std::string> members;
  for (const auto& message : *burst) {
    // User records travel as they are, the rest wrapped.
    const std::string payload(message.payload.view());
    if (message.message_type == 8012) users.push_back(payload.substr(0, payload.find(' ')));
    auto unwrapped = protocol::parse_8003_envelope(message, 2048);
    if (unwrapped && unwrapped->inner_type == 400) members.emplace_back(unwrapped->inner_payload.view());
  }
  // Lower generations first, each in the order its users came; the peer's
  // own users and those of a server it was not told about stay out.
  EXPECT_EQ(users, (std::vector<std::string>{"bea", "zoe", "ann", "Al", "kim", "cy"}));
  EXPECT_EQ(members, std::vector<std::string>{"cy #Room"});
}

// Runs the change it was last armed with, once, when the registry next reads
// its share counts from `store`: the burst is then being built across that
// change. The hook is a statement trace on the store's one pooled reader,
// which the next read borrows; it is taken off again at the end.
class ChangeOnShareRead {
 public:
  explicit ChangeOnShareRead(shares::ShareStore store) : store_(std::move(store)) { trace(this); }
  ~ChangeOnShareRead() { trace(nullptr); }
  ChangeOnShareRead(const ChangeOnShareRead&) = delete;
  ChangeOnShareRead& operator=(const ChangeOnShareRead&) = delete;

  void arm(std::function<void()> change) { change_ = std::move(change); }

 private:
  void trace(ChangeOnShareRead* self) {
    auto reader = shares::open_share_reader(store_);
    ASSERT_TRUE(reader);
    sqlite3_trace_v2(reader->connection().db().native_handle(), self ? SQLITE_TRACE_STMT : 0,
                     self ? &ChangeOnShareRead::fire : nullptr, self);
  }
  static int fire(unsigned, void* self, void*, void*) {
    if (auto change = std::exchange(static_cast<ChangeOnShareRead*>(self)->change_, nullptr)) change();
    return 0;
  }

  shares::ShareStore store_;
  std::function<void()> change_;
};

// The accounts and bans of a burst are of one moment: a ban stored while it
// is built drops it, and the next try goes through.
TEST_F(InitialBurstTest, AStoreChangeWhileTheBurstIsBuiltDropsIt) {
  shares::test::TempShareStore counted;
  make_registry(std::make_shared<registry::ShareIndex>(counted.store));
  ChangeOnShareRead hook(counted.store);
  hook.arm([&] {
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, 7);
    ban.username = "pest";
    ban.banned_at_utc = "2026-01-01T00:00:00Z";
    ban.reason = "spam";
    ban.admin = "op";
    EXPECT_TRUE(persistence::add_ban(database_, ban));
  });
  auto ann = registry::testing::log_in(*registry_, registry::testing::login_of("ann"));
  ASSERT_TRUE(ann);
  auto in = inputs(true, false, LinkDialect::SlavaNap24);
  in.limits.sync_bans = true;
  auto changed = build_initial_burst(in, *registry_, *remote_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().error_id, "initial-sync-revision-changed");
  auto again = build_initial_burst(in, *registry_, *remote_);
  ASSERT_TRUE(again) << again.error().error_id;
  // The retry carries the ban that came in between, a name-only ban with
  // "*" for its address.
  std::vector<std::string> bans;
  for (const auto& message : *again) {
    auto unwrapped = protocol::parse_8003_envelope(message, 2048);
    if (unwrapped && unwrapped->inner_type == 8024) bans.emplace_back(unwrapped->inner_payload.view());
  }
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].substr(0, 10), "pest!* op ");
}

// A change of a local session, a channel or a user of another link while
// the burst is built would be told as it was before: the burst is dropped
// and the next try goes through. (Logins wait for the burst: it holds the
// user-ownership lock.)
TEST_F(InitialBurstTest, ASessionOrAChannelChangeWhileTheBurstIsBuiltDropsIt) {
  shares::test::TempShareStore counted;
  make_registry(std::make_shared<registry::ShareIndex>(counted.store));
  ChangeOnShareRead hook(counted.store);
  auto ann = registry::testing::log_in(*registry_, registry::testing::login_of("ann"));
  ASSERT_TRUE(ann);
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  shares::test::TempShareStore shared;
  auto& share_word = shared.store.state().mutation_publication->word;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a speed change", [&] { ASSERT_TRUE(registry::set_terminal_speed(*registry_, ann->key, 7)); }},
      {"a channel change", [&] { ASSERT_TRUE(channels::adjust_linked_channel_presence(context, 3, "#far", true)); }},
      {"a share round written", [&] { share_word.fetch_add(2); }},
      {"a user of another link joining a channel",
       [&] { ASSERT_EQ(remote_->set_remote_channel_membership(4, "kim", "#far", true), 0); }},
  };
  registry::RemoteUserRecord kim;
  kim.nick = "kim";
  kim.link_generation = 4;
  kim.route_id = 301;
  ASSERT_TRUE(remote_->register_remote_user(std::move(kim))->added);
  auto in = inputs(true, false, LinkDialect::SlavaNap24);
  in.max_sessions = 100;
  in.channels = context;
  in.shares = std::make_shared<const shares::ShareStore>(shared.store);
  for (const auto& c : cases) {
    hook.arm(c.change);
    auto changed = build_initial_burst(in, *registry_, *remote_);
    ASSERT_FALSE(changed) << c.what;
    EXPECT_EQ(changed.error().error_id, "initial-sync-revision-changed") << c.what;
    auto again = build_initial_burst(in, *registry_, *remote_);
    EXPECT_TRUE(again) << c.what << " " << (again ? "" : again.error().error_id);
  }
}

// The burst is refused before anything is read while a share round is
// being written, while the user-ownership lock cannot be had, or when the
// stored-credential cipher cannot be opened for the accounts it carries.
TEST_F(InitialBurstTest, ABurstThatCannotBeOfOneMomentIsRefusedWithItsErrorId) {
  shares::test::TempShareStore shared;
  auto& share_word = shared.store.state().mutation_publication->word;
  auto in = inputs(true, false, LinkDialect::SlavaNap24);
  in.shares = std::make_shared<const shares::ShareStore>(shared.store);
  in.limits.sync_registered = true;
  const auto error_of = [&] {
    auto burst = build_initial_burst(in, *registry_, *remote_);
    return burst ? std::string("built") : burst.error().error_id;
  };
  ASSERT_EQ(error_of(), "built");

  share_word.fetch_add(1);
  EXPECT_EQ(error_of(), "share-mutation-in-progress");
  share_word.fetch_add(1);
  ASSERT_EQ(error_of(), "built");

  // The bans go out only while there are no more of them than the account
  // list may hold (4100 when no session limit is set).
  in.limits.sync_bans = true;
  {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4101) "
        "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, reason) "
        "SELECT randomblob(16), 'pest' || i, NULL, '2026-01-01T00:00:00Z', NULL, 'spam' FROM n; "
        "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, using_value, tries) "
        "SELECT id, 'op', 1767225600, 0, 0, '', 0 FROM ban_entries;"));
  }
  EXPECT_EQ(error_of(), "ban-snapshot");
  in.limits.sync_bans = false;

  {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("UPDATE application_secrets SET secret = x'00'"));
  }
  EXPECT_EQ(error_of(), "registered-credential-cipher");

  registry_->admission_lock()->poison();
  EXPECT_EQ(error_of(), "user-ownership-lock");
}

TEST(LinkNameKeys, TheFirstNameBreakingTheRuleStopsBothKeySets) {
  EXPECT_EQ(link_name_keys({"#Lobby", "#lobby", "Chat"}), (std::set<std::string>{"#lobby", "chat"}));
  EXPECT_FALSE(link_name_keys({"#ok", std::string(33, 'x')}));
  EXPECT_FALSE(link_name_keys({"bad\r"}));
  EXPECT_EQ(voice_grant_channel_keys({{"#A", "ann"}, {"#b", "bob"}}).value(), (std::set<std::string>{"#a", "#b"}));
  EXPECT_EQ(voice_grant_channel_keys({{"#a", "ann"}, {"", "bob"}}).error(), "inbound-channel-voice");
}

TEST(PairNameKeys, PairsKeyAsTheirUnicodeLowerCaseQualifiedForm) {
  // U+00C4 and U+0130 lower-case beyond ASCII; the second text is folded too.
  EXPECT_EQ(pair_name_key("\xC3\x84nne", "Peer.Example"), "\xC3\xA4nne(peer.example)");
  EXPECT_EQ(pair_name_key("\xC4\xB0x", "P"), "i\xCC\x87x(p)");
  EXPECT_FALSE(pair_name_key("bad\xFF", "p"));
  EXPECT_FALSE(pair_name_key("ann", "\xC3"));

  const std::vector<std::pair<std::string, std::string>> pairs{
      {"Ann", "hub"}, {"bad\xFF", "hub"}, {"bob", "Leaf"}, {"ann", "HUB"}};
  std::vector<std::string> keys{"kept"};
  append_pair_name_keys(pairs, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"kept", "ann(hub)", "bob(leaf)", "ann(hub)"}));

  // Only pairs whose key the map lacks stay, in order; unkeyable ones go.
  const std::map<std::string, int> known{{"bob(leaf)", 1}};
  EXPECT_EQ(pairs_not_in(pairs, known),
            (std::vector<std::pair<std::string, std::string>>{{"Ann", "hub"}, {"ann", "HUB"}}));
  EXPECT_TRUE(pairs_not_in(pairs, std::map<std::string, int>{{"ann(hub)", 0}, {"bob(leaf)", 0}}).empty());
}

// The presented joins are keyed per name and channel: one a channel's list
// already holds (a user of another link under that name, in any letter
// case), or one presented twice, gives the peer a single 400.
TEST(GuildPresentationsInABurst, EachNameJoinsAChannelOnceAndOnlyForThisProduct) {
  GuildPresentations guild;
  guild.users = {PresentedGuildUser{"alice(North)", "c", 1, false, 3, 1}};
  guild.memberships = {{"alice(North)", "#Room"},
                       {"ALICE(north)", "#room"},
                       {"carol(North)", "#Room"},
                       {"alice(North)", "#Other"},
                       {"alice(North)", std::string(33, 'x')}};
  const ChannelMemberMap linked{{"#room", {ChannelSyncUser{1, "Carol(NORTH)"}}}};

  ChannelMemberMap members = linked;
  const auto presented = apply_guild_presentations(guild, true, members);
  ASSERT_EQ(presented.size(), 1U);
  EXPECT_EQ(presented[0]->label, "alice(North)");
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& [channel, users] : members)
    for (const auto& user : users) names[channel].push_back(user.nick);
  EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{{"#other", {"alice(North)"}},
                                                                     {"#room", {"Carol(NORTH)", "alice(North)"}}}));

  // Another product's peer learns nothing of the guild.
  ChannelMemberMap untouched = linked;
  EXPECT_TRUE(apply_guild_presentations(guild, false, untouched).empty());
  EXPECT_EQ(untouched.size(), 1U);
  EXPECT_EQ(untouched.at("#room").size(), 1U);
}

// A burst that saw the users learnt over other links change while it was
// built is built again; other failures and a change that keeps recurring
// are answered as they came.
TEST(ConsistentBurst, ARevisionChangeIsBuiltAgainAndOtherFailuresAreNot) {
  struct Case {
    std::vector<std::string> answers;  // empty text: success
    std::size_t calls;
    std::string failure;  // empty: a burst
  };
  const Case cases[] = {
      {{""}, 1, ""},
      {{"initial-sync-revision-changed", "initial-sync-revision-changed", ""}, 3, ""},
      {{"initial-sync-frame-limit"}, 1, "initial-sync-frame-limit"},
      {{"initial-sync-revision-changed", "online-snapshot"}, 2, "online-snapshot"},
      {std::vector<std::string>(kInitialBurstAttempts + 2, "initial-sync-revision-changed"),
       static_cast<std::size_t>(kInitialBurstAttempts), "initial-sync-revision-changed"},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    auto built = build_consistent_burst([&]() -> BuiltBurst {
      const std::string& answer = c.answers.at(calls++);
      if (answer.empty()) return std::vector<protocol::Message>{protocol::Message{214, {}}};
      return std::unexpected(BurstFailure{answer});
    });
    EXPECT_EQ(calls, c.calls) << c.answers.front();
    if (c.failure.empty()) {
      ASSERT_TRUE(built) << built.error().error_id;
      EXPECT_EQ(built->size(), 1u);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().error_id, c.failure);
    }
  }
}

}  // namespace
}  // namespace brellix::links
