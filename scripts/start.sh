#!/usr/bin/env bash
# Builds Tovrix and opens its window; arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" tovrix >&2
# With no arguments Tovrix opens its window; a command word runs the command line.
exec "$root/build/tovrix" "$@"
