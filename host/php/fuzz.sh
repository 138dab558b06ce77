#!/usr/bin/env bash
# PHP-level fuzz run of the reference host: random calls of the hooked
# functions with random argument types and values (tests/same/fuzz.php) in
# the real interpreter under valgrind, one run of CALLS calls per seed, new
# seeds until FUZZ_SECONDS have passed. Fails on a crash, an invalid access or a
# definite leak.
#
#   host/php/fuzz.sh [LIB_BUILD_DIR]      (FUZZ_SECONDS, default 60, and CALLS in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
limit=${FUZZ_SECONDS:-60}
calls=${CALLS:-2000}
command -v valgrind >/dev/null || { echo "fuzz: valgrind is not installed"; exit 1; }
tmp=$(mktemp -d /tmp/vrn-host-fuzz.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
so=$("$here/build" "$tmp/build" ${1:+"$1"})
"$tmp/build/prefix/bin/vrn-rulec" --data-dir "$tmp/rules" "$here/tests/same/fuzz.yaml" >"$tmp/rulec.log" 2>&1 ||
  { cat "$tmp/rulec.log"; exit 1; }
end=$(( $(date +%s) + limit ))
seed=1
while [ "$(date +%s)" -lt "$end" ]; do
  rm -rf "$tmp/box"; mkdir "$tmp/box"
  set +e
  USE_ZEND_ALLOC=0 valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
    php -n -d extension="$so" -d vrn.data_dir="$tmp/rules" "$here/tests/same/fuzz.php" "$tmp/box" "$calls" "$seed" \
    >"$tmp/out" 2>"$tmp/err"
  rc=$?
  set -e
  if [ $rc -ne 0 ] || ! grep -q "^fuzz: $calls calls" "$tmp/out"; then
    echo "fuzz: seed $seed failed (status $rc)"; head -c 4000 "$tmp/err"; exit 1
  fi
  seed=$((seed + 1))
done
echo "fuzz: $((seed - 1)) runs of $calls calls, no crash, no invalid access, no leak"
