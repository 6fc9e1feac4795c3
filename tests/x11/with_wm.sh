#!/usr/bin/env bash
# Runs a test program on a fresh X server with a window manager, so that windows get real
# frames and titles from the window system. Usage: with_wm.sh PROGRAM [ARGS...]
#
# -noreset: by default the X server starts over whenever its last client leaves, and drops
# every connection still being set up. A probe that came and went while openbox was still
# connecting left openbox without a display (on a busy machine, about 1 start in 40), and the
# test ran without a window manager.
#
# The program starts once openbox has come up: openbox runs its --startup command when it is
# about to handle window requests, and that command leaves a mark. Should openbox end before
# that, the run fails here, saying so, instead of testing windows that nobody frames.
set -euo pipefail
exec xvfb-run -a -s '-screen 0 1280x1024x24 -dpi 96 -noreset' bash -c '
  ready=$(mktemp -d)
  trap "rm -rf \"\$ready\"" EXIT
  openbox --startup "touch $ready/up" >"$ready/log" 2>&1 & wm=$!
  while [ ! -e "$ready/up" ]; do
    if ! kill -0 $wm 2>/dev/null; then
      echo "with_wm.sh: openbox ended before it came up:" >&2
      cat "$ready/log" >&2
      exit 1
    fi
    sleep 0.05
  done
  rc=0
  QT_QPA_PLATFORM=xcb "$@" || rc=$?
  kill $wm 2>/dev/null || true
  exit $rc' bash "$@"
