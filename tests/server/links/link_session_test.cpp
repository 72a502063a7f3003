#include "links/link_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link_session_fixture.h"
#include "links/codec/link_container.h"
#include "persistence/accounts/ban_store.h"
#include "runtime/task_set.h"
#include "server/registry/registry_fixture.h"
#include "testkit/wait.h"

namespace brellix::links {
namespace {

using testing::alias_payload;
using testing::closing_figures;
using testing::frame;
using testing::topology_payload;
using testing::user_payload;
using testing::wrapped;
namespace close = session::close;

class LinkSession : public testing::LinkSessionTest {};

// A probe after the messages under test: the handler sees it only when the
// loop went on.
std::string probe() { return frame(402, "probe"); }
bool probed(testing::RecordingHandler& handler) {
  auto types = handler.types();
  return std::find(types.begin(), types.end(), 402) != types.end();
}

TEST_F(LinkSession, AnInitialSynchronisationIsCollectedAndCommittedAtTheWrapped214) {
  std::string script = wrapped(2, 8011, topology_payload("d.example", 10, 2)) +
                       wrapped(2, 8029, alias_payload("d.example", "Dee")) + wrapped(2, 8023, "") +
                       wrapped(2, 8024, "evil!* op 100 0 0 x 0 reason") +
                       wrapped(2, 8024, "evil!* op 200 0 0 x 0 again") +  // same target: dropped
                       wrapped(2, 8025, "") + wrapped(2, 8012, user_payload("alice", 10)) +
                       frame(8012, user_payload("bob", 2)) + frame(8008, "#chan 1 topic 10 User 4") +
                       frame(400, "bob #chan") + frame(400, "bob #nowhere") + closing_figures() + probe();
  EXPECT_EQ(run(script), close::PeerClosed);

  // The server behind b, with its alias, is in b's directory entry.
  {
    auto directory = runtime_->directory->blocking_lock();
    const auto& behind = directory->links.at("b").behind;
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].hostname, "d.example");
    EXPECT_EQ(behind[0].alias, "Dee");
  }
  // One ban of the two rows for the same target was stored.
  EXPECT_EQ(text_of("SELECT group_concat(username) FROM ban_entries"), "evil");
  // Both users are known as b's, bob in the channel the burst defined.
  auto alice = remote_->lookup_remote_user("alice");
  ASSERT_TRUE(alice && *alice);
  EXPECT_EQ((*alice)->route_id, 10u);
  EXPECT_EQ((*alice)->link_generation, kGeneration);
  EXPECT_TRUE(remote_->lookup_remote_user("bob").value());
  EXPECT_EQ(remote_->list_remote_user_channels("bob").value(), std::vector<std::string>{"#chan"});
  {
    auto state = channels_.registry->lock();
    auto chan = (*state)->channels.find("#chan");
    ASSERT_NE(chan, (*state)->channels.end());
    EXPECT_EQ(chan->second.modes, 4u);
  }

  EXPECT_EQ(state_of("b"), LinkSessionState::Synchronized);
  // The closing 214's figures are b's.
  const auto figures = remote_->lookup_link_figures(2);
  EXPECT_EQ(figures.figure_a, 1);
  EXPECT_EQ(figures.figure_c, 4);
  EXPECT_TRUE(probed(*handler_));
  {
    auto owners = runtime_->route_owners->blocking_lock();
    EXPECT_TRUE(owners->owned_by(10, kGeneration));
    EXPECT_TRUE(owners->owned_by(2, kGeneration));
  }
  // Besides the broadcasts passed on at admission, c gets the new server,
  // then the held direct 8012 and 8008, each wrapped.
  std::vector<std::uint16_t> types;
  std::vector<std::string> payloads;
  for (const auto& q : drain_except("c", {8023, 8024, 8025, 8029, 214})) {
    if (q.payload.starts_with("8012 2 ")) continue;  // alice, wrapped by b and passed on at once
    types.push_back(q.type);
    payloads.push_back(q.payload);
  }
  ASSERT_EQ(types, (std::vector<std::uint16_t>{8003, 8003, 8003}));
  EXPECT_TRUE(payloads[0].starts_with("8011 2 ")) << payloads[0];
  EXPECT_TRUE(payloads[1].starts_with("8012 1 bob")) << payloads[1];
  EXPECT_TRUE(payloads[2].starts_with("8008 1 #chan")) << payloads[2];
}

// A Brellix peer's channel definitions carry the channel's optional text
// behind the extension marker; the other dialects' do not. The cases run in
// turn on one live channel: a definition without the text keeps its label.
TEST_F(LinkSession, ABrellixPeersChannelDefinitionsCarryTheirExtensionText) {
  struct Case {
    LinkDialect dialect;
    std::string definition;
    bool anonymous;
    std::string label;
  };
  const Case cases[] = {
      {LinkDialect::Brellix, "#chan 1 topic 10 User 4 brellix-ext1 1 Anon", true, "Anon"},
      {LinkDialect::Brellix, "#chan 1 topic 10 User 4", true, "Anon"},
      {LinkDialect::SlavaNap24, "#chan 1 topic 10 User 4 brellix-ext1 1 Other", true, "Anon"},
      {LinkDialect::Brellix, "#chan 1 topic 10 User 4 brellix-ext1 0 \"\"", false, ""},
      {LinkDialect::SlavaNap24, "#chan 1 topic 10 User 4 brellix-ext1 1 Anon", false, ""},
  };
  for (const auto& c : cases) {
    add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
    auto s = start();
    s.dialect = c.dialect;
    EXPECT_EQ(run(frame(8008, c.definition) + closing_figures(), true, s), close::PeerClosed) << c.definition;
    auto state = channels_.registry->lock();
    auto chan = (*state)->channels.find("#chan");
    ASSERT_NE(chan, (*state)->channels.end()) << c.definition;
    EXPECT_EQ(chan->second.anonymous, c.anonymous) << c.definition;
    EXPECT_EQ(chan->second.anonymous_label, c.label) << c.definition;
  }
}

// "ends" is PeerClosed before the peer closes; "goes on" runs into the
// initial deadline, which is Rejected(Framing).
TEST_F(LinkSession, InitialOrderRules) {
  struct Case {
    const char* name;
    std::string script;
    bool ends;
  };
  const std::string d = wrapped(2, 8011, topology_payload("d.example", 10, 2));
  const std::string channel = frame(8008, "#chan 1 topic 10 User 4");
  const Case cases[] = {
      {"second entry with a known route id", d + wrapped(2, 8011, topology_payload("e.example", 10, 2)), true},
      {"entry under the own route id", wrapped(2, 8011, topology_payload("e.example", 10, 1)), false},
      {"entry under an unknown parent", wrapped(2, 8011, topology_payload("e.example", 11, 99)), true},
      {"alias after an unrelated message", d + wrapped(2, 8023, "") + wrapped(2, 8029, alias_payload("d.example", "x")),
       true},
      {"alias of the peer itself", wrapped(2, 8029, alias_payload("B", "Bee")), false},
      {"direct alias", d + frame(8029, alias_payload("d.example", "x")), true},
      {"valid ban row before 8023", wrapped(2, 8024, "evil!* op 100 0 0 x 0 reason"), true},
      {"unreadable ban row before 8023", wrapped(2, 8024, "short"), false},
      {"user of this server", wrapped(2, 8012, user_payload("me", 1)), false},
      {"user of an unannounced server", wrapped(2, 8012, user_payload("x", 30)), true},
      {"same user twice", wrapped(2, 8012, user_payload("x", 2)) + wrapped(2, 8012, user_payload("X", 2)), true},
      {"8013 in the initial phase", wrapped(2, 8013, user_payload("x", 2)), true},
      {"member of an invalid channel name", channel + frame(400, "bob " + std::string(40, 'c')), true},
      {"member of an undefined channel", channel + frame(400, "bob #other"), false},
      {"ban list after the users", wrapped(2, 8012, user_payload("x", 2)) + wrapped(2, 8023, ""), true},
      {"direct 214", frame(214, "1 2 3 4"), true},
  };
  for (const auto& c : cases) {
    auto s = start();
    s.initial_limit = std::chrono::milliseconds(150);
    ::testing::internal::CaptureStderr();
    auto reason = run(c.script, false, s);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, c.ends ? close::PeerClosed : close::Framing) << c.name;
  }
}

TEST_F(LinkSession, FramesContainersAndTheInitialBudget) {
  // Byte-swapped headers: 00 05 1F 4B is length 5, type 8011.
  auto s = start();
  s.big_endian = true;
  std::string big("\x00\x05\x01\x92" "probe", 9);  // 402 "probe"
  EXPECT_EQ(run(big, true, s), close::PeerClosed);
  EXPECT_TRUE(probed(*handler_));

  EXPECT_EQ(run(frame(402, std::string(2049, 'x'))), close::Framing) << "one byte over the maximum payload";

  // A container inside a container is unpacked where it stands.
  using testing::big_endian_frame;
  auto inner = compress_link_frames(big_endian_frame(403, "inner"), 2048);
  ASSERT_TRUE(inner);
  auto outer = compress_link_frames(
      big_endian_frame(410, "first") + std::string(inner->view()) + big_endian_frame(422, "last"), 2048);
  ASSERT_TRUE(outer);
  handler_->seen.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(std::string(outer->view()) + big_endian_frame(8016, "not a container"), true, s), close::PeerClosed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_LINK_COMPRESSED_DEGRADED invalid-container"),
            std::string::npos);
  EXPECT_EQ(handler_->types(), (std::vector<std::uint16_t>{410, 403, 422}));

  // maxSessions 0 gives 4100 messages; the 4101st ends the initial phase.
  std::string budget;
  for (int i = 0; i < 4100; ++i) budget += frame(402, "");
  s = start();
  s.initial_limit = std::chrono::seconds(20);
  EXPECT_EQ(run(budget, true, s), close::PeerClosed);
  EXPECT_EQ(run(budget + frame(402, ""), true, s), close::Framing);
}

TEST_F(LinkSession, SynchronisedPhaseRulesAndHandlerOutcomes) {
  struct Case {
    const char* name;
    std::string live;
    bool ends;
  };
  const Case cases[] = {
      {"direct 8012", frame(8012, user_payload("x", 2)), true},
      {"wrapped 8025", wrapped(2, 8025, ""), false},
      {"wrapped 8024", wrapped(2, 8024, "evil!* op 100 0 0 x 0 reason"), false},
      {"relayed type answered fatal", frame(8111, "x"), true},
      {"type of no handling", frame(9999, "x"), false},
      {"direct 8100 on a synchronised link", frame(8100, "alice 201 x"), false},
  };
  handler_->answers[8111] = LinkHandlerOutcome::Fatal;
  for (const auto& c : cases) {
    add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
    handler_->seen.clear();
    ::testing::internal::CaptureStderr();
    auto reason = run(closing_figures() + c.live + probe());
    auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, close::PeerClosed) << c.name;
    EXPECT_EQ(probed(*handler_), !c.ends) << c.name;
    if (std::string_view(c.name) == "wrapped 8025") {
      EXPECT_NE(lines.find("BRELLIX_SERVER_LINK_SYNC_DISCARDED code=8025 action=after-initial-sync"),
                std::string::npos);
    }
  }

  // A wrapped broadcast goes on only when the handler lets it.
  struct Outcome {
    LinkHandlerOutcome answer;
    bool forwarded;
  };
  for (auto [answer, forwarded] : {Outcome{LinkHandlerOutcome::Handled, true},
                                   Outcome{LinkHandlerOutcome::NotPassedOn, false},
                                   Outcome{LinkHandlerOutcome::Refused, false}}) {
    add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
    handler_->answers[606] = answer;
    drain("c");
    EXPECT_EQ(run(closing_figures() + wrapped(2, 606, "#chan op mode")), close::PeerClosed);
    auto sent = drain_except("c", {214});
    EXPECT_EQ(!sent.empty(), forwarded) << static_cast<int>(answer);
  }

  // Without a handler a relayed type is dropped and the link goes on; the
  // types added to the handler's list reach it.
  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  handler_->seen.clear();
  EXPECT_EQ(run(closing_figures() + frame(410, "#c topic") + frame(700, "x 1") + frame(753, "x") +
                frame(8112, "x") + frame(10502, "x") + frame(10503, "x") + frame(10504, "x")),
            close::PeerClosed);
  EXPECT_EQ(handler_->types(), (std::vector<std::uint16_t>{410, 700, 753, 8112, 10502, 10503, 10504}));
  runtime_->handler.reset();
  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  EXPECT_EQ(run(closing_figures() + frame(402, "dropped")), close::PeerClosed);
}

// A live definition is read as one of the initial phase: its key and
// minimum level reach the live channel, and a field 0 that is no channel
// name is dropped without ending the link.
TEST_F(LinkSession, ALiveChannelDefinitionIsReadLikeAnInitialOne) {
  handler_->seen.clear();
  EXPECT_EQ(run(closing_figures() + wrapped(2, 8008, "#Chan 1 topic 10 Moderator 4") +
                wrapped(2, 8008, "#a\rb 1 topic 10 User 4") + probe()),
            close::PeerClosed);
  EXPECT_TRUE(probed(*handler_));
  auto state = channels_.registry->lock();
  ASSERT_EQ((*state)->channels.size(), 1u);
  auto chan = (*state)->channels.find("#chan");
  ASSERT_NE(chan, (*state)->channels.end());
  EXPECT_EQ(chan->second.name, "#Chan");
  EXPECT_EQ(chan->second.min_level, 2);
  EXPECT_EQ(chan->second.member_limit, 10);
}

TEST_F(LinkSession, ADirect8100BeforeTheCommitEndsTheLink) {
  EXPECT_EQ(run(frame(8100, "alice 201 x") + probe(), false), close::PeerClosed);
  EXPECT_FALSE(probed(*handler_));
}

TEST_F(LinkSession, RoutedMessages) {
  {
    auto table = runtime_->table->blocking_lock();
    table->topology.routes[40] = "c";  // a server behind c
  }
  ::testing::internal::CaptureStderr();
  // In transit from b's peer to a server behind c: passed on unchanged.
  EXPECT_EQ(run(closing_figures() + frame(8007, "40 2 402 hello") + frame(8007, "40 2 642 x") +
                frame(8007, "1 40 402 off-route") + frame(8007, "1 2 402 for-us") + frame(8007, "junk")),
            close::PeerClosed);
  auto lines = ::testing::internal::GetCapturedStderr();
  auto sent = drain_except("c", {214});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 8007);
  EXPECT_EQ(sent[0].payload, "40 2 402 hello");
  EXPECT_NE(lines.find("error_id=relay-8007-not-in-transit inner=642"), std::string::npos);
  EXPECT_NE(lines.find("error_id=relay-8007-off-canonical-route"), std::string::npos);
  EXPECT_NE(lines.find("error_id=relay-8007-unreadable"), std::string::npos);
  ASSERT_EQ(handler_->seen.size(), 1u);
  EXPECT_EQ(handler_->seen[0].kind, LinkOriginKind::Routed);
  EXPECT_EQ(handler_->seen[0].payload, "for-us");

  // One whose destination leads back the way it came ends the link.
  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  handler_->seen.clear();
  EXPECT_EQ(run(closing_figures() + frame(8007, "2 2 402 back") + probe()), close::PeerClosed);
  EXPECT_FALSE(probed(*handler_));
}

// A server that joins behind b after b's synchronisation: its users are b's
// users from then on, until it departs.
TEST_F(LinkSession, LiveServersExtendAndShrinkTheKnownRoutes) {
  std::string script = closing_figures() + wrapped(2, 8011, topology_payload("e.example", 20, 2)) +
                       wrapped(20, 8012, user_payload("carol", 20)) + wrapped(2, 8004, "e.example") +
                       wrapped(2, 8013, user_payload("carol", 20)) + probe();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(script), close::PeerClosed);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("code=8013 action=unknown-handle"), std::string::npos);
  EXPECT_TRUE(probed(*handler_));
  // c learnt of the new server, of carol, its user, and of its departure,
  // which took carol and the server's route with it.
  std::vector<std::string> payloads;
  for (const auto& q : drain_except("c", {214})) payloads.push_back(q.payload);
  ASSERT_FALSE(payloads.empty());
  EXPECT_TRUE(payloads[0].starts_with("8011 2 e.example ")) << payloads[0];
  auto heard = [&](std::string_view prefix) {
    return std::ranges::any_of(payloads, [&](const std::string& p) { return p.starts_with(prefix); });
  };
  EXPECT_TRUE(heard("8012 20 carol "));
  // Once: the departure handling relays it, the envelope is not flooded again.
  EXPECT_EQ(std::ranges::count_if(payloads, [](const std::string& p) { return p.starts_with("8004 2 e.example"); }), 1);
  EXPECT_FALSE(remote_->lookup_remote_user("carol").value());
  EXPECT_FALSE(remote_->lookup_link_owner(20).value());
  {
    auto table = runtime_->table->blocking_lock();
    EXPECT_FALSE(table->topology.routes.contains(20));
  }

  // An 8012 of a server never announced on this link still ends it.
  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  handler_->seen.clear();
  EXPECT_EQ(run(closing_figures() + wrapped(2, 8012, user_payload("dave", 30)) + probe()), close::PeerClosed);
  EXPECT_FALSE(probed(*handler_));
}

TEST_F(LinkSession, AnAliasIsStoredOnlyOnceAcceptedAndForTheServerThatTookIt) {
  add("d.example", 8888);
  add("x.example", 8888);
  auto alias_of = [&](std::string_view host) {
    return text_of("SELECT alias FROM linked_servers WHERE hostname = '" + std::string(host) + "'");
  };
  // An 8029 naming a configured server that is neither pending nor the peer
  // ends the link and writes nothing.
  EXPECT_EQ(run(wrapped(2, 8029, alias_payload("x.example", "Hijack")) + probe(), false), close::PeerClosed);
  EXPECT_EQ(alias_of("x.example"), "");
  // A direct one too.
  EXPECT_EQ(run(wrapped(2, 8011, topology_payload("x.example", 10, 2)) + frame(8029, alias_payload("x.example", "Y")),
                false),
            close::PeerClosed);
  EXPECT_EQ(alias_of("x.example"), "");

  // Accepted in the initial phase, for the pending entry.
  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  EXPECT_EQ(run(wrapped(2, 8011, topology_payload("d.example", 10, 2)) +
                wrapped(2, 8029, alias_payload("D.example", "Dee")) + closing_figures() +
                wrapped(10, 8029, alias_payload("d.example", "Delta")) +
                wrapped(2, 8029, alias_payload("x.example", "Nobody"))),
            close::PeerClosed);
  // The live alias went to d's entry; the one for route 2 names the peer's
  // own entry ("b"), which is not a configured server.
  EXPECT_EQ(alias_of("d.example"), "Delta");
  EXPECT_EQ(alias_of("x.example"), "");
  auto owner = remote_->lookup_link_owner(10);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->alias, "Delta");
}

TEST_F(LinkSession, BannedUsersAreScreenedOutAndKickedOnceTheCommitSucceeds) {
  // Bans here cover eve and admin; alice is online here.
  for (std::string name : {"eve", "admin"}) {
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, 0);
    ban.id[15] = static_cast<std::uint8_t>(name.size());
    ban.username = name;
    ban.banned_at_utc = "2026-01-01T00:00:00Z";
    ban.banned_at = 100;
    ban.reason = "r";
    ban.admin = "op";
    ASSERT_TRUE(persistence::add_ban(database_, ban));
  }
  auto alice = registry::testing::log_in(*registry_, registry::testing::login_of("alice"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(run(wrapped(2, 8012, user_payload("alice", 2)) + frame(8012, user_payload("eve", 2)) +
                wrapped(2, 8012, user_payload("admin", 2, 2)) + frame(8008, "#chan 1 topic 10 User 4") +
                frame(400, "eve #chan") + closing_figures()),
            close::PeerClosed);
  // Both sides of alice's collision went; eve was screened out; admin, a
  // moderator, was not looked up.
  EXPECT_FALSE(alice->open->load());
  EXPECT_FALSE(remote_->lookup_remote_user("alice").value());
  EXPECT_FALSE(remote_->lookup_remote_user("eve").value());
  EXPECT_TRUE(remote_->lookup_remote_user("admin").value());
  EXPECT_TRUE(remote_->list_remote_channel_members("#chan").value().empty());
  // c gets: the collision 8014, the kick pair, then the channel forward; the
  // banned user's own forward is gone.
  std::vector<std::string> payloads;
  for (const auto& q : drain_except("c", {214})) {
    if (!q.payload.starts_with("8012 2 ")) payloads.push_back(q.payload);  // wrapped ones pass on at once
  }
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], "8014 1 alice");
  EXPECT_EQ(payloads[1], "8014 1 eve");
  EXPECT_TRUE(payloads[2].starts_with("8021 1 ")) << payloads[2];
  EXPECT_TRUE(payloads[3].starts_with("8008 1 #chan")) << payloads[3];
}

TEST_F(LinkSession, AStaleCommitIsRetriedAndAChangedPreviewEndsTheLink) {
  auto racing = use_racing_host();
  racing->outcomes.push_back(SyncStale{});
  EXPECT_EQ(run(closing_figures() + probe()), close::PeerClosed);
  EXPECT_EQ(racing->batches.size(), 2u);
  EXPECT_TRUE(probed(*handler_));

  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  handler_->seen.clear();
  racing->outcomes.push_back(SyncApplied{{{"someone", 1}}, {}});
  EXPECT_EQ(run(closing_figures() + probe(), false), close::PeerClosed);
  EXPECT_FALSE(probed(*handler_));
  EXPECT_EQ(state_of("b"), LinkSessionState::Synchronizing);
  EXPECT_TRUE(drain_except("c", {214}).empty()) << "nothing of a failed commit is sent";
}

// A commit whose store fails ends the link and says why; nothing of the
// batch is applied.
TEST_F(LinkSession, ACommitWhoseStoreFailsEndsTheLinkUnapplied) {
  exec_unchecked("DROP TABLE ban_entries");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(wrapped(2, 8023, "") + wrapped(2, 8024, "evil!* op 100 0 0 x 0 reason") + wrapped(2, 8025, "") +
                frame(8012, user_payload("bob", 2)) + closing_figures()),
            close::PeerClosed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-commit-inbound-sync-persistence\n"),
            std::string::npos);
  EXPECT_EQ(state_of("b"), LinkSessionState::Synchronizing);
  EXPECT_FALSE(remote_->lookup_remote_user("bob").value());
}

// The preview is confirmed before the batch goes to the blocking pool: a
// stale one is taken again, any other answer ends the link unapplied.
TEST_F(LinkSession, APreviewThatNoLongerHoldsIsTakenAgainBeforeTheCommit) {
  auto racing = use_racing_host();
  racing->confirmations.push_back(std::unexpected(std::string("collision-preview-stale")));
  EXPECT_EQ(run(closing_figures() + probe()), close::PeerClosed);
  EXPECT_EQ(racing->batches.size(), 1u);
  const auto calls = racing->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "confirm"), 2);
  EXPECT_TRUE(probed(*handler_));

  add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
  handler_->seen.clear();
  racing->batches.clear();
  racing->confirmations.push_back(std::unexpected(std::string("local-session-lookup")));
  EXPECT_EQ(run(closing_figures() + probe(), false), close::PeerClosed);
  EXPECT_TRUE(racing->batches.empty());
  EXPECT_FALSE(probed(*handler_));
  EXPECT_EQ(state_of("b"), LinkSessionState::Synchronizing);
}

// A loop dropped while its commit job runs leaves the locks and holds with
// the job: nothing else sees the table until the job has returned.
TEST_F(LinkSession, ALoopCancelledDuringTheCommitLeavesItsLocksWithTheJob) {
  auto racing = use_racing_host();
  std::promise<void> release;
  racing->apply_gate = release.get_future().share();
  auto started = racing->apply_started.get_future();

  namespace asio = boost::asio;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      scheduler_.executor(), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor->local_endpoint().port();
  auto loop = [](std::shared_ptr<asio::ip::tcp::acceptor> acceptor, LinkSessionStart s) -> runtime::Awaitable<void> {
    auto accepting = acceptor->async_accept(asio::use_awaitable);
    auto socket = std::make_shared<asio::ip::tcp::socket>(co_await std::move(accepting));
    auto running = run_link_session(*socket, std::move(s));
    (void)co_await std::move(running);
  }(acceptor, start());
  auto set = std::make_unique<runtime::TaskSet>(scheduler_.executor());
  set->spawn(std::move(loop));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto bytes = closing_figures();
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  set.reset();  // cancels the loop while the job waits
  EXPECT_TRUE(brellix::testing::stays_false([&] { return runtime_->table->try_lock().has_value(); }))
      << "the table lock stays with the commit job";
  EXPECT_FALSE(runtime_->route_owners->try_lock());

  release.set_value();
  const bool freed = brellix::testing::wait_until([&] { return runtime_->table->try_lock().has_value(); },
                                                  std::chrono::seconds(5), std::chrono::milliseconds(10));
  EXPECT_TRUE(freed) << "the job lets the locks go when it returns";
  EXPECT_EQ(state_of("b"), LinkSessionState::Synchronizing) << "the loop was dropped: nothing was committed";
  EXPECT_TRUE(runtime_->route_owners->try_lock().has_value());
  ::close(fd);
}

TEST(LinkSyncLimits, BudgetFromMaxSessions) {
  EXPECT_EQ(compute_link_sync_limits(0, 2048).messages, 4100u);
  EXPECT_EQ(compute_link_sync_limits(70000, 2048).messages, 266236u);
  EXPECT_EQ(compute_link_sync_limits(1, 2048).bytes, 4100u * 2052u);
  EXPECT_EQ(compute_link_sync_limits(1, std::numeric_limits<std::uint64_t>::max()).bytes,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace brellix::links
