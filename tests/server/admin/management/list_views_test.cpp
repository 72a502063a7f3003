// List views: the query's validation order, the signed cursors and their
// store's lifecycle (expiry, push-out, retirement, a new key after a
// restart) and the page envelope.
#include "admin/management/list_views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;

const runtime::SteadyTime kStart{std::chrono::hours(1)};

class ListViews : public ::testing::Test {
 protected:
  ListViews() : key_(*new_cursor_key()) {}

  std::string issue(ListView view = ListView::Online, runtime::SteadyTime at = kStart, ListRequest context = {}) {
    CursorEntry entry{"snap", "pos", view, context.limit, context.filter, context.sort, context.descending};
    auto cursor = issue_cursor(store_, key_, std::move(entry), at);
    EXPECT_TRUE(cursor);
    return cursor.value_or("");
  }

  std::expected<ListRequest, ListError> check(std::string_view target, ListView view = ListView::Online,
                                              runtime::SteadyTime at = kStart) {
    auto query = read_list_query(target);
    EXPECT_TRUE(query) << target;
    if (!query) return std::unexpected(ListError::ManagementUnavailable);
    return validate_list_query(*query, view, store_, key_, at);
  }

  CursorStore store_;
  CursorKey key_;
};

TEST_F(ListViews, ChecksRunInTheirFixedOrder) {
  const std::string long_filter(129, 'a');
  struct Case {
    std::string target;
    ListView view;
    std::optional<ListError> expected;
  };
  const Case cases[] = {
      {"/x", ListView::Bans, std::nullopt},
      {"/x?limit=50", ListView::Online, ListError::InvalidLimit},
      {"/x?limit=0&sort=bogus", ListView::Online, ListError::InvalidLimit},
      {"/x?limit=500", ListView::Channels, std::nullopt},
      {"/x?filter=%20%20", ListView::Bans, std::nullopt},
      {"/x?filter=" + long_filter, ListView::Bans, ListError::InvalidFilter},
      {"/x?filter=" + long_filter, ListView::Registered, ListError::InvalidFilter},
      {"/x?filter=ab", ListView::Bans, ListError::FilterNotSupported},
      {"/x?filter=ab&sort=bogus", ListView::Links, ListError::FilterNotSupported},
      {"/x?filter=ab&sort=bogus", ListView::Online, ListError::InvalidSort},
      {"/x?direction=desc", ListView::Online, ListError::InvalidSort},
      {"/x?sort=name", ListView::Registered, ListError::InvalidSort},
      {"/x?sort=username", ListView::Registered, std::nullopt},
      {"/x?sort=name&direction=DESC", ListView::Online, ListError::InvalidSort},
      {"/x?sort=level", ListView::Bans, ListError::InvalidSort},
      {"/x?sort=name&cursor=nodot", ListView::Online, ListError::InvalidCursor},
  };
  for (const auto& c : cases) {
    auto result = check(c.target, c.view);
    if (c.expected) {
      ASSERT_FALSE(result) << c.target;
      EXPECT_EQ(result.error(), *c.expected) << c.target;
    } else {
      EXPECT_TRUE(result) << c.target;
    }
  }
}

TEST_F(ListViews, ReadsTheRequestItValidated) {
  auto request = check("/x?filter=%20a*%20&sort=ip&direction=desc&limit=100&other=1");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->limit, 100);
  EXPECT_EQ(request->filter, "a*");
  EXPECT_EQ(request->sort, "ip");
  EXPECT_TRUE(request->descending);
  EXPECT_FALSE(request->continuation);
  auto plain = check("/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->limit, 200);
  EXPECT_FALSE(plain->sort);
  EXPECT_FALSE(plain->descending);
}

TEST_F(ListViews, UnreadableQueriesAreThePlainTextRejection) {
  for (std::string_view target : {"/x?limit=abc", "/x?limit=70000", "/x?sort=a&sort=b"}) {
    auto query = read_list_query(target);
    ASSERT_FALSE(query) << target;
    EXPECT_EQ(query.error().answer().status, 400u) << target;
  }
}

TEST_F(ListViews, ACursorIsSignedAndCarriesItsContinuation) {
  const std::string cursor = issue();
  ASSERT_EQ(cursor.size(), 104u);
  EXPECT_TRUE(cursor.starts_with("v2|"));
  EXPECT_EQ(cursor.substr(40), cursor_signature(key_, cursor.substr(0, 39)));
  for (int use = 0; use < 2; ++use) {
    auto request = check("/x?cursor=" + cursor);
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->continuation);
    EXPECT_EQ(request->continuation->snapshot, "snap");
    EXPECT_EQ(request->continuation->position, "pos");
  }
  std::string altered = cursor;
  altered[10] = altered[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(check("/x?cursor=" + altered).error(), ListError::InvalidCursor);
  std::string bad_signature = cursor;
  bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';
  EXPECT_EQ(check("/x?cursor=" + bad_signature).error(), ListError::InvalidCursor);
  // A signed payload that is not ours in form.
  const std::string foreign = "v1|abc";
  EXPECT_EQ(check("/x?cursor=" + foreign + "." + cursor_signature(key_, foreign)).error(), ListError::InvalidCursor);
}

TEST_F(ListViews, ACursorBelongsToItsViewAndContext) {
  const std::string cursor = issue(ListView::Online, kStart, ListRequest{200, "a*", "name", false, {}});
  EXPECT_EQ(check("/x?filter=a*&sort=name&cursor=" + cursor, ListView::Registered).error(),
            ListError::InvalidSort);
  EXPECT_EQ(check("/x?filter=a*&cursor=" + cursor, ListView::Registered).error(), ListError::CrossRouteCursor);
  for (std::string_view changed : {"filter=b*&sort=name", "filter=a*&sort=ip", "filter=a*&sort=name&direction=desc",
                                   "filter=a*&sort=name&limit=100", "sort=name"}) {
    EXPECT_EQ(check("/x?" + std::string(changed) + "&cursor=" + cursor).error(), ListError::CursorContextMismatch)
        << changed;
  }
  EXPECT_TRUE(check("/x?filter=%20a*&sort=name&direction=asc&cursor=" + cursor));
}

TEST_F(ListViews, CursorsExpireAfter900SecondsAndAreRememberedAsRetired) {
  const std::string cursor = issue();
  EXPECT_TRUE(check("/x?cursor=" + cursor, ListView::Online, kStart + 899s));
  EXPECT_EQ(check("/x?cursor=" + cursor, ListView::Online, kStart + 900s).error(), ListError::ExpiredCursor);
  EXPECT_EQ(check("/x?cursor=" + cursor, ListView::Online, kStart + 10000s).error(), ListError::ExpiredCursor);
  EXPECT_TRUE(store_.live.empty());
  EXPECT_TRUE(store_.issue_order.empty());
}

TEST_F(ListViews, NewerCursorsPushOutTheOldestAndRetirementsAreBounded) {
  const std::string first = issue();
  for (std::size_t i = 0; i < kLiveCursorBound; ++i) issue();
  EXPECT_EQ(store_.live.size(), kLiveCursorBound);
  EXPECT_EQ(check("/x?cursor=" + first).error(), ListError::ExpiredCursor);
  // 4096 further retirements push the first id out of memory.
  for (std::size_t i = 0; i < kRetiredCursorBound; ++i) issue();
  EXPECT_EQ(store_.retired.size(), kRetiredCursorBound);
  EXPECT_EQ(check("/x?cursor=" + first).error(), ListError::InvalidCursor);
}

TEST_F(ListViews, ACursorOfAnEarlierRunFailsItsSignature) {
  const std::string cursor = issue();
  key_ = *new_cursor_key();
  EXPECT_EQ(check("/x?cursor=" + cursor).error(), ListError::InvalidCursor);
}

TEST(ListPage, EnvelopeKeysAndCodes) {
  EXPECT_EQ(write_list_page({}, std::nullopt, 0, 0),
            R"({"rows":[],"nextCursor":null,"totalCount":0,"observedAtUtc":"1970-01-01T00:00:00Z"})");
  auto page = nlohmann::json::parse(write_list_page({R"({"a":1})", R"({"b":2})"}, "c\"x", 7, 1767225661));
  EXPECT_EQ(page["rows"].size(), 2u);
  EXPECT_EQ(page["nextCursor"], "c\"x");
  EXPECT_EQ(page["totalCount"], 7);
  EXPECT_EQ(page["observedAtUtc"], "2026-01-01T00:01:01Z");
  EXPECT_EQ(describe(ListError::CursorContextMismatch), "cursor_context_mismatch");
  EXPECT_EQ(list_error_status(ListError::ManagementUnavailable), 503u);
  EXPECT_EQ(list_error_status(ListError::ExpiredCursor), 400u);
}

}  // namespace
}  // namespace brellix::admin
