#!/usr/bin/env bash
# Whole-process figures for walscope on big logs, against dd, xxd, cat and
# the shell moving the same data.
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
# A log recovery accepts whole: 3000 pages rewritten, a commit every 8 frames.
working_set=3000
"$gen" recovery-big "$work/recovery.wal" 256 "$working_set" 16384
"$gen" db "$work/db.img" 16384  # 64 MiB of 4096-byte pages, the database the log belongs to
# The pair the table, history and carving words are measured on: table t
# (200,000 rows, one index) in 64 MiB of 4096-byte pages, 256 MiB of updates.
"$gen" bench-db "$work/bench.db"
"$gen" bench-log "$work/bench.wal" 256
for f in "$work"/*.wal "$work/db.img" "$work/bench.db"; do cat "$f" >/dev/null; done  # warm the page cache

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
rlog=$work/recovery.wal
read -r frames_s cat_s < <(paired_medians "$bin" "$rlog" frames -- cat "$rlog")
read -r stats_s cat2_s < <(paired_medians "$bin" "$rlog" stats -- cat "$rlog")
read -r check_s cat3_s < <(paired_medians "$bin" "$rlog" check -- cat "$rlog")
read -r json_s frames2_s < <(paired_medians "$bin" --json "$rlog" frames -- "$bin" "$rlog" frames)
rss_frames=$(peak_kib "$bin" "$rlog" frames)
rss_json=$(peak_kib "$bin" --json "$rlog" frames)
rframes=$(( ($(stat -c %s "$rlog") - 32) / 4120 ))

# The rebuild against the same data moved by the shell; each run writes a new file.
rebuild_once() { rm -f "$work/rebuilt.db"; "$bin" "$rlog" --db="$work/db.img" rebuild="$work/rebuilt.db"; }
shell_once() { rm -f "$work/copy.db"; cp "$work/db.img" "$work/copy.db" && cat "$rlog" >/dev/null && sync "$work/copy.db"; }
: >"$work/r.times"
: >"$work/s.times"
for ((i = 0; i < runs; i++)); do
  seconds rebuild_once >>"$work/r.times"
  seconds shell_once >>"$work/s.times"
done
rebuild_s=$(median <"$work/r.times")
shell_s=$(median <"$work/s.times")
rss_rebuild=$(rm -f "$work/rebuilt.db"; /usr/bin/time -f "%M" "$bin" "$rlog" --db="$work/db.img" rebuild="$work/rebuilt.db" 2>&1 >/dev/null | tail -n 1)
# save of the 256 MiB recovery log: one image file a frame, then the hashes
# and the manifest. Fewer runs: each writes 65,000 files.
save_runs=$(( runs < 3 ? runs : 3 ))
: >"$work/save.times"
for ((i = 0; i < save_runs; i++)); do
  rm -rf "$work/saved"
  seconds "$bin" "$rlog" save="$work/saved" >>"$work/save.times"
done
rm -rf "$work/saved"
save_s=$(median <"$work/save.times")
# v on four frames costs one scan of the log, shared through the frame index.
read -r v4_s v1_s < <(paired_medians "$bin" "$rlog" --db="$work/db.img" 1bv 2bv 3bv 4bv -- "$bin" "$rlog" --db="$work/db.img" 1bv)
# The table words on the benchmark pair, each against frames on the same log.
bdb=$work/bench.db
blog=$work/bench.wal
read -r rows_s bframes_s < <(paired_medians "$bin" "$blog" --db="$bdb" rows=t -- "$bin" "$blog" frames)
read -r pages_s bframes2_s < <(paired_medians "$bin" "$blog" --db="$bdb" pages -- "$bin" "$blog" frames)
rss_rows=$(peak_kib "$bin" "$blog" --db="$bdb" rows=t)
bpages=$(( $(stat -c %s "$bdb") / 4096 ))
bframes=$(( ($(stat -c %s "$blog") - 32) / 4120 ))
s16=$(median_seconds "$bin" "$work/16.wal")
s64=$(median_seconds "$bin" "$work/64.wal")

# Carving every frame and database page of the benchmark pair, against
# frames on the same log.
read -r carve_s cframes_s < <(paired_medians "$bin" "$work/bench.wal" --db="$work/bench.db" carve -- "$bin" "$work/bench.wal" frames)
rss_carve=$(peak_kib "$bin" "$work/bench.wal" --db="$work/bench.db" carve)
awk -v c="$carve_s" -v f="$cframes_s" -v m="$rss_carve" 'BEGIN {
  printf "figure carve_64mib_db_256mib_log %.4f s\n", c
  printf "figure frames_bench_log %.4f s\n", f
  printf "figure carve_over_frames %.1f (target <= 20)\n", c / f
  printf "figure peak_rss_carve %d KiB (target <= 65536)\n", m
}'
awk -v cores="$(nproc)" -v runs="$runs" -v d="$default_s" -v dd="$dd_s" -v u="$dump_s" -v x="$xxd_s" \
  -v rd="$rss_default" -v ru="$rss_dump" -v rs="$rss_small" -v s16="$s16" -v s64="$s64" \
  -v fr="$frames_s" -v c1="$cat_s" -v st="$stats_s" -v c2="$cat2_s" -v ch="$check_s" -v c3="$cat3_s" \
  -v js="$json_s" -v f2="$frames2_s" -v rf="$rss_frames" -v rj="$rss_json" -v nf="$rframes" \
  -v np="$working_set" -v rb="$rebuild_s" -v sh="$shell_s" -v rr="$rss_rebuild" -v sv="$save_s" \
  -v v4="$v4_s" -v v1="$v1_s" -v rw="$rows_s" -v bf="$bframes_s" -v pg="$pages_s" -v bf2="$bframes2_s" \
  -v rrw="$rss_rows" -v bp="$bpages" -v bn="$bframes" 'BEGIN {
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
  printf "figure recovery_frames_256mib %.4f s\n", fr
  printf "figure recovery_frames_over_cat %.2f (target <= 1.25)\n", fr / c1
  printf "figure recovery_stats_over_cat %.2f (target <= 1.25)\n", st / c2
  printf "figure recovery_check_over_cat %.2f (target <= 1.25)\n", ch / c3
  printf "figure cat_256mib %.4f s\n", c1
  printf "figure json_frames_over_frames %.2f (target <= 1.5)\n", js / f2
  bound = 8192 + (64 * np + 16 * nf) / 1024
  printf "figure peak_rss_frames_256mib %d KiB (bound %d KiB: 8 MiB + 64 B x %d pages + 16 B x %d frames)\n", rf, bound, np, nf
  printf "figure peak_rss_json_frames_256mib %d KiB\n", rj
  printf "figure rebuild_64mib_db_256mib_log %.4f s\n", rb
  printf "figure cp_cat_sync_same_data %.4f s\n", sh
  printf "figure rebuild_over_shell %.2f (target <= 1.5)\n", rb / sh
  printf "figure save_256mib_log %.4f s (%d frame images)\n", sv, nf
  rbound = 16384 + (64 * np + 16 * nf) / 1024
  printf "figure peak_rss_rebuild %d KiB (bound %d KiB: 16 MiB + 64 B x %d pages + 16 B x %d frames)\n", rr, rbound, np, nf
  printf "figure v_four_frames_over_one %.2f (target <= 1.2)\n", v4 / v1
  printf "figure rows_t_bench %.4f s (%.2f x frames %.4f s)\n", rw, rw / bf, bf
  printf "figure pages_over_frames_bench %.2f (target <= 2)\n", pg / bf2
  tbound = 16384 + (16 * bp + 16 * bn) / 1024
  printf "figure peak_rss_rows_t %d KiB (bound %d KiB + the largest row: 16 MiB + 16 B x %d pages + 16 B x %d frames)\n", rrw, tbound, bp, bn
  tok = v4 / v1 <= 1.2 && pg / bf2 <= 2 && rrw <= tbound + 1024
  rok = tok && rb / sh <= 1.5 && rr <= rbound && fr / c1 <= 1.25 && st / c2 <= 1.25 && ch / c3 <= 1.25 && js / f2 <= 1.5 && rf <= bound && rj <= bound
  ok = ratio <= 1.25 && speedup >= 10 && rd <= 4096 && ru <= 4096 && spread <= 0.10 && rok
  printf "summary %s default/dd %.2f, xxd/dump %.1f, frames/cat %.2f, rebuild/shell %.2f, peak rss %d/%d/%d/%d/%d KiB on %d cores\n", ok ? "pass" : "fail", ratio, speedup, fr / c1, rb / sh, rs, rd, ru, rf, rr, cores
}'

# The history words on the benchmark pair: changes at most 10 x frames, memory
# a fixed bound plus one transaction's pages.
bpair=("$work/bench.wal" --db="$work/bench.db")
read -r changes_s hframes_s < <(paired_medians "$bin" "${bpair[@]}" changes -- "$bin" "${bpair[@]}" frames)
read -r jchanges_s bframes2_s < <(paired_medians "$bin" --json "${bpair[@]}" changes -- "$bin" "${bpair[@]}" frames)
rss_changes=$(peak_kib "$bin" "${bpair[@]}" changes)
awk -v c="$changes_s" -v f="$hframes_s" -v j="$jchanges_s" -v f2="$bframes2_s" -v r="$rss_changes" 'BEGIN {
  printf "figure bench_pair_frames %.4f s\n", f
  printf "figure changes_bench_pair %.4f s (%.1f x frames, target <= 10)\n", c, c / f
  printf "figure json_changes_bench_pair %.4f s (%.1f x frames)\n", j, j / f2
  printf "figure peak_rss_changes %d KiB\n", r
  printf "summary %s changes/frames %.1f\n", c / f <= 10 ? "pass" : "fail", c / f
}'

# The history family: pairs of one workload shape at 16, 64 and 256 MiB, the
# database and the log each that size (4096-byte pages; every transaction
# appends 20 rows to a table of ~300-byte rows, the last leaf splitting as it
# fills, updates 20 and deletes 10, each with its index entry). changes and
# history=t:K against frames on the same log, and their peak memory beside
# the frame index's 16 bytes a frame.
: >"$work/family"
for mib in 16 64 256; do
  "$gen" history-db "$work/h.db" "$mib"
  "$gen" history-log "$work/h.wal" "$mib"
  cat "$work/h.db" "$work/h.wal" >/dev/null
  hpair=("$work/h.wal" --db="$work/h.db")
  read -r hc_s hf_s < <(paired_medians "$bin" "${hpair[@]}" changes -- "$bin" "${hpair[@]}" frames)
  read -r hh_s hf2_s < <(paired_medians "$bin" "${hpair[@]}" history=t:100 -- "$bin" "${hpair[@]}" frames)
  rc=$(peak_kib "$bin" "${hpair[@]}" changes)
  rh=$(peak_kib "$bin" "${hpair[@]}" history=t:100)
  nf=$(( ($(stat -c %s "$work/h.wal") - 32) / 4120 ))
  echo "$mib $hc_s $hf_s $hh_s $hf2_s $rc $rh $nf" >>"$work/family"
done
# The same database with 64 MiB of one-row transactions (a frame each).
"$gen" history-db "$work/h.db" 64
"$gen" history-log "$work/h.wal" 64 tiny
read -r tc_s tf_s < <(paired_medians "$bin" "${hpair[@]}" changes -- "$bin" "${hpair[@]}" frames)
tn=$(( ($(stat -c %s "$work/h.wal") - 32) / 4120 ))
rm -f "$work/h.db" "$work/h.wal"
awk -v c="$tc_s" -v f="$tf_s" -v n="$tn" 'BEGIN {
  printf "figure family_tiny_64mib_changes %.4f s (%.1f x frames %.4f s, target <= 10; %d transactions, %.1f us each)\n", c, c / f, f, n, 1e6 * c / n
}'
awk '{
  c = $2 / $3; h = $4 / $5; bound = 65536 + 16 * $8 / 1024
  printf "figure family_%dmib_changes %.4f s (%.1f x frames %.4f s, target <= 10)\n", $1, $2, c, $3
  printf "figure family_%dmib_history %.4f s (%.1f x frames %.4f s, target <= 10)\n", $1, $4, h, $5
  printf "figure family_%dmib_per_mib %.2f / %.2f / %.2f ms changes / history / frames\n", $1, 1000 * $2 / $1, 1000 * $4 / $1, 1000 * $3 / $1
  printf "figure family_%dmib_peak_rss %d / %d KiB changes / history (bound %d KiB: 64 MiB + 16 B x %d frames)\n", $1, $6, $7, bound, $8
  ok = ok + (c <= 10 && h <= 10 && $6 <= bound && $7 <= bound ? 0 : 1)
  if (NR == 1) { c16 = c; h16 = h } else { last_c = c; last_h = h }
} END {
  printf "figure family_linearity %.2f / %.2f changes / history (the 256 MiB ratio over the 16 MiB one, target <= 1.3)\n", last_c / c16, last_h / h16
  lin = last_c / c16 <= 1.3 && last_h / h16 <= 1.3
  printf "summary %s history family: changes/frames %.1f..%.1f, history/frames %.1f..%.1f, linearity %.2f / %.2f\n", ok == 0 && lin ? "pass" : "fail", c16, last_c, h16, last_h, last_c / c16, last_h / h16
}' "$work/family"
