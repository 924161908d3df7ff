#!/usr/bin/env bash
# Writes tools/convert-order.txt: the functions that `mensura convert 12 FT M`
# runs once its parse image is made (as callgrind sees them, the C and C++
# runtimes' included: the tool is linked statically), which the tool's link
# lays out together at the start of its code. Run it after changing the
# tool's path; a function missing from the list still works, it only sits
# elsewhere and a start touches one more page of code.
#
#   bench/compare/tool_order.sh [TOOL]   (default build/tools/mensura)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${1:-$root/build/tools/mensura}"
[ -x "$tool" ] || { echo "tool_order.sh: no tool at $tool" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/cache"
XDG_CACHE_HOME="$work/cache" "$tool" convert 12 FT M >/dev/null
XDG_CACHE_HOME="$work/cache" valgrind --tool=callgrind --demangle=no --compress-strings=no \
  --compress-pos=no --callgrind-out-file="$work/cg.out" "$tool" convert 12 FT M >/dev/null 2>&1

{
  echo "# Functions that a conversion by the tool runs, for the linker to lay"
  echo "# out together (written by bench/compare/tool_order.sh)."
  awk -v tool="$(readlink -f "$tool")" '/^ob=/ { ob = substr($0, 4) }
       /^fn=/ { if (ob == tool && $0 !~ /^fn=0x/ && $0 !~ /^fn=\(below main\)/) print substr($0, 4) }' \
    "$work/cg.out" | sed -e 's/ .*//' -e "s/'[0-9]*$//" | sort -u
} >"$root/tools/convert-order.txt"
echo "wrote $(grep -vc '^#' "$root/tools/convert-order.txt") functions to tools/convert-order.txt"
