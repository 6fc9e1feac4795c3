#!/usr/bin/env bash
# Runs a test program on a fresh headless Weston compositor, so that windows are Wayland
# toplevels with the titles the compositor is told. Usage: with_weston.sh PROGRAM [ARGS...]
set -euo pipefail
runtime=$(mktemp -d /tmp/morlaken-wayland-XXXXXX)
chmod 700 "$runtime"
socket=morlaken-test
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=$socket --idle-time=0 \
  --no-config >"$runtime/weston.log" 2>&1 &
compositor=$!
cleanup() {
  kill "$compositor" 2>/dev/null || true
  wait "$compositor" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT
for _ in $(seq 200); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$compositor" 2>/dev/null || { cat "$runtime/weston.log" >&2; exit 1; }
  sleep 0.05
done
# The headless compositor has no seat: Qt 6.4's Wayland input method then dereferences a
# missing text input when a line edit paints its cursor, so the test runs without one.
XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland QT_IM_MODULE=none "$@"
