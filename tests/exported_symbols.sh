#!/usr/bin/env bash
# The shared library exports only the C operations of its interface: no C++
# (mangled) names and nothing that is not a plain lower-case C identifier.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ {print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=$(grep -v -E '^[a-z][a-z0-9_]*$' <<<"$syms" || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
echo "$(wc -l <<<"$syms") exported symbols, all plain C names"
