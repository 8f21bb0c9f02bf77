#!/usr/bin/env bash
# Builds Tovrix and starts it; arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" tovrix >&2
# The window comes later; until then Tovrix is its command line.
[ $# -gt 0 ] || set -- --help
exec "$root/build/tovrix" "$@"
