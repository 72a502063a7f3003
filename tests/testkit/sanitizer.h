// How much slower a sanitizer build runs than the normal one, for the
// tests that bound a wait or a latency in wall-clock time. A bound scaled by
// it still tells a stalled path from a slow build: ThreadSanitizer runs our
// code about ten times slower, AddressSanitizer about three.
#pragma once

namespace brellix::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace brellix::testing
