#!/usr/bin/env bash
# Times whole processes: `mensura convert 12 FT M` against GNU units
# (`units -t '12 ft' m`) and /bin/true, RUNS runs each (after one warm-up
# run), and prints the medians and the ratio Mensura / GNU units.
#
#   process_times.sh [--tool PATH] [--runs N]
#
# The tool defaults to $MENSURA_TOOL, else the one the comparison's build
# made (build-compare/mensura/tools/mensura under the source root).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${MENSURA_TOOL:-$root/build-compare/mensura/tools/mensura}"
runs=20

while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--tool PATH] [--runs N]" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "$0: --runs takes a positive whole number" >&2; exit 2 ;; esac

# Microseconds of one run of "$@", output discarded. EPOCHREALTIME is read
# by the shell itself, so the timing forks nothing but the command.
time_once() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  t1=$EPOCHREALTIME
  echo $(( (${t1/./} - ${t0/./}) ))
}

# Median microseconds of $runs runs of "$@", or "" when the command fails.
median_us() {
  local samples=() t i
  "$@" >/dev/null 2>&1 || return 0
  for ((i = 0; i < runs; i++)); do
    t="$(time_once "$@")" || return 0
    samples+=("$t")
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

true_us="$(median_us /bin/true)"
units_us=""
if command -v units >/dev/null 2>&1; then
  units_us="$(median_us units -t '12 ft' m)"
fi
mensura_us=""
mensura_out="missing"
if [ -x "$tool" ]; then
  mensura_out="$("$tool" convert 12 FT M 2>&1)" && mensura_us="$(median_us "$tool" convert 12 FT M)"
fi

echo "Whole processes, median of $runs runs ($(date -u '+%Y-%m-%d %H:%M UTC'))"
printf '%-32s %12s\n' "process" "median"
printf '%-32s %12s\n' "/bin/true" "$(ms "$true_us")"
if [ -n "$units_us" ]; then
  printf '%-32s %12s\n' "units -t '12 ft' m" "$(ms "$units_us")"
else
  printf '%-32s %12s\n' "units -t '12 ft' m" "not run (GNU units missing: setup.sh)"
fi
if [ -n "$mensura_us" ]; then
  printf '%-32s %12s   (prints: %s)\n' "mensura convert 12 FT M" "$(ms "$mensura_us")" "$mensura_out"
else
  printf '%-32s %12s\n' "mensura convert 12 FT M" "not run ($tool: ${mensura_out%%$'\n'*})"
fi
if [ -n "$units_us" ] && [ -n "$mensura_us" ]; then
  awk -v m="$mensura_us" -v u="$units_us" -v t="$true_us" 'BEGIN {
    r = m / u
    printf "ratio Mensura / GNU units: %.3f (target 1/4: %s)\n", r, r <= 0.25 ? "met" : "NOT MET"
    if (u > t) printf "ratio less /bin/true:        %.3f\n", (m - t) / (u - t)
  }'
fi
