#!/usr/bin/env bash
# Times whole processes: `mensura convert 12 FT M` against GNU units
# (`units -t '12 ft' m`), /bin/true and a static program that prints a line
# (the floor of any tool's start), RUNS runs each (after one warm-up run),
# taken in turn so that other work on the machine weighs on all alike, and
# prints the medians and the ratios of Mensura to GNU units and to the floor.
# Then the CPU time of the tool and of the static program (user and system
# time of the children, per run, median of interleaved rounds), their page
# faults (perf, where it works) and their instructions (valgrind, whole
# process): wall times on a shared machine are mostly waiting for a CPU.
#
#   process_times.sh [--tool PATH] [--hello PATH] [--runs N] [--cpu-rounds N]
#
# The tool defaults to $MENSURA_TOOL, else the one the comparison's build
# made (build-compare/mensura/tools/mensura under the source root).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${MENSURA_TOOL:-$root/build-compare/mensura/tools/mensura}"
hello="$root/build-compare/hello_static"
runs=20
cpu_rounds=7
cpu_batch=100

while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --hello) hello="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cpu-rounds) cpu_rounds="$2"; shift 2 ;;
    *) echo "usage: $0 [--tool PATH] [--hello PATH] [--runs N] [--cpu-rounds N]" >&2; exit 2 ;;
  esac
done
for n in "$runs" "$cpu_rounds"; do
  case "$n" in ''|*[!0-9]*|0) echo "$0: --runs and --cpu-rounds take a positive whole number" >&2; exit 2 ;; esac
done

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

# ------------------------------------------------------------ CPU time --

# How CPU time is counted: perf's task-clock of each process from its exec,
# where perf can count; else the shell's `time` of a loop (getrusage of the
# children), which also holds each fork's own share before the exec.
cpu_method=shell
if command -v perf >/dev/null 2>&1 &&
  perf stat -x, -e task-clock -- /bin/true 2>&1 >/dev/null | grep -q task-clock; then
  cpu_method=perf
fi

# CPU microseconds per run of "$@", the mean of a batch of cpu_batch runs.
cpu_per_run() {
  if [ $cpu_method = perf ]; then
    perf stat -x, -r "$cpu_batch" -e task-clock -- "$@" 2>&1 >/dev/null |
      awk -F, '$3 == "task-clock" { printf "%d", $1 * 1000 }'
    return
  fi
  local TIMEFORMAT='%3U %3S' i out
  out="$( { time for ((i = 0; i < cpu_batch; i++)); do "$@" >/dev/null 2>&1; done; } 2>&1 )"
  awk -v t="$out" -v n="$cpu_batch" 'BEGIN { split(t, f, " "); printf "%d", (f[1] + f[2]) * 1e6 / n }'
}

# Page faults of one run of "$@", from perf; empty where perf cannot count.
page_faults() {
  [ $cpu_method = perf ] || return 0
  perf stat -x, -e page-faults -- "$@" 2>&1 >/dev/null | awk -F, '$3 == "page-faults" && $1 ~ /^[0-9]+$/ { print $1 }'
}

# Instructions of one whole run of "$@" (valgrind's count, from the first
# instruction of the process); empty without valgrind.
instructions() {
  command -v valgrind >/dev/null 2>&1 || return 0
  valgrind --tool=callgrind --callgrind-out-file=/dev/null -- "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }'
}

if [ $have_hello = 1 ] && [ $have_tool = 1 ]; then
  # The tool as it starts once its parse image is made (a cache folder of
  # this run's own, filled by one warm-up run), and as it starts without one
  # (a cache folder that is not private, so no image is taken or made).
  cache="$(mktemp -d)"
  trap 'rm -rf "$cache"' EXIT
  mkdir -p "$cache/warm" "$cache/none/mensura"
  chmod 755 "$cache/none/mensura"
  # The folder is given in the environment of the counting functions, so
  # that nothing but the tool itself is started and counted.
  warm="$cache/warm" cold="$cache/none"
  XDG_CACHE_HOME="$warm" "$tool" convert 12 FT M >/dev/null 2>&1 || true
  hello_cpu=() warm_cpu=() cold_cpu=()
  for ((i = 0; i < cpu_rounds; i++)); do
    hello_cpu+=("$(cpu_per_run "$hello")")
    warm_cpu+=("$(XDG_CACHE_HOME="$warm" cpu_per_run "$tool" convert 12 FT M)")
    cold_cpu+=("$(XDG_CACHE_HOME="$cold" cpu_per_run "$tool" convert 12 FT M)")
  done
  hello_c="$(median "${hello_cpu[@]}")"
  warm_c="$(median "${warm_cpu[@]}")"
  cold_c="$(median "${cold_cpu[@]}")"
  hello_pf="$(page_faults "$hello")"
  warm_pf="$(XDG_CACHE_HOME="$warm" page_faults "$tool" convert 12 FT M)"
  cold_pf="$(XDG_CACHE_HOME="$cold" page_faults "$tool" convert 12 FT M)"
  hello_ir="$(instructions "$hello")"
  warm_ir="$(XDG_CACHE_HOME="$warm" instructions "$tool" convert 12 FT M)"
  cold_ir="$(XDG_CACHE_HOME="$cold" instructions "$tool" convert 12 FT M)"
  echo
  echo "CPU time per process ($cpu_method), median of $cpu_rounds interleaved rounds of $cpu_batch runs"
  printf '%-40s %10s %12s %14s\n' "process" "CPU" "page faults" "instructions"
  printf '%-40s %10s %12s %14s\n' "static program printing a line" "$(ms "$hello_c")" \
    "${hello_pf:--}" "${hello_ir:--}"
  printf '%-40s %10s %12s %14s\n' "mensura convert 12 FT M" "$(ms "$warm_c")" \
    "${warm_pf:--}" "${warm_ir:--}"
  printf '%-40s %10s %12s %14s\n' "mensura convert 12 FT M, no parse image" "$(ms "$cold_c")" \
    "${cold_pf:--}" "${cold_ir:--}"
  awk -v m="$warm_c" -v c="$cold_c" -v h="$hello_c" 'BEGIN {
    if (h > 0) {
      r = m / h
      printf "ratio CPU Mensura / static program: %.3f (target 1.5: %s); without the image %.3f\n", r, r <= 1.5 ? "met" : "NOT MET", c / h
    }
  }'
  if [ -n "$hello_ir" ] && [ -n "$warm_ir" ]; then
    awk -v m="$warm_ir" -v c="$cold_ir" -v h="$hello_ir" 'BEGIN { printf "ratio instructions Mensura / static program: %.1f; without the image %.1f\n", m / h, c / h }'
  fi
fi
