#include <malloc.h>

#include "sys/memory.h"

namespace tovrix {

void returnLargeBlocksToTheSystem() {
  // Setting the bound at all fixes it: glibc no longer moves it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace tovrix
