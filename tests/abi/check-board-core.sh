#!/bin/sh
# The board build's compile-time check of its target: lib/layout.cpp with TORVI_BOARD_BUILD must
# compile for the board's core (ARMv5TE, soft float) and fail for every other target this compiler
# can be set to. A host compiler has no board target: it must fail with the board check's message.
set -u
cxx=$1 include=$2 source=$3 kind=$4
status=0
message="the board build targets the ARM926EJ-S"

compile() {
  # shellcheck disable=SC2086 # the target's flags are words
  "$cxx" -std=c++20 -fsyntax-only -I"$include" -DTORVI_BOARD_BUILD $1 "$source" 2>&1
}
expect_refused() {
  out=$(compile "$1")
  if ! printf '%s\n' "$out" | grep -F "$message" >/dev/null; then
    echo "not refused for '${1:-the compiler default}':"; printf '%s\n' "$out" | head -n 5; status=1
  fi
}
expect_built() {
  if ! out=$(compile "$1"); then
    echo "refused for '$1':"; printf '%s\n' "$out" | head -n 5; status=1
  fi
}

if [ "$kind" = arm ]; then
  expect_built "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -marm"
  expect_refused "-march=armv7-a -mfloat-abi=softfp -mfpu=vfpv3-d16"
  expect_refused "-march=armv7-a -mfloat-abi=soft"
  expect_refused "-march=armv6 -mfloat-abi=soft"
  expect_refused "-march=armv5te -mfloat-abi=softfp -mfpu=vfp"
  expect_refused "-march=armv4t -mfloat-abi=soft"
else
  expect_refused ""
fi
exit $status
