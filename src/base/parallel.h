// Runs numbered tasks on a few threads, for work that splits into
// independent pieces (the entries of a ZIP, pieces of one output file,
// sector batches).
//
// The helper threads belong to one pool for the whole process, started
// lazily by the first call that needs a helper and kept for the life of the
// process, so that many small jobs in a row do not each start and stop
// threads (and each thread's own buffers). The pool never holds more than
// kMaxPoolThreads threads; calls from several threads at once share it, and
// a call whose helpers are all busy elsewhere runs its tasks itself.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// The most helper threads the process-wide pool starts.
inline constexpr int kMaxPoolThreads = 255;

// Runs tasks 0 .. count-1 on up to `max_threads` threads (fewer when the
// machine has fewer cores; on the calling thread alone for one task): the
// calling thread and helpers from the process-wide pool. The context is
// checked before each task. Returns the error of the lowest-numbered task
// that failed, and then `*failed` (if given) is that task's number; every
// task numbered below it has run to completion, while tasks above it may
// not have run at all. `task` gets the task's number and the number of the
// worker running it (below `max_threads`; 0 is the calling thread), so each
// worker can keep state of its own; no two workers of one call share a
// number. When runTasks returns, no helper runs any task of the call.
Status runTasks(const Context& ctx, int64_t count, int max_threads,
                const std::function<Status(int64_t task, int worker)>& task, int64_t* failed = nullptr);

// How many helper threads the process-wide pool has started so far (they
// never end): for tests, and the check that jobs reuse them.
int poolThreadsStarted();

}  // namespace tovrix
