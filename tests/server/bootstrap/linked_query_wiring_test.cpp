// The started service's linked share queries: a linked server's search for
// one of its users reaches this run's share store through the query gate
// and goes back as 8018 results and one 8019, over the link side the
// service is started with, unless remote searches are off or sharing is paused;
// a browse of a user not online gets its 213 end; after the stop a request
// is left alone. A logout ends its own session's pending linked search. A
// local user's search reaches the link and ends once it has answered.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/linked_query_wiring.h"
#include "bootstrap/open_nap_service.h"
#include "bootstrap/user_lifecycle.h"
#include "features/command/brokering_context.h"
#include "features/search/linked_share_service.h"
#include "registry/remote_users.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"
#include "service_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::bootstrap {
namespace {

using testing::TempDir;

constexpr std::uint32_t kRoute = 7;
constexpr std::uint64_t kGeneration = 3;

// A link service that takes every message and remembers it.
class RecordingLinks final : public features::LinkedServersPort {
 public:
  struct Sent {
    std::uint16_t type = 0;
    std::string payload;
    std::string to;  // the remote user, for a delivery
  };

  std::uint8_t query_route_link_flag(std::uint32_t, std::uint64_t) override { return 0; }
  // One linked server, on route 7.
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    return {{{kRoute, kGeneration, search}}, {kRoute}};
  }
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                              protocol::Message message) override {
    record(route_id, generation, {message.message_type, std::string(message.payload.view()), {}});
    co_return true;
  }
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                  std::uint64_t generation, protocol::Message message) override {
    record(route_id, generation, {message.message_type, std::string(message.payload.view()), std::string(name)});
    co_return true;
  }

  // What was sent, once a message of `type` is among it or the limit passed.
  std::vector<Sent> wait_for(std::uint16_t type, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    (void)brellix::testing::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (const auto& sent : sent_) {
            if (sent.type == type) return true;
          }
          return false;
        },
        limit, std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    return take_locked();
  }
  bool wrong_route() const {
    std::lock_guard lock(mutex_);
    return wrong_route_;
  }

 private:
  void record(std::uint32_t route_id, std::uint64_t generation, Sent sent) {
    std::lock_guard lock(mutex_);
    if (route_id != kRoute || generation != kGeneration) wrong_route_ = true;
    sent_.push_back(std::move(sent));
  }
  std::vector<Sent> take_locked() {
    auto taken = std::move(sent_);
    sent_.clear();
    return taken;
  }

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  bool wrong_route_ = false;
};

std::string describe(const std::vector<RecordingLinks::Sent>& sent) {
  std::string text;
  for (const auto& one : sent) text += std::to_string(one.type) + " " + one.to + " " + one.payload + "\n";
  return text;
}

std::size_t count_of(const std::vector<RecordingLinks::Sent>& sent, std::uint16_t type) {
  std::size_t count = 0;
  for (const auto& one : sent) count += one.type == type ? 1 : 0;
  return count;
}

TEST(LinkedQueryWiringTest, ALinkedServersSearchAndBrowseAreServedFromThisRunAndEndAtTheStop) {
  TempDir dir;
  TempDir temp;
  const std::uint16_t port = testing::free_loopback_port();
  auto database = testing::prepare_listener_database(dir.path(), port);
  {
    auto record = settings::load_or_bootstrap_settings_snapshot(database, "test.example");
    ASSERT_TRUE(record);
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.force_enter.share_settle_secs = 1;
    ASSERT_TRUE(settings::write_settings_snapshot(database, record->revision, changed, "test"));
    ASSERT_TRUE(testing::register_test_account(database, "ana", "anapass12", 1));
  }
  runtime::Scheduler scheduler;
  ServiceInputs inputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, dir.path(), 2,
                       {}, {}, temp.path(), {}, scheduler.workers(), {}, {}, {}};
  // The link side is one that records; the requester is a user of the
  // server on route 7.
  auto links = std::make_shared<RecordingLinks>();
  inputs.brokering_links = links;
  auto started = scheduler.block_on(start_open_nap_service(inputs));
  ASSERT_TRUE(started && *started);
  OpenNapService service = std::move(**started);
  const auto services = service.services();
  ASSERT_TRUE(services.linked_queries && services.egress);

  registry::RemoteUserRecord faraway;
  faraway.nick = "faraway";
  faraway.route_id = kRoute;
  faraway.link_generation = kGeneration;
  ASSERT_TRUE(services.egress->remote_users().register_remote_user(faraway));

  // Ana logs in here and shares a file.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket ana(context);
  ana.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  testing::write_frame(ana, 2, "ana anapass12 6699 \"test-client 1.0\" 3");
  testing::ClientFrame answer;
  do {
    answer = testing::read_frame(ana);
  } while (answer.type != 3 && answer.type != 0);
  ASSERT_EQ(answer.type, 3) << answer.payload;
  testing::write_frame(ana, 100, R"("C:\music\sunrise song.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");

  const registry::OwningLink route{kGeneration, kRoute};
  auto relay = [&](std::uint16_t type, std::string payload) {
    auto handled = services.linked_queries->handle_relayed(
        protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, route);
    scheduler.block_on(std::move(handled));
  };

  // The search is asked again until the share has settled in the store:
  // each look is a new search.
  std::vector<RecordingLinks::Sent> sent;
  (void)brellix::testing::wait_until(
      [&] {
        relay(200, R"(faraway FILENAME CONTAINS "sunrise" MAX_RESULTS 10)");
        sent = links->wait_for(8019);
        return count_of(sent, 8018) > 0 || count_of(sent, 8019) == 0;
      },
      brellix::testing::kDefaultWaitBound, brellix::testing::kRequestPollInterval);
  ASSERT_EQ(count_of(sent, 8018), 1u) << describe(sent);
  ASSERT_EQ(count_of(sent, 8019), 1u) << describe(sent);
  EXPECT_EQ(sent.back().type, 8019) << describe(sent);
  EXPECT_EQ(sent.back().payload, "faraway");
  EXPECT_TRUE(sent.front().payload.starts_with(R"(faraway "C:\music\sunrise song.mp3" )")) << describe(sent);
  // The address of a holder is not shown to a plain linked user.
  EXPECT_NE(sent.front().payload.find(" ana 0 3"), std::string::npos) << describe(sent);
  EXPECT_FALSE(links->wrong_route());

  // With remote searches switched off the asking server gets its 8019 only;
  // while sharing is paused, the maintenance notice first.
  {
    auto limits = services.settings_control->search_limits.write();
    ASSERT_TRUE(limits);
    (*limits)->remote_search_enabled = false;
  }
  relay(200, R"(faraway FILENAME CONTAINS "sunrise" MAX_RESULTS 10)");
  sent = links->wait_for(8019);
  ASSERT_EQ(sent.size(), 1u) << describe(sent);
  EXPECT_EQ(sent[0].type, 8019);
  {
    auto limits = services.settings_control->search_limits.write();
    ASSERT_TRUE(limits);
    (*limits)->remote_search_enabled = true;
  }
  services.settings_control->share_limits.lock_ignoring_poison()->search_paused = true;
  relay(200, R"(faraway FILENAME CONTAINS "sunrise" MAX_RESULTS 10)");
  sent = links->wait_for(8019);
  ASSERT_EQ(sent.size(), 2u) << describe(sent);
  EXPECT_EQ(sent[0].type, 404);
  EXPECT_EQ(sent[0].to, "faraway");
  EXPECT_EQ(sent[1].type, 8019);
  services.settings_control->share_limits.lock_ignoring_poison()->search_paused = false;

  // A browse of a user who is not online ends at once with the 213.
  relay(211, "faraway nobody");
  sent = links->wait_for(213);
  ASSERT_EQ(count_of(sent, 213), 1u) << describe(sent);
  EXPECT_EQ(sent.back().to, "faraway");
  EXPECT_EQ(sent.back().payload, "nobody 0");

  // A logout ends the linked search of that session only, with its 202.
  const registry::SessionKey searching{registry::SessionId::random(), 1};
  const registry::SessionKey elsewhere{registry::SessionId::random(), 2};
  auto& searches = *services.linked_queries->searches();
  auto opened = searches.open("ana", searching, protocol::Encoding::Cp932, 10);
  ASSERT_TRUE(opened);
  end_linked_requests_of_key(*services.linked_queries, registry::name_key("Ana"), elsewhere);
  EXPECT_TRUE(searches.pending("ana"));
  end_linked_requests_of_key(*services.linked_queries, registry::name_key("Ana"), searching);
  EXPECT_FALSE(searches.pending("ana"));
  auto end = opened->stream.try_receive();
  ASSERT_TRUE(end);
  // The frame's type field, little-endian: 202.
  EXPECT_EQ(end->view().substr(2, 2), std::string_view("\xca\x00", 2));

  // Ana's own search goes to the link as her query and ends with the
  // linked server's result and one end once that server is done.
  testing::write_frame(ana, 200, R"(FILENAME CONTAINS "dawn")");
  sent = links->wait_for(200);
  ASSERT_EQ(count_of(sent, 200), 1u) << describe(sent);
  EXPECT_EQ(sent.back().payload, R"(ana FILENAME CONTAINS "dawn")");
  relay(8018, R"(ana "D:\dawn.mp3" r1)");
  relay(8019, "ana");
  std::vector<testing::ClientFrame> answered;
  do {
    auto frame = testing::read_frame(ana);
    if (frame.type == 201 || frame.type == 202) answered.push_back(std::move(frame));
  } while (answered.empty() || answered.back().type != 202);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].type, 201);
  EXPECT_EQ(answered[0].payload, R"("D:\dawn.mp3" r1)");
  EXPECT_TRUE(answered[1].payload.empty());
  EXPECT_FALSE(services.linked_queries->searches()->pending("ana"));

  auto stopped = scheduler.block_on(stop_open_nap_service(service));
  ASSERT_TRUE(stopped);
  // Stopped, the service takes no request any more.
  relay(200, R"(faraway FILENAME CONTAINS "sunrise" MAX_RESULTS 10)");
  EXPECT_TRUE(links->wait_for(8019, std::chrono::milliseconds(300)).empty());
}

}  // namespace
}  // namespace brellix::bootstrap
