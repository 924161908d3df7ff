#!/usr/bin/env bash
# Writes cmake/load-order.txt: the library's functions that loading the
# shipped properties file runs (as callgrind sees them), which the link lays
# out together at the start of the library's code. Run it after changing
# the load path; a function missing from the list still works, it only sits
# elsewhere in the library and loading touches one more page of code.
#
#   bench/compare/load_order.sh [--check] [BUILD]
#
# BUILD: a build of the library (default build-compare). --check writes
# nothing and fails when the list differs from what the build runs.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
build="${1:-${MENSURA_COMPARE_BUILD:-$root/build-compare}}"
lib="$(find "$build" -name 'libmensura.so' -print -quit)"
[ -n "$lib" ] || { echo "load_order.sh: no libmensura.so under $build" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/load.c" <<'C'
#include "mensura.h"
int main(int argc, char** argv) { return argc > 1 && units_initialize(argv[1]) ? 0 : 1; }
C
cc -O1 "$work/load.c" -I"$root/include" -L"$(dirname "$lib")" -lmensura \
  -Wl,-rpath,"$(dirname "$lib")" -o "$work/load"
valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$work/cg.out" "$work/load" "$root/data/units" 2>/dev/null

{
  echo "# Functions that loading a properties file runs, for the linker to lay"
  echo "# out together (written by bench/compare/load_order.sh)."
  awk '/^ob=/ { ob = substr($0, 4) }
       /^fn=/ { if (ob ~ /libmensura/ && $0 !~ /^fn=0x/) print substr($0, 4) }' "$work/cg.out" |
    sort -u
} >"$work/load-order.txt"
if [ "$check" = 1 ]; then
  if diff -u "$root/cmake/load-order.txt" "$work/load-order.txt"; then
    echo "cmake/load-order.txt lists what a load runs"
  else
    echo "cmake/load-order.txt is stale: run bench/compare/load_order.sh" >&2
    exit 1
  fi
else
  cp "$work/load-order.txt" "$root/cmake/load-order.txt"
  echo "wrote $(grep -vc '^#' "$root/cmake/load-order.txt") functions to cmake/load-order.txt"
fi
