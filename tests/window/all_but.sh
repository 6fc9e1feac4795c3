#!/usr/bin/env bash
# Runs every test function of a Qt Test executable but the ones named, which are an entry of
# their own (the cases that mount file systems). Qt Test has a list of functions to run, not
# one to leave out: this asks the executable for its functions (-functions).
# Usage: all_but.sh EXECUTABLE FUNCTION...
set -euo pipefail
bin=$1
shift
run=()
while IFS= read -r line; do
  name=${line%"()"}
  [ "$name" != "$line" ] || continue
  keep=true
  for left in "$@"; do
    [ "$left" = "$name" ] && keep=false
  done
  $keep && run+=("$name")
done < <("$bin" -functions 2>/dev/null)
[ ${#run[@]} -gt 0 ] || { echo "no test function of $bin is left to run" >&2; exit 1; }
exec "$bin" "${run[@]}"
