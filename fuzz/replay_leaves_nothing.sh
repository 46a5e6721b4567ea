#!/bin/sh
# Usage: replay_leaves_nothing.sh <replay program> <inputs...>
# Replays fuzz inputs with a temporary directory (TMPDIR) of the run's own, and fails when the
# run leaves anything in it: a fuzz target keeps what its conversions write there (the
# readers' logs of unsupported operations among them) in a scratch folder that it removes.
set -u
program=$1
shift
tmp=$(mktemp -d) || exit 1
TMPDIR=$tmp "$program" "$@"
status=$?
left=$(ls -A "$tmp")
rm -rf "$tmp"
if [ -n "$left" ]; then
  echo "FAIL: the replay left in its temporary directory: $left"
  exit 1
fi
exit "$status"
