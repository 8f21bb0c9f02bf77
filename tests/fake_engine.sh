#!/bin/sh
# A scripted stand-in for the engine program, for cases the real one cannot
# produce on demand. The last argument chooses the behaviour.
last=""
for a in "$@"; do last="$a"; done
case "$last" in
  args) for a in "$@"; do printf '%s\n' "$a"; done ;;
  stdin) cat ;;
  output=*) head -c "${last#output=}" /dev/zero ;;
  progress=*) printf '%s' "${last#progress=}" >&2 ;;
  fail=*) printf '%s\n' "${last#fail=}" >&2; exit 2 ;;
  failout=*) printf '%s\n' "${last#failout=}"; exit 2 ;;
  hang) printf ' 5%%' >&2; exec sleep 600 ;;
  exit0) printf ' 7%%' >&2; exit 0 ;;
  *) echo "unknown mode $last" >&2; exit 9 ;;
esac
