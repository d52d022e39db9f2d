#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small C and a small C++ program against
# the installed tree, once through pkg-config and once through find_package, then runs them.
#   check-install.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
lib=$(find "$prefix" -name 'libTorviPeripheral.so.0' -print -quit)
[ -n "$lib" ] || { echo "no libTorviPeripheral.so.0 installed"; cat "$work/install.log"; exit 1; }
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libTorviPeripheral.so")" = libTorviPeripheral.so.0 ] || { echo "bad development link"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libTorviPeripheral.so.0 ] || { echo "soname is '$soname'"; exit 1; }
for f in include/TorviPeripheral.h; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -f "$libdir/pkgconfig/torvi-peripheral.pc" ] || { echo "missing torvi-peripheral.pc"; exit 1; }
[ -f "$libdir/cmake/TorviPeripheral/TorviPeripheralConfig.cmake" ] || { echo "missing package config"; exit 1; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs torvi-peripheral)
case "$flags" in *"-I$prefix/include"*"-L$libdir"*|*"-L$libdir"*"-I$prefix/include"*) ;;
  *) echo "pkg-config gives '$flags'"; exit 1 ;; esac
src=$source/tests/install/consumer
"$cc" -std=c99 -Wall -Werror "$src/consumer.c" $flags -o "$work/pc_c"
"$cxx" -std=c++17 -Wall -Werror "$src/consumer.cpp" $flags -o "$work/pc_cxx"
LD_LIBRARY_PATH=$libdir "$work/pc_c"
LD_LIBRARY_PATH=$libdir "$work/pc_cxx"

cmake -S "$src" -B "$work/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 || { cat "$work/consumer-build.log"; exit 1; }
# find_package's targets carry the library's full path: the programs run without LD_LIBRARY_PATH.
"$work/consumer/consumer_c"
"$work/consumer/consumer_cxx"
echo "installed tree at $prefix works with pkg-config and find_package"
