#!/usr/bin/env bash
# The current tree's walscope against an earlier revision's, on the same
# logs, their runs alternating so that drifts of the machine fall on both.
# Prints one line a command and a closing summary line:
#   against <name> <new s> <old s> <new/old>
#   summary <pass|fail> worst <ratio> (target <= 1.10)
# Usage: bench/against.sh REV [RUNS]   (median of RUNS runs each, default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: bench/against.sh REV [RUNS]}
runs=${2:-7}

work=$(mktemp -d)
trap 'git worktree remove --force "$work/old" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null
new=build/bench/walscope
gen=build/bench/walscope_gen
git worktree add -q --detach "$work/old" "$rev"
cmake -S "$work/old" -B "$work/old/build" -DCMAKE_BUILD_TYPE=Release -DWALSCOPE_TESTS=OFF >/dev/null
cmake --build "$work/old/build" -j 8 --target walscope >/dev/null
old=$work/old/build/walscope

"$gen" big "$work/64.wal" 64
"$gen" recovery-big "$work/recovery.wal" 64 3000 16384
"$gen" bench-db "$work/bench.db"
"$gen" bench-log "$work/bench.wal" 64
for f in "$work"/*.wal "$work/bench.db"; do cat "$f" >/dev/null; done

seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  echo "$start $end" | awk '{printf "%.4f\n", $2 - $1}'
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

worst=0
# against NAME ARGS...: the same arguments to both builds.
against() {
  local name=$1 i
  shift
  : >"$work/new.times"
  : >"$work/old.times"
  for ((i = 0; i < runs; i++)); do
    seconds "$new" "$@" >>"$work/new.times"
    seconds "$old" "$@" >>"$work/old.times"
  done
  local n o
  n=$(median <"$work/new.times")
  o=$(median <"$work/old.times")
  local ratio
  ratio=$(awk -v n="$n" -v o="$o" 'BEGIN {printf "%.3f", (o > 0 ? n / o : 1)}')
  echo "against $name $n $o $ratio"
  worst=$(awk -v w="$worst" -v r="$ratio" 'BEGIN {print (r > w ? r : w)}')
}

w=$work/64.wal
r=$work/recovery.wal
bl=$work/bench.wal
bd=$work/bench.db
against default "$w"
against dump "$w" 1..end
against json_default --json "$w"
against btree_values "$r" --db="$bd" 1bv 2bv 3bv
against frames "$r" frames
against commits "$r" commits
against stats "$r" stats
against check "$r" check
against json_frames --json "$r" frames
against schema "$bl" --db="$bd" schema
against pages "$bl" --db="$bd" pages
against tables "$bl" --db="$bd" tables
against rows "$bl" --db="$bd" rows=t
against changes "$bl" --db="$bd" changes
against history "$bl" --db="$bd" history=t:5
against carve "$bl" --db="$bd" carve
awk -v w="$worst" 'BEGIN {printf "summary %s worst %.3f (target <= 1.10)\n", (w <= 1.10 ? "pass" : "fail"), w}'
