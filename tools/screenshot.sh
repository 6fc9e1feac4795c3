#!/usr/bin/env bash
# Starts the program under Xvfb at 96 dpi and saves a screenshot of the screen.
# Usage: tools/screenshot.sh PROGRAM OUT.png   (needs xvfb and imagemagick)
set -euo pipefail
prog=$(realpath "$1"); out=$2
xvfb-run -a -s '-screen 0 640x560x24 -dpi 96' bash -c '
  "$0" & pid=$!
  for _ in $(seq 50); do
    xwininfo -root -tree 2>/dev/null | grep -q "Norva Dummy" && break
    sleep 0.1
  done
  sleep 0.5
  import -window root "$1"
  kill $pid' "$prog" "$out"
echo "wrote $out"
