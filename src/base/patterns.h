// The name patterns, compiled once and shared read-only by every thread.
#pragma once

#include <re2/re2.h>

namespace tovrix::patterns {

// A tar archive inside a single compressed stream (".tar.gz", ".tgz", ...).
const RE2& compoundTar();
// The end of a name that outputTitle removes when compoundTar does not match.
const RE2& title();
// A file name that ends in an archive extension (nested candidates, titles).
const RE2& archiveName();
// Volume families: raw split parts, RAR parts, letter volumes, numbered volumes.
const RE2& rawPart();
const RE2& rarPart();
const RE2& letterVolume();
// Two to six digits; a volume set takes two only after an archive name.
const RE2& numberedVolume();
// A progress percentage printed by the engine.
const RE2& progress();
// A ZIP password: printable ASCII only.
const RE2& printableAscii();
// The engine's version in its banner: "7-Zip (z) 26.03 (x64) : ...".
const RE2& engineVersion();
// The RAR5 row of the engine's format list ("7zz i").
const RE2& rarFormat();

// Compiles every pattern now, so the first job pays nothing.
void compileAll();

}  // namespace tovrix::patterns
