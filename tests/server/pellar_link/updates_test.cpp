// Address update runs (results per host, halts, back-off, forced runs), the
// host list, and the IPv6 step with its reachability check and AAAA
// deletions.
#include <gtest/gtest.h>

#include "pellar_link/status.h"
#include "pellar_link/updates.h"
#include "server/pellar_link/link_fixture.h"

namespace brellix::pellar_link {
namespace {

using testing::FakeReply;

FakeReply reply(std::uint16_t status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return FakeReply{status, std::move(body), std::move(headers), {}, false};
}

class UpdatesTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    serve_ip();
  }
  LinkResult<std::optional<UpdateResult>> run(bool forced = false, std::int64_t at = kNow) {
    ::testing::internal::CaptureStderr();
    auto ran = run_address_update(*link_, at, forced);
    lines_ = ::testing::internal::GetCapturedStderr();
    return ran;
  }
  std::optional<std::int64_t> not_before() {
    return link_->with_status([](RuntimeStatus& s) { return s.update_not_before; });
  }
  std::vector<testing::LoggedRequest> updates() { return service_.requests_to("/nic/update"); }
  std::string lines_;
};

TEST_F(UpdatesTest, NothingRunsWithoutAnAccountOrWhileSuspended) {
  ASSERT_TRUE(run());
  EXPECT_FALSE(*run());
  EXPECT_EQ(update_addresses_now(*link_, kNow).error().kind, PellarLinkErrorKind::NotLinked);
  link_with({"a.example.net"});
  link_->with_status([](RuntimeStatus& s) { s.suspended = true; });
  EXPECT_FALSE(*run());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(UpdatesTest, OneRequestCarriesEveryHostAndEachGetsItsLine) {
  link_with({"a.example.net", "b.example.net"});
  service_.script("GET", "/nic/update", reply(200, "good 198.51.99.1\r\n\r\nnohost\n"));
  auto ran = run();
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, UpdateResult::Nohost);
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0].target, "/nic/update?hostname=a.example.net,b.example.net&myip=198.51.99.1");
  EXPECT_EQ(updates()[0].authorization, reachability::basic_authorization_value("op@example.net", "s3cret-pass"));
  EXPECT_NE(lines_.find("BRELLIX_EXTERNAL_ADDRESS_DETECTED address=198.51.99.1 source=pellar-link"), std::string::npos);
  EXPECT_NE(lines_.find("BRELLIX_PELLAR_UPDATE host=a.example.net address=198.51.99.1 address6=none result=good"),
            std::string::npos)
      << lines_;
  EXPECT_NE(lines_.find("host=b.example.net address=198.51.99.1 address6=none result=nohost"), std::string::npos);
  EXPECT_EQ(external_->snapshot().address, 0xC6336301u);

  auto state = stored();
  EXPECT_EQ(state.hosts[0].result, (StoredResult{"good", kNow}));
  EXPECT_EQ(state.hosts[1].halted, "nohost");
  EXPECT_EQ(state.last_result, (StoredResult{"nohost", kNow}));
  EXPECT_EQ(state.last_success, (StoredSuccess{"198.51.99.1", kNow}));
  EXPECT_FALSE(not_before());
  EXPECT_EQ(link_->with_status([](RuntimeStatus& s) { return s.result_code; }), std::optional<std::uint8_t>(3));

  // Not due again until the address changes or a day passes; then only a.
  EXPECT_FALSE(*run(false, kNow + 86'399));
  serve_ip("198.51.99.2");
  service_.script("GET", "/nic/update", reply(200, "good"));
  EXPECT_EQ(*run(false, kNow + 10), UpdateResult::Good);
  EXPECT_EQ(updates().back().target, "/nic/update?hostname=a.example.net&myip=198.51.99.2");
}

TEST_F(UpdatesTest, RepliesBecomeResultsHaltsAndBackOff) {
  struct Case {
    FakeReply answer;
    std::vector<std::string> results;
    std::optional<std::string> halted;
    bool success;
    std::optional<std::int64_t> not_before;
  };
  const Case cases[] = {
      {reply(200, "badauth"), {"badauth", "badauth"}, "badauth", false, std::nullopt},
      {reply(200, "abuse\n"), {"abuse", "abuse"}, "abuse", false, std::nullopt},
      {reply(200, "good"), {"good", "unexpected"}, std::nullopt, false, kNow + 1800},
      {reply(200, "nochg 1.2.3.4\nnochg\nextra"), {"nochg", "nochg"}, std::nullopt, true, std::nullopt},
      {reply(200, "911"), {"911", "911"}, std::nullopt, false, kNow + 1800},
      {reply(200, ""), {"unexpected", "unexpected"}, std::nullopt, false, kNow + 1800},
      {reply(429, "", {{"Retry-After", "120"}}), {"rate_limited", "rate_limited"}, std::nullopt, false, kNow + 120},
      {reply(429, ""), {"rate_limited", "rate_limited"}, std::nullopt, false, kNow + 1800},
      {reply(401, ""), {"badauth", "badauth"}, "badauth", false, std::nullopt},
      {reply(500, "good"), {"unexpected", "unexpected"}, std::nullopt, false, kNow + 1800},
      {FakeReply{200, "", {}, {}, true}, {"unreachable", "unreachable"}, std::nullopt, false, std::nullopt},
  };
  transport_ = std::make_shared<reachability::HttpsTransport>(std::chrono::milliseconds(1500), service_.ca_file().string());
  rebuild();
  for (const auto& c : cases) {
    link_with({"a.example.net", "b.example.net"});
    StoredLinkState state = stored();
    state.last_success.reset();
    state.halted.reset();
    save(state);
    link_->with_status([](RuntimeStatus& s) { s.update_not_before = kNow - 1; });
    service_.script("GET", "/nic/update", c.answer);
    auto ran = run(true);
    ASSERT_TRUE(ran) << c.answer.body;
    state = stored();
    std::vector<std::string> results;
    for (const auto& host : state.hosts) results.push_back(host.result ? host.result->code : "-");
    EXPECT_EQ(results, c.results) << c.answer.body;
    EXPECT_EQ(state.halted, c.halted) << c.answer.body;
    EXPECT_EQ(state.last_success.has_value(), c.success) << c.answer.body;
    EXPECT_EQ(not_before(), c.not_before) << c.answer.body;
  }
}

TEST_F(UpdatesTest, HaltsStopUnforcedRunsAndAForcedRunLiftsThem) {
  link_with({"a.example.net", "b.example.net"});
  StoredLinkState state = stored();
  state.halted = "badauth";
  state.hosts[1].halted = "nohost";
  save(state);
  EXPECT_FALSE(*run());
  EXPECT_TRUE(updates().empty());

  service_.script("GET", "/nic/update", reply(200, "good\ngood"));
  EXPECT_EQ(update_addresses_now(*link_, kNow), UpdateResult::Good);
  state = stored();
  EXPECT_FALSE(state.halted);
  EXPECT_FALSE(state.hosts[1].halted);
  EXPECT_EQ(state.last_success, (StoredSuccess{"198.51.99.1", kNow}));

  // Back-off keeps unforced runs away until its time.
  service_.script("GET", "/nic/update", reply(200, "dnserr"));
  ASSERT_TRUE(run(true, kNow + 5));
  EXPECT_EQ(not_before(), kNow + 5 + 1800);
  service_.clear_log();
  EXPECT_FALSE(*run(false, kNow + 1804));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(UpdatesTest, AForcedRunWithoutTheExternalAddressRecordsUnreachable) {
  link_with({"a.example.net"});
  service_.script("GET", "/api/ip", reply(503, ""));
  EXPECT_FALSE(*run());
  EXPECT_EQ(*run(true), UpdateResult::Unreachable);
  EXPECT_EQ(lines_.find("BRELLIX_PELLAR_UPDATE"), std::string::npos);
  EXPECT_EQ(stored().hosts[0].result, (StoredResult{"unreachable", kNow}));
  EXPECT_TRUE(updates().empty());
}

TEST_F(UpdatesTest, ResultsOfAChangedListAreDiscarded) {
  link_with({"a.example.net"});
  auto recorded = record_update_results(*link_, "op@example.net", {"other.example.net"}, {"a.example.net"},
                                        {UpdateResult::Good}, 1u, kNow);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(*recorded);
  EXPECT_FALSE(stored().last_result);
  EXPECT_FALSE(*record_update_results(*link_, "OP@example.net", {"a.example.net"}, {"a.example.net"},
                                      {UpdateResult::Good}, 1u, kNow));
}

TEST_F(UpdatesTest, SelectingHostsReplacesTheListAndQueuesRemovedRecords) {
  EXPECT_EQ(select_hosts(*link_, {"a.example.net"}, kNow).error().kind, PellarLinkErrorKind::NotLinked);
  link_with({"a.example.net", "b.example.net"});
  StoredLinkState state = stored();
  state.hosts[0].result = StoredResult{"good", 1};
  state.hosts[0].halted = "nohost";
  state.primary = "b.example.net";
  state.halted = "abuse";
  save(state);
  StoredIpv6 ipv6;
  ipv6.last_sent_ipv6 = "2a00:1::5";
  ipv6.pending_hosts = {"a.example.net"};
  save_ipv6(ipv6);
  service_.script("DELETE", "/api/v1/hosts/b.example.net/ipv6", reply(200, R"({"removed":true})"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(select_hosts(*link_, {"A.example.net.", "a.example.net", "c.example.net"}, kNow));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BRELLIX_PELLAR_AAAA_DELETE host=b.example.net result=removed"), std::string::npos) << err;
  state = stored();
  ASSERT_EQ(state.hosts.size(), 2u);
  EXPECT_EQ(state.hosts[0], (StoredHost{"a.example.net", StoredResult{"good", 1}, std::nullopt}));
  EXPECT_EQ(state.primary, "a.example.net");
  EXPECT_FALSE(state.halted);
  // a is in use again (registration on): no longer pending; b was deleted.
  EXPECT_TRUE(stored_ipv6().pending_hosts.empty());
  EXPECT_TRUE(link_->update_wakeup().pending());

  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("h" + std::to_string(i) + ".example.net");
  EXPECT_EQ(select_hosts(*link_, many, kNow).error().kind, PellarLinkErrorKind::Invalid);
  EXPECT_EQ(select_hosts(*link_, {"bad_name.example.net"}, kNow).error().kind, PellarLinkErrorKind::Invalid);
}

class Ipv6Test : public UpdatesTest {
 protected:
  void listen_on(std::string_view address) {
    view_ = ListenerIpv6View{{*settings::parse_ip_address("0.0.0.0"), *settings::parse_ip_address(address)}, true, 8888};
  }
  void observe(std::string ip) {
    service_.script("GET", "/api/ip", reply(200, R"({"ip":")" + ip + R"("})"));  // both origins share scripts
  }
  void port_check(std::string result) {
    service_.script("POST", "/api/port-check", reply(200, R"({"result":")" + result + R"(","ip":null,"port":8888})"));
  }
  std::optional<std::string> withheld() {
    return link_->with_status([](RuntimeStatus& s) { return s.withheld; });
  }
  void SetUp() override {
    UpdatesTest::SetUp();
    if (service_.ipv6_root().empty()) GTEST_SKIP() << "no ::1 on this machine";
  }
};

TEST_F(Ipv6Test, AReachableGlobalAddressRidesWithTheUpdate) {
  link_with({"a.example.net"});
  listen_on("2a00:1::5");
  service_.script("GET", "/api/ip", reply(200, R"({"ip":"198.51.99.1"})"));
  port_check("open");
  service_.script("GET", "/nic/update", reply(200, "good"));
  // The IPv4 lookup and the IPv6 observation share the fake's path: answer
  // the IPv6 one by its family.
  service_.script("GET", "/api/ip", std::vector<FakeReply>{reply(200, R"({"ip":"198.51.99.1"})"),
                                                           reply(200, R"({"ip":"2a00:1::5"})")});
  EXPECT_EQ(*run(), UpdateResult::Good);
  EXPECT_EQ(updates().back().target, "/nic/update?hostname=a.example.net&myip=198.51.99.1,2a00:1::5") << lines_;
  EXPECT_FALSE(withheld());
  EXPECT_EQ(stored_ipv6().last_sent_ipv6, "2a00:1::5");
  auto checks = service_.requests_to("/api/port-check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].over_ipv6);
  EXPECT_EQ(checks[0].body, R"({"port":8888})");

  auto status = link_status(*link_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ipv6.current, "2a00:1::5");
  EXPECT_EQ(status->ipv6.current_state, "available");
  EXPECT_EQ(status->ipv6.observed_state, "observed");
  EXPECT_FALSE(status->ipv6.mismatch);
  EXPECT_EQ(status->ipv6.reachability, "reachable");
}

TEST_F(Ipv6Test, WithheldWordsFollowTheirOrder) {
  link_with({"a.example.net"});
  service_.script("GET", "/nic/update", reply(200, "good"));
  struct Case {
    std::function<void()> arrange;
    std::string word;
  };
  const Case cases[] = {
      {[&] { view_ = ListenerIpv6View{{*settings::parse_ip_address("0.0.0.0")}, false, 0}; }, "not_listening"},
      {[&] { listen_on("::1"); }, "no_address"},
      {[&] {
         listen_on("::");
         adapters_->listed.reset();
       },
       "unsupported"},
      {[&] {
         listen_on("2a00:1::5");
         port_check("closed");
       },
       "unreachable"},
      {[&] {
         link_->with_status([](RuntimeStatus& s) { s.ipv6_check.reset(); });
         service_.script("POST", "/api/port-check", reply(500, ""));
       },
       "unchecked"},
      {[&] {
         StoredIpv6 ipv6 = stored_ipv6();
         ipv6.pending_hosts = {"a.example.net"};
         ipv6.last_delete = StoredIpv6Result{"unexpected", kNow};
         save_ipv6(ipv6);
       },
       "delete_pending"},
      {[&] {
         StoredIpv6 ipv6 = stored_ipv6();
         ipv6.register_ipv6 = false;
         save_ipv6(ipv6);
       },
       "disabled"},
  };
  for (const auto& c : cases) {
    c.arrange();
    ASSERT_TRUE(run(true)) << c.word;
    EXPECT_EQ(withheld(), c.word) << lines_;
    EXPECT_EQ(updates().back().target.find(','), std::string::npos) << c.word;
  }
  // A listener view that cannot be built leaves the word as it was.
  view_.reset();
  ASSERT_TRUE(run(true));
  EXPECT_EQ(withheld(), "disabled");
}

TEST_F(Ipv6Test, ACachedCheckIsUsedWhileFresh) {
  link_with({"a.example.net"});
  listen_on("2a00:1::5");
  service_.script("GET", "/nic/update", reply(200, "good"));
  const auto local = v6("2a00:1::5");
  link_->with_status([&](RuntimeStatus& s) { s.ipv6_check = Ipv6Check{reachability::PortCheckOutcome::Closed, local, kNow - 1799}; });
  ASSERT_TRUE(run(true));  // forced: checks anew
  EXPECT_EQ(service_.requests_to("/api/port-check").size(), 1u);
  link_->with_status([&](RuntimeStatus& s) { s.ipv6_check = Ipv6Check{reachability::PortCheckOutcome::Closed, local, kNow - 1799}; });
  service_.clear_log();
  link_->with_status([](RuntimeStatus& s) { s.update_not_before.reset(); });
  StoredLinkState state = stored();
  state.last_success.reset();
  save(state);
  ASSERT_TRUE(run());
  EXPECT_TRUE(service_.requests_to("/api/port-check").empty());
  EXPECT_EQ(withheld(), "unreachable");

  // A failed probe keeps a reachable check for the same address.
  link_->with_status([&](RuntimeStatus& s) { s.ipv6_check = Ipv6Check{reachability::PortCheckOutcome::Reachable, local, kNow - 86'400}; });
  service_.script("POST", "/api/port-check", reply(200, R"({"result":"OPEN","port":8888})"));
  ASSERT_TRUE(run(true));
  EXPECT_FALSE(withheld());
}

TEST_F(Ipv6Test, SwitchingRegistrationOffDeletesEveryRecord) {
  link_with({"a.example.net", "b.example.net"});
  StoredIpv6 ipv6;
  ipv6.last_sent_ipv6 = "2a00:1::5";
  ipv6.last_sent_at = kNow - 10;
  save_ipv6(ipv6);
  service_.script("DELETE", "/api/v1/hosts/a.example.net/ipv6", reply(404, ""));
  service_.script("DELETE", "/api/v1/hosts/b.example.net/ipv6", reply(200, R"({"removed":true})"));
  ::testing::internal::CaptureStderr();
  auto pass = set_ipv6_registration(*link_, false, kNow);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, AaaaDeleteResult::NotAvailable);
  ipv6 = stored_ipv6();
  EXPECT_FALSE(ipv6.register_ipv6);
  EXPECT_FALSE(ipv6.last_sent_ipv6);
  EXPECT_EQ(ipv6.pending_hosts, std::vector<std::string>{"a.example.net"});
  EXPECT_EQ(ipv6.last_delete, (StoredIpv6Result{"not_available", kNow}));

  ASSERT_TRUE(set_ipv6_registration(*link_, true, kNow));
  EXPECT_TRUE(stored_ipv6().pending_hosts.empty());
}

TEST_F(Ipv6Test, ARateLimitedPassStopsAndARefusedOneHalts) {
  link_with({"a.example.net", "b.example.net"});
  service_.script("DELETE", "/api/v1/hosts/a.example.net/ipv6", reply(429, "", {{"Retry-After", "77"}}));
  ::testing::internal::CaptureStderr();
  auto pass = withdraw_ipv6_registration(*link_, kNow);
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, AaaaDeleteResult::RateLimited);
  EXPECT_TRUE(service_.requests_to("/api/v1/hosts/b.example.net/ipv6").empty());
  EXPECT_EQ(stored_ipv6().pending_hosts, (std::vector<std::string>{"a.example.net", "b.example.net"}));
  EXPECT_EQ(link_->with_status([](RuntimeStatus& s) { return s.aaaa_retry_not_before; }), kNow + 77);

  service_.script("DELETE", "/api/v1/hosts/a.example.net/ipv6", reply(401, ""));
  EXPECT_EQ(*process_pending_aaaa_deletes(*link_, kNow), AaaaDeleteResult::BadCredentials);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored().halted, "badauth");

  save_ipv6(StoredIpv6{});
  service_.clear_log();
  EXPECT_EQ(*process_pending_aaaa_deletes(*link_, kNow), AaaaDeleteResult::NotPresent);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Ipv6Test, UnlinkingDeletesRecordsAndKeepsOnlyTheSeed) {
  link_with({"a.example.net"});
  StoredLinkState state = stored();
  state.device_seed = "seed";
  save(state);
  EXPECT_FALSE(*unlink_account(*link_, kNow));  // nothing was sent: no request
  EXPECT_TRUE(service_.requests().empty());
  StoredLinkState only_seed;
  only_seed.device_seed = "seed";
  EXPECT_EQ(stored(), only_seed);
  EXPECT_FALSE(*unlink_account(*link_, kNow));

  link_with({"a.example.net"});
  StoredIpv6 ipv6;
  ipv6.last_sent_ipv6 = "2a00:1::5";
  save_ipv6(ipv6);
  service_.script("DELETE", "/api/v1/hosts/a.example.net/ipv6", reply(401, ""));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(*unlink_account(*link_, kNow));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(stored().account);
  EXPECT_FALSE(stored().halted);
  EXPECT_TRUE(stored_ipv6().pending_hosts.empty());
  EXPECT_FALSE(link_->with_status([](RuntimeStatus& s) { return s.suspended; }));
}

TEST_F(UpdatesTest, TheStatusOfAnEmptyLink) {
  view_.reset();
  auto status = link_status(*link_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->service, service_.root());
  EXPECT_FALSE(status->account || status->fqdn || status->primary || status->last_success);
  EXPECT_TRUE(status->hosts.empty());
  EXPECT_EQ(status->max_hosts, 20u);
  EXPECT_EQ(status->ipv6.current_state, "unknown");
  EXPECT_FALSE(status->ipv6.current || status->ipv6.reachability || status->ipv6.mismatch);
  EXPECT_EQ(status->ipv6.observed_state, "not_yet");

  StoredIpv6 ipv6;
  ipv6.last_sent_at = 1;
  save_ipv6(ipv6);
  link_with({"a.example.net", "b.example.net"});
  status = link_status(*link_);
  EXPECT_EQ(status->ipv6.last_sent_at, "1970-01-01T00:00:01Z");
  EXPECT_EQ(status->account, "op@example.net");
  ASSERT_EQ(status->hosts.size(), 2u);
  EXPECT_TRUE(status->hosts[0].primary);
  EXPECT_FALSE(status->hosts[1].primary);
}

}  // namespace
}  // namespace brellix::pellar_link
