#!/usr/bin/env bash
# Builds the Debian package of the source tree, checks it with lintian (no error, no warning),
# and in CI installs it into this system with dpkg, starts the installed program, and removes it
# again, checking that none of its files stay behind.
# Usage: check_deb.sh SOURCE_DIR OUT_DIR VERSION. Exit 77: skipped.
set -euo pipefail
source=$1 out=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is missing"
command -v lintian >/dev/null || fail "lintian is missing (make deps installs it)"

changelog=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[ "$changelog" = "$version" ] || fail "debian/changelog is at $changelog, the project at $version"

bash "$source/tools/build-deb.sh" "$out" >"$out.log" 2>&1 || { tail -40 "$out.log"; fail "the package did not build"; }
deb="$out/morlaken_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"

report=$(lintian "$out"/morlaken_*.changes 2>&1 | grep -v '^running with root privileges' || true)
echo "lintian: ${report:-(nothing)}"
if grep -qE '^[EW]: ' <<<"$report"; then fail "lintian: $report"; fi

# Installing into the system is for CI (.ci/run sets MORLAKEN_INSTALL_PACKAGE=1): a developer's
# make test leaves the system's packages alone.
[ "${MORLAKEN_INSTALL_PACKAGE:-0}" = 1 ] || { echo "package built, lintian clean; not installed (MORLAKEN_INSTALL_PACKAGE=1 installs it)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "installing with dpkg needs root"
if dpkg-query -W -f='${Status}' morlaken 2>/dev/null | grep -q 'install ok installed'; then
  skip "morlaken is installed on this system already; it is left alone"
fi
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
trap 'dpkg -r morlaken >/dev/null 2>&1 || true' EXIT
answer=$(env -i PATH=/usr/bin:/bin /usr/bin/morlaken --version) || fail "--version failed"
[ "$answer" = "Morlaken $version" ] || fail "--version said: $answer"
[ "$(man -w morlaken)" = /usr/share/man/man1/morlaken.1.gz ] || fail "man -w: $(man -w morlaken 2>&1)"
dpkg -r morlaken >/dev/null || fail "dpkg -r"
trap - EXIT
left=""
for f in $files; do
  [ -e "$f" ] && left+=" $f"
done
[ -z "$left" ] || fail "left after dpkg -r:$left"
echo "package built, lintian clean, installed, started and removed: all fine"
