#!/bin/sh
# Usage: check_stops_on_report.sh <clang++> <probe source> <sanitizer flags...>
# Builds the probe target with libFuzzer and the given flags (those of `make fuzz`), runs it
# on an input that makes UndefinedBehaviorSanitizer report, and checks that the report ends
# the run and that libFuzzer saved the input. Exit 77 (skipped) without clang and libFuzzer.
set -u
cxx=$1
source=$2
shift 2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "no $cxx: skipped"
  exit 77
fi
if ! "$cxx" -fsanitize=fuzzer "$@" "$source" -o "$work/probe" 2>"$work/build.log"; then
  cat "$work/build.log"
  echo "$cxx cannot build a libFuzzer target here: skipped"
  exit 77
fi
mkdir "$work/corpus"
printf U >"$work/corpus/seed"
"$work/probe" -runs=100 -artifact_prefix="$work/" "$work/corpus" >"$work/run.log" 2>&1
status=$?
if ! grep -q "runtime error" "$work/run.log"; then
  cat "$work/run.log"
  echo "FAIL: the probe made no UndefinedBehaviorSanitizer report"
  exit 1
fi
if [ "$status" -eq 0 ]; then
  cat "$work/run.log"
  echo "FAIL: the run went on after the report (exit status 0)"
  exit 1
fi
if ! ls "$work"/crash-* >/dev/null 2>&1; then
  cat "$work/run.log"
  echo "FAIL: libFuzzer saved no artifact of the input"
  exit 1
fi
echo "the first report ended the run (exit status $status) and the input was saved"
