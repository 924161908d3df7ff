#!/usr/bin/env bash
# Times whole processes: `mensura convert 12 FT M` against GNU units
# (`units -t '12 ft' m`), /bin/true and a static program that prints a line
# (the floor of any tool's start), RUNS runs each (after one warm-up run),
# taken in turn so that other work on the machine weighs on all alike, and
# prints the medians and the ratios of Mensura to GNU units and to the floor.
#
#   process_times.sh [--tool PATH] [--hello PATH] [--runs N]
#
# The tool defaults to $MENSURA_TOOL, else the one the comparison's build
# made (build-compare/mensura/tools/mensura under the source root).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${MENSURA_TOOL:-$root/build-compare/mensura/tools/mensura}"
hello="$root/build-compare/hello_static"
runs=20

while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --hello) hello="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--tool PATH] [--hello PATH] [--runs N]" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "$0: --runs takes a positive whole number" >&2; exit 2 ;; esac

# Microseconds of one run of "$@", output discarded; empty when it fails.
# EPOCHREALTIME is read by the shell itself, so the timing forks nothing
# but the command.
time_once() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  t1=$EPOCHREALTIME
  echo $(( ${t1/./} - ${t0/./} ))
}

median() {
  printf '%s\n' "$@" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

have_units=0
if command -v units >/dev/null 2>&1 && units -t '12 ft' m >/dev/null 2>&1; then have_units=1; fi
have_tool=0
tool_out="missing"
if [ -x "$tool" ]; then
  if tool_out="$("$tool" convert 12 FT M 2>&1)"; then
    have_tool=1
  else
    tool_out="${tool_out:-exit status $?}"
  fi
fi

have_hello=0
if [ -x "$hello" ] && "$hello" >/dev/null 2>&1; then have_hello=1; fi

true_t=() units_t=() tool_t=() hello_t=()
for ((i = 0; i < runs; i++)); do
  true_t+=("$(time_once /bin/true)")
  if [ $have_hello = 1 ]; then hello_t+=("$(time_once "$hello")") || have_hello=0; fi
  if [ $have_units = 1 ]; then units_t+=("$(time_once units -t '12 ft' m)") || have_units=0; fi
  if [ $have_tool = 1 ]; then tool_t+=("$(time_once "$tool" convert 12 FT M)") || have_tool=0; fi
done

true_us="$(median "${true_t[@]}")"
echo "Whole processes, median of $runs runs each ($(date -u '+%Y-%m-%d %H:%M UTC'))"
printf '%-32s %12s\n' "process" "median"
printf '%-32s %12s\n' "/bin/true" "$(ms "$true_us")"
if [ $have_hello = 1 ]; then
  hello_us="$(median "${hello_t[@]}")"
  printf '%-32s %12s\n' "static program printing a line" "$(ms "$hello_us")"
fi
if [ $have_units = 1 ]; then
  units_us="$(median "${units_t[@]}")"
  printf '%-32s %12s\n' "units -t '12 ft' m" "$(ms "$units_us")"
else
  printf '%-32s %12s\n' "units -t '12 ft' m" "not run (GNU units missing: setup.sh)"
fi
if [ $have_tool = 1 ]; then
  tool_us="$(median "${tool_t[@]}")"
  printf '%-32s %12s   (prints: %s)\n' "mensura convert 12 FT M" "$(ms "$tool_us")" "$tool_out"
else
  printf '%-32s %12s\n' "mensura convert 12 FT M" "not run ($tool: ${tool_out%%$'\n'*})"
fi
if [ $have_units = 1 ] && [ $have_tool = 1 ]; then
  awk -v m="$tool_us" -v u="$units_us" -v t="$true_us" 'BEGIN {
    r = m / u
    printf "ratio Mensura / GNU units: %.3f (target 1/4: %s)\n", r, r <= 0.25 ? "met" : "NOT MET"
    if (u > t) printf "ratio less /bin/true:      %.3f\n", (m - t) / (u - t)
  }'
fi
if [ $have_hello = 1 ] && [ $have_tool = 1 ]; then
  awk -v m="$tool_us" -v h="$hello_us" 'BEGIN {
    r = m / h
    printf "ratio Mensura / static program: %.3f (target 1.5: %s)\n", r, r <= 1.5 ? "met" : "NOT MET"
  }'
fi
