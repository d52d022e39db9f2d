// Heap allocations made by the library's own code, counted by the bench program (alloc_count.cpp).
#pragma once

namespace bench {

// Starts counting the allocations whose caller lies in the library's code; false when the library's
// code cannot be located.
bool watch_library_allocations();
// malloc, calloc and realloc calls made by the library since counting started.
long library_allocations();

}  // namespace bench
