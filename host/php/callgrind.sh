#!/usr/bin/env bash
# Instructions per hooked call, counted by callgrind (repeatable whatever
# else the machine is doing): the loop of host/php/bench/calls.php (fopen,
# fread, fclose, two file_exists, include per round) with 10,000 signatures
# spread over those functions, each scanning parameter 0 and the script.
# Each variant runs at two round counts and the difference is divided by the
# calls it added, so start-up and loading drop out.
#
# valgrind does not know openat2, so under it the host resolves paths by
# its fallback (an O_PATH open and /proc/self/fd): the counts are of that
# route. The system calls are counted by strace (when installed) on the
# route a plain run takes.
#
# BEFORE_SO, when set, names another build of vrn.so (an earlier commit's,
# from host/php/build) counted beside this one in the same run.
#
#   host/php/callgrind.sh [LIB_BUILD_DIR]     (ROUNDS_A, ROUNDS_B, BEFORE_SO in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v valgrind >/dev/null || { echo "callgrind: valgrind is missing (scripts/setup installs it)"; exit 1; }
ra=${ROUNDS_A:-500}
rb=${ROUNDS_B:-2500}
tmp=$(mktemp -d /tmp/vrn-host-cg.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
so=$("$here/build" "$tmp/build" ${1:+"$1"})
rulec="$tmp/build/prefix/bin/vrn-rulec"

# The loop layout of bench/rules.php, each function scanning parameter 0.
php -n "$here/bench/rules.php" loop param0 >"$tmp/rules.yaml"
mkdir -p "$tmp/rules" "$tmp/site"
"$rulec" --data-dir "$tmp/rules" "$tmp/rules.yaml" >/dev/null
printf 'hello, a small file of the benchmark\n' >"$tmp/site/small.txt"
printf '<?php return 1;\n' >"$tmp/site/small_inc.php"

# count ROUNDS PATHS [php options...]: instructions of one run. The
# instructions spent inside Hyperscan's runtime in that run are left in
# $tmp/hs.count (the bare scans, whoever asked for them), those of the
# library's check (vrn_pd_database_check with all it calls) in
# $tmp/check.count.
count() {
  local rounds=$1 paths=$2; shift 2
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" php -n "$@" \
    "$here/bench/calls.php" "$tmp/site" "$rounds" "$paths" >/dev/null 2>"$tmp/cg.err"
  if command -v callgrind_annotate >/dev/null; then
    callgrind_annotate --threshold=100 "$tmp/cg.out" 2>/dev/null |
      awk '/libhs_runtime/ { n = $1; gsub(",", "", n); s += n } END { print s + 0 }' >"$tmp/hs.count"
    # The library's check, everything it calls included.
    callgrind_annotate --inclusive=yes --threshold=100 "$tmp/cg.out" 2>/dev/null |
      awk '/:vrn_pd_database_check( |$)/ { n = $1; gsub(",", "", n); if (n + 0 > m) m = n + 0 } END { print m + 0 }' >"$tmp/check.count"
  else
    echo 0 >"$tmp/hs.count"
    echo 0 >"$tmp/check.count"
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/cg.err"
}
ext=(-d extension="$so" -d vrn.data_dir="$tmp/rules")
calls=$(((rb - ra) * 6))
for paths in same distinct; do
  wa=$(count "$ra" "$paths"); wb=$(count "$rb" "$paths")
  xa=$(count "$ra" "$paths" "${ext[@]}"); ha=$(cat "$tmp/hs.count"); ka=$(cat "$tmp/check.count")
  xb=$(count "$rb" "$paths" "${ext[@]}"); hb=$(cat "$tmp/hs.count"); kb=$(cat "$tmp/check.count")
  awk -v wa="$wa" -v wb="$wb" -v xa="$xa" -v xb="$xb" -v ha="$ha" -v hb="$hb" -v ka="$ka" -v kb="$kb" -v c="$calls" -v p="$paths" 'BEGIN {
    w = (wb - wa) / c; x = (xb - xa) / c; h = (hb - ha) / c; k = (kb - ka) / c
    printf "paths %-8s instructions per hooked call: without %6.0f, with %6.0f, extra %6.0f (%+.1f%%)\n", p, w, x, x - w, (x - w) * 100 / w
    r = "(no scan)"
    if (h > 0) r = sprintf("%.2f", (x - w) / h)
    printf "paths %-8s   of the extra, the library check %6.0f (of which inside Hyperscan, the bare scans, %.0f), the host %6.0f; extra / bare scans %s\n", p, k, h, x - w - k, r }'
  if command -v strace >/dev/null; then
    # System calls per hooked call: callgrind sees none of their cost.
    syscalls() {
      local rounds=$1; shift
      strace -f -c -o "$tmp/sc.out" php -n "$@" "$here/bench/calls.php" "$tmp/site" "$rounds" "$paths" >/dev/null 2>&1
      awk '$NF == "total" { print $(NF - 2) }' "$tmp/sc.out"
    }
    line="paths $paths system calls per hooked call:"
    sw=$(( $(syscalls "$rb") - $(syscalls "$ra") ))
    sx=$(( $(syscalls "$rb" "${ext[@]}") - $(syscalls "$ra" "${ext[@]}") ))
    line+=$(awk -v w="$sw" -v x="$sx" -v c="$calls" 'BEGIN { printf " without %.2f, with %.2f", w / c, x / c }')
    if [ -n "${BEFORE_SO:-}" ]; then
      sb=$(( $(syscalls "$rb" -d extension="$BEFORE_SO" -d vrn.data_dir="$tmp/rules") - $(syscalls "$ra" -d extension="$BEFORE_SO" -d vrn.data_dir="$tmp/rules") ))
      line+=$(awk -v b="$sb" -v c="$calls" 'BEGIN { printf ", BEFORE_SO %.2f", b / c }')
    fi
    echo "$line"
  fi
  if [ -n "${BEFORE_SO:-}" ]; then
    before=(-d extension="$BEFORE_SO" -d vrn.data_dir="$tmp/rules")
    ba=$(count "$ra" "$paths" "${before[@]}"); bb=$(count "$rb" "$paths" "${before[@]}")
    awk -v wa="$wa" -v wb="$wb" -v xa="$ba" -v xb="$bb" -v c="$calls" -v p="$paths" 'BEGIN {
      w = (wb - wa) / c; x = (xb - xa) / c
      printf "paths %-8s                 BEFORE_SO: without %6.0f, with %6.0f, extra %6.0f (%+.1f%%)\n", p, w, x, x - w, (x - w) * 100 / w }'
  fi
done
