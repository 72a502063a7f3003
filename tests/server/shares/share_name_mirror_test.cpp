#include "shares/share_name_mirror.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <random>

#include "runtime/scheduler.h"
#include "shares/share_queries.h"
#include "shares/share_search_budget.h"
#include "shares/share_writer.h"
#include "share_test_support.h"

namespace brellix::shares {
namespace {

using namespace test;
using Reply = ShareWriterReply;

ShareSearchTerm contains(std::string text) { return {SearchTermKind::FilenameContains, {}, 0, std::move(text)}; }

// A store fed by the share writer task, as the server feeds it, so that its
// mirror follows every round.
struct Mirror : ::testing::Test {
  TempShareStore temp;
  runtime::BlockingPool pool;
  ShareWriterStart start{temp.store};
  std::pair<runtime::UnboundedSender<ShareWriterRequest>, runtime::QueueReceiver<ShareWriterRequest>> queue =
      runtime::make_unbounded_queue<ShareWriterRequest>();
  std::optional<ShareWriterHandle> handle;

  void SetUp() override {
    auto started = start_share_writer(pool, start, std::move(queue.second), queue.first);
    ASSERT_TRUE(started.has_value()) << describe(started.error());
    handle = std::move(*started);
  }
  ~Mirror() override {
    if (handle) (void)stop_share_writer(std::move(*handle));
  }

  Reply run(ShareWriterBody body) {
    auto [reply, receiver] = runtime::make_oneshot<Reply>();
    EXPECT_TRUE(queue.first.send(ShareWriterRequest{std::move(reply), std::move(body)}).has_value());
    auto answer = receiver.blocking_receive();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Reply::failed(ShareStorageClass::Io, "dropped"));
  }
  void share(const ShareSessionIdentity& id, const std::string& owner, std::vector<SpoolEntry> list) {
    {
      std::lock_guard lock(start.registrations->mutex);
      start.registrations->entries[id.instance] = {id.generation, true};
    }
    auto spool = entries(std::move(list));
    OwnerKey key = make_owner_key(owner);
    EXPECT_EQ(run(AdmitSpoolRequest{id, key, spool}), Reply::applied());
    EXPECT_EQ(run(WriteSpoolRequest{id, key, spool, 0, spool->size()}), Reply::applied());
  }
  void leave(const ShareSessionIdentity& id, const std::string& owner) {
    EXPECT_EQ(run(RemoveSessionRequest{id, make_owner_key(owner)}), Reply::applied());
  }

  // MAX(created_sequence) as a read transaction begun now sees it.
  std::uint64_t stored_watermark() {
    auto reader = open_share_reader(temp.store);
    EXPECT_TRUE(reader.has_value());
    auto statement = reader->connection().statement("SELECT COALESCE(MAX(created_sequence), 0) FROM shares");
    EXPECT_TRUE(statement.has_value());
    auto row = (*statement)->step();
    EXPECT_TRUE(row.has_value() && *row);
    auto value = (*statement)->column_int64(0);
    (*statement)->reset();
    return static_cast<std::uint64_t>(value.value_or(-1));
  }

  // Every page of a search, `page_size` rows at a time, from the mirror and
  // from the scan statement; both must give the same rows in the same order
  // and the same cursors. Returns the names found.
  std::vector<std::string> both_paths(const std::vector<ShareSearchTerm>& raw, std::string_view owner,
                                      std::uint64_t page_size, bool mirrored = true) {
    std::vector<std::string> names;
    auto terms = expand_keyword_terms(raw);
    EXPECT_TRUE(terms.has_value());
    if (!terms) return names;
    const auto watermark = mirrored_share_watermark(temp.store);
    EXPECT_EQ(watermark.has_value(), true) << "the writer's mirror is trusted";
    EXPECT_EQ(watermark.value_or(0), stored_watermark());
    std::uint64_t cursor = 0;
    for (int pages = 0; pages < 1000; ++pages) {
      auto from_mirror = read_mirrored_page(temp.store, owner, *terms, cursor, watermark.value_or(0), page_size, false);
      auto from_scan = search_shares(temp.store, owner, *terms, cursor, watermark.value_or(0), page_size, SearchPlan::Scan);
      EXPECT_TRUE(from_scan.has_value());
      EXPECT_EQ(from_mirror.has_value(), mirrored);
      if (!from_scan) break;
      if (!from_mirror) {
        // A search the mirror does not answer still reads the statement.
        auto plain = search_shares(temp.store, owner, *terms, cursor, watermark.value_or(0), page_size);
        EXPECT_TRUE(plain.has_value() && plain->rows == from_scan->rows);
      } else {
        EXPECT_FALSE(from_mirror->over_budget);
        EXPECT_EQ(from_mirror->page.rows, from_scan->rows);
        EXPECT_EQ(from_mirror->page.next_cursor, from_scan->next_cursor);
      }
      for (const auto& row : from_scan->rows) names.push_back(row.filename.to_string());
      if (from_scan->rows.size() < page_size || !from_scan->next_cursor) break;
      cursor = *from_scan->next_cursor;
    }
    return names;
  }
};

TEST_F(Mirror, AnswersWhatTheStatementAnswers) {
  using V = std::vector<std::string>;
  share(identity(1), "alice",
        {add("Word07 start.mp3", 1), add("in the wORd07 middle.mp3", 2), add("ends in word07", 3),
         add("wordd07 broken.mp3", 4), add("ｗｏｒｄ０７ wide.mp3", 5), add("ＷＯＲＤ０７ wide upper.mp3", 6),
         add("ｗord０7 mixed widths.mp3", 7), add("aaab overlap.mp3", 8), add("word07 uncounted.mp3", 9, false),
         add("word07 video.avi", 10, true, MediaKind{1}), add("word07 marked.wma", 11, true, Mp3Attributes{24, 16000, 1}),
         add("word07 tag07 both.mp3", 12), add("tag07 only.mp3", 13)});
  share(identity(2), "bob", {add("word07 of bob.mp3", 14), add("Word07 start.mp3", 15)});
  share(identity(3), "alice", {add("word07 of alice again.mp3", 16), add("ends in word07", 17)});

  struct Case {
    std::vector<ShareSearchTerm> terms;
    std::string_view owner;
    std::uint64_t page_size;
    bool mirrored;
    V names;
  };
  const Case cases[] = {
      {{contains("word07")}, "carol", 100, true,
       V{"Word07 start.mp3", "in the wORd07 middle.mp3", "ends in word07", "ｗｏｒｄ０７ wide.mp3",
         "ＷＯＲＤ０７ wide upper.mp3", "word07 tag07 both.mp3", "word07 of bob.mp3", "Word07 start.mp3",
         "word07 of alice again.mp3"}},
      // Pages of two walk the same rows.
      {{contains("WORD07")}, "carol", 2, true,
       V{"Word07 start.mp3", "in the wORd07 middle.mp3", "ends in word07", "ｗｏｒｄ０７ wide.mp3",
         "ＷＯＲＤ０７ wide upper.mp3", "word07 tag07 both.mp3", "word07 of bob.mp3", "Word07 start.mp3",
         "word07 of alice again.mp3"}},
      // The searcher's own rows are left out, whichever of its sessions holds them.
      {{contains("word07")}, "alice", 100, true, V{"word07 of bob.mp3", "Word07 start.mp3"}},
      {{contains("aab")}, "carol", 100, true, V{"aaab overlap.mp3"}},
      {{contains("word07"), contains("tag07")}, "carol", 100, true, V{"word07 tag07 both.mp3"}},
      {{contains("word07 tag07"), {SearchTermKind::MaxResults, {}, 1, {}}}, "carol", 100, true,
       V{"word07 tag07 both.mp3"}},
      // Shapes the mirror leaves to the statement.
      {{contains("wo")}, "carol", 100, false,
       V{"Word07 start.mp3", "in the wORd07 middle.mp3", "ends in word07", "wordd07 broken.mp3", "ｗｏｒｄ０７ wide.mp3",
         "ＷＯＲＤ０７ wide upper.mp3", "word07 tag07 both.mp3", "word07 of bob.mp3", "Word07 start.mp3",
         "word07 of alice again.mp3"}},
      {{contains("word07"), {SearchTermKind::Type, {}, 0, "video"}}, "carol", 100, false, V{"word07 video.avi"}},
      {{contains("word07"), {SearchTermKind::FilenameExcludes, {}, 0, "start"}}, "carol", 100, false,
       V{"in the wORd07 middle.mp3", "ends in word07", "ｗｏｒｄ０７ wide.mp3", "ＷＯＲＤ０７ wide upper.mp3",
         "word07 tag07 both.mp3", "word07 of bob.mp3", "word07 of alice again.mp3"}},
      // A full-width keyword is searched as its ASCII form.
      {{contains("ｗｏｒｄ０７")}, "carol", 100, true,
       V{"Word07 start.mp3", "in the wORd07 middle.mp3", "ends in word07", "ｗｏｒｄ０７ wide.mp3",
         "ＷＯＲＤ０７ wide upper.mp3", "word07 tag07 both.mp3", "word07 of bob.mp3", "Word07 start.mp3",
         "word07 of alice again.mp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terms.front().text + " as " + std::string(c.owner));
    EXPECT_EQ(both_paths(c.terms, c.owner, c.page_size, c.mirrored), c.names);
  }
}

TEST_F(Mirror, FollowsRowsAddedAndRemovedAndHoldersThatLeave) {
  using V = std::vector<std::string>;
  share(identity(1), "alice", {add("song07 one.mp3", 1), add("song07 two.mp3", 2)});
  share(identity(2), "alice", {add("song07 one.mp3", 1)});  // a duplicate of alice's first copy
  share(identity(3), "bob", {add("song07 three.mp3", 3)});
  EXPECT_EQ(both_paths({contains("song07")}, "carol", 100), (V{"song07 one.mp3", "song07 two.mp3", "song07 three.mp3"}));

  // The first copy leaves with its session: the duplicate stands in for it.
  leave(identity(1), "alice");
  EXPECT_EQ(both_paths({contains("song07")}, "carol", 100), (V{"song07 one.mp3", "song07 three.mp3"}));

  const auto bob = make_owner_key("bob");
  auto removal = entries({remove("song07 three.mp3"), add("song07 four.mp3", 4)});
  EXPECT_EQ(run(WriteSpoolRequest{identity(3), bob, removal, 0, removal->size()}), Reply::applied());
  EXPECT_EQ(both_paths({contains("song07")}, "carol", 100), (V{"song07 one.mp3", "song07 four.mp3"}));

  // Every session leaves, and a new one takes the freed keys and sequences.
  leave(identity(2), "alice");
  leave(identity(3), "bob");
  EXPECT_EQ(both_paths({contains("song07")}, "carol", 100), V{});
  share(identity(4), "dave", {add("song07 five.mp3", 5)});
  EXPECT_EQ(both_paths({contains("song07")}, "carol", 100), (V{"song07 five.mp3"}));
}

// A page's rows share their names' bytes with the mirror's rows: the names
// still read as found once those rows have left and rows of names just as
// long have taken their slots.
TEST_F(Mirror, APageKeepsItsNamesAfterItsRowsLeave) {
  share(identity(1), "alice", {add("song07 one.mp3", 1), add("song07 two.mp3", 2)});
  auto terms = expand_keyword_terms({contains("song07")});
  ASSERT_TRUE(terms.has_value());
  auto page = read_mirrored_page(temp.store, "carol", *terms, 0, 100, 10, false);
  ASSERT_TRUE(page.has_value());
  leave(identity(1), "alice");
  share(identity(2), "bob", {add("tune07 six.mp3", 1), add("tune07 ten.mp3", 2)});
  ASSERT_EQ(page->page.rows.size(), 2u);
  EXPECT_EQ(page->page.rows[0].filename.view(), "song07 one.mp3");
  EXPECT_EQ(page->page.rows[1].filename.view(), "song07 two.mp3");
  EXPECT_EQ(both_paths({contains("une07")}, "carol", 100), (std::vector<std::string>{"tune07 six.mp3", "tune07 ten.mp3"}));
}

// Most rows leave at once: the lists are built again and the rows that
// stay move to fresh blocks; the searches after answer as the statement
// does, and rows shared after take the room of those gone.
TEST_F(Mirror, AnswersAsBeforeOnceMostRowsHaveLeft) {
  std::vector<SpoolEntry> many;
  for (int i = 0; i < 6000; ++i) many.push_back(add("gone07 " + std::to_string(i) + ".mp3", 1));
  share(identity(1), "alice", std::move(many));
  share(identity(2), "bob", {add("kept07 one.mp3", 1), add("gone07 kept07 two.mp3", 2)});
  EXPECT_EQ(both_paths({contains("gone07")}, "carol", 1000).size(), 6001u);
  leave(identity(1), "alice");
  using V = std::vector<std::string>;
  EXPECT_EQ(both_paths({contains("gone07")}, "carol", 100), V{"gone07 kept07 two.mp3"});
  EXPECT_EQ(both_paths({contains("kept07")}, "carol", 1), (V{"kept07 one.mp3", "gone07 kept07 two.mp3"}));
  share(identity(3), "dave", {add("kept07 three.mp3", 3)});
  EXPECT_EQ(both_paths({contains("kept07")}, "carol", 2),
            (V{"kept07 one.mp3", "gone07 kept07 two.mp3", "kept07 three.mp3"}));
}

TEST_F(Mirror, AgreesWithTheStatementOverRandomStoresAndSearches) {
  std::mt19937 random(2912);
  const std::vector<std::string> pieces = {"a", "b", "A", "B", "0", "1", "ａ", "Ａ", "ｂ", "０", " ", ".", "é", "x"};
  const std::vector<std::string> letters = {"a", "b", "A", "B", "0", "1", "x"};
  auto pick = [&](const std::vector<std::string>& from, std::size_t low, std::size_t high) {
    std::string text;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(low, high)(random);
    for (std::size_t i = 0; i < length; ++i) text += from[random() % from.size()];
    return text;
  };
  const std::vector<std::string> owners = {"alice", "bob", "carol"};
  std::map<std::uint8_t, std::vector<std::string>> live;  // session tag -> names it shares
  for (int round = 0; round < 40; ++round) {
    const auto tag = static_cast<std::uint8_t>(1 + random() % 6);
    const std::string& owner = owners[tag % owners.size()];
    if (live.contains(tag) && random() % 4 == 0) {
      leave(identity(tag), owner);
      live.erase(tag);
    } else if (live.contains(tag)) {
      std::vector<SpoolEntry> changes;
      auto& names = live[tag];
      if (!names.empty()) {
        const std::size_t at = random() % names.size();
        changes.push_back(remove(names[at]));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
      }
      std::string name = pick(pieces, 0, 10) + ".mp3";
      changes.push_back(add(name, 1));
      names.push_back(std::move(name));
      auto spool = entries(std::move(changes));
      EXPECT_EQ(run(WriteSpoolRequest{identity(tag), make_owner_key(owner), spool, 0, spool->size()}),
                Reply::applied());
    } else {
      std::vector<SpoolEntry> list;
      auto& names = live[tag];
      for (int i = 0; i < 12; ++i) {
        std::string name = pick(pieces, 0, 10);
        const int kind = static_cast<int>(random() % 6);
        if (kind == 0) {
          list.push_back(add(name, 1, false));
        } else if (kind == 1) {
          list.push_back(add(name, 1, true, MediaKind{2}));
        } else if (kind == 2) {
          list.push_back(add(name, 1, true, Mp3Attributes{24, 16000, 1}));
        } else {
          list.push_back(add(name, 1));
        }
        names.push_back(std::move(name));
      }
      share(identity(tag), owner, std::move(list));
    }
    for (int search = 0; search < 8; ++search) {
      std::vector<ShareSearchTerm> terms{contains(pick(letters, 3, 4))};
      if (random() % 3 == 0) terms.push_back(contains(pick(letters, 3, 3)));
      const std::uint64_t page_size = 1 + random() % 5;
      both_paths(terms, owners[random() % owners.size()], page_size);
    }
  }
}

// Rows that hold every trigram of the keyword but not the keyword itself
// are walked and read without being taken. A page read under a budget
// answers only when its page fills within the entries the budget lets it
// walk; past them the page is left to an unbudgeted read, which still finds
// every row. Matches among the walked rows, in many read-ahead batches and
// at every page size, come out as the statement gives them.
TEST_F(Mirror, ABudgetedPageAnswersOnlyWhatFillsWithinItsBudget) {
  std::vector<SpoolEntry> list{add("abcd first.mp3", 1)};
  for (int i = 0; i < 9000; ++i) list.push_back(add("abc bcd " + std::to_string(i) + ".mp3", 1));
  list.push_back(add("abcd last.mp3", 1));
  share(identity(1), "alice", std::move(list));
  auto terms = expand_keyword_terms({contains("abcd")});
  ASSERT_TRUE(terms.has_value());
  const auto watermark = mirrored_share_watermark(temp.store);
  ASSERT_TRUE(watermark.has_value());

  auto unbudgeted = read_mirrored_page(temp.store, "carol", *terms, 0, *watermark, 2, false);
  ASSERT_TRUE(unbudgeted.has_value()) << "the mirror answers this shape";
  EXPECT_FALSE(unbudgeted->over_budget);
  ASSERT_EQ(unbudgeted->page.rows.size(), 2u);
  EXPECT_EQ(unbudgeted->page.rows[1].filename, "abcd last.mp3");

  auto first = search_shares_within(temp.store, "carol", *terms, 0, *watermark, 1, std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value()) << "the page fills with the first row walked";
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->rows.size(), 1u);
  EXPECT_EQ((*first)->rows[0].filename, "abcd first.mp3");
  EXPECT_FALSE(search_shares_within(temp.store, "carol", *terms, 0, *watermark, 2, std::chrono::seconds(30))
                   .has_value())
      << "the second match lies past the entries the budget walks";

  std::vector<SpoolEntry> mixed;
  for (int i = 0; i < 60; ++i) {
    mixed.push_back(add("abcd " + std::to_string(i) + ".mp3", 1));
    if (i % 3 != 0) mixed.push_back(add("bcd abc " + std::to_string(i) + ".mp3", 1));
  }
  share(identity(2), "bob", std::move(mixed));
  for (std::uint64_t page_size : {1u, 7u, 16u, 17u, 100u}) {
    SCOPED_TRACE(page_size);
    const auto names = both_paths({contains("abcd")}, "carol", page_size);
    EXPECT_EQ(names.size(), 62u);
  }
}

TEST_F(Mirror, IsNoLongerTrustedOnceAnotherConnectionWrites) {
  share(identity(1), "alice", {add("song07 one.mp3", 1)});
  ASSERT_TRUE(mirrored_share_watermark(temp.store).has_value());
  // Another writer connection: the mirror cannot know what it writes.
  {
    auto other = open_share_writer(temp.store);
    ASSERT_TRUE(other.has_value());
  }
  EXPECT_FALSE(mirrored_share_watermark(temp.store).has_value());
  auto terms = expand_keyword_terms({contains("song07")});
  ASSERT_TRUE(terms.has_value());
  EXPECT_FALSE(read_mirrored_page(temp.store, "carol", *terms, 0, 100, 10, false).has_value());
  // Searches still answer, from the statement.
  auto page = search_shares(temp.store, "carol", *terms, 0, 100, 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].filename, "song07 one.mp3");
}

// What the mirror holds follows the rows it has: once most rows leave at
// once, the lists keep no room for the entries of those gone, and once the
// last row leaves, the lists and their table go too (a server whose clients
// shared and left holds what one whose clients never shared does).
TEST(MirrorMemory, ListsShrinkWhenRowsLeaveAndGoWithTheLast) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap and its figures";
#endif
  ShareNameMirror mirror;
  mirror.trust_from_empty();
  mirror.writer_opened();
  mirror.attach_writer();
  ASSERT_TRUE(mirror.trusted());
  // Blocks in the heap and blocks mapped apart (the table of lists is one).
  auto in_use = [] {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  auto round = [&](std::uint64_t first, std::uint64_t last, bool stored) {
    std::vector<ShareNameMirror::Change> changes;
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
      ShareNameMirror::Change change{sequence, std::nullopt};
      if (stored) {
        MirroredShare share;
        share.row.created_sequence = sequence;
        share.row.filename = protocol::SharedBytes::copy_of("C:\\share\\row number " + std::to_string(sequence) + ".mp3");
        share.session_key = 1;
        change.share = std::move(share);
      }
      changes.push_back(std::move(change));
    }
    mirror.apply(std::move(changes), {});
  };
  const std::size_t before = in_use();
  constexpr std::uint64_t kRows = 6000;
  for (std::uint64_t first = 1; first <= kRows; first += 500) round(first, first + 499, true);
  // The table of lists, a head of 16 bytes for each trigram, before any list.
  const std::size_t table = ShareNameMirror::kTrigrams * 16;
  EXPECT_GT(in_use(), before + table + 200'000);

  round(11, kRows, false);
  // The rows left move to one fresh block of slots (512 of them).
  const std::size_t block = 512 * sizeof(MirroredShare);
  EXPECT_LT(in_use(), before + table + block + 32 * 1024) << "ten rows left";
  EXPECT_TRUE(mirror.trusted());
  auto names = mirror.read([](const ShareNameMirror::View& view) {
    return view.find(10) != nullptr && view.find(11) == nullptr;
  });
  EXPECT_EQ(names, std::optional<bool>(true));

  round(1, 10, false);
  // (The C library keeps a few freed blocks of each size for reuse: they
  // count as in use.)
  EXPECT_LT(in_use(), before + 64 * 1024) << "no row left";
  EXPECT_TRUE(mirror.trusted());
  round(kRows + 1, kRows + 1, true);
  auto found = mirror.read([](const ShareNameMirror::View& view) { return view.find(kRows + 1) != nullptr; });
  EXPECT_EQ(found, std::optional<bool>(true));
  // One row keeps the table, one block and the lists of its own trigrams:
  // no list head for the trigrams no name holds.
  EXPECT_LT(in_use(), before + table + block + 32 * 1024) << "one row";
}

TEST(MirrorTrigrams, FoldCaseAndWidthAndSkipOtherCharacters) {
  EXPECT_EQ(ShareNameMirror::trigrams_of("aBc"), ShareNameMirror::trigrams_of("ａｂＣ"));
  EXPECT_EQ(ShareNameMirror::trigrams_of("abcab").size(), 3u) << "abc, bca, cab once each";
  EXPECT_TRUE(ShareNameMirror::trigrams_of("ab.cd é").empty());
  EXPECT_FALSE(ShareNameMirror::trigram_of(U'a', U'b', U'é').has_value());
}

}  // namespace
}  // namespace brellix::shares
