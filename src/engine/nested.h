// Post-processing of an extraction result: the media filter and the budget
// of a multi-layer extraction. The nested archive step itself is
// Engine::unpackChildren (engine.h), implemented in nested.cc beside it.
#pragma once

#include <string>
#include <string_view>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

#include "engine/engine.h"

namespace tovrix {

// A job as one layer of a multi-layer extraction sees it: the job itself,
// its nesting level (0 for a job from a front end) and the budget shared by
// all layers of a deep job.
struct NestedJob : Job {
  NestedJob() = default;
  explicit NestedJob(const Job& job) : Job(job) {}
  int depth = 0;
  Expansion* budget = nullptr;
  // The layer above has charged this archive's listing to the budget
  // already, together with the other archives beside it.
  bool charged = false;
};

// Deletes everything in `folder` that is not an image, audio or video file,
// then the folders left empty (never `folder` itself).
Status keepMedia(const Context& ctx, const std::string& folder);

// Charges one listed archive to a multi-layer budget (none: nothing to
// charge): one archive, its entries and its expanded size, or the limit
// message when the budget cannot cover them.
Status chargeBudget(Expansion* budget, const Listing& listing);

// Charges the sizes of what was written directly inside `folder`, for a
// listing that gave no sizes. A folder that cannot be listed is an error:
// what cannot be counted would pass the limit unseen.
Status chargeWrittenSizes(Expansion* budget, const std::string& folder);

// True when the path's extension is one of the image, audio and video kinds.
bool mediaFile(std::string_view path);

}  // namespace tovrix
