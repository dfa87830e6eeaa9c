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
# Against split writing the frames into as many files in one directory,
# then one sync of that file system, the runs alternating.
save_runs=$(( runs < 3 ? runs : 3 ))
split_once() { rm -rf "$work/split"; mkdir "$work/split" && tail -c +33 "$rlog" | split -b 4120 -a 6 - "$work/split/f" && sync -f "$work/split"; }
: >"$work/save.times"
: >"$work/split.times"
for ((i = 0; i < save_runs; i++)); do
  rm -rf "$work/saved"
  seconds "$bin" "$rlog" save="$work/saved" >>"$work/save.times"
  seconds split_once >>"$work/split.times"
done
rm -rf "$work/saved" "$work/split"
save_s=$(median <"$work/save.times")
split_s=$(median <"$work/split.times")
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

# Crafted inputs of carving, each against frames on the same log: a frame
# header naming page 4,294,967,295 (a 4-byte change to the shop log), a
# valid commit of a 2^32 - 16 page database, and a table of 20,000 and
# 80,000 rows of the same values deleted in one transaction.
"$gen" shop-db "$work/shop.db"
"$gen" shop-log "$work/huge-page.wal"
printf '\xff\xff\xff\xff' | dd of="$work/huge-page.wal" bs=1 seek=32 conv=notrunc status=none
"$gen" huge-size-log "$work/huge-size.wal"
for rows in 20000 80000; do
  "$gen" equal-db "$work/equal$rows.db" "$rows"
  "$gen" equal-log "$work/equal$rows.wal" "$rows"
done
crafted() { "$bin" "$work/$1.wal" --db="$work/$2.db" carve; }
crafted_frames() { "$bin" "$work/$1.wal" --db="$work/$2.db" frames; }
read -r hp_s hpf_s < <(paired_medians crafted huge-page shop -- crafted_frames huge-page shop)
read -r hs_s hsf_s < <(paired_medians crafted huge-size shop -- crafted_frames huge-size shop)
read -r e20_s e80_s < <(paired_medians crafted equal20000 equal20000 -- crafted equal80000 equal80000)
read -r e80b_s e80f_s < <(paired_medians crafted equal80000 equal80000 -- crafted_frames equal80000 equal80000)
rss_hp=$(peak_kib "$bin" "$work/huge-page.wal" --db="$work/shop.db" carve)
rss_hs=$(peak_kib "$bin" "$work/huge-size.wal" --db="$work/shop.db" carve)
rss_e80=$(peak_kib "$bin" "$work/equal80000.wal" --db="$work/equal80000.db" carve)
awk -v hp="$hp_s" -v hpf="$hpf_s" -v hs="$hs_s" -v hsf="$hsf_s" -v e20="$e20_s" -v e80="$e80_s" \
  -v e80b="$e80b_s" -v e80f="$e80f_s" -v rhp="$rss_hp" -v rhs="$rss_hs" -v re80="$rss_e80" 'BEGIN {
  printf "figure carve_huge_page_number %.4f s (%.1f x frames, target <= 10)\n", hp, hp / hpf
  printf "figure peak_rss_carve_huge_page_number %d KiB (target <= 65536)\n", rhp
  printf "figure carve_huge_commit_size %.4f s (%.1f x frames, target <= 10)\n", hs, hs / hsf
  printf "figure peak_rss_carve_huge_commit_size %d KiB (target <= 65536)\n", rhs
  printf "figure carve_equal_rows_20000 %.4f s\n", e20
  printf "figure carve_equal_rows_80000 %.4f s (%.1f x frames %.4f s, target <= 10)\n", e80b, e80b / e80f, e80f
  printf "figure carve_equal_rows_80000_over_20000 %.2f (target <= 4.5)\n", e80 / e20
  printf "figure peak_rss_carve_equal_rows_80000 %d KiB (target <= 65536)\n", re80
  ok = hp / hpf <= 10 && hs / hsf <= 10 && e80 / e20 <= 4.5 && e80b / e80f <= 10 && rhp <= 65536 && rhs <= 65536 && re80 <= 65536
  printf "summary %s carve crafted: page number %.1f x frames, commit size %.1f x frames, equal rows 80k/20k %.2f, 80k %.1f x frames\n", ok ? "pass" : "fail", hp / hpf, hs / hsf, e80 / e20, e80b / e80f
}'
awk -v cores="$(nproc)" -v runs="$runs" -v d="$default_s" -v dd="$dd_s" -v u="$dump_s" -v x="$xxd_s" \
  -v rd="$rss_default" -v ru="$rss_dump" -v rs="$rss_small" -v s16="$s16" -v s64="$s64" \
  -v fr="$frames_s" -v c1="$cat_s" -v st="$stats_s" -v c2="$cat2_s" -v ch="$check_s" -v c3="$cat3_s" \
  -v js="$json_s" -v f2="$frames2_s" -v rf="$rss_frames" -v rj="$rss_json" -v nf="$rframes" \
  -v np="$working_set" -v rb="$rebuild_s" -v sh="$shell_s" -v rr="$rss_rebuild" -v sv="$save_s" -v sp="$split_s" \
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
  printf "figure split_sync_same_files %.4f s\n", sp
  printf "figure save_over_split_sync %.2f (target <= 1.5)\n", sv / sp
  rbound = 16384 + (64 * np + 16 * nf) / 1024
  printf "figure peak_rss_rebuild %d KiB (bound %d KiB: 16 MiB + 64 B x %d pages + 16 B x %d frames)\n", rr, rbound, np, nf
  printf "figure v_four_frames_over_one %.2f (target <= 1.2)\n", v4 / v1
  printf "figure rows_t_bench %.4f s (%.2f x frames %.4f s)\n", rw, rw / bf, bf
  printf "figure pages_over_frames_bench %.2f (target <= 2)\n", pg / bf2
  tbound = 16384 + (16 * bp + 16 * bn) / 1024
  printf "figure peak_rss_rows_t %d KiB (bound %d KiB + the largest row: 16 MiB + 16 B x %d pages + 16 B x %d frames)\n", rrw, tbound, bp, bn
  tok = v4 / v1 <= 1.2 && pg / bf2 <= 2 && rrw <= tbound + 1024
  rok = tok && rb / sh <= 1.5 && sv / sp <= 1.5 && rr <= rbound && fr / c1 <= 1.25 && st / c2 <= 1.25 && ch / c3 <= 1.25 && js / f2 <= 1.5 && rf <= bound && rj <= bound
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

# Crafted inputs: a leaf whose every cell pointer names its one cell, whose
# overflow chain runs through a 400 KB file (4096- and 65536-byte pages).
# Each word stays within 10 x frames on the same log and 64 MiB, and what it
# prints within twice the 400,000 bytes the distinct cell holds (v keeps a
# cell line for every pointer, and is measured, not bounded, by it).
# They end with status 2 (the damage is found): timed and measured whatever
# the status.
any_status() { "$@" || true; }
crafted_peak_kib() {
  local i
  for ((i = 0; i < 2 * runs + 1; i++)); do
    { /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null || true; } | tail -n 1
  done | median
}
crafted_ok=1
for ps in 4096 65536; do
  "$gen" shared-cells "$work/shared$ps.db" "$work/shared$ps.wal" "$ps" 400000
  pair=("$work/shared$ps.wal" --db="$work/shared$ps.db")
  for word in rows=t "--json rows=t" tables pages 1bv "--json 1bv" carve; do
    read -r -a args <<<"$word"
    read -r word_s frames_s < <(paired_medians any_status "$bin" "${pair[@]}" "${args[@]}" -- "$bin" "${pair[@]}" frames)
    rss=$(crafted_peak_kib "$bin" "${pair[@]}" "${args[@]}")
    bytes=$({ "$bin" "${pair[@]}" "${args[@]}" 2>/dev/null || true; } | wc -c)
    bounded=1
    case "$word" in *bv) bounded=0 ;; esac
    ok=$(awk -v w="$word_s" -v f="$frames_s" -v r="$rss" -v b="$bytes" -v bounded="$bounded" \
      'BEGIN { print w <= 10 * f && r <= 65536 && (!bounded || b <= 800000) ? 1 : 0 }')
    [ "$ok" = 1 ] || crafted_ok=0
    awk -v n="${word// /_}" -v ps="$ps" -v w="$word_s" -v f="$frames_s" -v r="$rss" -v b="$bytes" 'BEGIN {
      printf "figure shared_cells_%d_%s %.4f s (%.1f x frames %.4f s), peak rss %d KiB, %d bytes out\n", ps, n, w, w / f, f, r, b
    }'
  done
done
echo "summary $([ "$crafted_ok" = 1 ] && echo pass || echo fail) crafted shared-cell inputs: 10 x frames, 64 MiB, output within 2 x the distinct cell"

# Crafted: a frame naming page 4,294,967,295 and a commit of 2^32 - 16 pages
# in a 24 KB pair; carve's memory must follow what the pair holds.
"$gen" far-page "$work/far.db" "$work/far.wal"
far=("$work/far.wal" --db="$work/far.db")
read -r far_s far_frames_s < <(paired_medians any_status "$bin" "${far[@]}" carve -- "$bin" "${far[@]}" frames)
far_rss=$(crafted_peak_kib "$bin" "${far[@]}" carve)
awk -v w="$far_s" -v f="$far_frames_s" -v r="$far_rss" 'BEGIN {
  printf "figure far_page_carve %.4f s (%.1f x frames %.4f s), peak rss %d KiB\n", w, w / f, f, r
  printf "summary %s crafted far page: carve within 10 x frames and 64 MiB\n", w <= 10 * f && r <= 65536 ? "pass" : "fail"
}'

# The integrity check of the benchmark pair: at most 3 x pages on the same
# pair, peak memory at most 64 MiB.
read -r integrity_s ipages_s < <(paired_medians "$bin" "${bpair[@]}" integrity -- "$bin" "${bpair[@]}" pages)
rss_integrity=$(peak_kib "$bin" "${bpair[@]}" integrity)
awk -v i="$integrity_s" -v p="$ipages_s" -v r="$rss_integrity" 'BEGIN {
  printf "figure integrity_bench_pair %.4f s\n", i
  printf "figure pages_bench_pair %.4f s\n", p
  printf "figure integrity_over_pages %.2f (target <= 3)\n", i / p
  printf "figure peak_rss_integrity %d KiB (target <= 65536)\n", r
  printf "summary %s integrity/pages %.2f, peak rss %d KiB\n", i / p <= 3 && r <= 65536 ? "pass" : "fail", i / p, r
}'

# Several history= words share one pass over the log: four keys at most
# 1.3 x one key.
read -r four_s one_s < <(paired_medians "$bin" "${bpair[@]}" history=t:100000 history=t:5 history=t:77777 history=t:150000 -- "$bin" "${bpair[@]}" history=t:100000)
awk -v f="$four_s" -v o="$one_s" 'BEGIN {
  printf "figure history_one_key %.4f s\n", o
  printf "figure history_four_keys %.4f s (%.2f x one key, target <= 1.3)\n", f, f / o
  printf "summary %s history four keys/one %.2f\n", f / o <= 1.3 ? "pass" : "fail", f / o
}'

# Many tables: 2,000 tables and 1,000 one-row transactions, each into one
# table. The schema is read again only when a transaction writes a page of
# it, and a transaction's tables are found from the pages it wrote: changes
# and history= at most 10 x frames.
"$gen" tables-db "$work/tables.db" 2000
"$gen" tables-log "$work/tables.wal" 2000 1000
tpair=("$work/tables.wal" --db="$work/tables.db")
read -r tchanges_s tframes_s < <(paired_medians "$bin" "${tpair[@]}" changes -- "$bin" "${tpair[@]}" frames)
read -r thistory_s tframes2_s < <(paired_medians "$bin" "${tpair[@]}" history=t604:1 -- "$bin" "${tpair[@]}" frames)
awk -v c="$tchanges_s" -v f="$tframes_s" -v h="$thistory_s" -v f2="$tframes2_s" 'BEGIN {
  printf "figure tables_pair_frames %.4f s\n", f
  printf "figure changes_tables_pair %.4f s (%.1f x frames, target <= 10)\n", c, c / f
  printf "figure history_tables_pair %.4f s (%.1f x frames, target <= 10)\n", h, h / f2
  printf "summary %s changes/frames %.1f, history/frames %.1f on 2000 tables\n", c / f <= 10 && h / f2 <= 10 ? "pass" : "fail", c / f, h / f2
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
  read -r hk_s hf3_s < <(paired_medians "$bin" "${hpair[@]}" carve -- "$bin" "${hpair[@]}" frames)
  echo "$mib $hk_s $hf3_s $(peak_kib "$bin" "${hpair[@]}" carve)" >>"$work/carve_family"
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
# carve on the same pairs: at most 20 x frames and 64 MiB at every size.
awk '{
  k = $2 / $3
  printf "figure family_%dmib_carve %.4f s (%.1f x frames %.4f s, target <= 20), peak rss %d KiB (target <= 65536)\n", $1, $2, k, $3, $4
  ok = ok + (k <= 20 && $4 <= 65536 ? 0 : 1)
  line = line sprintf(" %.1f x / %d KiB", k, $4)
} END {
  printf "summary %s carve on the history family:%s\n", ok == 0 ? "pass" : "fail", line
}' "$work/carve_family"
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
