#!/bin/sh
# Installs the build into a temporary prefix, builds the example host against
# it with pkg-config alone, compiles the example rules with the installed
# vrn-rulec and judges a call with the host.
#   host_pkgconfig_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
set -eu
build=$1
src=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name vrn.pc)
[ -n "$pc" ] || { echo "no vrn.pc installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
cc -std=c99 $extra "$src/examples/host.c" $(pkg-config --cflags --libs vrn) -o "$work/host"
"$work/prefix/bin/vrn-rulec" --data-dir "$work/data" "$src/examples/rules.yaml" >/dev/null
libdir=$(pkg-config --variable=libdir vrn)
out=$(LD_LIBRARY_PATH=$libdir "$work/host" "$work/data" /var/www/site/index.php fopen uploads/x.php w)
echo "$out"
[ "$out" = "fopen: block rule 1001 verdict 4" ]
out=$(LD_LIBRARY_PATH=$libdir "$work/host" "$work/data" /var/www/site/index.php fopen uploads/x.php r)
echo "$out"
[ "$out" = "fopen: allow rule 0 verdict 0" ]
# The installed host simulator finds the installed library by itself.
"$work/prefix/bin/vrn-inspect" --data-dir "$work/data" --script /var/www/site/index.php fopen uploads/x.php w
