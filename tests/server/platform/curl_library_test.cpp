#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The library is opened by the first call, and every kind of option value
// (a number, a text, a function, a pointer) and the information read back
// reach it as given: a file read through a file URL arrives whole.
TEST(CurlLibrary, OpensOnTheFirstCallAndForwardsEveryKindOfValue) {
  EXPECT_FALSE(curl_mapped()) << "libcurl was loaded at start";

  char path[] = "/tmp/brellix-curl-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = "brellix curl body\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(curl_mapped());
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  std::string received;
  const std::string url = std::string("file://") + path;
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
  std::remove(path);
}

}  // namespace
}  // namespace brellix::platform
