// How the process's allocator hands memory back, for long-running processes
// (the window). The Linux version lives in memory_linux.cc.
#pragma once

namespace tovrix {

// Blocks of 256 KiB and more are mapped on their own and given back to the
// system when freed. glibc's default raises that bound to the largest block
// freed so far (up to 32 MiB), so one large passing buffer (a decoded image,
// a long message) makes every later block of that size live in the heap,
// which seldom shrinks: a window's idle memory would then depend on what it
// once did.
void returnLargeBlocksToTheSystem();

}  // namespace tovrix
