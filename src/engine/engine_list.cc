// Archive listing: what a source is and what it holds, as its route reads it.
#include "engine/engine.h"
#include "engine/route.h"

namespace tovrix {

Status Engine::list(const Context& ctx, const std::string& path, const std::string& password, Listing* out,
                    const std::string& encoding) const {
  Route route;
  Status status = openRoute(*this, ctx, RouteRequest{path, "", password, encoding, RouteDepth::kFull}, &route);
  *out = std::move(route.listing);
  return status;
}

}  // namespace tovrix
