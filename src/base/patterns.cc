/*
 * Builds each regular expression on first use and hands out the same RE2 object from then on.
 * compileAll calls every accessor once to move that cost to a moment the caller picks.
 */
#include "base/patterns.h"

namespace tovrix::patterns {

namespace {
// The object is never deleted, so the reference stays valid even while static objects are
// destroyed at exit.
const RE2& compiled(const char* pattern) {
  // Each caller keeps its own function-local static; this only builds it.
  auto* re = new RE2(pattern);  // lives for the whole process
  return *re;
}
}  // namespace

// The local static is initialised once even when several threads make the first call together.
#define TOVRIX_PATTERN(name, text)          \
  const RE2& name() {                       \
    static const RE2& re = compiled(text);  \
    return re;                              \
  }

TOVRIX_PATTERN(compoundTar, R"((?i)(\.tar\.(?:gz|gzip|bz2|xz|zst|lzma|lz4|br|lz|z)|\.t(?:gz|bz2?|xz|zst|lz|az))$)")
TOVRIX_PATTERN(title, R"((?i)(\.part0*1\.rar|\.7z\.001|\.tar\.(gz|xz|bz2)|\.[^.]+)$)")
TOVRIX_PATTERN(archiveName,
               R"((?i)\.(zipx?|7z|rar|tar|gz|gzip|bz2|xz|zst|lzma|lz4|br|lz|tgz|tbz2?|txz|tzst|tlz|taz|cab|arj|lzh|lha|cpio|001|0001)$)")
TOVRIX_PATTERN(rawPart, R"((?i)^(.+?)\.(part|split)\.?([0-9]{1,6})$)")
TOVRIX_PATTERN(rarPart, R"((?i)^(.+)\.part([0-9]+)\.rar$)")
TOVRIX_PATTERN(letterVolume, R"((?i)^(.+)\.([zr])([0-9]{2,})$)")
TOVRIX_PATTERN(numberedVolume, R"(^(.+)\.([0-9]{2,6})$)")
TOVRIX_PATTERN(progress, R"(\b([0-9]{1,3})%)")
TOVRIX_PATTERN(printableAscii, R"(^[ -~]*$)")
TOVRIX_PATTERN(engineVersion, R"(7-Zip(?: \([a-z]\))? ([0-9]+\.[0-9]+))")
TOVRIX_PATTERN(rarFormat, R"((?m)^\s*\S+\s+Rar5\s)")

#undef TOVRIX_PATTERN

void compileAll() {
  // This list is kept by hand: a pattern left out would still work, but would be compiled at its
  // first use.
  compoundTar(); title(); archiveName(); rawPart(); rarPart();
  letterVolume(); numberedVolume(); progress(); printableAscii(); rarFormat(); engineVersion();
}

}  // namespace tovrix::patterns
