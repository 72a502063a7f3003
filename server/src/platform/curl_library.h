// The server's opening of libcurl (curl_library.cpp): the library is opened at
// the first call of one of its functions, and this closes it again when it
// has stood unused. Called by the heap trimmer's quiet work; safe from any
// thread while others call libcurl.
#pragma once

#include <chrono>

namespace brellix::platform {

// How long the library stays open after its last use: the requests of one
// job (a gateway's several answers) follow each other closely.
inline constexpr std::chrono::seconds kCurlIdleBeforeClose{1};

// How long a transfer that ran out of time keeps the library open: its name
// lookup may still be running on libcurl's own thread, in the library's code,
// until the system's resolver gives up.
inline constexpr std::chrono::minutes kCurlKeptAfterTimeout{10};

// Closes libcurl and what it linked when no easy handle lives, no call is
// inside it, it has not been used since `now - kCurlIdleBeforeClose` and no
// timed-out transfer keeps it. The next call opens it again, initialised
// with the flags given to the first `curl_global_init`. True when it closed.
bool close_idle_curl_library(std::chrono::steady_clock::time_point now);

}  // namespace brellix::platform
