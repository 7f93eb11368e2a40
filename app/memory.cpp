#include "app/memory.hpp"

#include <malloc.h>

namespace app {

void returnLargeBuffersToTheSystem() {
  // glibc's own initial threshold; setting it fixes it there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace app
