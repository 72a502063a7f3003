// The built program serves the web interface's page and scripts
// gzip-compressed to a browser that accepts it, and as they are to one that
// does not; what the browser unpacks is the file itself.
#include <gtest/gtest.h>

#include <regex>

#include "admin/serving/embedded_files.h"
#include "server/admin/admin_http_support.h"
#include "support/compression.h"

#include <zlib.h>
#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

// The gzip member's deflate stream, unpacked (the header's ten bytes and the
// eight-byte trailer around it, as zlib's gzip writer makes them).
std::string gunzip(const std::string& body) {
  if (body.size() < 18 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
    return "(not gzip)";
  }
  // Rewrapped as a zlib stream without its check, which inflate_bytes would
  // refuse: unpacked through a raw inflate instead.
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "(inflate)";
  std::string out(8 * 1024 * 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return code == Z_STREAM_END ? out : "(truncated)";
}

class ServeCompressedAssetsTest : public ServeFixture {};

TEST_F(ServeCompressedAssetsTest, ThePageAndItsScriptGoCompressedWhereTheBrowserTakesGzip) {
  prepare_data_root();
  const std::uint16_t admin_port = free_loopback_port();
  const int server = serve_admin(admin_port, logs_.path() / "server.log");
  ASSERT_GT(server, 0);
  const auto plain_page = ask(admin_port, "GET", "/");
  ASSERT_EQ(plain_page.status, 200u) << server_log();
  EXPECT_FALSE(plain_page.header("Content-Encoding"));
  std::smatch script;
  ASSERT_TRUE(std::regex_search(plain_page.body, script, std::regex(R"(/assets/[a-z0-9-]+\.[0-9a-f]{16}\.js)")));
  for (const std::string& path : {std::string("/"), std::string("/admin/operations"), script.str()}) {
    const auto plain = ask(admin_port, "GET", path);
    const auto packed = ask(admin_port, "GET", path, "Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_EQ(packed.status, 200u) << path;
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type")) << path;
    // The script shrinks to well under half; the small page shell less so.
    EXPECT_LT(packed.body.size(), path == script.str() ? plain.body.size() / 2 : plain.body.size()) << path;
    EXPECT_EQ(gunzip(packed.body), plain.body) << path;
    // A browser that refuses gzip gets the file as it is.
    const auto refused = ask(admin_port, "GET", path, "Accept-Encoding: gzip;q=0, identity\r\n");
    EXPECT_FALSE(refused.header("Content-Encoding")) << path;
    EXPECT_EQ(refused.body, plain.body) << path;
  }
  stop_server(server);
}

TEST(AcceptEncoding, TakesGzipUnlessItsWeightIsZero) {
  struct Case {
    std::string_view header;
    bool gzip;
  };
  constexpr Case kCases[] = {
      {"gzip", true},        {"GZip", true},           {"deflate, gzip;q=0.5", true}, {"gzip ; q=1.0", true},
      {"gzip;q=0", false},   {"gzip; q=0.000", false}, {"x-gzip", false},             {"br, identity", false},
      {"", false},           {"gzipped", false},       {"br,gzip", true},             {"gzip;q=0.01", true},
  };
  for (const auto& item : kCases) EXPECT_EQ(admin::accepts_gzip(item.header), item.gzip) << item.header;
}

}  // namespace
}  // namespace brellix::testing
