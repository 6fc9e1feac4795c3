#!/usr/bin/env bash
# Start-up of the program, as a user starts it, to a mapped window on an X server of its own
# (Xvfb), with a base directory of 10,000 entries, against an empty Qt window started the same
# way in the same run: from exec until the window system lists the window. Prints each pair and
# the ratio of the medians (goal: at most 1.5).
#
#   bench/startup_mapped.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "startup_mapped: skipped, xvfb-run missing"; exit 0; }
  exec xvfb-run -a -s '-screen 0 1280x1024x24' "$0" "$@"
fi
command -v xwininfo >/dev/null || { echo "startup_mapped: skipped, xwininfo missing"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base" "$work/prog"
for i in $(seq 0 9999); do : > "$work/base/Image$(printf %04d "$i").jpg"; done
cp "$build/app/morlaken" "$work/prog/"
printf '[Settings]\nBaseDir=%s\n' "$work/base" > "$work/prog/Morlaken.prp"

# Milliseconds from exec until a window titled $1 is listed.
mapped_ms() {
  local title=$1; shift
  local start end pid
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 & pid=$!
  until xwininfo -root -tree 2>/dev/null | grep -q "\"$title\""; do :; done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

empty=() program=()
for round in 1 2 3 4 5 6 7; do
  e=$(mapped_ms "Leeres Fenster" "$build/bench/bench_emptywindow_floor")
  p=$(mapped_ms "Norva Dummy Bilder Verwaltung" "$work/prog/morlaken")
  empty+=("$e"); program+=("$p")
  echo "round $round: empty window $e ms, Morlaken $p ms"
done
me=$(printf '%s\n' "${empty[@]}" | median)
mp=$(printf '%s\n' "${program[@]}" | median)
echo "startup_mapped: median empty window $me ms, Morlaken $mp ms, ratio $(awk -v a="$mp" -v b="$me" 'BEGIN {printf "%.2f", a / b}')"
