#pragma once

namespace app {

// Makes the C library hand photo-sized buffers straight back to the system
// when they are freed. By default glibc raises its threshold for that after
// the first large free, and later photos then stay resident for good.
void returnLargeBuffersToTheSystem();

}  // namespace app
