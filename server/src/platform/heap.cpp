#include "platform/heap.h"

#include <malloc.h>

namespace brellix::platform {

bool return_large_blocks_to_system() {
  // Setting the threshold explicitly also turns off glibc's adjustment of it
  // and of the trim threshold.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
  const bool kept = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaKeepBytes)) == 1;
  const bool padded = ::mallopt(M_TOP_PAD, static_cast<int>(kArenaGrowthBytes)) == 1;
  return mapped && kept && padded;
}

}  // namespace brellix::platform
