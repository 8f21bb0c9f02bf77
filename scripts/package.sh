#!/usr/bin/env bash
# Builds the Debian package build/tovrix_VERSION_amd64.deb.
#   scripts/package.sh                   a release build in build/release, packaged
#   scripts/package.sh --tree DIR [OUT]  packages the build tree DIR as it is
#                                        (the tests do), into OUT (default: DIR)
# Prints the path of the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--tree" ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/package.sh [--tree DIR [OUT]]" >&2; exit 2; }
  tree=$(cd "$2" && pwd)
  out=${3:-$tree}
else
  "$root/scripts/setup.sh"
  tree="$root/build/release"
  out="$root/build"
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DreleaseBuild=yes \
    -DBUILD_TESTING=OFF >/dev/null
  ninja -C "$tree" -j "${TOVRIX_JOBS:-$(nproc)}" >&2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# cpack works in its own scratch folder inside the tree; the package goes to OUT.
rm -f "$tree"/package/tovrix_*_amd64.deb
(cd "$tree" && cpack -G DEB -B "$tree/package" >&2)
deb=$(find "$tree/package" -maxdepth 1 -name 'tovrix_*_amd64.deb' | head -n 1)
[ -n "$deb" ] || { echo "scripts/package.sh: cpack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
echo "$out/$(basename "$deb")"
