#include "platform/curl_library.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace brellix::platform {
namespace {

// Whether libcurl is mapped into this process.
bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl.so") != std::string::npos;
}

// A file holding `body`, removed with the object; read through its file URL.
struct TemporaryFile {
  explicit TemporaryFile(const std::string& body) {
    const int fd = ::mkstemp(path);
    if (fd < 0) return;
    written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
  }
  ~TemporaryFile() { std::remove(path); }
  std::string url() const { return std::string("file://") + path; }

  char path[32] = "/tmp/brellix-curl-XXXXXX";
  bool written = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The library is opened by the first call, and every kind of option value
// (a number, a text, a function, a pointer) and the information read back
// reach it as given: a file read through a file URL arrives whole.
TEST(CurlLibrary, OpensOnTheFirstCallAndForwardsEveryKindOfValue) {
  EXPECT_FALSE(curl_mapped()) << "libcurl was loaded at start";

  const std::string body = "brellix curl body\n";
  TemporaryFile file(body);
  ASSERT_TRUE(file.written);

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(curl_mapped());
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  std::string received;
  const std::string url = file.url();
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  // A number out of an option's range is refused by the library itself.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_IPRESOLVE, 99L), CURLE_BAD_FUNCTION_ARGUMENT);
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
  EXPECT_EQ(received, body);
  curl_off_t size = -1;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, static_cast<curl_off_t>(body.size()));
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
}

// A file's text read whole through a file URL by a handle of its own.
std::string read_through_curl(const std::string& url) {
  std::string received;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return "no handle";
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(handle) != CURLE_OK) received = "failed";
  curl_easy_cleanup(handle);
  return received;
}

// The library closes only when nothing holds it: a live handle or a use
// within the idle time keeps it; once closed it is unmapped, and the next
// handle opens and initialises it again, without a new curl_global_init.
TEST(CurlLibrary, ClosesWhenUnusedAndOpensAgainForTheNextHandle) {
  const std::string body = "closed and opened again\n";
  TemporaryFile file(body);
  ASSERT_TRUE(file.written);
  const std::string url = file.url();
  const auto later = [] { return std::chrono::steady_clock::now() + kCurlIdleBeforeClose; };

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  for (int round = 0; round < 2; ++round) {
    CURL* held = curl_easy_init();
    ASSERT_NE(held, nullptr) << "round " << round;
    EXPECT_EQ(read_through_curl(url), body) << "round " << round;
    EXPECT_FALSE(close_idle_curl_library(later())) << "a live handle; round " << round;
    curl_easy_cleanup(held);
    EXPECT_FALSE(close_idle_curl_library(std::chrono::steady_clock::now())) << "just used; round " << round;
    EXPECT_TRUE(curl_mapped());
    EXPECT_TRUE(close_idle_curl_library(later())) << "round " << round;
    EXPECT_FALSE(curl_mapped()) << "round " << round;
    EXPECT_FALSE(close_idle_curl_library(later())) << "already closed; round " << round;
  }
  // A list made while the library was open is freed by the one opened after.
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  ASSERT_NE(headers, nullptr);
  EXPECT_TRUE(close_idle_curl_library(later()));
  curl_slist_free_all(headers);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  EXPECT_TRUE(close_idle_curl_library(later()));
}

// A transfer that ran out of time may have left libcurl's name lookup
// running on a thread of the library's own: the library stays open until
// that lookup must have given up.
TEST(CurlLibrary, StaysOpenLongAfterATransferRanOutOfTime) {
  // A listener that never answers: the connection is made and no reply comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 100L);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(curl_easy_perform(handle), CURLE_OPERATION_TIMEDOUT);
  curl_easy_cleanup(handle);
  ::close(listener);

  EXPECT_FALSE(close_idle_curl_library(before + kCurlIdleBeforeClose + std::chrono::minutes(1)));
  EXPECT_TRUE(curl_mapped());
  EXPECT_TRUE(close_idle_curl_library(std::chrono::steady_clock::now() + kCurlKeptAfterTimeout));
  EXPECT_FALSE(curl_mapped());
}

}  // namespace
}  // namespace brellix::platform
