#!/bin/sh
# Traces the idle link program and prints the system calls of the link
# thread alone: between two events there should be a single read.
# Usage: bench/proto/idle_trace.sh [BUILD_DIR]   (default build/release)
set -eu
build=${1:-build/release}
out=$(mktemp)
trap 'rm -f "$out" "$out.err"' EXIT
strace -f -tt -o "$out" "$build/bench/proto/bench_link_idle" 2000 3 2>"$out.err"
cat "$out.err"
tid=$(sed -n 's/^link thread \([0-9]*\) subscribed$/\1/p' "$out.err")
grep "^$tid " "$out"
