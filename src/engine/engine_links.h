// Symbolic links in archives the engine reads (7Z, RAR, cpio): their targets
// are read without ever being followed, checked by the rule every extractor
// of ours applies, and made by us once the engine has written everything
// else, so that no link exists while the engine writes.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/listing.h"

namespace tovrix {

// Fills in every target the listing did not print (the entry's data) with
// one engine run to standard output, then checks each link: a name the
// engine could read as a pattern or a switch is unverifiable; a target
// that breaks validLinkTarget, or a link under another link, is a bad link.
Status readEngineLinkTargets(const Engine& engine, const Context& ctx, const std::string& source,
                             const std::string& password, std::vector<EngineLink>* links);

// Extracts `source` into the empty folder `folder`: the engine writes every
// entry but `links`, then the links are made through the confined folder,
// each checked to resolve inside it.
Status extractWithEngineLinks(const Engine& engine, const Context& ctx, const std::string& source,
                              const std::string& folder, const std::string& password, const PercentFn& progress,
                              const std::vector<EngineLink>& links);

}  // namespace tovrix
