#!/usr/bin/env bash
# The include-edge check on a small tree of its own: the edges the table
# allows pass; one include the wrong way (util/ reaching up into context/)
# fails and is named; so does a source folder the table does not know.
set -euo pipefail
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/util" "$tmp/context"
printf '#include "util/paths.h"\n#include "vrn.h"\n#include "local.h"\n' >"$tmp/context/script.cpp"
printf '#include "vrn/util.h"\n' >"$tmp/util/strings.cpp"
# A test may include upward; it is not checked.
printf '#include "context/script.h"\n' >"$tmp/util/strings_test.cpp"
out=$("$here/include_edges.sh" "$tmp") || { echo "allowed edges refused: $out"; exit 1; }

printf '#include "context/script.h"\n' >"$tmp/util/planted.cpp"
if out=$("$here/include_edges.sh" "$tmp"); then
  echo "a planted util -> context include passed: $out"; exit 1
fi
want='not allowed: util -> context (util/planted.cpp includes "context/script.h")'
[ "$out" = "$want" ] || { echo "unexpected report: $out"; exit 1; }
rm "$tmp/util/planted.cpp"

mkdir "$tmp/extra" && printf '\n' >"$tmp/extra/x.cpp"
if out=$("$here/include_edges.sh" "$tmp"); then
  echo "a folder outside the table passed: $out"; exit 1
fi
[ "$out" = "folder not in the table: extra" ] || { echo "unexpected report: $out"; exit 1; }
echo "planted edges refused"
