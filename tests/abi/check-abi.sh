#!/bin/sh
# Checks that the library exports exactly the names declared TORVI_API in the public header,
# nothing mangled, and that it needs only libc and libm at run time.
set -eu
lib=$1 header=$2 nm=$3 readelf=$4 sanitize=${5:-}

declared=$(mktemp) exported=$(mktemp) symbols=$(mktemp) dynamic=$(mktemp)
trap 'rm -f "$declared" "$exported" "$symbols" "$dynamic"' EXIT

# A declaration is one line starting with TORVI_API; the name is the word before "(" or "[" or ";",
# or the name inside "(*name)" for exported function pointers.
grep -E '^TORVI_API' "$header" | sed -E \
  -e 's/__attribute__\(\(.*\)\)//' \
  -e 's/^.*\(\s*\*\s*([A-Za-z_][A-Za-z0-9_]*)\s*\).*$/\1/' \
  -e 's/^([^(\[;]*[^A-Za-z0-9_(\[;])?([A-Za-z_][A-Za-z0-9_]*)\s*[(\[;].*$/\2/' | sort -u >"$declared"
# Each tool's own exit status is checked: behind a pipe a tool that is missing or fails would leave
# an empty list, and an empty list of dependencies passes.
if ! "$nm" -D --defined-only "$lib" >"$symbols"; then
  echo "cannot list the exported symbols: '$nm -D --defined-only $lib' failed"; exit 1
fi
awk '$2 ~ /^[TDBRVWuiG]$/ {print $3}' "$symbols" \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | grep -vE '^__(odr_asan|asan|ubsan|tsan)' \
  | sed 's/@.*//' | sort -u >"$exported"
[ -s "$exported" ] || { echo "'$nm -D --defined-only $lib' listed no symbols"; exit 1; }

status=0
if grep -q '^_Z' "$exported"; then
  echo "mangled names exported:"; grep '^_Z' "$exported"; status=1
fi
missing=$(comm -23 "$declared" "$exported")
extra=$(comm -13 "$declared" "$exported" | grep -v '^_Z' || true)
[ -z "$missing" ] || { echo "declared in the header but not exported:"; echo "$missing"; status=1; }
[ -z "$extra" ] || { echo "exported but not declared in the header:"; echo "$extra"; status=1; }

if ! "$readelf" -d "$lib" >"$dynamic"; then
  echo "cannot read the run-time dependencies: '$readelf -d $lib' failed"; exit 1
fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$dynamic")
# Every build of the library needs the C library at least: none found means the listing was not read.
[ -n "$needed" ] || { echo "'$readelf -d $lib' listed no NEEDED entries"; cat "$dynamic"; exit 1; }
echo "NEEDED: $(echo $needed)"
echo "exported: $(wc -l <"$exported") names"
if [ -z "$sanitize" ]; then
  for n in $needed; do
    case "$n" in
      libc.so.*|libm.so.*|ld-linux*.so.*) ;;
      *) echo "unexpected run-time dependency: $n"; status=1 ;;
    esac
  done
fi
exit $status
