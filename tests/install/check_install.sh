#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a desktop needs of it: the files in
# their places, both validators clean, a menu entry that starts the program whatever PATH
# holds, and an uninstall that takes exactly those files away again.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR APP_ID VERSION
set -euo pipefail
build=$1 source=$2 id=$3 version=$4
prefix=$(mktemp -d /tmp/morlaken-prefix-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "keep" > "$prefix/fremd.txt" # not ours: must survive the uninstall
cmake --install "$build" --prefix "$prefix" >/dev/null

files=(
  bin/morlaken
  "share/applications/$id.desktop"
  "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/16x16/apps/$id.png"
  "share/icons/hicolor/32x32/apps/$id.png"
  "share/icons/hicolor/scalable/apps/$id.svg"
  share/man/man1/morlaken.1
)
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/morlaken" ] || fail "bin/morlaken is not executable"
# No library search path of its own: the program has no private libraries.
if readelf -d "$prefix/bin/morlaken" | grep -qE 'R(UN)?PATH'; then
  fail "bin/morlaken carries $(readelf -d "$prefix/bin/morlaken" | grep -E 'R(UN)?PATH')"
fi

# PNG width and height stand at bytes 16..23 of the file.
for size in 16 32; do
  dims=$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" | tr -s ' ')
  [ "$dims" = " 0 0 0 $size 0 0 0 $size" ] || fail "${size}x${size} icon is$dims"
done

out=$(desktop-file-validate "$prefix/share/applications/$id.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" 2>&1) || fail "appstreamcli: $out"
if grep -qE '^[EW]:' <<<"$out"; then fail "appstreamcli: $out"; fi

exec_line=$(sed -n 's/^Exec=//p' "$prefix/share/applications/$id.desktop")
[ "$exec_line" = "$prefix/bin/morlaken" ] || fail "Exec=$exec_line"
answer=$(env -i PATH=/nonexistent "$exec_line" --version) || fail "--version failed"
[ "$answer" = "Morlaken $version" ] || fail "--version said: $answer"
env -i PATH=/nonexistent "$exec_line" --help | grep -q '^Aufruf: morlaken' || fail "--help"

cmake -DBUILD="$build" -DPREFIX="$prefix" -P "$source/cmake/Uninstall.cmake" >/dev/null
left=$(find "$prefix" -type f | sed "s|^$prefix/||")
[ "$left" = "fremd.txt" ] || fail "after uninstall: $left"
echo "install, validators, --version and uninstall: all fine"
