#!/usr/bin/env bash
# Checks every quoted #include between folders of the source tree at ROOT
# against the table of allowed edges (TABLE, default include_edges.txt beside
# this script). Prints each edge the table does not allow and fails.
#   include_edges.sh ROOT [TABLE]
set -euo pipefail
root=$1
table=${2:-$(dirname "$0")/include_edges.txt}
[ -d "$root" ] && [ -f "$table" ] || { echo "usage: include_edges.sh ROOT [TABLE]" >&2; exit 2; }

declare -A allowed
folders=()
while IFS= read -r line; do
  line=${line%%#*}
  [[ $line =~ ^[[:space:]]*([A-Za-z0-9_/-]+):(.*)$ ]] || continue
  f=${BASH_REMATCH[1]}
  folders+=("$f")
  allowed[$f]=" ${BASH_REMATCH[2]} "
done <"$table"
[ ${#folders[@]} -gt 0 ] || { echo "no folders in $table" >&2; exit 2; }

# The folder an include names: its directory ("vrn/..." and "vrn.h" are the
# public header's); a bare name is a file of the including folder.
target_of() {
  local inc=$1 from=$2
  case $inc in
    vrn.h | vrn/*) echo include ;;
    */*) echo "${inc%/*}" ;;
    *) echo "$from" ;;
  esac
}

bad=0 edges=0
for f in "${folders[@]}"; do
  [ -d "$root/$f" ] || continue
  for src in "$root/$f"/*.cpp "$root/$f"/*.h "$root/$f"/*.c; do
    [ -e "$src" ] || continue
    case $src in *_test.cpp | *_test.c) continue ;; esac
    while IFS= read -r inc; do
      t=$(target_of "$inc" "$f")
      [ "$t" = "$f" ] && continue
      edges=$((edges + 1))
      if [[ ${allowed[$f]} != *" $t "* ]]; then
        echo "not allowed: $f -> $t (${src#"$root"/} includes \"$inc\")"
        bad=1
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$src")
  done
done
# A folder of sources the table does not know is not checked at all: say so.
while IFS= read -r d; do
  d=${d#"$root"/}
  [[ -n ${allowed[$d]+x} ]] && continue
  case $d in tests | tests/* | bench | fuzz | fuzz/* | host | host/* | examples | build | build/* | cmake | .git | .git/*) continue ;; esac
  echo "folder not in the table: $d"
  bad=1
done < <(find "$root" -name '*.cpp' -not -path '*/build/*' -not -path '*/.git/*' -printf '%h\n' | sort -u)
[ $bad -eq 0 ] || exit 1
echo "$edges include edges between folders, all allowed"
