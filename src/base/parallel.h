// Runs numbered tasks on a few threads, for work that splits into
// independent pieces of one output file (joining pieces, converting sector
// batches).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// Runs tasks 0 .. count-1 on up to `max_threads` threads (fewer when the
// machine has fewer cores; on the calling thread alone for one task). The
// context is checked before each task. Returns the error of the
// lowest-numbered task that failed, and then `*failed` (if given) is that
// task's number; every task numbered below it has run to completion, while
// tasks above it may not have run at all. `task` gets the task's number and
// the number of the worker running it (below `max_threads`), so each worker
// can keep state of its own.
Status runTasks(const Context& ctx, int64_t count, int max_threads,
                const std::function<Status(int64_t task, int worker)>& task, int64_t* failed = nullptr);

}  // namespace tovrix
