#include "reachability/http_body.h"

#include <curl/curl.h>

#include <mutex>

namespace brellix::reachability {

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::size_t append_limited_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& download = *static_cast<LimitedBody*>(user);
  const std::size_t bytes = size * count;
  if (download.body.size() + bytes > download.limit) {
    download.over_limit = true;
    return 0;
  }
  download.body.append(data, bytes);
  return bytes;
}

}  // namespace brellix::reachability
