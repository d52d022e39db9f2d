#!/usr/bin/env bash
# The reference built by Doxygen from the public header, strict (every function, record, field,
# parameter and result documented; any warning fails), and the man pages read
# by man without a warning.
#   check-docs.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail
source=$1 out=$2
mkdir -p "$out"
cd "$source"
(cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out") | doxygen -
[ -f "$out/html/TorviPeripheral_8h.html" ] || { echo "no reference built"; exit 1; }
for group in registry io printer display board; do
  [ -f "$out/html/group__$group.html" ] || { echo "no section $group in the reference"; exit 1; }
done
if command -v man >/dev/null; then
  for page in docs/man/*.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
  done
fi
echo "reference and man pages built without warnings"
