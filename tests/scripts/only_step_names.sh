#!/bin/sh
# scripts/test --only with anything but one step name must stop at once with status 2 and name
# what it refused, before installing or building anything.
#   only_step_names.sh SCRIPTS_TEST
set -u
test_command=$1
status=0
for only in "release asan" "lint kernel" "rel" "elease" "" "release " "--no-install"; do
  out=$("$test_command" --no-install --only "$only" 2>&1)
  rc=$?
  if [ $rc -ne 2 ] || ! printf '%s\n' "$out" | grep -q "no step named '$only'"; then
    echo "--only '$only': exit $rc, expected 2 and \"no step named '$only'\":"; printf '%s\n' "$out"
    status=1
  fi
done
exit $status
