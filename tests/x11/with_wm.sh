#!/usr/bin/env bash
# Runs a test program on a fresh X server with a window manager, so that windows get real
# frames and titles from the window system. Usage: with_wm.sh PROGRAM [ARGS...]
set -euo pipefail
exec xvfb-run -a -s '-screen 0 1280x1024x24 -dpi 96' bash -c '
  openbox >/dev/null 2>&1 & wm=$!
  for _ in $(seq 600); do # up to 30 s: a busy machine starts the window manager late
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
  QT_QPA_PLATFORM=xcb "$@"; rc=$?
  kill $wm 2>/dev/null || true
  exit $rc' bash "$@"
