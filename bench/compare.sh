#!/usr/bin/env bash
# Whole-process figures for walscope on big logs, against dd and xxd.
# Prints one line per figure and a closing summary line:
#   figure <name> <value> [<unit>]     ratio lines also give the target
#   summary <pass|fail> ...
# Usage: bench/compare.sh [RUNS]   (median of RUNS runs each, default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}

need() { command -v "$1" >/dev/null 2>&1; }
missing=()
[ -x /usr/bin/time ] || missing+=(time)
need xxd || missing+=(xxd)
need dd || missing+=(coreutils)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null
bin=build/bench/walscope
gen=build/bench/walscope_gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for mib in 1 16 64 256; do "$gen" big "$work/$mib.wal" "$mib"; done
for mib in 1 16 64 256; do cat "$work/$mib.wal" >/dev/null; done  # warm the page cache

# Seconds of one run of the command given, output discarded.
seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  echo "$start $end" | awk '{printf "%.4f\n", $2 - $1}'
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Medians of two commands (split at "--") whose runs alternate, so that drifts
# of the machine (clock speed, cache state) fall on both alike. Prints "A B".
paired_medians() {
  local a=() b=() i
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  : >"$work/a.times"
  : >"$work/b.times"
  for ((i = 0; i < runs; i++)); do
    seconds "${a[@]}" >>"$work/a.times"
    seconds "${b[@]}" >>"$work/b.times"
  done
  echo "$(median <"$work/a.times") $(median <"$work/b.times")"
}

median_seconds() {
  local i
  for ((i = 0; i < runs; i++)); do seconds "$@"; done | median
}

# Peak resident memory varies by about 10% from run to run whatever the log,
# so its median is taken over more runs.
peak_kib() {
  local i
  for ((i = 0; i < 2 * runs + 1; i++)); do
    /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -n 1
  done | median
}

log=$work/256.wal
read -r default_s dd_s < <(paired_medians "$bin" "$log" -- dd if="$log" of=/dev/null bs=4120)
read -r dump_s xxd_s < <(paired_medians "$bin" "$log" 1..end -- xxd "$log")
rss_default=$(peak_kib "$bin" "$log")
rss_dump=$(peak_kib "$bin" "$log" 1..end)
rss_small=$(peak_kib "$bin" "$work/1.wal")
s16=$(median_seconds "$bin" "$work/16.wal")
s64=$(median_seconds "$bin" "$work/64.wal")

awk -v cores="$(nproc)" -v runs="$runs" -v d="$default_s" -v dd="$dd_s" -v u="$dump_s" -v x="$xxd_s" \
  -v rd="$rss_default" -v ru="$rss_dump" -v rs="$rss_small" -v s16="$s16" -v s64="$s64" 'BEGIN {
  printf "figure cores %d\n", cores
  printf "figure runs_per_median %d\n", runs
  printf "figure default_report_256mib %.4f s\n", d
  printf "figure dd_bs4120_256mib %.4f s\n", dd
  ratio = d / dd
  printf "figure default_over_dd %.2f (target <= 1.25)\n", ratio
  printf "figure dump_1_to_end_256mib %.4f s\n", u
  printf "figure xxd_256mib %.4f s\n", x
  speedup = x / u
  printf "figure xxd_over_dump %.1f (target >= 10)\n", speedup
  printf "figure peak_rss_default_256mib %d KiB\n", rd
  printf "figure peak_rss_dump_256mib %d KiB\n", ru
  printf "figure peak_rss_default_1mib %d KiB\n", rs
  spread = (rd > rs ? rd - rs : rs - rd) / rs
  printf "figure peak_rss_spread_1mib_vs_256mib %.1f %% (target <= 10)\n", spread * 100
  printf "figure default_report_16mib %.4f s (%.2f ms/MiB)\n", s16, s16 * 1000 / 16
  printf "figure default_report_64mib %.4f s (%.2f ms/MiB)\n", s64, s64 * 1000 / 64
  printf "figure default_report_256mib_per_mib %.2f ms/MiB\n", d * 1000 / 256
  ok = ratio <= 1.25 && speedup >= 10 && rd <= 4096 && ru <= 4096 && spread <= 0.10
  printf "summary %s default/dd %.2f, xxd/dump %.1f, peak rss %d/%d/%d KiB on %d cores\n", ok ? "pass" : "fail", ratio, speedup, rs, rd, ru, cores
}'
