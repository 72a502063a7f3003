// The serve loop of the administration service: takes connections from an
// accept operation and serves HTTP/1.1 on each (keep-alive, one request at a
// time), with the body limit of the route each request matches. A stop ends
// the accepting at once, lets every request under way finish and closes
// each connection before its next request.
// The loop runs as one task, on a strand (its waits race their branches);
// each connection runs in a task of the loop's own set, so cancelling the
// loop's task cancels its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "admin/http/connection.h"
#include "admin/http/router.h"
#include "runtime/watch.h"

namespace brellix::admin::http {

struct ServeLimits {
  std::size_t header_limit = 16'384;                  // a longer request head is answered 431
  std::chrono::milliseconds head_timeout{30'000};     // to receive a whole request head
  std::chrono::milliseconds idle_timeout{60'000};     // between requests on a kept-alive connection
  std::chrono::milliseconds body_timeout{300'000};    // to receive a whole body
};

// The 413 answer of a body over its route's limit.
Response body_too_large_response();

// Serves until `stop` turns true or its sender is gone. `handler` answers
// every request (the router wrapped in its layers); `router` gives each
// request's body limit before its body is read. After the stop it waits for
// the open connections until they end or `abort` turns true, which cancels
// them. The accept operation is released before the loop returns.
runtime::Awaitable<void> serve(std::shared_ptr<ConnectionSource> source, std::shared_ptr<const Router> router,
                               Handler handler, runtime::WatchReceiver<bool> stop, ServeLimits limits = {},
                               std::optional<runtime::WatchReceiver<bool>> abort = std::nullopt);

}  // namespace brellix::admin::http
