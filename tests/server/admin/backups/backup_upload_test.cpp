// The restore upload as the serving binary mounts it: the body is streamed
// into state/restore-upload.sqlite, refused before anything is written when
// it has no length or declares too much, refused at its 100th byte when the
// header does not match the length, and leaves no file when the client goes
// away mid-body. Also the restore from a generation through the document
// reader.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "admin/access/auth.h"
#include "admin/routes.h"
#include "persistence/backup_routes.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/backup_fixture.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
namespace backup = persistence::backup_restore;
namespace fs = std::filesystem;

class BackupUpload : public backup::testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    database_bytes_ = backup::testing::read_file(main_path());
    auto routes = backup_restore_routes(backup::register_backup_routes(root(), database_), pool_,
                                        [this](const fs::path&) -> std::optional<std::uint64_t> {
                                          const auto free = free_.load();
                                          if (free == kUnknown) return std::nullopt;
                                          return free;
                                        });
    served_ = testing::serve_as_local_admin(std::move(routes), std::make_shared<std::atomic<bool>>(true));
  }
  void TearDown() override {
    served_.reset();
    DataRootTest::TearDown();
  }
  std::string head(std::string_view length_header) {
    return "PUT /api/v1/admin/restore/file HTTP/1.1\r\nHost: x\r\n" + std::string(length_header) + "\r\n";
  }
  bool upload_left() const { return fs::exists(state() / "restore-upload.sqlite"); }
  // Waits for the upload file to appear (true) or to be gone (false).
  bool wait_upload(bool present) const {
    return brellix::testing::wait_until([&] { return upload_left() == present; }, 5s);
  }

  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::atomic<std::uint64_t> free_{std::uint64_t{1} << 40};
  std::string database_bytes_;
  runtime::BlockingPool pool_;
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(BackupUpload, RefusedBeforeTheBodyWithNothingCreated) {
  // A chunked body carries no length.
  auto chunked = testing::parse_answer(testing::http_exchange(
      served_->port(), head("Transfer-Encoding: chunked\r\nConnection: close\r\n") + "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 400u);
  EXPECT_EQ(chunked.body, R"({"error":"invalid_restore_upload"})");
  // Over half the free space less the reserve: the framework's text.
  free_.store(std::uint64_t{600} << 20);  // half is 300 MiB, less 256 MiB: 44 MiB may come
  auto large = testing::parse_answer(testing::http_exchange(
      served_->port(), head("Content-Length: " + std::to_string((std::uint64_t{44} << 20) + 1) +
                            "\r\nConnection: close\r\n")));
  EXPECT_EQ(large.status, 413u);
  EXPECT_EQ(large.body, "Failed to buffer the request body: length limit exceeded");
  free_.store(kUnknown);  // unknown free space: nothing may come
  EXPECT_EQ(testing::parse_answer(testing::http_exchange(served_->port(),
                                                         head("Content-Length: 4096\r\nConnection: close\r\n")))
                .status,
            413u);
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(BackupUpload, AWrongLengthIsRefusedAtTheHundredthByte) {
  // One byte more declared than the pages hold; only the first 100 bytes
  // are sent and the connection stays open: the answer comes anyway.
  const std::string declared = std::to_string(database_bytes_.size() + 1);
  testing::StreamReader reader(served_->port(), head("Content-Length: " + declared + "\r\n") +
                                                    database_bytes_.substr(0, 100));
  ASSERT_TRUE(reader.wait_for("invalid_restore_upload"));
  EXPECT_NE(reader.seen().find("HTTP/1.1 400"), std::string::npos);
  EXPECT_TRUE(wait_upload(false));
}

TEST_F(BackupUpload, AClientLeavingMidBodyLeavesNoFile) {
  const std::string declared = std::to_string(database_bytes_.size());
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), served_->port()});
    boost::asio::write(socket, boost::asio::buffer(head("Content-Length: " + declared + "\r\n") +
                                                   database_bytes_.substr(0, database_bytes_.size() / 2)));
    ASSERT_TRUE(wait_upload(true));
  }
  EXPECT_TRUE(wait_upload(false));
  EXPECT_FALSE(fs::exists(state() / "pending-restore.sqlite"));
}

TEST_F(BackupUpload, AWholeUploadIsStaged) {
  auto staged = testing::curl_request(served_->port(), "PUT", "/api/v1/admin/restore/file", database_bytes_,
                                      {"Content-Type: application/octet-stream"});
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.body, R"({"restartRequired":true,"auditWarning":false})");
  EXPECT_TRUE(fs::exists(state() / "pending-restore.sqlite"));
  EXPECT_FALSE(upload_left());
}

TEST_F(BackupUpload, RestoreFromAGenerationReadsItsDocument) {
  const std::string path = "/api/v1/admin/restore/generation";
  const std::vector<std::string> json = {"Content-Type: application/json"};
  EXPECT_EQ(testing::curl_request(served_->port(), "POST", path, R"({"fileName":"a.sqlite"})").status, 415);
  EXPECT_EQ(testing::curl_request(served_->port(), "POST", path, R"({"fileName":"a.sqlite","x":1})", json).status, 422);
  EXPECT_EQ(testing::curl_request(served_->port(), "POST", path, R"({"fileName":"../a.sqlite"})", json).body,
            R"({"error":"invalid_restore_generation"})");
  EXPECT_EQ(testing::curl_request(served_->port(), "POST", path, R"({"fileName":"a.sqlite"})", json).body,
            R"({"error":"invalid_restore_database"})");
}

}  // namespace
}  // namespace brellix::admin
