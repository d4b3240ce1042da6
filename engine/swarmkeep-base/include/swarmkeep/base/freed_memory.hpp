// Handing the pages of freed blocks back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace swarmkeep::base {

// glibc keeps the pages of freed blocks that lie between lasting ones until asked.
// Nothing under AddressSanitizer: its allocator owns every block, and glibc's,
// never used there, would set itself up on this first call, a setting-up that two
// threads calling at once race in (a crash seen in the sanitized tests).
inline void trim_freed_memory() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

}  // namespace swarmkeep::base
