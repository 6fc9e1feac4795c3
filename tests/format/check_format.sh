#!/usr/bin/env bash
# Every C++ file of the source tree is as clang-format leaves it under the tree's .clang-format.
# Tables are fenced with "// clang-format off" / "// clang-format on".
# Usage: check_format.sh SOURCE_DIR
set -euo pipefail
source=$1
command -v clang-format >/dev/null || { echo "clang-format is missing (make deps installs it)" >&2; exit 1; }
cd "$source"
if [ -d .git ] && command -v git >/dev/null; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find app bench dummies fuzz platform removal settings tests watch work \
                         -name '*.cpp' -o -name '*.h' | sort)
fi
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files formatted"
