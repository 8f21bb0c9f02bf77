#!/usr/bin/env bash
# Builds the Debian package build/tovrix_VERSION_amd64.deb.
#   scripts/package.sh                   a release build in build/release,
#                                        hardened as Debian builds its own
#                                        packages, packaged and checked with
#                                        lintian
#   scripts/package.sh --tree DIR [OUT]  packages the build tree DIR as it is
#                                        (the tests do), into OUT (default: DIR)
# Prints the path of the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

release=yes
if [ "${1:-}" = "--tree" ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/package.sh [--tree DIR [OUT]]" >&2; exit 2; }
  tree=$(cd "$2" && pwd)
  out=${3:-$tree}
  release=no
else
  "$root/scripts/setup.sh"
  tree="$root/build/release"
  out="$root/build"
  # Debian's hardening: _FORTIFY_SOURCE, the stack protector, and a
  # read-only relocation table bound at start (-z relro -z now). The build
  # type gives the optimisation; the symbols are stripped anyway.
  flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2" \
                           dpkg-buildflags --get "$1"); }
  cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
  ldflags=$(flags LDFLAGS)
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DreleaseBuild=yes \
    -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
  ninja -C "$tree" -j "${TOVRIX_JOBS:-$(nproc)}" >&2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# cpack works in a scratch folder of its own inside OUT (two runs on one
# tree at once do not meet); the package goes to OUT.
scratch=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$tree" && cpack -G DEB -B "$scratch" >&2)
deb=$(find "$scratch" -maxdepth 1 -name 'tovrix_*_amd64.deb' | head -n 1)
[ -n "$deb" ] || { echo "scripts/package.sh: cpack made no package" >&2; exit 1; }

# cpack adds maintainer scripts calling ldconfig for any shared object under
# /usr/lib, though the window module is no library anyone links against and
# ldconfig never looks into /usr/lib/tovrix. The package needs no maintainer
# scripts at all (the desktop, MIME, icon and manual databases follow by
# their own triggers): they are taken out.
unpacked="$scratch/unpacked"
dpkg-deb -R "$deb" "$unpacked"
rm -f "$unpacked/DEBIAN/postinst" "$unpacked/DEBIAN/postrm"
dpkg-deb --root-owner-group -Zxz -b "$unpacked" "$out/$(basename "$deb")" >/dev/null
deb="$out/$(basename "$deb")"

# The release package passes lintian without an error or a warning, and its
# program and module are hardened (lintian tells that only as information).
if [ "$release" = yes ]; then
  report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || {
    echo "scripts/package.sh: lintian finds problems in $deb:" >&2
    echo "$report" >&2
    exit 1
  }
  if grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)' <<<"$report" >&2; then
    echo "scripts/package.sh: the release build is not hardened" >&2
    exit 1
  fi
fi
echo "$deb"
