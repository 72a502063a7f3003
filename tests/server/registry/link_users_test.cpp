#include "registry/link_users.h"

#include <gtest/gtest.h>

#include <map>

#include "registry/registry_impl.h"
#include "registry/share_counts.h"
#include "registry_fixture.h"
#include "shared_files.h"
#include "testkit/peer_addresses.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

LoginRecord observed(LoginRecord login) {
  login.transfers.edit().transfers_observed = true;
  return login;
}

TEST(ShareCounts, AUsersCountIsTheTotalOfItsTerminals) {
  {
    auto without = SessionRegistry::create();
    auto a = log_in(*without, login_of("ann", kLevelUser, 1));
    EXPECT_FALSE(read_share_counts(*without, {a->key}).has_value());  // no share index
  }
  testing::SharedFiles files;
  auto registry = SessionRegistry::create({.share_index = files.index});
  auto a = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto b = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto c = log_in(*registry, login_of("cy"));
  files.share_count(a->key, "ann", 10);
  files.share_count(b->key, "ann", 5);
  auto counts = read_share_counts(*registry, {a->key, b->key, a->key, c->key}).value();
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.at(a->key), 15u);
  EXPECT_EQ(counts.at(b->key), 15u);
  EXPECT_EQ(counts.at(c->key), 0u);  // nothing in the store
  EXPECT_TRUE(read_share_counts(*registry, {}).value().empty());
  SessionKey gone{SessionId::random(), 9};
  files.share_count(gone, "gone", 3);
  EXPECT_EQ(read_share_counts(*registry, {gone}).value().at(gone), 3u);  // a key the registry no longer holds
  EXPECT_EQ(session_share_count(*registry, a->key), 15u);
  auto reserved = registry->reserve_session_name("res", SessionId::random());
  EXPECT_FALSE(session_share_count(*registry, *reserved).has_value());
  files.close();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_share_counts(*registry, {a->key}).has_value());
  EXPECT_EQ(session_share_count(*registry, a->key), 0u);  // the recorded count
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_SHARE_COUNT_DEGRADED read-share-counts"),
            std::string::npos);
}

TEST(ShareCounts, TransferRequestsPreferTheHolderThenTheDataPort) {
  testing::SharedFiles files;
  auto registry = SessionRegistry::create({.share_index = files.index});
  auto no_port = log_in(*registry, login_of("bo", kLevelUser, 1));
  auto with_port_login = login_of("bo", kLevelUser, 1);
  with_port_login.identity.data_port = 6699;
  auto with_port = log_in(*registry, with_port_login);
  files.share(no_port->key, "bo", {"f.mp3", "g.mp3"});
  files.share(with_port->key, "bo", {"f.mp3"});
  struct Case {
    const char* file;
    bool prefer_port_zero;
    const SessionKey* expected;
  };
  const Case cases[] = {
      {"f.mp3", true, &no_port->key},     // both hold it: the port decides
      {"f.mp3", false, &with_port->key},
      {"g.mp3", false, &no_port->key},    // the holder wins over the port
      {"h.mp3", false, &with_port->key},  // nobody holds it: every terminal is a candidate
      {"h.mp3", true, &no_port->key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_transfer_terminal(*registry, "bo", c.file, c.prefer_port_zero).value()->key_copy, *c.expected)
        << c.file << " " << c.prefer_port_zero;
  }
  EXPECT_FALSE(pick_transfer_terminal(*registry, "nobody", "f", true).value().has_value());
}

TEST(LinkUsers, PresenceRecordsLimitsAndTransferCounters) {
  auto registry = SessionRegistry::create();
  ASSERT_TRUE(registry->reserve_session_name("pending", SessionId::random()));
  auto guest_login = observed(login_of("Zed"));
  auto guest = log_in(*registry, guest_login);
  auto presence = name_presence_with_version(*registry, {"ZED", "pending", "nobody"}).value();
  EXPECT_EQ(presence.codes, (std::vector<std::uint8_t>{2, 1, 0}));
  EXPECT_EQ(presence.version, registry_version(*registry).value());

  auto registered = log_in(*registry, login_of("Amy", kLevelUser, 4));
  EXPECT_EQ(list_link_user_records(*registry, 10).error(), SessionRegistryError::TransferCountersUnavailable);
  ASSERT_TRUE(apply_transfer_notice(*registry, registered->key, TransferEvent::UploadStarted).has_value());
  auto records = list_link_user_records(*registry, 2).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].nick, "Amy");  // byte order: capitals first
  EXPECT_TRUE(records[0].registered);
  EXPECT_EQ(records[0].total_uploads, 1u);
  EXPECT_EQ(list_link_user_records(*registry, 1).error(), SessionRegistryError::SnapshotLimitExceeded);
}

TEST(LinkUsers, PasswordTextsOfTheRecord) {
  auto plain = observed(login_of("p"));
  auto registry = SessionRegistry::create();
  auto key = registry->reserve_session_name("p", SessionId::random()).value();
  auto [egress, outbound, close, close_requests] = make_terminal_egress(1024);
  auto options = testing::admission();
  options.password = make_secret("hunter2");
  ASSERT_TRUE(registry->commit_session(key, plain, egress, options).has_value());
  auto record = link_user_record_of_name(*registry, "P").value();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->password_text.empty());
  EXPECT_NE(record->password_text, "hunter2");  // encoded, never the clear text

  auto console = observed(login_of("Operator", kLevelConsole));
  ASSERT_TRUE(log_in(*registry, console));
  EXPECT_EQ(link_user_record_of_name(*registry, "operator").value()->password_text, "quay_ledgers");
  registry->set_console_link_password(make_secret("from-settings"));
  EXPECT_EQ(link_user_record_of_name(*registry, "operator").value()->password_text, "from-settings");
  auto registered = observed(login_of("r", kLevelUser, 2));
  ASSERT_TRUE(log_in(*registry, registered));
  EXPECT_TRUE(link_user_record_of_name(*registry, "r").value()->password_text.empty());
}

TEST(LinkUsers, IPv6AddressesOfIPv6OnlyUsers) {
  auto registry = SessionRegistry::create();
  ASSERT_TRUE(log_in(*registry, login_of("six"), *brellix::testing::registry_address("2001:db8::1")));
  ASSERT_TRUE(log_in(*registry, login_of("mapped"), *brellix::testing::registry_address("::ffff:192.0.2.1")));
  auto with_value = login_of("valued");
  with_value.identity.login_value = 1;
  ASSERT_TRUE(log_in(*registry, with_value, *brellix::testing::registry_address("2001:db8::2")));
  auto addresses = collect_online_ipv6_addresses(*registry).value();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses.at("six").text(), "2001:db8::1");
}

// A snapshot is a copy: counters changed after it was taken do not reach
// it, and a terminal never counted reads the defaults.
TEST(TransferNotices, ASnapshotKeepsTheCountersAsTheyWereWhenTaken) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("cy"));
  ASSERT_TRUE(a);
  auto before = registry->snapshot_session(a->key)->value();
  EXPECT_EQ(before.login.transfers->downloads, 0u);
  EXPECT_FALSE(before.login.transfers->transfers_observed);
  ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferEvent::DownloadStarted));
  auto once = registry->snapshot_session(a->key)->value();
  ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferEvent::DownloadStarted));
  auto twice = registry->snapshot_session(a->key)->value();
  EXPECT_EQ(before.login.transfers->downloads, 0u);
  EXPECT_FALSE(before.login.transfers->transfers_observed);
  EXPECT_EQ(once.login.transfers->downloads, 1u);
  EXPECT_EQ(twice.login.transfers->downloads, 2u);
  EXPECT_EQ(twice.login.transfers->total_downloads, 2u);
  // A copy of a copy is its own too.
  auto copied = once;
  once.login.transfers.edit().downloads = 9;
  EXPECT_EQ(copied.login.transfers->downloads, 1u);
}

TEST(TransferNotices, CountersTotalsMirrorsAndLeeches) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("cy", kLevelUser, 1));
  auto b = log_in(*registry, login_of("cy", kLevelUser, 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferEvent::DownloadStarted));
  ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferEvent::DownloadFinished));
  ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferEvent::UploadStarted));
  ASSERT_TRUE(apply_transfer_notice(*registry, b->key, TransferEvent::UploadFinished));  // stays at 0
  auto first = *registry->snapshot_session(a->key)->value().login.transfers;
  auto second = *registry->snapshot_session(b->key)->value().login.transfers;
  EXPECT_EQ(first.downloads, 2u);
  EXPECT_EQ(first.total_downloads, 3u);
  EXPECT_EQ(second.total_downloads, 3u);
  EXPECT_EQ(second.total_uploads, 1u);
  EXPECT_EQ(second.uploads, 0u);
  EXPECT_TRUE(first.transfers_observed);

  ASSERT_TRUE(apply_transfer_notice(*registry, a->key, TransferReport{3, 1, std::nullopt, 7}));
  first = *registry->snapshot_session(a->key)->value().login.transfers;
  EXPECT_EQ(first.downloads, 3u);
  EXPECT_FALSE(first.reported_value_a.has_value());
  EXPECT_EQ(first.reported_value_a_or_zero, 0u);
  EXPECT_EQ(first.reported_value_b, 7);

  auto leech = log_in(*registry, login_of("le", kLevelLeech));
  ASSERT_TRUE(apply_transfer_notice(*registry, leech->key, TransferEvent::DownloadStarted));
  EXPECT_EQ(registry->snapshot_session(leech->key)->value().login.transfers->downloads, 0u);
  EXPECT_FALSE(registry->snapshot_session(leech->key)->value().login.transfers->transfers_observed);
  EXPECT_EQ(apply_transfer_notice(*registry, {SessionId::random(), 1}, TransferEvent::UploadStarted).error(),
            SessionRegistryError::ReservationNotFound);
}

TEST(SpeedChanges, OwnTargetAndDemotion) {
  auto registry = SessionRegistry::create();
  auto user = log_in(*registry, login_of("dy"));
  auto mod = log_in(*registry, login_of("mod", kLevelModerator));
  auto mod2 = log_in(*registry, login_of("mod2", kLevelModerator));
  auto admin = log_in(*registry, login_of("adm", kLevelAdmin));
  auto version = registry_version(*registry).value();
  EXPECT_TRUE(std::holds_alternative<SpeedUnchanged>(set_terminal_speed(*registry, user->key, 0).value()));
  EXPECT_EQ(registry_version(*registry).value(), version);
  auto changed = set_terminal_speed(*registry, user->key, 7).value();
  ASSERT_TRUE(std::holds_alternative<LinkUserRecord>(changed));
  EXPECT_EQ(std::get<LinkUserRecord>(changed).link_speed, 7);
  EXPECT_EQ(set_target_speed(*registry, mod->key, mod2->key, 3).error(), SessionRegistryError::ReservationNotFound);
  EXPECT_EQ(set_target_speed(*registry, user->key, mod->key, 3).error(), SessionRegistryError::ReservationNotFound);
  EXPECT_TRUE(std::holds_alternative<LinkUserRecord>(set_target_speed(*registry, admin->key, mod->key, 3).value()));

  EXPECT_EQ(demote_terminal_to_leech(*registry, user->key).value(), DemotionOutcome::Demoted);
  EXPECT_EQ(demote_terminal_to_leech(*registry, user->key).value(), DemotionOutcome::AlreadyLeech);
  auto summaries = registry->list_session_summaries().value();
  auto it = std::find_if(summaries.begin(), summaries.end(), [](const SessionSummary& s) { return s.nick == "dy"; });
  ASSERT_NE(it, summaries.end());
  EXPECT_EQ(it->level, kLevelLeech);
  auto reserved = registry->reserve_session_name("res", SessionId::random());
  EXPECT_EQ(demote_terminal_to_leech(*registry, *reserved).value(), DemotionOutcome::Absent);
}

}  // namespace
}  // namespace brellix::registry
