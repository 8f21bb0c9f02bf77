// What is fixed when the program is built: its package description (a small
// JSON document with the running "version" and the maker's "homepage") and
// the default update endpoint, which takes the homepage's place when not
// empty. CMake writes them from the project's settings (built_in.cc.in).
#pragma once

namespace tovrix::updates {

extern const char kPackageDescription[];
extern const char kDefaultEndpoint[];

}  // namespace tovrix::updates
