// What the outbound HTTP clients built on libcurl share: the library's
// one-time global start, and a write callback that keeps a reply body up to
// a limit and marks an overrun (the transfer then ends with a write error).
// Safe from any thread; each exchange owns its body.
#pragma once

#include <cstddef>
#include <string>

namespace brellix::reachability {

// curl_global_init, once per process; false when it failed.
bool curl_ready();

struct LimitedBody {
  explicit LimitedBody(std::size_t most) : limit(most) {}
  std::string body;
  std::size_t limit;  // the most bytes kept
  bool over_limit = false;
};

// A CURLOPT_WRITEFUNCTION whose user pointer is a LimitedBody.
std::size_t append_limited_body(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace brellix::reachability
