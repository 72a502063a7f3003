#include "shares/share_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/sqlite.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "share_store_counts.h"
#include "share_test_support.h"

namespace brellix::shares {
namespace {

namespace fs = std::filesystem;
using Class = ShareStorageClass;

struct StoreFixture : ::testing::Test {
  testing::TempDir dir;
  fs::path generation = dir.path() / "gen";
  fs::path database = generation / "shares.sqlite";
  const protocol::ShareSchemaCatalogue& catalogue = protocol::get_share_schema_catalogue();

  void SetUp() override { fs::create_directory(generation); }

  ShareStore open() {
    auto store = open_share_store(database.string(), catalogue);
    EXPECT_TRUE(store.has_value()) << (store ? "" : describe(store.error()));
    return *store;
  }

  // Changes the file behind the store's back, with a plain connection.
  void tamper(std::string_view sql) {
    auto db = persistence::Connection::open(database.string(), persistence::kOpenReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch(sql).has_value());
  }

  void expect_open_fails(std::string_view step, Class storage_class) {
    auto store = open_share_store(database.string(), catalogue);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), ShareStoreError::storage(step, storage_class)) << describe(store.error());
  }
};

TEST_F(StoreFixture, NewDatabaseHoldsTheCatalogueSchemaAndOneMetadataRow) {
  ShareStore store = open();
  EXPECT_EQ(test::open_connections(store), 0u);
  EXPECT_FALSE(store.health().has_value());

  auto db = persistence::Connection::open(database.string(), persistence::kOpenReadOnly);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(persistence::query_int64(*db, "PRAGMA user_version").value(), 12);
  EXPECT_EQ(persistence::query_optional_text(*db, "PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(persistence::query_int64(*db,
                                     "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('share_schema_metadata',"
                                     "'share_sessions','share_sessions_by_owner','shares','shares_by_name',"
                                     "'shares_browse_order','shares_by_root','shares_rooted','share_counts')")
                .value(),
            9);
  auto row = db->prepare("SELECT singleton_id, schema_version, schema_sha256 FROM share_schema_metadata");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_int64(0).value(), 1);
  EXPECT_EQ(row->column_int64(1).value(), 12);
  auto fingerprint = row->column_blob(2).value();
  EXPECT_TRUE(std::equal(fingerprint.begin(), fingerprint.end(), catalogue.fingerprint.begin(),
                         catalogue.fingerprint.end()));
  EXPECT_FALSE(row->step().value());
}

TEST_F(StoreFixture, ReopeningValidatesWithoutCreating) {
  close_share_store(open());
  auto before = fs::last_write_time(database);
  ShareStore again = open();
  EXPECT_EQ(test::open_connections(again), 0u);
  auto db = persistence::Connection::open(database.string(), persistence::kOpenReadOnly);
  EXPECT_EQ(persistence::query_int64(*db, "SELECT COUNT(*) FROM share_schema_metadata").value(), 1);
  (void)before;
}

TEST_F(StoreFixture, PathChecks) {
  database = generation / "Shares.sqlite";
  expect_open_fails("validate-database-path", Class::Schema);
  database = generation / "shares.sqlite3";
  expect_open_fails("validate-database-path", Class::Schema);

  database = dir.path() / "missing" / "shares.sqlite";
  expect_open_fails("inspect-generation-directory", Class::Io);

  fs::create_directory_symlink(generation, dir.path() / "link");
  database = dir.path() / "link" / "shares.sqlite";
  expect_open_fails("validate-generation-directory", Class::Schema);

  database = generation / "shares.sqlite";
  fs::create_directory(database);
  expect_open_fails("inspect-database", Class::Io);
}

TEST_F(StoreFixture, DatabaseThatIsASymbolicLinkIsRefused) {
  fs::path real = generation / "real.sqlite";
  testing::write_file(real, "");
  fs::create_symlink(real, database);
  expect_open_fails("inspect-database", Class::Io);
}

TEST_F(StoreFixture, TamperedSchemaIsRefused) {
  struct Case {
    std::string_view sql;
    std::string_view step;
    Class storage_class;
  };
  const Case cases[] = {
      {"PRAGMA user_version=11;", "validate-schema-version", Class::Schema},
      {"UPDATE share_schema_metadata SET schema_sha256=zeroblob(32);", "validate-schema-metadata", Class::Schema},
      {"DELETE FROM share_schema_metadata;", "validate-schema-metadata", Class::Schema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    fs::remove_all(generation);
    fs::create_directory(generation);
    close_share_store(open());
    tamper(c.sql);
    expect_open_fails(c.step, c.storage_class);
  }
}

// A damaged index page is found by the quick check when the store opens.
TEST_F(StoreFixture, DamagedFileFailsTheQuickCheckAsIntegrity) {
  close_share_store(open());
  std::int64_t root_page = 0;
  std::int64_t page_size = 0;
  {
    auto db = persistence::Connection::open(database.string(), persistence::kOpenReadOnly);
    ASSERT_TRUE(db.has_value());
    root_page = persistence::query_int64(*db, "SELECT rootpage FROM sqlite_schema WHERE name='shares_by_name'").value();
    page_size = persistence::query_int64(*db, "PRAGMA page_size").value();
  }
  ASSERT_FALSE(fs::exists(database.string() + "-wal") && fs::file_size(database.string() + "-wal") > 0);
  std::string bytes = testing::read_file(database);
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(root_page * page_size));
  bytes[static_cast<std::size_t>((root_page - 1) * page_size)] = 0x7F;  // no page type at all
  testing::write_file(database, bytes);

  auto store = open_share_store(database.string(), catalogue);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().storage_class, Class::Integrity) << describe(store.error());
  EXPECT_TRUE(store.error().step == "validate-quick-check" || store.error().step == "read-quick-check")
      << store.error().step;
}

TEST_F(StoreFixture, FingerprintCoversTheEightTextsOnly) {
  const auto base = protocol::share_schema_fingerprint(catalogue);
  std::string protocol::ShareSchemaCatalogue::*texts[] = {
      &protocol::ShareSchemaCatalogue::create_schema,  &protocol::ShareSchemaCatalogue::insert_metadata,
      &protocol::ShareSchemaCatalogue::select_metadata, &protocol::ShareSchemaCatalogue::insert_share,
      &protocol::ShareSchemaCatalogue::delete_share_by_sequence,
      &protocol::ShareSchemaCatalogue::delete_session_shares,
      &protocol::ShareSchemaCatalogue::search_select,  &protocol::ShareSchemaCatalogue::browse_select,
  };
  for (auto text : texts) {
    protocol::ShareSchemaCatalogue changed = catalogue;
    (changed.*text)[0] ^= 0x20;
    EXPECT_NE(protocol::share_schema_fingerprint(changed), base);
  }
  protocol::ShareSchemaCatalogue other_version = catalogue;
  other_version.schema_version = 13;
  EXPECT_EQ(protocol::share_schema_fingerprint(other_version), base);
}

TEST_F(StoreFixture, ReadersArePooledAndReusedLastInFirstOut) {
  ShareStore store = open();
  persistence::Connection* first = nullptr;
  {
    auto reader = open_share_reader(store);
    ASSERT_TRUE(reader.has_value());
    first = &reader->connection().db();
  }
  EXPECT_EQ(test::idle_readers(store), 1u);
  {
    auto again = open_share_reader(store);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(&again->connection().db(), first);
    auto second = open_share_reader(store);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(&second->connection().db(), first);
    EXPECT_EQ(test::open_connections(store), 2u);
  }
  EXPECT_EQ(test::idle_readers(store), 2u);
}

TEST_F(StoreFixture, FirstFailureMakesTheStoreUnhealthyForGood) {
  ShareStore store = open();
  mark_share_storage_unhealthy(store, Class::Io);
  mark_share_storage_unhealthy(store, Class::Integrity);
  auto reader = open_share_reader(store);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(), ShareStoreError::storage("ensure-share-storage-healthy", Class::Io));
  auto writer = open_share_writer(store);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), ShareStoreError::storage("ensure-share-storage-healthy", Class::Io));
  EXPECT_EQ(share_error_id(reader.error()), "share-storage-io");
}

// A connection gives back its cached pages and its map of the file, and
// reads and writes as before after it.
TEST_F(StoreFixture, ReleasedPagesComeBackAsTheConnectionNeedsThem) {
  ShareStore store = open();
  auto opened = open_share_writer(store);
  ASSERT_TRUE(opened.has_value());
  ShareConnection& writer = **opened;
  auto& db = writer.db();
  auto write_spool = [&](std::uint8_t tag, int files) {
    std::vector<SpoolEntry> list;
    for (int i = 0; i < files; ++i) list.push_back(test::add("C:\\music\\a long enough name " + std::to_string(i) + ".mp3", i));
    auto spool = test::entries(std::move(list));
    const OwnerKey key = make_owner_key("owner" + std::to_string(tag));
    ASSERT_TRUE(db.execute_batch("BEGIN").has_value());
    ShareWriterBody admit = AdmitSpoolRequest{test::identity(tag), key, spool};
    ShareWriterBody write = WriteSpoolRequest{test::identity(tag), key, spool, 0, spool->size()};
    for (ShareWriterBody* body : {&admit, &write}) ASSERT_TRUE(apply_writer_request(writer, *body, ApplyInputs{}).has_value());
    ASSERT_TRUE(db.execute_batch("COMMIT").has_value());
  };
  auto rows = [&] {
    auto count = persistence::query_int64(db, "SELECT COUNT(*) FROM shares");
    return count.value_or(-1);
  };
  auto cache_used = [&] {
    int used = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(db.native_handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
    return used;
  };
  const std::string file = fs::canonical(database).string();
  auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.ends_with(" " + file)) return true;
    }
    return false;
  };

  write_spool(1, 3000);
  ASSERT_EQ(rows(), 3000);
  const int held = cache_used();
  EXPECT_GT(held, 256 * 1024);
  EXPECT_TRUE(mapped());

  EXPECT_TRUE(release_share_pages(writer));
  EXPECT_LT(cache_used(), held / 8);
  EXPECT_FALSE(mapped());

  EXPECT_EQ(rows(), 3000);
  // Pages the log holds are read from it; once they are in the file, a
  // read maps the file again.
  ASSERT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);").has_value());
  EXPECT_EQ(rows(), 3000);
  EXPECT_TRUE(mapped()) << "a read maps the file again";
  write_spool(2, 10);
  EXPECT_EQ(rows(), 3010);
}

TEST_F(StoreFixture, CloseWaitsForLentReaderAndThenRefuses) {
  ShareStore store = open();
  auto lent = open_share_reader(store);
  ASSERT_TRUE(lent.has_value());
  { auto idle = open_share_reader(store); }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close_share_store(store);
    closed = true;
  });
  while (test::idle_readers(store) != 0) std::this_thread::yield();
  EXPECT_TRUE(brellix::testing::stays_false([&] { return closed.load(); }));
  { auto gone = std::move(*lent); }
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(test::open_connections(store), 0u);
  EXPECT_EQ(test::idle_readers(store), 0u);
  auto refused = open_share_reader(store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ShareStoreErrorKind::StorageClosed);
  EXPECT_EQ(share_error_id(refused.error()), "share-storage-closed");
}

TEST(ShareStoreErrorTexts, IdentifiersAndTexts) {
  EXPECT_EQ(describe(ShareStoreError::storage("open-reader", Class::Io)),
            "share storage failed during open-reader (Io)");
  EXPECT_EQ(describe(ShareStoreError::temp_io("/tmp/x", "create-folder", 2)),
            "share temporary storage I/O failed during create-folder");
  EXPECT_EQ(share_error_id(ShareStoreError::of(ShareStoreErrorKind::WriterQueueClosed)), "share-writer-queue-closed");
  EXPECT_EQ(describe(ShareStoreError::of(ShareStoreErrorKind::SessionStale)),
            "the share command session generation is stale or revoked");
  EXPECT_EQ(share_error_id(ShareStoreError::storage("x", Class::WriterStopped)), "share-storage-writer-stopped");
}

}  // namespace
}  // namespace brellix::shares
