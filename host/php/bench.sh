#!/usr/bin/env bash
# Benchmark of the reference host: a PHP script making many thousands of
# hooked calls (fopen/fread/fclose of a small file, file_exists, include of a
# small file) timed without and with the extension in the same run, with a
# database of 10,000 signatures whose rules name every one of those calls.
# Then the cost of judging at the stream layer: a loop that writes, reads and
# includes small files, timed without the extension, with rules on the
# function hooks alone, and with the same rules plus rules on stream_open and
# stream_write.
#
# BEFORE_SO, when set, names another build of vrn.so (an earlier commit's,
# from host/php/build), timed beside this one in the same runs.
#
#   host/php/bench.sh [LIB_BUILD_DIR]      (ROUNDS, REPEAT, BEFORE_SO in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-20000}
repeat=${REPEAT:-7}
tmp=$(mktemp -d /tmp/vrn-host-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
so=$("$here/build" "$tmp/build" ${1:+"$1"})
rulec="$tmp/build/prefix/bin/vrn-rulec"

# gen LAYOUT: the rule source of bench/rules.php (10,000 signatures, one
# rule each; LAYOUT loop or others), every function scanning parameter 0 and
# the script.
gen() { php -n "$here/bench/rules.php" "$1" "param0, script"; }
mkdir -p "$tmp/site"
printf 'hello, a small file of the benchmark\n' >"$tmp/site/small.txt"
printf '<?php return 1;\n' >"$tmp/site/small_inc.php"
run() { php -n "$@" "$here/bench/calls.php" "$tmp/site" "$rounds" "$paths"; }

# paths: 'same' repeats the loop's paths in every round, as a page that
# includes and tests the same files does; 'distinct' tests a path of its own
# in every round (the second file_exists), which the library's scan memo
# cannot answer.
for run_kind in "loop same" "others same" "loop distinct"; do
  read -r layout paths <<<"$run_kind"
  echo "== 10,000 signatures, layout '$layout', paths '$paths'"
  if [ ! -d "$tmp/rules-$layout" ]; then
    gen "$layout" >"$tmp/rules-$layout.yaml"
    mkdir -p "$tmp/rules-$layout"
    "$rulec" --data-dir "$tmp/rules-$layout" "$tmp/rules-$layout.yaml" | tail -n 1
  fi

  ext=(-d extension="$so" -d vrn.data_dir="$tmp/rules-$layout")
  # The calls are hooked (and allowed).
  php -n "${ext[@]}" -r 'echo "inspected: ", count(vrn_status()["functions"]), " functions\n";'

  # Runs alternate so that both see the same machine load; the minimum of the
  # runs is the figure least disturbed by other work.
  before=(-d extension="${BEFORE_SO:-}" -d vrn.data_dir="$tmp/rules-$layout")
  : >"$tmp/without-$layout"
  : >"$tmp/with-$layout"
  : >"$tmp/before-$layout"
  for r in $(seq 1 "$repeat"); do
    run >>"$tmp/without-$layout"
    run "${ext[@]}" >>"$tmp/with-$layout"
    if [ -n "${BEFORE_SO:-}" ]; then run "${before[@]}" >>"$tmp/before-$layout"; fi
  done
  calls=$((rounds * 6))
  awk -v n="$rounds" -v c="$calls" '
    FNR == 1 { f++ }
    { wall[f] = (FNR == 1 || $1 < wall[f]) ? $1 : wall[f]; cpu[f] = (FNR == 1 || $2 < cpu[f]) ? $2 : cpu[f] }
    END {
      printf "%d rounds, %d hooked calls per run (fopen, fread, fclose, 2x file_exists, include), best of runs:\n", n, c
      printf "                          wall time            processor time\n"
      printf "  without the extension: %8.2f ms (%5.0f ns/call)  %8.2f ms (%5.0f ns/call)\n", wall[1]/1e6, wall[1]/c, cpu[1]/1e6, cpu[1]/c
      printf "  with the extension:    %8.2f ms (%5.0f ns/call)  %8.2f ms (%5.0f ns/call)\n", wall[2]/1e6, wall[2]/c, cpu[2]/1e6, cpu[2]/c
      printf "  extra time:            %+7.1f%% (%+5.0f ns/call)   %+7.1f%% (%+5.0f ns/call)\n", (wall[2]-wall[1])*100/wall[1], (wall[2]-wall[1])/c, (cpu[2]-cpu[1])*100/cpu[1], (cpu[2]-cpu[1])/c
      if (3 in wall)
        printf "  BEFORE_SO extra time:  %+7.1f%% (%+5.0f ns/call)   %+7.1f%% (%+5.0f ns/call)\n", (wall[3]-wall[1])*100/wall[1], (wall[3]-wall[1])/c, (cpu[3]-cpu[1])*100/cpu[1], (cpu[3]-cpu[1])/c
    }' "$tmp/without-$layout" "$tmp/with-$layout" "$tmp/before-$layout"
done

# gen_writes LAYOUT: 10,000 signatures, 2,000 rules on each of the five
# functions of the write loop; 'streams' adds 4,000 signatures whose rules
# name stream_open (the resolved path) and stream_write (the bytes written),
# 2,000 each.
gen_writes() {
  php -n -r '
  $streams = $argv[1] === "streams";
  $fns = ["fopen" => "param0", "fwrite" => "data", "fread" => "param0", "fclose" => "param0", "include" => "param0"];
  if ($streams) $fns += ["stream_open" => "param0", "stream_write" => "data"];
  $names = array_keys($fns);
  $n = 2000 * count($fns);
  echo "sig: 8\nsignatures:\n";
  for ($i = 0; $i < $n; $i++) {
    if ($i % 20 == 0) echo "  - name: s$i\n    regex: \x27/shell_{$i}_[a-z]{3,8}\\.php\$\x27\n";
    else echo "  - name: s$i\n    literal: \x27/payload-$i-", substr(md5("$i"), 0, 8), "/\x27\n";
  }
  echo "functions:\n";
  foreach ($fns as $f => $in) echo "  - name: $f\n    scan: [$in, script]\n";
  echo "rules:\n";
  for ($i = 0; $i < $n; $i++) echo "  - id: ", 10000 + $i, "\n    function: ", $names[$i % count($fns)], "\n    when: [s$i]\n";
  ' "$1"
}
runw() { php -n "$@" "$here/bench/writes.php" "$tmp/site" "$rounds" $loop; }
hooks=(-d extension="$so" -d vrn.data_dir="$tmp/rules-w-hooks")
streams=(-d extension="$so" -d vrn.data_dir="$tmp/rules-w-streams")
for layout in hooks streams; do
  gen_writes "$layout" >"$tmp/rules-w-$layout.yaml"
  mkdir -p "$tmp/rules-w-$layout"
  "$rulec" --data-dir "$tmp/rules-w-$layout" "$tmp/rules-w-$layout.yaml" | tail -n 1
done
php -n "${streams[@]}" -r 'echo "inspected: ", implode(" ", vrn_status()["functions"]), "\n";'
# The write loop touches the disk: its wall time follows the file system's
# work (truncation, allocation) more than the host's, so the processor time
# is the figure to compare. The open loop shows what judging an open costs
# (its path resolved by the kernel, once for the hook and the stream layer)
# beside the open itself.
for loop in writes opens; do
  if [ $loop = writes ]; then
    echo "== stream layer, write loop (fopen w, fwrite 1 KB, fclose, fopen r, fread, fclose, include), 2,000 rules per function"
  else
    echo "== stream layer, open loop (fopen r, fclose), 2,000 rules per function"
  fi
  : >"$tmp/w-none"; : >"$tmp/w-hooks"; : >"$tmp/w-streams"; : >"$tmp/w-before"
  for r in $(seq 1 "$repeat"); do
    runw >>"$tmp/w-none"
    runw "${hooks[@]}" >>"$tmp/w-hooks"
    runw "${streams[@]}" >>"$tmp/w-streams"
    if [ -n "${BEFORE_SO:-}" ]; then
      runw -d extension="$BEFORE_SO" -d vrn.data_dir="$tmp/rules-w-streams" >>"$tmp/w-before"
    fi
  done
  awk -v n="$rounds" '
    FNR == 1 { f++ }
    { wall[f] = (FNR == 1 || $1 < wall[f]) ? $1 : wall[f]; cpu[f] = (FNR == 1 || $2 < cpu[f]) ? $2 : cpu[f] }
    END {
      printf "%d rounds, best of runs:          wall time               processor time\n", n
      split("without the extension|function hooks alone|hooks + stream layer", label, "|")
      for (i = 1; i <= 3; i++)
        printf "  %-28s %8.2f ms (%6.0f ns/round)  %8.2f ms (%6.0f ns/round)\n", label[i], wall[i]/1e6, wall[i]/n, cpu[i]/1e6, cpu[i]/n
      printf "  stream layer over the hooks: %+7.1f%% (%+6.0f ns/round)  %+7.1f%% (%+6.0f ns/round)\n", (wall[3]-wall[2])*100/wall[2], (wall[3]-wall[2])/n, (cpu[3]-cpu[2])*100/cpu[2], (cpu[3]-cpu[2])/n
      if (4 in wall)
        printf "  %-28s %8.2f ms (%6.0f ns/round)  %8.2f ms (%6.0f ns/round)\n", "hooks + streams, BEFORE_SO", wall[4]/1e6, wall[4]/n, cpu[4]/1e6, cpu[4]/n
    }' "$tmp/w-none" "$tmp/w-hooks" "$tmp/w-streams" "$tmp/w-before"
done
