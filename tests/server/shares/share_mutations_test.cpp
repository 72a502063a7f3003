#include "shares/share_mutations.h"

#include <gtest/gtest.h>

#include "share_test_support.h"

namespace brellix::shares {
namespace {

using namespace test;
using Class = ShareStorageClass;

// Applies requests one per transaction, keeping the committed counts the way
// the writer's batch loop does.
struct Mutations : ::testing::Test {
  TempShareStore temp;
  std::unique_ptr<ShareConnection> writer = std::move(*open_share_writer(temp.store));
  SessionCountMap committed;
  std::uint64_t committed_total = 0;
  ShareLimits limits;
  OwnerKey alice = make_owner_key("alice");
  OwnerKey bob = make_owner_key("bob");

  std::expected<ApplyOutcome, ShareStoreError> try_apply(ShareWriterBody body) {
    EXPECT_TRUE(writer->db().execute_batch("BEGIN DEFERRED").has_value());
    SessionDeltaMap deltas;
    ApplyInputs inputs{limits, &committed, &deltas, committed_total, 0};
    auto outcome = apply_writer_request(*writer, body, inputs);
    if (!outcome) {
      (void)writer->db().execute_batch("ROLLBACK");
      return outcome;
    }
    EXPECT_TRUE(writer->db().execute_batch("COMMIT").has_value());
    if (outcome->changed_session) {
      committed[*outcome->changed_session] += static_cast<std::uint64_t>(outcome->counted_delta);
      committed_total += static_cast<std::uint64_t>(outcome->counted_delta);
    }
    return outcome;
  }
  ApplyOutcome apply(ShareWriterBody body) {
    auto outcome = try_apply(std::move(body));
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : describe(outcome.error()));
    return outcome ? std::move(*outcome) : ApplyOutcome{};
  }

  struct Flush {
    ApplyOutcome admitted;
    ApplyOutcome written;
  };
  Flush flush(const ShareSessionIdentity& id, const OwnerKey& owner, std::vector<SpoolEntry> list) {
    SpoolEntries spool = entries(std::move(list));
    Flush out;
    out.admitted = apply(AdmitSpoolRequest{id, owner, spool});
    out.written = apply(WriteSpoolRequest{id, owner, spool, 0, spool->size()});
    return out;
  }

  std::int64_t scalar(const std::string& sql) {
    return persistence::query_int64(writer->db(), sql).value();
  }
  // files, bytes, duplicate files, duplicate bytes of a session's count row.
  std::vector<std::int64_t> counts(const ShareSessionIdentity& id) {
    auto statement = writer->db().prepare(
        "SELECT files, bytes, duplicate_files, duplicate_bytes FROM share_counts WHERE session_instance=?1");
    EXPECT_TRUE(statement->bind_blob(1, id.instance).has_value());
    if (!statement->step().value()) return {};
    return {statement->column_int64(0).value(), statement->column_int64(1).value(),
            statement->column_int64(2).value(), statement->column_int64(3).value()};
  }
  // The duplicate flag of a session's row of a file; -1 when it has none.
  std::int64_t duplicate_flag(const ShareSessionIdentity& id, std::string_view name) {
    auto statement = writer->db().prepare(
        "SELECT s.duplicate FROM shares AS s JOIN share_sessions AS ss ON ss.session_key=s.session_key "
        "WHERE ss.session_instance=?1 AND s.filename=?2");
    EXPECT_TRUE(statement->bind_blob(1, id.instance).has_value());
    EXPECT_TRUE(statement->bind_text(2, name).has_value());
    if (!statement->step().value()) return -1;
    return statement->column_int64(0).value();
  }
};

std::optional<std::uint64_t> visible_of(const std::vector<VisibleCountChange>& changes,
                                        const ShareSessionIdentity& id) {
  std::optional<std::uint64_t> last;
  for (const auto& change : changes) {
    if (change.identity == id) last = change.count;
  }
  return last;
}

TEST_F(Mutations, WorkedSequenceOfOneOwnerWithTwoSessions) {
  const auto a = identity(0xA);
  const auto b = identity(0xB);

  auto a_adds = flush(a, alice, {add("X", 100)});
  EXPECT_EQ(a_adds.admitted.visible_delta, 1);
  EXPECT_EQ(counts(a), (std::vector<std::int64_t>{1, 100, 0, 0}));

  auto b_adds = flush(b, alice, {add("X", 100)});
  EXPECT_EQ(b_adds.admitted.visible_delta, 1);
  EXPECT_EQ(visible_of(b_adds.admitted.visible_changes, b), 1u);
  EXPECT_EQ(b_adds.written.visible_delta, -1);
  EXPECT_EQ(visible_of(b_adds.written.visible_changes, b), 0u);
  EXPECT_EQ(counts(b), (std::vector<std::int64_t>{1, 100, 1, 100}));
  EXPECT_EQ(duplicate_flag(b, "X"), 1);

  auto a_removes = flush(a, alice, {remove("X")});
  EXPECT_EQ(a_removes.admitted.visible_delta, -1);
  EXPECT_EQ(visible_of(a_removes.admitted.visible_changes, a), 0u);
  EXPECT_EQ(counts(a), (std::vector<std::int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(a_removes.written.visible_delta, 1);
  EXPECT_EQ(visible_of(a_removes.written.visible_changes, b), 1u);
  EXPECT_EQ(counts(b), (std::vector<std::int64_t>{1, 100, 0, 0}));
  EXPECT_EQ(duplicate_flag(b, "X"), 0);
  EXPECT_EQ(duplicate_flag(a, "X"), -1);
}

TEST_F(Mutations, PromotionPrefersCountedThenLowestSessionThenOldestRow) {
  const auto a = identity(1);
  const auto b = identity(2);
  const auto c = identity(3);
  flush(a, alice, {add("X", 10)});
  flush(b, alice, {add("X", 20, /*counted=*/false)});
  flush(c, alice, {add("X", 30)});
  ASSERT_EQ(duplicate_flag(b, "X"), 1);
  ASSERT_EQ(duplicate_flag(c, "X"), 1);

  flush(a, alice, {remove("X")});
  EXPECT_EQ(duplicate_flag(b, "X"), 1) << "an uncounted duplicate loses to a counted one";
  EXPECT_EQ(duplicate_flag(c, "X"), 0);
  EXPECT_EQ(counts(c), (std::vector<std::int64_t>{1, 30, 0, 0}));

  // Removing a duplicate promotes nothing.
  auto removed = flush(b, alice, {remove("X")});
  EXPECT_EQ(removed.written.visible_delta, 0);
  EXPECT_EQ(duplicate_flag(c, "X"), 0);
}

TEST_F(Mutations, PerUserCapRefusesNewFilesButNotUpdatesOrDuplicates) {
  limits.per_user_cap = 2;
  const auto a = identity(1);
  const auto b = identity(2);
  auto first = flush(a, alice, {add("one", 1), add("two", 2), add("three", 3, /*counted=*/false)});
  ASSERT_EQ(first.admitted.rejected.size(), 1u);
  EXPECT_EQ(first.admitted.rejected[0], (ShareRejection{ShareRejectionReason::PerUserCap, "three"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares"), 2);

  // An update of a file already shared is no new file.
  auto update = flush(a, alice, {add("two", 22)});
  EXPECT_TRUE(update.admitted.rejected.empty());
  EXPECT_EQ(counts(a), (std::vector<std::int64_t>{2, 23, 0, 0}));

  // Another session of the owner: a copy of an offered file is a duplicate
  // and passes the cap; a new file does not.
  auto other = flush(b, alice, {add("one", 1), add("four", 4)});
  ASSERT_EQ(other.admitted.rejected.size(), 1u);
  EXPECT_EQ(other.admitted.rejected[0].filename, "four");
  EXPECT_EQ(duplicate_flag(b, "one"), 1);

  // Another owner is not counted against alice.
  auto others = flush(identity(9), bob, {add("one", 1)});
  EXPECT_TRUE(others.admitted.rejected.empty());
}

TEST_F(Mutations, ServerTotalCapRefusesAtEquality) {
  limits.server_total_cap = 3;
  flush(identity(1), alice, {add("a", 1), add("b", 1)});
  auto second = flush(identity(2), bob, {add("c", 1), add("d", 1)});
  ASSERT_EQ(second.admitted.rejected.size(), 1u);
  EXPECT_EQ(second.admitted.rejected[0], (ShareRejection{ShareRejectionReason::ServerTotalCap, "d"}));
  EXPECT_EQ(committed_total, 3u);
}

TEST_F(Mutations, SpoolBooksTheNetEffect) {
  const auto a = identity(1);
  flush(a, alice, {add("keep", 5), add("old", 7)});
  auto net = flush(a, alice, {add("tmp", 9), remove("tmp"), remove("old"), add("old", 8)});
  EXPECT_EQ(net.admitted.counted_delta, 0);
  EXPECT_EQ(counts(a), (std::vector<std::int64_t>{2, 13, 0, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE filename='tmp'"), 0);

  // A remove-all in the middle: what follows starts from an empty session.
  auto reset = flush(a, alice, {add("x", 1), remove_all(), add("y", 2)});
  EXPECT_EQ(reset.admitted.counted_delta, -1);
  EXPECT_EQ(counts(a), (std::vector<std::int64_t>{1, 2, 0, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE filename IN ('keep','old','x')"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE filename='y'"), 1);
}

TEST_F(Mutations, ResharingClearsTheRootAndKeepsTheDuplicateFlag) {
  const auto a = identity(1);
  const auto b = identity(2);
  flush(a, alice, {add("X", 100)});
  flush(b, alice, {add("X", 100)});
  ShareRoot root{};
  root.fill(7);
  auto attach = std::make_shared<ResultSlot<std::vector<std::uint8_t>>>();
  apply(AttachRootsRequest{b, {{"X", 100, root}, {"X", 99, root}, {"missing", 1, root}}, attach});
  EXPECT_EQ(attach->take(), (std::vector<std::uint8_t>{0, 2, 1}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE root IS NOT NULL"), 1);

  flush(b, alice, {add("X", 150)});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE root IS NOT NULL"), 0);
  EXPECT_EQ(duplicate_flag(b, "X"), 1);
  EXPECT_EQ(counts(b), (std::vector<std::int64_t>{1, 150, 1, 150}));
}

TEST_F(Mutations, RootsArePickedBySeedAndRemoved) {
  const auto a = identity(1);
  flush(a, alice, {add("p", 1), add("q", 2)});
  ShareRoot low{};
  low.fill(1);
  ShareRoot high{};
  high.fill(2);
  apply(AttachRootsRequest{a, {{"q", 2, high}, {"p", 1, low}}, nullptr});

  auto pick = [&](std::uint64_t seed) {
    auto slot = std::make_shared<ResultSlot<std::optional<PickedRoot>>>();
    apply(PickRootRequest{a, seed, slot});
    return slot->take().value();
  };
  EXPECT_EQ(pick(0)->root, low);
  EXPECT_EQ(pick(1)->root, high);
  EXPECT_EQ(pick(3)->size, 2u);

  auto remove = [&](ShareSessionIdentity who, const ShareRoot& root, std::uint8_t code) {
    auto slot = std::make_shared<ResultSlot<std::uint64_t>>();
    apply(RemoveRootRequest{who, root, slot, code});
    return slot->take();
  };
  // A passed proof is no failure: nothing is cleared.
  EXPECT_EQ(remove(a, low, 0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(pick(0)->root, low);
  EXPECT_EQ(remove(a, low, 3), std::optional<std::uint64_t>(1));
  EXPECT_EQ(pick(0)->root, high);
  EXPECT_EQ(remove(a, low, 1), std::optional<std::uint64_t>(0));
  auto unknown = std::make_shared<ResultSlot<std::optional<PickedRoot>>>();
  apply(PickRootRequest{identity(42), 0, unknown});
  auto filled = unknown->take();
  ASSERT_TRUE(filled.has_value()) << "an unknown session is answered, with no root";
  EXPECT_FALSE(filled->has_value());
  EXPECT_EQ(remove(identity(42), high, 2), std::optional<std::uint64_t>(0));
}

TEST_F(Mutations, ReadTotalsAnswersZeroForUnknownSessions) {
  flush(identity(1), alice, {add("a", 10), add("b", 5, false)});
  auto known = std::make_shared<ResultSlot<ShareTotals>>();
  apply(ReadTotalsRequest{identity(1), known});
  EXPECT_EQ(known->take(), (ShareTotals{1, 10}));
  auto unknown = std::make_shared<ResultSlot<ShareTotals>>();
  apply(ReadTotalsRequest{identity(2), unknown});
  EXPECT_EQ(unknown->take(), (ShareTotals{0, 0}));
}

TEST_F(Mutations, NegativeSizeFailsTheRequest) {
  auto failed = try_apply(AdmitSpoolRequest{identity(1), alice, entries({add("bad", -1)})});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ShareStoreError::storage("convert-share-size", Class::Transaction));
}

TEST_F(Mutations, RemoveSessionPromotesAndReportsTheDeparture) {
  const auto a = identity(1);
  const auto b = identity(2);
  flush(a, alice, {add("X", 100), add("Y", 1), add("Z", 3, false)});
  flush(b, alice, {add("X", 100)});

  auto removed = apply(RemoveSessionRequest{a, alice});
  EXPECT_EQ(removed.counted_delta, -2);
  EXPECT_EQ(removed.visible_delta, -1);  // Y goes, X moves to b
  ASSERT_TRUE(removed.removed_owner);
  EXPECT_EQ(*removed.removed_owner, "alice");
  EXPECT_EQ(removed.visible_changes.back(), (VisibleCountChange{a, std::nullopt}));
  EXPECT_EQ(visible_of(removed.visible_changes, b), 1u);
  EXPECT_EQ(duplicate_flag(b, "X"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE session_key NOT IN (SELECT session_key FROM share_sessions)"),
            0);
  EXPECT_TRUE(counts(a).empty());

  // Removing b, the only session left, promotes nothing and empties the store.
  auto last = apply(RemoveSessionRequest{b, alice});
  EXPECT_EQ(last.visible_delta, -1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares") + scalar("SELECT COUNT(*) FROM share_sessions"), 0);

  auto unknown = apply(RemoveSessionRequest{identity(77), alice});
  EXPECT_EQ(unknown.counted_delta, 0);
  EXPECT_FALSE(unknown.removed_owner);
  EXPECT_EQ(unknown.visible_changes, (std::vector<VisibleCountChange>{{identity(77), std::nullopt}}));
}

TEST_F(Mutations, RemoveSessionCountsDuplicatesAndIgnoresUncountedRows) {
  const auto a = identity(1);
  const auto b = identity(2);
  flush(a, alice, {add("X", 100)});
  flush(b, alice, {add("X", 100), add("U", 7, false)});
  VisibleAccumulator accumulator;
  ASSERT_TRUE(writer->db().execute_batch("BEGIN").has_value());
  auto result = remove_session_shares(*writer, b, accumulator);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files, 1);
  EXPECT_EQ(result->bytes, 100);
  EXPECT_EQ(counts(b), (std::vector<std::int64_t>{1, 100, 0, 0})) << "the count row stays, its duplicates cleared";
  ASSERT_TRUE(writer->db().execute_batch("COMMIT").has_value());
  EXPECT_EQ(duplicate_flag(a, "X"), 0);
}

}  // namespace
}  // namespace brellix::shares
