#include "platform/heap.h"

#include <malloc.h>

namespace brellix::platform {

bool return_large_blocks_to_system() {
  // Setting the threshold explicitly also turns off glibc's adjustment of it
  // and of the trim threshold.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
}

}  // namespace brellix::platform
