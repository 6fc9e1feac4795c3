#!/usr/bin/env bash
# Builds the Debian binary package of the current tree, with the distribution's own tooling,
# in build-deb/: the tree is copied to build-deb/src (without build directories), and
# dpkg-buildpackage puts the package beside that copy, so nothing lands in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
rm -rf "$out"
mkdir -p "$out/src"
tar --exclude-vcs --exclude='./build*' --exclude='./dist' --exclude='./shot.png' -cf - . | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -b -us -uc -j2)
ls "$out"/*.deb
