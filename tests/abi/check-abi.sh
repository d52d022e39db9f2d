#!/bin/sh
# Checks that the library exports exactly the names declared TORVI_API in the public header,
# nothing mangled, and that it needs only libc and libm at run time.
set -eu
lib=$1 header=$2 nm=$3 readelf=$4 sanitize=${5:-}

declared=$(mktemp) exported=$(mktemp)
trap 'rm -f "$declared" "$exported"' EXIT

# A declaration is one line starting with TORVI_API; the name is the word before "(" or "[" or ";",
# or the name inside "(*name)" for exported function pointers.
grep -E '^TORVI_API' "$header" | sed -E \
  -e 's/__attribute__\(\(.*\)\)//' \
  -e 's/^.*\(\s*\*\s*([A-Za-z_][A-Za-z0-9_]*)\s*\).*$/\1/' \
  -e 's/^([^(\[;]*[^A-Za-z0-9_(\[;])?([A-Za-z_][A-Za-z0-9_]*)\s*[(\[;].*$/\2/' | sort -u >"$declared"
"$nm" -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWuiG]$/ {print $3}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | grep -vE '^__(odr_asan|asan|ubsan|tsan)' \
  | sed 's/@.*//' | sort -u >"$exported"

status=0
if grep -q '^_Z' "$exported"; then
  echo "mangled names exported:"; grep '^_Z' "$exported"; status=1
fi
missing=$(comm -23 "$declared" "$exported")
extra=$(comm -13 "$declared" "$exported" | grep -v '^_Z' || true)
[ -z "$missing" ] || { echo "declared in the header but not exported:"; echo "$missing"; status=1; }
[ -z "$extra" ] || { echo "exported but not declared in the header:"; echo "$extra"; status=1; }

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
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
